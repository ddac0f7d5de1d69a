#pragma once

// Small helpers that the socket's own files share.

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <cerrno>

// A non-blocking call that found nothing to do, not a failure.
inline bool would_block(int code)
{
    return code == EAGAIN || code == EWOULDBLOCK;
}

// A host name in its ASCII form, as resolvers and certificates take it: an
// international name as its xn-- labels. A name with no such form goes as
// its UTF-8 bytes.
inline QByteArray ascii_host_name(const QString& host)
{
    QByteArray name = QUrl::toAce(host);
    if (name.isEmpty())
        name = host.toUtf8();
    return name;
}
