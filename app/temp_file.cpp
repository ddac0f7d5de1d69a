#include "app/temp_file.h"

#include "common/descriptor.h"

#include <QRandomGenerator>

#include <cerrno>
#include <cstring>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char kTempPrefix[] = ".pelmrun.";
constexpr char kTempSuffix[] = ".part";
constexpr size_t kTempDigits = 16;
// Each try takes a fresh random name; only a name already taken makes
// another try, so this is never reached but by a folder full of them.
constexpr int kNameTries = 100;

bool is_temp_name(const char* name)
{
    const size_t prefix = sizeof kTempPrefix - 1;
    const size_t suffix = sizeof kTempSuffix - 1;
    if (std::strlen(name) != prefix + kTempDigits + suffix || std::strncmp(name, kTempPrefix, prefix) != 0
        || std::strcmp(name + prefix + kTempDigits, kTempSuffix) != 0)
        return false;
    for (size_t i = prefix; i < prefix + kTempDigits; ++i)
        if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f')))
            return false;
    return true;
}

struct DirClose {
    void operator()(DIR* d) const { ::closedir(d); }
};

QByteArray temp_name_in(const QByteArray& folder)
{
    return folder + '/' + kTempPrefix
        + QByteArray::number(QRandomGenerator::global()->generate64(), 16).rightJustified(kTempDigits, '0')
        + kTempSuffix;
}

// The shared lock of a folder, held while a temporary is made in it. Where
// it cannot be had (no locks on this file system, a folder that cannot be
// read) the making goes on: the clean-up cannot take its lock there either,
// and removes nothing.
class Making {
public:
    explicit Making(const QByteArray& folder)
        : fd_(::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        if (fd_.get() >= 0)
            while (::flock(fd_.get(), LOCK_SH) != 0 && errno == EINTR) {
            }
    }

private:
    Descriptor fd_;
};

} // namespace

TempFile::TempFile(const QByteArray& folder)
{
    const Making making(folder);
    for (int attempt = 0; attempt < kNameTries && fd_ < 0; ++attempt) {
        const QByteArray name = temp_name_in(folder);
        const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            error_ = errno;
            return;
        }
        struct stat created {};
        if (::fstat(fd, &created) != 0 || ::fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
            error_ = errno;
            ::unlink(name.constData());
            ::close(fd);
            return;
        }
        // Where the file system keeps no locks the file just goes unlocked;
        // the clean-up then leaves it alone as well.
        (void)::flock(fd, LOCK_EX | LOCK_NB);
        created_mode_ = created.st_mode & 07777;
        fd_ = fd;
        path_ = name;
    }
}

TempFile::~TempFile()
{
    if (!path_.isEmpty())
        ::unlink(path_.constData());
    if (fd_ >= 0)
        ::close(fd_);
}

bool TempFile::set_mode(mode_t mode)
{
    return ::fchmod(fd_, mode) == 0;
}

bool TempFile::commit(const QByteArray& target)
{
    if (::rename(path_.constData(), target.constData()) != 0)
        return false;
    path_.clear();
    return true;
}

bool put_link(const QByteArray& folder, const QByteArray& path, const QByteArray& target)
{
    const Making making(folder);
    for (int attempt = 0; attempt < kNameTries; ++attempt) {
        const QByteArray temp = temp_name_in(folder);
        if (::symlink(target.constData(), temp.constData()) != 0) {
            if (errno == EEXIST)
                continue;
            return false;
        }
        if (::rename(temp.constData(), path.constData()) != 0) {
            const int code = errno;
            ::unlink(temp.constData());
            errno = code;
            return false;
        }
        return true;
    }
    errno = EEXIST;
    return false;
}

void remove_stale_temp_files(const QByteArray& folder)
{
    const std::unique_ptr<DIR, DirClose> dir(::opendir(folder.constData()));
    if (!dir)
        return;
    const int dir_fd = ::dirfd(dir.get());
    // Held until the folder is closed.
    if (::flock(dir_fd, LOCK_EX | LOCK_NB) != 0)
        return;
    while (const dirent* entry = ::readdir(dir.get())) {
        if (!is_temp_name(entry->d_name))
            continue;
        struct stat st {};
        if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        // A link temporary is renamed into place before its maker lets the
        // folder go: one still here was left by a killed run.
        if (S_ISLNK(st.st_mode)) {
            ::unlinkat(dir_fd, entry->d_name, 0);
            continue;
        }
        if (!S_ISREG(st.st_mode))
            continue;
        const Descriptor fd(::openat(dir_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)
            && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0)
            ::unlinkat(dir_fd, entry->d_name, 0);
    }
}
