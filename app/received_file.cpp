#include "app/received_file.h"

#include "app/install.h"
#include "app/messages.h"
#include "app/sha1.h"
#include "common/descriptor.h"
#include "net/error_text.h"
#include "streams/file_stream.h"
#include "streams/node.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// How writing a received file ended.
enum class Written { Ok, Failed, Damaged, Empty };

// A file stream that also hashes what it is given to write. Expansion writes
// only through write(), so the digest covers exactly the file's bytes.
class HashingFileStream : public CFileStream {
public:
    HashingFileStream(const std::string& path, Sha1* digest)
        : CFileStream(path)
        , digest_(digest)
    {
    }
    void write(const void* src, size_t n) override
    {
        if (digest_ && file && src)
            digest_->add(src, n);
        if (file && src)
            written_ += n;
        CFileStream::write(src, n);
    }
    uint64_t written() const { return written_; }

private:
    Sha1* digest_;
    uint64_t written_ = 0;
};

// Expands a zlib or gzip payload into the file, hashing the expanded bytes
// into `digest` when one is given; Ok only when the data were complete,
// within the limit, and every byte reached the system. A failure leaves
// errno.
Written write_compressed(CStream& payload, const std::string& path, const ExpansionLimit& limit, Sha1* digest)
{
    HashingFileStream out(path, digest);
    if (out.file == nullptr || std::ferror(out.file))
        return Written::Failed;
    out.clear();
    if (out.file == nullptr)
        return Written::Failed;
    errno = 0;
    if (!payload.uncompress(out, limit.bytes)) {
        if (std::ferror(out.file))
            return Written::Failed;
        // Stopped at the free space kept for the system: the disk is short,
        // not the data.
        if (limit.by_free_space && out.written() >= limit.bytes) {
            errno = ENOSPC;
            return Written::Failed;
        }
        return Written::Damaged;
    }
    return std::fflush(out.file) == 0 && !std::ferror(out.file) ? Written::Ok : Written::Failed;
}

Written write_plain(CStream& payload, const std::string& path)
{
    const size_t rem = payload.size() - payload.pos();
    if (rem == 0)
        return Written::Empty;
    errno = 0;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out.is_open())
        return Written::Failed;
    out.write(payload.buffer.data() + payload.pos(), static_cast<std::streamsize>(rem));
    const bool written = !out.fail();
    out.close();
    return written && !out.fail() ? Written::Ok : Written::Failed;
}

QString run_tr(const char* text)
{
    return QCoreApplication::translate(run_text::kContext, text);
}

} // namespace

uint64_t free_bytes_in(const QString& folder)
{
    struct statvfs fs {};
    if (::statvfs(QFile::encodeName(folder).constData(), &fs) != 0)
        return UINT64_MAX;
    return static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
}

ExpansionLimit expansion_limit(int listed_size, uint64_t free_bytes)
{
    // Taken as unsigned, a Size of -1 would lift the reserve for 4 GiB.
    const uint64_t listed = listed_size > 0 ? static_cast<uint64_t>(listed_size) : 0;
    const uint64_t by_size = listed != 0 ? 2 * listed + kExpansionHeadroom : kUnlistedExpansionBytes;
    // Never below the Size: a file that expands within it is written as
    // long as the disk holds it, as a plain one is.
    const uint64_t by_space = std::max(listed, free_bytes > kFreeSpaceReserve ? free_bytes - kFreeSpaceReserve : 0);
    return by_space < by_size ? ExpansionLimit{by_space, true} : ExpansionLimit{by_size, false};
}

bool storable(const FileEntry& entry)
{
    const QByteArray native = QFile::encodeName(entry.local_path);
    return entry.key.find('\0') == std::string::npos && !native.contains('\0')
        && QFile::decodeName(native) == entry.local_path;
}

bool is_program(const QString& path)
{
    if (QFileInfo(path).completeSuffix().startsWith(QLatin1String("so"), Qt::CaseInsensitive))
        return false;
    const Descriptor fd = open_regular(QFile::encodeName(path));
    unsigned char header[18];
    size_t got = 0;
    while (fd.get() >= 0 && got < sizeof header) {
        const ssize_t n = ::read(fd.get(), header + got, sizeof header - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    if (got != sizeof header)
        return false;
    if (header[0] != 0x7f || header[1] != 'E' || header[2] != 'L' || header[3] != 'F')
        return false;
    const unsigned type = header[16] | (header[17] << 8);
    return type == 2 || type == 3;
}

bool ReceivedFile::fail(const QString& text)
{
    failure_ = text;
    file_.reset();
    return false;
}

QString ReceivedFile::path() const
{
    return file_ ? QFile::decodeName(file_->path()) : QString();
}

ReceivedFile::ReceivedFile(CNode& reply, const FileEntry& entry, std::optional<uint64_t> free_bytes)
    : entry_(entry)
{
    const QString name = QFileInfo(entry.local_path).fileName();
    const auto cannot_write = [&] { fail(run_tr(run_text::kCannotWrite).arg(name, errno_text())); };
    // The reader left the payload's position at its first byte, which need
    // not be the buffer's first (the payload keeps the received buffer).
    CStream& payload = reply.data;
    const QString folder = QFileInfo(entry.local_path).absolutePath();
    struct stat installed {};
    const bool have_installed = ::stat(QFile::encodeName(entry.local_path).constData(), &installed) == 0
                                && S_ISREG(installed.st_mode);
    file_ = std::make_unique<TempFile>(QFile::encodeName(folder));
    if (!file_->valid()) {
        errno = file_->error();
        cannot_write();
        return;
    }
    const bool zip = reply.attr("Archive").value == "zip";
    // The check hashes the bytes on their way to the file, which is never
    // read back.
    std::unique_ptr<Sha1> digest;
    if (!entry.hash.empty())
        digest = std::make_unique<Sha1>();
    const std::string path = file_->path().toStdString();
    const ExpansionLimit limit = expansion_limit(entry.size, free_bytes.value_or(free_bytes_in(folder)));
    switch (zip ? write_compressed(payload, path, limit, digest.get()) : write_plain(payload, path)) {
    case Written::Ok:
        break;
    case Written::Failed:
        cannot_write();
        return;
    case Written::Damaged:
        fail(run_tr(run_text::kDamaged).arg(name));
        return;
    case Written::Empty:
        fail(run_tr(run_text::kEmptyFile).arg(name));
        return;
    }
    if (digest) {
        if (!zip)
            digest->add(payload.buffer.data() + payload.pos(), payload.remaining());
        if (digest->hex_upper() != QByteArray::fromStdString(entry.hash)) {
            fail(run_tr(run_text::kHashDiffers).arg(name));
            return;
        }
    }
    mode_ = (have_installed ? installed.st_mode : file_->created_mode()) & 07777;
}

bool ReceivedFile::put_in_place()
{
    const QString name = QFileInfo(entry_.local_path).fileName();
    if (!file_->set_mode(mode_) || !file_->commit(QFile::encodeName(entry_.local_path))
        || (is_program(entry_.local_path) && !QFile::setPermissions(entry_.local_path, kProgramPermissions)))
        return fail(run_tr(run_text::kCannotWrite).arg(name, errno_text()));
    return true;
}
