#pragma once

// Deflated forms of served files, each in an unnamed temporary file, kept
// for later requests of the same unchanged file as long as it is among the
// most recently used few (each one holds a descriptor).

#include <QString>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

class QFileInfo;

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;
// A file shared by the cache and the replies that send it, read with pread
// so that no reader moves another's position; it stays open until the last
// of them lets go, however soon the cache drops it.
using SharedFile = std::shared_ptr<FILE>;

class DeflateCache {
public:
    DeflateCache();

    // The deflated form of the file `info` that `in` reads (zlib format, as
    // compress() writes it); null on failure.
    SharedFile compressed(const QFileInfo& info, FILE* in);

private:
    struct Entry {
        qint64 size;
        qint64 mtime;
        SharedFile file;
        uint64_t last_use;
    };

    const size_t room_;
    std::mutex mutex_;
    std::map<QString, Entry> entries_;
    uint64_t uses_ = 0;
};
