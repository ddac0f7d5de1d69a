#pragma once

#include "app/pelm_run.h"
#include "app/temp_file.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

#include <sys/types.h>

class CNode;

// How far a received file that arrives compressed may expand. The bound
// stops a bomb (a few KiB that inflate to gigabytes) without judging honest
// files by their list entry's Size, which may be a little off.
//
// A Size given: twice it, and this much more.
inline constexpr uint64_t kExpansionHeadroom = uint64_t(64) << 20;
// No Size (0, or one below zero): the most a Size can state, as the list's
// 32-bit count.
inline constexpr uint64_t kUnlistedExpansionBytes = 0xFFFFFFFFu;
// Beyond its Size, or without one, an expansion leaves this much of its file
// system free, so that the system and the product can still write. Within
// its Size it goes on while the disk holds it, as a plain file does.
inline constexpr uint64_t kFreeSpaceReserve = uint64_t(16) << 20;

struct ExpansionLimit {
    uint64_t bytes = 0;
    // The free space, not the Size, is what bounds it.
    bool by_free_space = false;
};

// `listed_size` as the list gives it (a signed 32-bit value: a file between
// 2 and 4 GiB reads as negative, and cannot be told from a wrong Size, so it
// counts as none: the bound without a Size holds it, the reserve kept);
// `free_bytes` what the file system has free.
ExpansionLimit expansion_limit(int listed_size, uint64_t free_bytes);

// What the file system holding `folder` has free for this user; unbounded
// when it cannot say.
uint64_t free_bytes_in(const QString& folder);

// An entry the file system can store as named: no NUL byte in the server's
// name, which would cut it short to another file's name, and its path kept
// whole by the file-name encoding.
bool storable(const FileEntry& entry);

// An ELF executable or shared object (position-independent programs too),
// by its first 18 bytes; never one whose complete suffix starts with "so".
bool is_program(const QString& path);

// One file of the download table as its reply brought it: written beside
// the place it goes to (plain, or expanded from zlib or gzip within the
// limits above) and checked against the list's hash on its way to the disk,
// then put in place in one rename with the mode it keeps (the installed
// file's, else what creation gives), made executable when it is a program.
// Nothing is replaced unless the file is complete and right.
class ReceivedFile {
public:
    // Writes and checks; `free_bytes` stands for what the file system says
    // it has free, when given.
    ReceivedFile(CNode& reply, const FileEntry& entry, std::optional<uint64_t> free_bytes = std::nullopt);

    // Written and checked; otherwise failure() says why, for the user.
    bool ok() const { return file_ != nullptr; }
    const QString& failure() const { return failure_; }
    // Where it waits until it is put in place.
    QString path() const;
    // True when it counts as fetched; otherwise failure() says why.
    [[nodiscard]] bool put_in_place();

private:
    bool fail(const QString& text);

    const FileEntry& entry_;
    std::unique_ptr<TempFile> file_;
    mode_t mode_ = 0;
    QString failure_;
};
