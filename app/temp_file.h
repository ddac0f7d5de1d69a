#pragma once

#include <QByteArray>

#include <sys/types.h>

// A file written beside the one it is to become, under a name no installed
// file or font takes (".pelmrun.", 16 lower-case hexadecimal digits,
// ".part"), and removed unless it is committed. It is writable by its owner
// alone while its data arrive, and locked while it exists, so that a run
// starting meanwhile does not take it for a stale one. Paths are in the file
// system's own bytes.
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

// A fresh name of the temporary form in `folder`, for what is made beside
// its place by other means than a TempFile (a link).
QByteArray temp_name_in(const QByteArray& folder);

// Removes what runs that were killed while writing left in `folder`: regular
// files named exactly as TempFile names them, unless a live run holds one
// locked (or the lock cannot be tried: then it may be live).
void remove_stale_temp_files(const QByteArray& folder);
