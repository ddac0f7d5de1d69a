#include "streams/file_stream.h"

#include <sys/types.h>

#include <algorithm>
#include <climits>
#include <cstring>

// A null handle (no file could be opened, or a reopen in clear failed) makes
// every operation a no-op: reads give 0 bytes, positions and sizes 0, eof
// true, so nothing ever hands stdio a dead handle.

namespace {

// A count that runs past the end of the file is padded with zero bytes only
// up to this much: beyond it the count is plainly corrupt and must not decide
// how much memory a read takes.
constexpr size_t kMaxStringPad = 32768;

} // namespace

CFileStream::CFileStream(const std::string& path)
{
    file = std::fopen(path.c_str(), "r+b");
    if (!file)
        file = std::fopen(path.c_str(), "w+b");
}

CFileStream::~CFileStream()
{
    if (file)
        std::fclose(file);
}

size_t CFileStream::read(void* dst, size_t n)
{
    if (!file || !dst)
        return 0;
    char* out = static_cast<char*>(dst);
    size_t got = 0;
    while (got < n) {
        const size_t r = std::fread(out + got, 1, n - got, file);
        if (std::ferror(file))
            break; // the bytes of a failed call are not counted
        got += r;
        if (std::feof(file) || r == 0)
            break;
    }
    return got;
}

void CFileStream::write(const void* src, size_t n)
{
    if (!file || !src)
        return;
    const char* in = static_cast<const char*>(src);
    size_t done = 0;
    while (done < n) {
        const size_t w = std::fwrite(in + done, 1, n - done, file);
        if (std::ferror(file) || w == 0)
            break;
        done += w;
    }
}

size_t CFileStream::size()
{
    if (!file)
        return 0;
    const off_t t = ftello(file);
    if (t < 0)
        return 0;
    fseeko(file, 0, SEEK_END);
    const off_t e = ftello(file);
    fseeko(file, t, SEEK_SET);
    return e < 0 ? 0 : static_cast<size_t>(e);
}

bool CFileStream::eof()
{
    return !file || std::feof(file) != 0;
}

size_t CFileStream::pos()
{
    if (!file)
        return 0;
    const off_t t = ftello(file);
    return t < 0 ? 0 : static_cast<size_t>(t);
}

void CFileStream::seek(size_t p)
{
    if (!file || p > static_cast<size_t>(LLONG_MAX))
        return;
    fseeko(file, static_cast<off_t>(p), SEEK_SET);
}

void CFileStream::skip(long d)
{
    if (!file)
        return;
    const off_t t = ftello(file);
    if (t < 0)
        return;
    off_t target;
    if (__builtin_add_overflow(t, static_cast<off_t>(d), &target))
        return;
    // A negative target is refused by fseeko and the offset stays.
    fseeko(file, target, SEEK_SET);
}

namespace {

// One fread of the width; a short read gives 0, and what did arrive stays
// consumed.
template <typename T>
T read_value(FILE* f)
{
    T v{};
    if (!f || std::ferror(f))
        return T{};
    if (std::fread(&v, 1, sizeof(T), f) != sizeof(T))
        return T{};
    return v;
}

template <typename T>
void write_value(FILE* f, T v)
{
    if (!f || std::ferror(f))
        return;
    std::fwrite(&v, 1, sizeof(T), f);
}

} // namespace

char CFileStream::read_char() { return read_value<char>(file); }
unsigned char CFileStream::read_uchar() { return read_value<unsigned char>(file); }
short CFileStream::read_short() { return read_value<short>(file); }
int CFileStream::read_int() { return read_value<int>(file); }
unsigned int CFileStream::read_uint() { return read_value<unsigned int>(file); }
double CFileStream::read_double() { return read_value<double>(file); }
int64_t CFileStream::read_int64() { return read_value<int64_t>(file); }

void CFileStream::write_char(char v) { write_value(file, v); }
void CFileStream::write_uchar(unsigned char v) { write_value(file, v); }
void CFileStream::write_short(short v) { write_value(file, v); }
void CFileStream::write_int(int v) { write_value(file, v); }
void CFileStream::write_uint(unsigned int v) { write_value(file, v); }
void CFileStream::write_double(double v) { write_value(file, v); }
void CFileStream::write_int64(int64_t v) { write_value(file, v); }

// The string grows with the bytes that actually arrive, so memory follows
// the file, not the count. A string cut short by the end of the file is
// zero-padded to its count when the shortfall is small; a larger count
// gives only the bytes that were there.
std::string CFileStream::read_string()
{
    const size_t count = read_uint();
    std::string s;
    size_t got = 0;
    while (got < count) {
        const size_t chunk = std::min(kBlock, count - got);
        s.resize(got + chunk);
        const size_t r = read(&s[got], chunk);
        got += r;
        if (r < chunk)
            break;
    }
    s.resize(count - got <= kMaxStringPad ? count : got);
    return s;
}

void CFileStream::write_string(const std::string& s)
{
    write_uint(static_cast<unsigned int>(s.size()));
    write(s.data(), s.size());
}

// Empties the file through its own handle. When a reopen fails the handle
// is already closed by stdio and is dropped, never touched again.
void CFileStream::clear()
{
    if (!file)
        return;
    file = std::freopen(nullptr, "w", file);
    if (!file)
        return;
    file = std::freopen(nullptr, "r+b", file);
}

void CFileStream::reserve(size_t)
{
}

void CFileStream::read_stream(CBaseStream& dst)
{
    copy_to(dst, read_uint());
}

// The count announces only what follows the source's position, so that it
// always equals the bytes written after it.
void CFileStream::write_stream(CBaseStream& src)
{
    const size_t total = src.size();
    const size_t at = src.pos();
    const size_t n = at < total ? total - at : 0;
    write_uint(static_cast<unsigned int>(n));
    copy_from(src, n);
}

int CFileStream::kind()
{
    return 1;
}
