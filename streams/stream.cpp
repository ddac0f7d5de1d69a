#include "streams/stream.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include <sys/mman.h>

namespace {

constexpr size_t kCountWidth = 4;

} // namespace

void* allocate_large_buffer(size_t bytes)
{
    constexpr size_t kHugePage = size_t(2) << 20;
    if (bytes > SIZE_MAX - kHugePage)
        throw std::bad_alloc();
    const size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void* p = std::aligned_alloc(kHugePage, rounded);
    if (p == nullptr)
        throw std::bad_alloc();
    // Only advice: without huge pages the buffer works as any other.
    madvise(p, rounded, MADV_HUGEPAGE);
    return p;
}

void release_large_buffer(void* p)
{
    std::free(p);
}

CStream::CStream(size_t initial_size)
    : buffer(initial_size)
{
}

CStream::CStream(const std::string& bytes)
    : buffer(bytes.begin(), bytes.end())
{
}

// Growth: the capacity doubles, or becomes exactly n when doubling is not
// enough. The new bytes stay unwritten (see default_init_allocator).
void CStream::resize(size_t n)
{
    const size_t held = buffer.size();
    if (n > held) {
        if (n > buffer.capacity())
            buffer.reserve(held + std::max(held, n - held));
        buffer.resize(n);
    } else {
        buffer.resize(n);
        if (position > n)
            position = n;
    }
}

size_t CStream::read(void* dst, size_t n)
{
    if (!dst)
        return 0;
    const size_t k = std::min(n, remaining());
    if (k == 0)
        return 0;
    std::memcpy(dst, buffer.data() + position, k);
    position += k;
    return k;
}

void CStream::write(const void* src, size_t n)
{
    if (!src || n == 0)
        return;
    if (position + n > buffer.size())
        resize(position + n);
    std::memcpy(buffer.data() + position, src, n);
    position += n;
}

size_t CStream::copy_to(CBaseStream& dst, size_t n)
{
    if (buffer.empty())
        return 0;
    const size_t k = std::min(n, remaining());
    if (k == 0)
        return 0;
    dst.write(buffer.data() + position, k);
    position += k;
    return k;
}

size_t CStream::size()
{
    return buffer.size();
}

bool CStream::eof()
{
    return position == buffer.size();
}

bool CStream::is_empty()
{
    return buffer.empty();
}

size_t CStream::pos()
{
    return position;
}

void CStream::seek(size_t p)
{
    position = std::min<uint64_t>(p, buffer.size());
}

void CStream::skip(long d)
{
    if (d < 0) {
        // -(d + 1) + 1 avoids negating LONG_MIN.
        const uint64_t back = static_cast<uint64_t>(-(d + 1)) + 1;
        position = back >= position ? 0 : position - back;
    } else {
        position += std::min<uint64_t>(static_cast<uint64_t>(d), remaining());
    }
}

namespace {

// A value that the remaining bytes cannot hold reads as zero and consumes
// nothing.
template <typename T>
T read_value(CStream& s)
{
    T v{};
    if (s.remaining() < sizeof(T))
        return v;
    std::memcpy(&v, s.buffer.data() + s.position, sizeof(T));
    s.position += sizeof(T);
    return v;
}

} // namespace

char CStream::read_char() { return read_value<char>(*this); }
unsigned char CStream::read_uchar() { return read_value<unsigned char>(*this); }
short CStream::read_short() { return read_value<short>(*this); }
int CStream::read_int() { return read_value<int>(*this); }
unsigned int CStream::read_uint() { return read_value<unsigned int>(*this); }
double CStream::read_double() { return read_value<double>(*this); }
int64_t CStream::read_int64() { return read_value<int64_t>(*this); }

void CStream::write_char(char v) { write(&v, sizeof v); }
void CStream::write_uchar(unsigned char v) { write(&v, sizeof v); }
void CStream::write_short(short v) { write(&v, sizeof v); }
void CStream::write_int(int v) { write(&v, sizeof v); }
void CStream::write_uint(unsigned int v) { write(&v, sizeof v); }
void CStream::write_double(double v) { write(&v, sizeof v); }
void CStream::write_int64(int64_t v) { write(&v, sizeof v); }

std::string CStream::read_string()
{
    if (remaining() < kCountWidth)
        return std::string();
    const size_t count = read_uint();
    // A count beyond the bytes left is a broken record: the count stays
    // consumed and the next read starts where the text would have begun.
    if (count == 0 || count > remaining())
        return std::string();
    std::string s(buffer.data() + position, count);
    position += count;
    return s;
}

void CStream::write_string(const std::string& s)
{
    reserve(position + kCountWidth + s.size());
    write_uint(static_cast<unsigned int>(s.size()));
    write(s.data(), s.size());
}

void CStream::clear()
{
    buffer.clear();
    position = 0;
}

void CStream::reserve(size_t n)
{
    if (buffer.capacity() < n)
        buffer.reserve(n);
}

void CStream::read_stream(CBaseStream& dst)
{
    const size_t count = remaining() < kCountWidth ? 0 : read_uint();
    copy_to(dst, count);
}

// The count announces only what follows the source's position, so that it
// always equals the bytes written after it, wherever the source stands.
void CStream::write_stream(CBaseStream& src)
{
    const size_t total = src.size();
    const size_t at = src.pos();
    const size_t n = at < total ? total - at : 0;
    reserve(position + kCountWidth + n);
    write_uint(static_cast<unsigned int>(n));
    copy_from(src, n);
}

int CStream::kind()
{
    return 0;
}
