#pragma once

#include <QString>

class CSocket;

// What the request operation (PelmRun::request, in request.cpp) makes of a
// finished exchange.

// The run's error text for `socket`: "(status) reason" for a refusal, then
// the socket's own text on a line of its own; never an empty first or last
// line.
QString request_error_text(const CSocket& socket);
