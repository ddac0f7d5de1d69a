#pragma once

// The SHA-1 of some bytes as the file list writes hashes, in upper-case hex,
// computed by Qt: a second implementation beside the program's own.

#include <QByteArray>
#include <QCryptographicHash>

inline QByteArray sha1_upper(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha1).toHex().toUpper();
}
