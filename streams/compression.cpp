// The compress and uncompress bodies shared by every stream. They touch the
// streams only through read, eof and write, so either side may be a memory
// or a file stream.

#include "streams/base_stream.h"

#include <zlib.h>

#include <memory>

namespace {

constexpr int kWindowBits = 15;          // zlib header and trailer, 32 KiB window
constexpr int kAutoDetectBits = 15 + 32; // zlib or gzip, told apart by the header
constexpr int kMemLevel = 8;

struct DeflateEnd {
    void operator()(z_stream* z) const { deflateEnd(z); }
};
struct InflateEnd {
    void operator()(z_stream* z) const { inflateEnd(z); }
};

} // namespace

bool CBaseStream::compress(CBaseStream& dst)
{
    z_stream z{};
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kWindowBits, kMemLevel,
                     Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    std::unique_ptr<z_stream, DeflateEnd> guard(&z);

    unsigned char in[kBlock];
    unsigned char out[kBlock];
    for (;;) {
        const size_t got = read(in, kBlock);
        const int flush = eof() ? Z_FINISH : Z_NO_FLUSH;
        z.next_in = in;
        z.avail_in = static_cast<uInt>(got);
        do {
            z.next_out = out;
            z.avail_out = kBlock;
            // An input that yields nothing while not at its end gives
            // Z_BUF_ERROR here, so the loop cannot spin.
            if (deflate(&z, flush) == Z_BUF_ERROR)
                return false;
            dst.write(out, kBlock - z.avail_out);
        } while (z.avail_out == 0);
        if (flush == Z_FINISH)
            return true;
    }
}

bool CBaseStream::uncompress(CBaseStream& dst)
{
    return uncompress(dst, UINT64_MAX);
}

bool CBaseStream::uncompress(CBaseStream& dst, uint64_t limit)
{
    z_stream z{};
    z.next_in = Z_NULL;
    z.avail_in = 0;
    if (inflateInit2(&z, kAutoDetectBits) != Z_OK)
        return false;
    std::unique_ptr<z_stream, InflateEnd> guard(&z);

    unsigned char in[kBlock];
    unsigned char out[kBlock];
    for (;;) {
        const size_t got = read(in, kBlock);
        if (got == 0)
            return false; // the data ended before their final block
        z.next_in = in;
        z.avail_in = static_cast<uInt>(got);
        int ret;
        do {
            z.next_out = out;
            z.avail_out = kBlock;
            ret = inflate(&z, Z_NO_FLUSH);
            // Z_BUF_ERROR only means that more input is needed.
            if (ret == Z_NEED_DICT || ret == Z_DATA_ERROR || ret == Z_MEM_ERROR
                || ret == Z_STREAM_ERROR)
                return false;
            const size_t produced = kBlock - z.avail_out;
            if (produced > limit) {
                dst.write(out, static_cast<size_t>(limit));
                return false;
            }
            limit -= produced;
            dst.write(out, produced);
        } while (z.avail_out == 0 && ret != Z_STREAM_END);
        // Whatever follows the end of the data in this block is ignored.
        if (ret == Z_STREAM_END)
            return true;
    }
}
