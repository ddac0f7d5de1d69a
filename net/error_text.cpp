/*
 * Turns failures into text for the user: the thread's error number, the TLS library's queued
 * errors, and bytes in the server's CP1251 encoding.
 */
#include "net/error_text.h"

#include "net/messages.h"

#include <QByteArray>
#include <QTextCodec>

#include <openssl/err.h>

#include <cerrno>
#include <cstring>

QString errno_text()
{
    // errno is copied before anything else can change it.
    const int code = errno;
    if (code == 0)
        return QString::fromUtf8(net_text::kUnknownError);
    return QString::fromUtf8(std::strerror(code));
}

QString openssl_errors()
{
    QByteArray collected;
    while (const unsigned long code = ERR_get_error()) {
        collected += ERR_error_string(code, nullptr);
        collected += '\n';
    }
    return from_cp1251(collected.constData(), collected.size());
}

QString from_cp1251(const char* text, int length)
{
    if (!text || length == 0)
        return QString();
    // A Qt build without a CP1251 codec also gives an empty text.
    QTextCodec* codec = QTextCodec::codecForName("CP1251");
    if (!codec)
        return QString();
    return codec->toUnicode(text, length < 0 ? static_cast<int>(std::strlen(text)) : length);
}
