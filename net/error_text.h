#pragma once

#include <QString>

// Failures as the user reads them: the system's, the TLS library's, and
// texts that come in the server's own encoding.

// The text of the thread's error number; "Неизвестная ошибка" when it is 0.
QString errno_text();
// Every error queued by the TLS library in this thread, one line each, every
// line ending with a line feed; empties the queue.
QString openssl_errors();
// CP1251 bytes decoded: a null text or a length of 0 gives an empty text, a
// negative length reads up to the terminating NUL.
QString from_cp1251(const char* text, int length);
