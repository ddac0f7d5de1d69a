#pragma once

#include <QtGlobal>

class PelmRun;

// Points `run` straight at the server on 127.0.0.1:`port`: plain, no proxy,
// no path.
void direct_to(PelmRun& run, quint16 port);
