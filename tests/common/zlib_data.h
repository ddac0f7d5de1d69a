#pragma once

// Payloads as the update server sends a compressed file: zlib or gzip data
// of the whole file at once. Link ZLIB::ZLIB.

#include <QByteArray>

#include <string>

#include <zlib.h>

// Empty when zlib fails. With a dictionary, the data asks for it when it is
// expanded.
inline QByteArray deflated_with_window(const QByteArray& data, int window_bits,
                                       const QByteArray& dictionary = QByteArray())
{
    z_stream z {};
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return QByteArray();
    if (!dictionary.isEmpty()
        && deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(dictionary.constData()),
                                uInt(dictionary.size())) != Z_OK) {
        deflateEnd(&z);
        return QByteArray();
    }
    QByteArray out(int(deflateBound(&z, uLong(data.size())) + 64), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
    z.avail_in = uInt(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    const int rc = deflate(&z, Z_FINISH);
    out.resize(int(z.total_out));
    deflateEnd(&z);
    return rc == Z_STREAM_END ? out : QByteArray();
}

inline QByteArray zlib_of(const QByteArray& data, const QByteArray& dictionary = QByteArray())
{
    return deflated_with_window(data, 15, dictionary);
}

// The same for the byte strings the streams hold.
inline std::string zlib_of(const std::string& data, const std::string& dictionary = std::string())
{
    return zlib_of(QByteArray::fromStdString(data), QByteArray::fromStdString(dictionary)).toStdString();
}

inline QByteArray gzip_of(const QByteArray& data)
{
    return deflated_with_window(data, 15 + 16);
}
