/*
 * Copies between streams in blocks of at most kBlock through a stack buffer, stopping early when a
 * read returns 0.
 */
#include "streams/base_stream.h"

#include <algorithm>

size_t CBaseStream::copy_to(CBaseStream& dst, size_t n)
{
    if (n == 0)
        return 0;
    char block[kBlock];
    size_t copied = 0;
    while (copied < n) {
        // For n = 70000, the reads ask for 32768, 32768, then 4464 bytes.
        const size_t got = read(block, std::min(kBlock, n - copied));
        if (got == 0)
            break;
        dst.write(block, got);
        copied += got;
    }
    return copied;
}

void CBaseStream::copy_from(CBaseStream& src, size_t n)
{
    char block[kBlock];
    size_t copied = 0;
    while (copied < n) {
        const size_t got = src.read(block, std::min(kBlock, n - copied));
        if (got == 0)
            break;
        write(block, got);
        copied += got;
    }
}

bool CBaseStream::is_empty()
{
    return size() == 0;
}
