#include "app/main_window.h"
#include "app/params_dlg.h"
#include "app/pelm_run.h"
#include "app/sha1.h"
#include "streams/file_stream.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProgressBar>
#include <QRandomGenerator>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Every request path starts so; the server's own path decides the separator.
std::string request_head(const PelmRun& run)
{
    std::string target = "project";
    target += run.path.isEmpty() ? "~" : "/";
    return target;
}

// A temporary file beside the installed one, receiving a download until it
// is complete and checked. Installed names hold at most one dot (only the
// first suffix survives the mapping of server names), so a name with two
// dots cannot collide with one. The file is removed unless it is released.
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
            const QString name = QStringLiteral("%1/.pelmrun.%2.part")
                                     .arg(folder)
                                     .arg(QRandomGenerator::global()->generate64(), 16, 16, QLatin1Char('0'));
            const QByteArray native = QFile::encodeName(name);
            const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd < 0) {
                if (errno == EEXIST)
                    continue;
                return;
            }
            // The received file takes over the installed file's mode;
            // otherwise the creation mode less the umask stands.
            if (have_installed)
                ::fchmod(fd, installed.st_mode & 07777);
            ::close(fd);
            path_ = name;
        }
    }
    ~TempFile()
    {
        if (!path_.isEmpty())
            QFile::remove(path_);
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    bool valid() const { return !path_.isEmpty(); }
    const QString& path() const { return path_; }
    std::string native() const { return QFile::encodeName(path_).toStdString(); }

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
};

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
// into `digest` when one is given; true only when the data were complete and
// every byte reached the system.
bool write_compressed(CStream& payload, const std::string& path, Sha1* digest)
{
    HashingFileStream out(path, digest);
    if (out.file == nullptr || std::ferror(out.file))
        return false;
    out.clear();
    if (out.file == nullptr)
        return false;
    const bool expanded = payload.uncompress(out);
    return expanded && std::fflush(out.file) == 0 && !std::ferror(out.file);
}

bool write_plain(CStream& payload, const std::string& path)
{
    const size_t rem = payload.size() - payload.pos();
    if (rem == 0)
        return false;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out.is_open())
        return false;
    out.write(payload.buffer.data() + payload.pos(), static_cast<std::streamsize>(rem));
    const bool written = !out.fail();
    out.close();
    return written && !out.fail();
}

// An ELF executable or shared object (position-independent programs too).
bool is_program(const QString& path)
{
    if (QFileInfo(path).completeSuffix().startsWith(QLatin1String("so"), Qt::CaseInsensitive))
        return false;
    FILE* f = std::fopen(QFile::encodeName(path).constData(), "rb");
    if (f == nullptr)
        return false;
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
bool install_reply(CNode& reply, const FileEntry& entry)
{
    // The reader left the payload's position at its first byte, which need
    // not be the buffer's first (the payload keeps the received buffer).
    CStream& payload = reply.data;
    TempFile temp(entry.local_path);
    if (!temp.valid())
        return false;
    const bool zip = reply.attr("Archive").value == "zip";
    // The check hashes the bytes on their way to the file, which is never
    // read back.
    std::unique_ptr<Sha1> digest;
    if (!entry.hash.empty())
        digest = std::make_unique<Sha1>();
    const bool written = zip ? write_compressed(payload, temp.native(), digest.get()) : write_plain(payload, temp.native());
    if (!written)
        return false;
    if (digest) {
        if (!zip)
            digest->add(payload.buffer.data() + payload.pos(), payload.remaining());
        if (digest->hex_upper() != QByteArray::fromStdString(entry.hash))
            return false;
    }
    if (!temp.commit(entry.local_path))
        return false;
    if (is_program(entry.local_path)) {
        const QFileDevice::Permissions program = QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                 | QFileDevice::ExeOwner | QFileDevice::ReadGroup
                                                 | QFileDevice::ExeGroup | QFileDevice::ReadOther
                                                 | QFileDevice::ExeOther;
        if (!QFile::setPermissions(entry.local_path, program))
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
    for (;;) {
        std::string target = request_head(*run);
        target += "ClientFiles?LicGUID=";
        target += run->client_id;
        target += "&Platform=linux&Version=";
        target += kProgramVersion;
        if (run->request(&run->tree, target, false))
            break;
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

        CNode reply;
        bool ok = false;
        if (!item.first.empty()) {
            std::string target;
            target.reserve(1024);
            target = request_head(*run);
            target += "downloadFile?LicGUID=";
            target += run->client_id;
            target += "&ArchTypes=zip&FileName=";
            target += escape_file_name(item.first);
            ok = run->request(&reply, target, true);
        }

        if (ok && install_reply(reply, entry)) {
            --run->file_count;
            // Padded first, then filled in one call, so that a '%' in a
            // name or a date is never taken for a place marker.
            run->log(QCoreApplication::translate("PelmRun", "Получен файл: %1 Дата создания: %2 Размер: %3")
                         .arg(QStringLiteral("%1").arg(display, -14),
                              QStringLiteral("%1").arg(QString::fromUtf8(entry.time.c_str()), -21),
                              QString::number(entry.size)));
        }

        if (display.toLower() == QLatin1String("fonts.zip"))
            extract_fonts(entry.local_path);
    }

    finish_run(run->file_count == 0);
}
