#include "app/install.h"
#include "app/main_window.h"
#include "app/messages.h"
#include "app/params_dlg.h"
#include "app/pelm_run.h"
#include "app/sha1.h"
#include "net/scope_guard.h"
#include "net/socket.h"
#include "streams/file_stream.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProgressBar>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// Every request path starts so; the server's own path decides the separator.
std::string request_head(const PelmRun& run)
{
    std::string target = "project";
    target += run.path.isEmpty() ? "~" : "/";
    return target;
}

// Temporary files are named kTempPrefix, 16 lower-case hexadecimal digits,
// kTempSuffix; a run removes names of exactly that form that no live run
// holds locked (see remove_stale_temp_files).
constexpr char kTempPrefix[] = ".pelmrun.";
constexpr char kTempSuffix[] = ".part";
constexpr int kTempDigits = 16;

// Opens a regular file for reading, or gives -1. Anything else (a FIFO would
// block the open, a device might never end) is never opened: the stat comes
// first, and the non-blocking open with a second look covers a swap between.
int open_regular(const QByteArray& native)
{
    struct stat st {};
    if (native.contains('\0') || ::stat(native.constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    const int fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A temporary file beside the installed one, receiving a download until it
// is complete and checked. Installed names hold at most one dot (only the
// first suffix survives the mapping of server names), so a name with two
// dots cannot collide with one. The file is removed unless it is committed.
//
// While the data arrive the file is writable by its owner alone; the mode
// it keeps (the installed file's, else what creation gives here) is put on
// only once they are complete, so a read-only mode cannot stop the writing.
// The file stays locked while it exists, so that another run starting
// meanwhile does not take it for a stale one.
class TempFile {
public:
    explicit TempFile(const QString& local_path)
    {
        const QString folder = QFileInfo(local_path).absolutePath();
        struct stat installed {};
        const bool have_installed = ::stat(QFile::encodeName(local_path).constData(), &installed) == 0
                                    && S_ISREG(installed.st_mode);
        // Bounded: each try takes a fresh random name, and O_EXCL refuses
        // only an existing one.
        for (int attempt = 0; attempt < 100 && path_.isEmpty(); ++attempt) {
            const QString digits = QStringLiteral("%1").arg(QRandomGenerator::global()->generate64(), kTempDigits,
                                                             16, QLatin1Char('0'));
            const QString name = folder + QLatin1Char('/') + QLatin1String(kTempPrefix) + digits
                                 + QLatin1String(kTempSuffix);
            const QByteArray native = QFile::encodeName(name);
            const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd < 0) {
                if (errno == EEXIST)
                    continue;
                error_ = errno;
                return;
            }
            struct stat created {};
            if (::fstat(fd, &created) != 0 || ::fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
                ::unlink(native.constData());
                ::close(fd);
                return;
            }
            // Where the file system keeps no locks the file just goes
            // unlocked; the clean-up then leaves it alone as well.
            (void)::flock(fd, LOCK_EX | LOCK_NB);
            mode_ = (have_installed ? installed.st_mode : created.st_mode) & 07777;
            fd_ = fd;
            path_ = name;
        }
    }
    ~TempFile()
    {
        if (!path_.isEmpty())
            QFile::remove(path_);
        if (fd_ >= 0)
            ::close(fd_);
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    bool valid() const { return !path_.isEmpty(); }
    // The error number of a failed creation.
    int error() const { return error_; }
    const QString& path() const { return path_; }
    std::string native() const { return QFile::encodeName(path_).toStdString(); }

    // Puts on the mode the file keeps; only once its data are complete.
    bool apply_mode() { return ::fchmod(fd_, mode_) == 0; }

    // Moves the file onto `target`, replacing what is there in one step.
    bool commit(const QString& target)
    {
        if (::rename(QFile::encodeName(path_).constData(), QFile::encodeName(target).constData()) != 0)
            return false;
        path_.clear();
        return true;
    }

private:
    QString path_;
    int fd_ = -1;
    mode_t mode_ = 0;
    int error_ = 0;
};

// Removes what runs that were killed while writing left in `folder`: regular
// files named exactly as TempFile names them, unless a live run holds one
// locked (or the lock cannot be tried: then it may be live).
void remove_stale_temp_files(const QString& folder)
{
    static const QRegularExpression temp_name(QStringLiteral("^%1[0-9a-f]{%2}%3$")
                                                  .arg(QRegularExpression::escape(QLatin1String(kTempPrefix)))
                                                  .arg(kTempDigits)
                                                  .arg(QRegularExpression::escape(QLatin1String(kTempSuffix))));
    const QStringList names = QDir(folder).entryList({QLatin1String(kTempPrefix) + QLatin1Char('*')},
                                                     QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks);
    for (const QString& name : names) {
        if (!temp_name.match(name).hasMatch())
            continue;
        const QByteArray native = QFile::encodeName(QDir(folder).filePath(name));
        const int fd = ::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
            ::unlink(native.constData());
        ::close(fd);
    }
}

// A path the file system stores exactly as given: no NUL byte, which would
// cut the name short, and every character kept by the file-name encoding.
bool storable_path(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    return !native.contains('\0') && QFile::decodeName(native) == path;
}

// What an expanded file may grow to: the list's Size when it gives one, and
// never more than the file system has free, so that a small payload can
// neither fill the disk nor keep the window frozen while it expands. The
// Size is read as an unsigned 32-bit count: a file between 2 and 4 GiB reads
// as a negative Size, and the list cannot say more than 32 bits.
uint64_t expansion_limit(const FileEntry& entry, const QString& folder)
{
    uint64_t limit = entry.size != 0 ? static_cast<uint32_t>(entry.size) : UINT64_MAX;
    struct statvfs fs {};
    if (::statvfs(QFile::encodeName(folder).constData(), &fs) == 0)
        limit = std::min<uint64_t>(limit, static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize);
    return limit;
}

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
        CFileStream::write(src, n);
    }

private:
    Sha1* digest_;
};

// Expands a zlib or gzip payload into the file, hashing the expanded bytes
// into `digest` when one is given; Ok only when the data were complete,
// within `limit` bytes, and every byte reached the system. A failure leaves
// errno.
Written write_compressed(CStream& payload, const std::string& path, uint64_t limit, Sha1* digest)
{
    HashingFileStream out(path, digest);
    if (out.file == nullptr || std::ferror(out.file))
        return Written::Failed;
    out.clear();
    if (out.file == nullptr)
        return Written::Failed;
    errno = 0;
    if (!payload.uncompress(out, limit))
        return std::ferror(out.file) ? Written::Failed : Written::Damaged;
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

// An ELF executable or shared object (position-independent programs too).
bool is_program(const QString& path)
{
    if (QFileInfo(path).completeSuffix().startsWith(QLatin1String("so"), Qt::CaseInsensitive))
        return false;
    const int fd = open_regular(QFile::encodeName(path));
    if (fd < 0)
        return false;
    FILE* f = ::fdopen(fd, "rb");
    if (f == nullptr) {
        ::close(fd);
        return false;
    }
    unsigned char header[18];
    const size_t got = std::fread(header, 1, sizeof header, f);
    std::fclose(f);
    if (got != sizeof header)
        return false;
    if (header[0] != 0x7f || header[1] != 'E' || header[2] != 'L' || header[3] != 'F')
        return false;
    const unsigned type = header[16] | (header[17] << 8);
    return type == 2 || type == 3;
}

// Receives one table entry into place; true when it counts as fetched.
// Otherwise `failure` says why, for the user.
bool install_reply(CNode& reply, const FileEntry& entry, QString* failure)
{
    const QString name = QFileInfo(entry.local_path).fileName();
    const auto cannot_write = [&] {
        *failure = run_tr(run_text::kCannotWrite).arg(name, errno_text());
        return false;
    };
    // The reader left the payload's position at its first byte, which need
    // not be the buffer's first (the payload keeps the received buffer).
    CStream& payload = reply.data;
    TempFile temp(entry.local_path);
    if (!temp.valid()) {
        errno = temp.error();
        return cannot_write();
    }
    const bool zip = reply.attr("Archive").value == "zip";
    // The check hashes the bytes on their way to the file, which is never
    // read back.
    std::unique_ptr<Sha1> digest;
    if (!entry.hash.empty())
        digest = std::make_unique<Sha1>();
    const Written written = zip ? write_compressed(payload, temp.native(),
                                                   expansion_limit(entry, QFileInfo(temp.path()).absolutePath()),
                                                   digest.get())
                                : write_plain(payload, temp.native());
    switch (written) {
    case Written::Ok:
        break;
    case Written::Failed:
        return cannot_write();
    case Written::Damaged:
        *failure = run_tr(run_text::kDamaged).arg(name);
        return false;
    case Written::Empty:
        *failure = run_tr(run_text::kEmptyFile).arg(name);
        return false;
    }
    if (digest) {
        if (!zip)
            digest->add(payload.buffer.data() + payload.pos(), payload.remaining());
        if (digest->hex_upper() != QByteArray::fromStdString(entry.hash)) {
            *failure = run_tr(run_text::kHashDiffers).arg(name);
            return false;
        }
    }
    if (!temp.apply_mode() || !temp.commit(entry.local_path))
        return cannot_write();
    if (is_program(entry.local_path)) {
        const QFileDevice::Permissions program = QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                 | QFileDevice::ExeOwner | QFileDevice::ReadGroup
                                                 | QFileDevice::ExeGroup | QFileDevice::ReadOther
                                                 | QFileDevice::ExeOther;
        if (!QFile::setPermissions(entry.local_path, program))
            return cannot_write();
    }
    return true;
}

} // namespace

std::string escape_file_name(const std::string& key)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(key.size());
    for (const char c : key) {
        const unsigned char b = static_cast<unsigned char>(c);
        switch (b) {
        case '\n': case '\r': case ' ': case '%': case '&': case '+': case '/': case '?':
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 0xf];
            break;
        default:
            out += c;
        }
    }
    return out;
}

