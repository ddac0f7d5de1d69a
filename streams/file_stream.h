#pragma once

#include "streams/base_stream.h"

#include <cstdio>
#include <string>

// Stream over a C stdio file. Position, size and the end-of-file and error
// indicators are those of the handle. Opened "r+b", falling back to "w+b";
// `file` is null when neither works.
class CFileStream : public CBaseStream {
public:
    explicit CFileStream(const std::string& path);
    ~CFileStream();

    CFileStream(const CFileStream&) = delete;
    CFileStream& operator=(const CFileStream&) = delete;

    size_t read(void* dst, size_t n) override;
    void write(const void* src, size_t n) override;
    size_t size() override;
    bool eof() override;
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

    FILE* file = nullptr;
};
