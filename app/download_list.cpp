#include "app/pelm_run.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Sizes above this count a fifth towards the progress total: large files
// mostly arrive compressed.
constexpr int kFullSizeLimit = 4096;

} // namespace

int progress_share(int size)
{
    if (size <= kFullSizeLimit)
        return size;
    return static_cast<int>((static_cast<int64_t>(size) + 2) / 5);
}

namespace {

// strtol's reading; out of the 64-bit range gives 0, else the low 32 bits.
int read_size(const std::string& text)
{
    if (text.empty())
        return 0;
    errno = 0;
    const long value = std::strtol(text.c_str(), nullptr, 10);
    if (errno == ERANGE)
        return 0;
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value)));
}

// Upper-case SHA-1 of the installed file; empty when unreadable or empty.
// Only a regular file is ever opened: opening a FIFO waits for a writer for
// ever, and a device may never end, so anything else counts as unreadable.
// The non-blocking open and the second look cover a swap after the stat.
QByteArray installed_hash(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    if (native.contains('\0') || ::stat(native.constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return QByteArray();
    const int fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return QByteArray();
    QFile file;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)
        || !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return QByteArray();
    }
    const QByteArray content = file.readAll();
    if (content.isEmpty())
        return QByteArray();
    return QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex().toUpper();
}

} // namespace

int PelmRun::build_download_list()
{
    CNodeList& list = tree.child("Files").child_list();
    for (CNode* node : list.nodes) {
        // attr() may append to the node's attributes, so every value is
        // copied out before the next lookup.
        const std::string name = node->attr("FileName").value;
        const int size = read_size(node->attr("Size").value);
        const QString local = local_file_path(QString::fromUtf8(name.data(), static_cast<int>(name.size())));
        const std::string options = node->attr("Options").value;
        const std::string hash = node->attr("Hash").value;
        const bool mandatory = options.empty() || options[0] == '0';

        if (!QFileInfo::exists(local)) {
            if (!mandatory)
                continue;
        } else {
            if (installed_hash(local) == QByteArray::fromStdString(hash))
                continue;
            // An installed settings file is the user's: never replaced.
            if (QFileInfo(local).completeSuffix() == QLatin1String("ini"))
                continue;
        }

        if (downloads.count(name) != 0)
            continue;
        const std::string time = node->attr("Time").value;
        downloads.emplace(name, FileEntry{name, local, time, size, hash});
        // The total wraps as 32-bit arithmetic does, without overflowing.
        total = static_cast<int32_t>(static_cast<uint32_t>(total) + static_cast<uint32_t>(progress_share(size)));
        ++file_count;
    }
    return file_count;
}