void MainWindow::check_updates()
{
    // Requests serve the event loop while they wait; whatever those events
    // do, the run itself never starts twice.
    if (in_run)
        return;
    in_run = true;
    ScopeGuard run_over([this] { in_run = false; });

    remove_stale_temp_files(install_folder());
    for (;;) {
        std::string target = request_head(*run);
        target += "ClientFiles?LicGUID=";
        target += run->client_id;
        target += "&Platform=linux&Version=";
        target += kProgramVersion;
        if (run->request(&run->tree, target, false)) {
            // The failures of earlier attempts are mended now.
            run->last_error.clear();
            break;
        }
        if (closed) {
            finish_run(false);
            return;
        }
        ParamsDlg dialog(this);
        if (dialog.exec() != QDialog::Accepted) {
            finish_run(false);
            return;
        }
    }
    if (run->build_download_list() <= 0) {
        finish_run(true);
        return;
    }
    download_files();
}

void MainWindow::download_files()
{
    ui->progressBar->setRange(0, run->total);
    run->log(QCoreApplication::translate("PelmRun", "[Обновление от %1 с сервера: %2:%3]")
                 .arg(QDateTime::currentDateTime().toString(QStringLiteral("dd.MM.yyyy hh:mm:ss")), run->host)
                 .arg(run->port));

    for (const auto& item : run->downloads) {
        if (run->canceled)
            break;
        const FileEntry& entry = item.second;
        const QFileInfo info(entry.local_path);
        const QString suffix = info.completeSuffix();
        const QString display = suffix.isEmpty() ? info.baseName() : info.baseName() + QLatin1Char('.') + suffix;
        emit run->currentFileName(display);
        download_progress.start_file(progress_share(entry.size));

        CNode reply;
        bool ok = false;
        // A name the file system cannot hold as given fails before anything
        // is fetched: a NUL byte would cut it to another file's name.
        const bool storable = item.first.find('\0') == std::string::npos && storable_path(entry.local_path);
        if (!storable)
            run->last_error = run_tr(run_text::kUnstorableName).arg(log_escaped(display));
        if (!item.first.empty() && storable) {
            std::string target;
            target.reserve(1024);
            target = request_head(*run);
            target += "downloadFile?LicGUID=";
            target += run->client_id;
            target += "&ArchTypes=zip&FileName=";
            target += escape_file_name(item.first);
            ok = run->request(&reply, target, true);
        }
        download_progress.finish_file();
        show_progress();

        QString failure;
        const bool installed = ok && install_reply(reply, entry, &failure);
        if (ok && !installed)
            run->last_error = failure;
        if (installed) {
            --run->file_count;
            // Padded first, then filled in one call, so that a '%' in a
            // name or a date is never taken for a place marker. Both come
            // from the server: escaped, they cannot forge a line.
            run->log(QCoreApplication::translate("PelmRun", "Получен файл: %1 Дата создания: %2 Размер: %3")
                         .arg(QStringLiteral("%1").arg(log_escaped(display), -14),
                              QStringLiteral("%1").arg(log_escaped(QString::fromUtf8(entry.time.c_str())), -21),
                              QString::number(entry.size)));
        }

        if (display.toLower() == QLatin1String("fonts.zip"))
            extract_fonts(entry.local_path);
    }

    finish_run(run->file_count == 0);
}
