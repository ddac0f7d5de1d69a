/*
 * Reads a ZIP file's records by positioned reads, so the caller's file offset is never moved.
 * declared_entries takes the last 22 + 65535 bytes and tries each end-record signature there,
 * following any zip64 locator to its end record. central_signatures counts central-record
 * signatures through the whole file in 1 MiB blocks. Both read through read_at, so a file cut
 * short or a failed read gives -1.
 */
#include "app/zip_end_records.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

constexpr char kEndSignature[] = "PK\5\6";
constexpr char kZip64LocatorSignature[] = "PK\6\7";
constexpr char kZip64EndSignature[] = "PK\6\6";
constexpr char kCentralSignature[] = "PK\1\2";
constexpr size_t kSignatureSize = sizeof kCentralSignature - 1;

// The end record lies in the last 22 bytes, or before a comment of at most
// 65535 bytes.
constexpr qint64 kEndRecordSize = 22;
constexpr qint64 kEndRecordReach = kEndRecordSize + 0xFFFF;
constexpr int kEndEntriesAt = 10;
constexpr qint64 kZip64LocatorSize = 20;
constexpr int kZip64LocatorOffsetAt = 8;
constexpr qint64 kZip64EndRecordSize = 56;
constexpr int kZip64EndEntriesAt = 32;
// The signature scan reads the file in blocks of this size.
constexpr size_t kScanBlock = 1 << 20;

bool signed_as(const char* at, const char* signature)
{
    return std::memcmp(at, signature, kSignatureSize) == 0;
}

// Reads `width` bytes as a little-endian number: the last byte goes in first, so the bytes 01 02
// give 0x0201.
quint64 little_endian(const char* at, int width)
{
    quint64 value = 0;
    for (int i = width - 1; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(at[i]);
    return value;
}

bool read_at(int fd, qint64 offset, char* data, size_t size)
{
    while (size > 0) {
        const ssize_t got = ::pread(fd, data, size, offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        data += got;
        size -= static_cast<size_t>(got);
        offset += got;
    }
    return true;
}

} // namespace

qint64 declared_entries(int fd, qint64 size)
{
    const qint64 reach = std::min(size, kEndRecordReach);
    std::string tail(static_cast<size_t>(reach), '\0');
    if (!read_at(fd, size - reach, tail.data(), tail.size()))
        return -1;
    quint64 most = 0;
    // Every offset where a whole 22-byte record fits is tried, from the end back, so a signature
    // inside a comment counts as well; a file under 22 bytes tries none and gives 0.
    for (qint64 at = reach - kEndRecordSize; at >= 0; --at) {
        const char* record = tail.data() + at;
        if (!signed_as(record, kEndSignature))
            continue;
        most = std::max(most, little_endian(record + kEndEntriesAt, 2));
        // A pointer before the buffer is undefined even unread: room first.
        if (at < kZip64LocatorSize)
            continue;
        const char* locator = record - kZip64LocatorSize;
        if (!signed_as(locator, kZip64LocatorSignature))
            continue;
        const quint64 zip64_at = little_endian(locator + kZip64LocatorOffsetAt, 8);
        char zip64[kZip64EndRecordSize];
        // An offset that leaves fewer than 56 bytes before the end, a failed read or a record
        // without its signature adds nothing to the count.
        if (zip64_at <= quint64(size - kZip64EndRecordSize) && read_at(fd, qint64(zip64_at), zip64, sizeof zip64)
            && signed_as(zip64, kZip64EndSignature))
            most = std::max(most, little_endian(zip64 + kZip64EndEntriesAt, 8));
    }
    // The cap keeps an 8-byte zip64 count from turning negative as qint64.
    return qint64(std::min<quint64>(most, quint64(INT64_MAX)));
}

qint64 central_signatures(int fd, qint64 size, qint64 limit)
{
    // A signature split between two blocks is found with the next one.
    const size_t overlap = kSignatureSize - 1;
    std::vector<char> block(kScanBlock + overlap);
    size_t kept = 0;
    qint64 count = 0;
    // The limit is checked once per block, so a result above `limit` only means more than `limit`,
    // not an exact count.
    for (qint64 offset = 0; offset < size && count <= limit;) {
        const size_t want = static_cast<size_t>(std::min<qint64>(kScanBlock, size - offset));
        if (!read_at(fd, offset, block.data() + kept, want))
            return -1;
        offset += qint64(want);
        const size_t filled = kept + want;
        const char* from = block.data();
        const char* end = block.data() + filled;
        while (const void* hit = memmem(from, static_cast<size_t>(end - from), kCentralSignature, kSignatureSize)) {
            ++count;
            from = static_cast<const char*>(hit) + 1;
        }
        // Keeping just three bytes completes a signature cut at the block boundary, and a
        // signature already counted whole cannot be counted again.
        kept = std::min(overlap, filled);
        std::memmove(block.data(), end - kept, kept);
    }
    return count;
}
