#include "app/sha1.h"

#include "common/descriptor.h"

#include <QFile>

#include <openssl/evp.h>

#include <cerrno>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Large enough that the system calls cost nothing beside the hashing, small
// enough to stay in the CPU's cache between the read and the digest.
constexpr size_t kHashBlock = 256 * 1024;

} // namespace

void Sha1::Free::operator()(EVP_MD_CTX* ctx) const
{
    EVP_MD_CTX_free(ctx);
}

Sha1::Sha1()
    : ctx_(EVP_MD_CTX_new())
{
    if (!ctx_)
        throw std::bad_alloc();
    failed_ = EVP_DigestInit_ex(ctx_.get(), EVP_sha1(), nullptr) != 1;
}

Sha1::~Sha1() = default;

void Sha1::add(const void* data, size_t n)
{
    if (!failed_ && n > 0)
        failed_ = EVP_DigestUpdate(ctx_.get(), data, n) != 1;
}

QByteArray Sha1::hex_upper()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (failed_ || EVP_DigestFinal_ex(ctx_.get(), digest, &length) != 1) {
        failed_ = true;
        return QByteArray();
    }
    failed_ = true; // finished: further input would not count
    static const char hex[] = "0123456789ABCDEF";
    QByteArray out(static_cast<int>(length) * 2, Qt::Uninitialized);
    for (unsigned int i = 0; i < length; ++i) {
        out[static_cast<int>(2 * i)] = hex[digest[i] >> 4];
        out[static_cast<int>(2 * i + 1)] = hex[digest[i] & 0xf];
    }
    return out;
}

// Anything but a regular file counts as unreadable.
QByteArray installed_file_hash(const QString& path)
{
    const Descriptor fd = open_regular(QFile::encodeName(path));
    if (fd.get() < 0)
        return QByteArray();
    // Only advice: a larger read-ahead for a file that is read once, in order.
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    const std::unique_ptr<char[]> block(new char[kHashBlock]);
    Sha1 sha1;
    bool any = false;
    for (;;) {
        const ssize_t got = ::read(fd.get(), block.get(), kHashBlock);
        if (got == 0)
            break;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return QByteArray();
        }
        sha1.add(block.get(), static_cast<size_t>(got));
        any = true;
    }
    return any ? sha1.hex_upper() : QByteArray();
}
