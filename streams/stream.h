#pragma once

#include "streams/base_stream.h"

#include <memory>
#include <string>
#include <vector>

// Buffers from this size on are asked to live on transparent huge pages:
// filling a fresh buffer of 4 KiB pages costs one page fault per page, which
// for a download of hundreds of MiB takes longer than copying its bytes.
constexpr size_t kLargeBuffer = size_t(32) << 20;
void* allocate_large_buffer(size_t bytes);
void release_large_buffer(void* p);

// Allocator whose value-initialisation default-initialises, so that resizing
// a byte vector leaves the new bytes unwritten instead of zero-filling them.
template <typename T, typename A = std::allocator<T>>
class default_init_allocator : public A {
    using traits = std::allocator_traits<A>;

public:
    template <typename U>
    struct rebind {
        using other = default_init_allocator<U, typename traits::template rebind_alloc<U>>;
    };
    using A::A;

    T* allocate(size_t n)
    {
        if (n < kLargeBuffer / sizeof(T))
            return traits::allocate(static_cast<A&>(*this), n);
        return static_cast<T*>(allocate_large_buffer(n * sizeof(T)));
    }
    void deallocate(T* p, size_t n)
    {
        if (n < kLargeBuffer / sizeof(T))
            traits::deallocate(static_cast<A&>(*this), p, n);
        else
            release_large_buffer(p);
    }

    template <typename U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible<U>::value)
    {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args)
    {
        traits::construct(static_cast<A&>(*this), p, std::forward<Args>(args)...);
    }
};

using ByteBuffer = std::vector<char, default_init_allocator<char>>;

// In-memory stream: a growable byte buffer with one position shared by
// reading and writing. Invariant: position <= buffer.size().
class CStream : public CBaseStream {
public:
    CStream() = default;
    explicit CStream(size_t initial_size);
    explicit CStream(const std::string& bytes);
    ~CStream() = default;

    CStream(const CStream&) = delete;
    CStream& operator=(const CStream&) = delete;

    size_t read(void* dst, size_t n) override;
    void write(const void* src, size_t n) override;
    size_t copy_to(CBaseStream& dst, size_t n) override;
    size_t size() override;
    bool eof() override;
    bool is_empty() override;
    size_t pos() override;
    void seek(size_t p) override;
    void skip(long d) override;

    char read_char() override;
    unsigned char read_uchar() override;
    short read_short() override;
    int read_int() override;
    unsigned int read_uint() override;
    double read_double() override;
    int64_t read_int64() override;

    void write_char(char v) override;
    void write_uchar(unsigned char v) override;
    void write_short(short v) override;
    void write_int(int v) override;
    void write_uint(unsigned int v) override;
    void write_double(double v) override;
    void write_int64(int64_t v) override;

    std::string read_string() override;
    void write_string(const std::string& s) override;
    void clear() override;
    void reserve(size_t n) override;
    void read_stream(CBaseStream& dst) override;
    void write_stream(CBaseStream& src) override;
    int kind() override;

    // Resizes the buffer under the growth rule (doubling, never zero-filling);
    // shrinking only lowers the size. Used by code that fills the buffer
    // directly (the HTTP exchange). Keeps position <= size.
    void resize(size_t n);

    size_t remaining() const { return buffer.size() - position; }

    ByteBuffer buffer;
    uint64_t position = 0;
};
