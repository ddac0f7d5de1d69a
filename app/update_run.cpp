#include "app/install.h"
#include "app/main_window.h"
#include "app/messages.h"
#include "app/params_dlg.h"
#include "app/received_file.h"
#include "app/pelm_run.h"
#include "app/sha1.h"
#include "app/temp_file.h"
#include "common/descriptor.h"
#include "common/scope_guard.h"
#include "net/error_text.h"
#include "streams/file_stream.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProgressBar>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>

#include <fcntl.h>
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

// A path the file system stores exactly as given: no NUL byte, which would
// cut the name short, and every character kept by the file-name encoding.
bool storable_path(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    return !native.contains('\0') && QFile::decodeName(native) == path;
}

// What an expanded file may grow to, with what the file system has free
// (unbounded when it cannot say).
ExpansionLimit expansion_limit_in(const QString& folder, const FileEntry& entry)
{
    struct statvfs fs {};
    const uint64_t free_bytes = ::statvfs(QFile::encodeName(folder).constData(), &fs) == 0
        ? static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize
        : UINT64_MAX;
    return expansion_limit(entry.size, free_bytes);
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

// An ELF executable or shared object (position-independent programs too).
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

// A received file, complete and checked, beside the place it goes to.
struct Received {
    std::unique_ptr<TempFile> file;
    // What it keeps: the installed file's mode, else what creation gives.
    mode_t mode = 0;
};

QString cannot_write_text(const QString& name)
{
    return run_tr(run_text::kCannotWrite).arg(name, errno_text());
}

// Writes the reply's file beside its place and checks it against the list.
// Empty, with `failure` saying why for the user, when it cannot count.
Received receive_reply(CNode& reply, const FileEntry& entry, QString* failure)
{
    const QString name = QFileInfo(entry.local_path).fileName();
    // The reader left the payload's position at its first byte, which need
    // not be the buffer's first (the payload keeps the received buffer).
    CStream& payload = reply.data;
    const QString folder = QFileInfo(entry.local_path).absolutePath();
    struct stat installed {};
    const bool have_installed = ::stat(QFile::encodeName(entry.local_path).constData(), &installed) == 0
                                && S_ISREG(installed.st_mode);
    auto temp = std::make_unique<TempFile>(QFile::encodeName(folder));
    if (!temp->valid()) {
        errno = temp->error();
        *failure = cannot_write_text(name);
        return {};
    }
    const bool zip = reply.attr("Archive").value == "zip";
    // The check hashes the bytes on their way to the file, which is never
    // read back.
    std::unique_ptr<Sha1> digest;
    if (!entry.hash.empty())
        digest = std::make_unique<Sha1>();
    const std::string path = temp->path().toStdString();
    const Written written =
        zip ? write_compressed(payload, path, expansion_limit_in(folder, entry), digest.get()) : write_plain(payload, path);
    switch (written) {
    case Written::Ok:
        break;
    case Written::Failed:
        *failure = cannot_write_text(name);
        return {};
    case Written::Damaged:
        *failure = run_tr(run_text::kDamaged).arg(name);
        return {};
    case Written::Empty:
        *failure = run_tr(run_text::kEmptyFile).arg(name);
        return {};
    }
    if (digest) {
        if (!zip)
            digest->add(payload.buffer.data() + payload.pos(), payload.remaining());
        if (digest->hex_upper() != QByteArray::fromStdString(entry.hash)) {
            *failure = run_tr(run_text::kHashDiffers).arg(name);
            return {};
        }
    }
    Received received;
    received.mode = (have_installed ? installed.st_mode : temp->created_mode()) & 07777;
    received.file = std::move(temp);
    return received;
}

// Puts a received file in place with the mode it keeps, a program made
// executable; true when it counts as fetched.
bool put_in_place(Received& received, const FileEntry& entry, QString* failure)
{
    const QString name = QFileInfo(entry.local_path).fileName();
    if (!received.file->set_mode(received.mode) || !received.file->commit(QFile::encodeName(entry.local_path))) {
        *failure = cannot_write_text(name);
        return false;
    }
    if (is_program(entry.local_path) && !QFile::setPermissions(entry.local_path, kProgramPermissions)) {
        *failure = cannot_write_text(name);
        return false;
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

    remove_stale_temp_files(QFile::encodeName(install_folder()));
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
        Received received;
        if (ok)
            received = receive_reply(reply, entry, &failure);
        const bool fonts = display.toLower() == QLatin1String("fonts.zip");
        // A received fonts archive counts as installed only once its unpack
        // has ended: a run killed while it unpacks leaves the old archive,
        // or none, and the next run fetches and unpacks it again. Without
        // a new one, the installed archive is unpacked where it is.
        std::optional<FontArchive::Outcome> unpacked;
        if (fonts && received.file)
            unpacked = unpack_fonts(QFile::decodeName(received.file->path()));
        // Kept only where unpacking it again could not go otherwise.
        const bool keep = !unpacked || *unpacked != FontArchive::Outcome::NotWritten;
        const bool installed = received.file && (!keep || put_in_place(received, entry, &failure));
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

        if (unpacked)
            report_fonts(*unpacked);
        else if (fonts)
            extract_fonts(entry.local_path);
    }

    finish_run(run->file_count == 0);
}
