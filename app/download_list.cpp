#include "app/install.h"
#include "app/pelm_run.h"
#include "app/sha1.h"

#include <QFileInfo>
#include <QHash>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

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

} // namespace

int PelmRun::build_download_list()
{
    // Many server names can map to one installed file (folders are dropped,
    // names repeat): each installed file is read once per choice.
    QHash<QString, QByteArray> installed_hashes;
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
            auto known = installed_hashes.constFind(local);
            if (known == installed_hashes.constEnd())
                known = installed_hashes.insert(local, installed_file_hash(local));
            if (*known == QByteArray::fromStdString(hash))
                continue;
            // An installed settings file is the user's, and the log is the
            // run's own, open and written to: neither is ever replaced.
            if (QFileInfo(local).completeSuffix() == QLatin1String("ini") || local == log_path)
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
