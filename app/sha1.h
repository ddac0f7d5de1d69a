#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <memory>

typedef struct evp_md_ctx_st EVP_MD_CTX;

// SHA-1 through OpenSSL's digest interface, which uses the CPU's SHA
// instructions where there are any: about twice as fast as Qt's own.
class Sha1 {
public:
    Sha1();
    ~Sha1();
    Sha1(const Sha1&) = delete;
    Sha1& operator=(const Sha1&) = delete;

    void add(const void* data, size_t n);
    // The digest as 40 hexadecimal digits, letters in upper case, the form
    // the file list uses. Ends the computation. Empty when the digest engine
    // failed, as for a file that cannot be read.
    QByteArray hex_upper();

private:
    struct Free {
        void operator()(EVP_MD_CTX* ctx) const;
    };
    std::unique_ptr<EVP_MD_CTX, Free> ctx_;
    bool failed_ = false;
};

// Upper-case SHA-1 of an installed file, read in fixed blocks so that memory
// does not grow with the file. Empty when the file cannot be opened or read,
// or holds no bytes. Every read of an installed file goes through here.
QByteArray installed_file_hash(const QString& path);
