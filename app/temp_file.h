#pragma once

#include <QByteArray>

#include <sys/types.h>

// Temporaries: what is written beside its place under a name no installed
// file or font takes (".pelmrun.", 16 lower-case hexadecimal digits,
// ".part") and then renamed onto it. A second copy of the program may be
// cleaning the same folder, so a temporary is made under a shared lock of
// its folder, and the clean-up judges what it finds only under the folder's
// exclusive lock: it never meets one half made. A file then stays locked
// while it exists; a link lives only while its maker holds the folder's
// lock. Paths are in the file system's own bytes.

// A file written beside the one it is to become, and removed unless it is
// committed. It is writable by its owner alone while its data arrive.
class TempFile {
public:
    explicit TempFile(const QByteArray& folder);
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    bool valid() const { return fd_ >= 0; }
    // The error number of a failed creation.
    int error() const { return error_; }
    const QByteArray& path() const { return path_; }
    int fd() const { return fd_; }
    // What creating a file in this folder gives: 0666 less the umask.
    mode_t created_mode() const { return created_mode_; }

    // Puts on the mode the file keeps; only once its data are complete, so
    // that a read-only mode cannot stop the writing.
    [[nodiscard]] bool set_mode(mode_t mode);
    // Moves the file onto `target`, replacing what is there in one step.
    [[nodiscard]] bool commit(const QByteArray& target);

private:
    QByteArray path_;
    int fd_ = -1;
    mode_t created_mode_ = 0;
    int error_ = 0;
};

// Makes `path`, in `folder`, a symbolic link to `target`, replacing a link
// or file there in one rename: the link is made under a temporary name
// first. False with errno set when it cannot be made.
[[nodiscard]] bool put_link(const QByteArray& folder, const QByteArray& path, const QByteArray& target);

// Removes what runs that were killed while writing left in `folder`: files
// and links named exactly as temporaries are, links not followed, unless a
// live run holds the file. Nothing is removed while a run is making a
// temporary there, or where the locks cannot be had (then any may be live).
void remove_stale_temp_files(const QByteArray& folder);
