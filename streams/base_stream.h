#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Binary stream interface. Values are little-endian (the machine's order);
// strings and blobs are an unsigned 32-bit byte count followed by the bytes.
// Reads never fail: what the remaining bytes cannot supply reads as zero or
// empty. The destructor is deliberately not virtual: streams are always
// destroyed as their concrete type.
class CBaseStream {
public:
    virtual size_t read(void* dst, size_t n) = 0;
    virtual void write(const void* src, size_t n) = 0;
    virtual size_t copy_to(CBaseStream& dst, size_t n);
    virtual void copy_from(CBaseStream& src, size_t n);
    virtual size_t size() = 0;
    virtual bool eof() = 0;
    virtual bool is_empty();
    virtual size_t pos() = 0;
    virtual void seek(size_t p) = 0;
    virtual void skip(long d) = 0;

    virtual char read_char() = 0;
    virtual unsigned char read_uchar() = 0;
    virtual short read_short() = 0;
    virtual int read_int() = 0;
    virtual unsigned int read_uint() = 0;
    virtual double read_double() = 0;
    virtual int64_t read_int64() = 0;

    virtual void write_char(char v) = 0;
    virtual void write_uchar(unsigned char v) = 0;
    virtual void write_short(short v) = 0;
    virtual void write_int(int v) = 0;
    virtual void write_uint(unsigned int v) = 0;
    virtual void write_double(double v) = 0;
    virtual void write_int64(int64_t v) = 0;

    virtual std::string read_string() = 0;
    virtual void write_string(const std::string& s) = 0;
    virtual void clear() = 0;
    virtual void reserve(size_t n) = 0;
    virtual void read_stream(CBaseStream& dst) = 0;
    virtual void write_stream(CBaseStream& src) = 0;

    // zlib deflate of the rest of this stream into dst.
    [[nodiscard]] virtual bool compress(CBaseStream& dst);
    // zlib or gzip inflate of the rest of this stream into dst.
    [[nodiscard]] virtual bool uncompress(CBaseStream& dst);
    // The same, failing as soon as the output would pass `limit` bytes: what
    // fits is written, and nothing beyond it is inflated.
    [[nodiscard]] bool uncompress(CBaseStream& dst, uint64_t limit);

    virtual int kind() = 0;

protected:
    CBaseStream() = default;
    ~CBaseStream() = default;
    CBaseStream(const CBaseStream&) = default;
    CBaseStream& operator=(const CBaseStream&) = default;

    // Block size of copies between streams and of the zlib buffers.
    static constexpr size_t kBlock = 32768;
};
