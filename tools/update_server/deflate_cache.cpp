#include "tools/update_server/deflate_cache.h"

#include <QDateTime>
#include <QFileInfo>

#include <zlib.h>

#include <algorithm>
#include <string>
#include <sys/resource.h>

namespace {

// Deflated files kept open for later requests: at most this many, and no
// more than a quarter of the descriptors the process may hold, so that a
// folder of thousands of files cannot exhaust them.
constexpr size_t kMaxCachedZips = 64;
constexpr size_t kChunk = 256 * 1024;

size_t cache_room()
{
    rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return kMaxCachedZips;
    return std::clamp<size_t>(static_cast<size_t>(limit.rlim_cur / 4), 1, kMaxCachedZips);
}

// Deflates `in` into a new unnamed temporary file; null on failure.
FilePtr deflate_to_temp(FILE* in)
{
    FilePtr out(std::tmpfile());
    if (!out)
        return nullptr;
    z_stream z {};
    if (deflateInit(&z, Z_DEFAULT_COMPRESSION) != Z_OK)
        return nullptr;
    std::unique_ptr<z_stream, int (*)(z_stream*)> end(&z, deflateEnd);
    std::string input(kChunk, '\0');
    std::string output(kChunk, '\0');
    int flush = Z_NO_FLUSH;
    do {
        const size_t got = std::fread(&input[0], 1, input.size(), in);
        if (std::ferror(in))
            return nullptr;
        flush = std::feof(in) ? Z_FINISH : Z_NO_FLUSH;
        z.next_in = reinterpret_cast<Bytef*>(&input[0]);
        z.avail_in = static_cast<uInt>(got);
        do {
            z.next_out = reinterpret_cast<Bytef*>(&output[0]);
            z.avail_out = static_cast<uInt>(output.size());
            deflate(&z, flush);
            const size_t have = output.size() - z.avail_out;
            if (std::fwrite(output.data(), 1, have, out.get()) != have)
                return nullptr;
        } while (z.avail_out == 0);
    } while (flush != Z_FINISH);
    if (std::fflush(out.get()) != 0 || std::fseek(out.get(), 0, SEEK_SET) != 0)
        return nullptr;
    return out;
}

} // namespace

DeflateCache::DeflateCache()
    : room_(cache_room())
{
}

// From the cache while the file keeps its size and time. Deflating runs
// under the lock, so that two requests never deflate the same file twice.
// Past the cache's room the least recently used entry is dropped.
SharedFile DeflateCache::compressed(const QFileInfo& info, FILE* in)
{
    const QString path = info.canonicalFilePath();
    const qint64 mtime = info.lastModified().toMSecsSinceEpoch();
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(path);
    if (it == entries_.end() || it->second.size != info.size() || it->second.mtime != mtime) {
        if (it != entries_.end())
            entries_.erase(it);
        while (!entries_.empty() && entries_.size() >= room_) {
            entries_.erase(std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
                return a.second.last_use < b.second.last_use;
            }));
        }
        FilePtr made = deflate_to_temp(in);
        if (!made)
            return nullptr;
        it = entries_.emplace(path, Entry { info.size(), mtime, SharedFile(std::move(made)), 0 }).first;
    }
    it->second.last_use = ++uses_;
    return it->second.file;
}
