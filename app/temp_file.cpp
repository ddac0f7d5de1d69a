#include "app/temp_file.h"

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

} // namespace

QByteArray temp_name_in(const QByteArray& folder)
{
    return folder + '/' + kTempPrefix
        + QByteArray::number(QRandomGenerator::global()->generate64(), 16).rightJustified(kTempDigits, '0')
        + kTempSuffix;
}

TempFile::TempFile(const QByteArray& folder)
{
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

void remove_stale_temp_files(const QByteArray& folder)
{
    const std::unique_ptr<DIR, DirClose> dir(::opendir(folder.constData()));
    if (!dir)
        return;
    while (const dirent* entry = ::readdir(dir.get())) {
        if (!is_temp_name(entry->d_name))
            continue;
        const int fd = ::openat(::dirfd(dir.get()), entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
            ::unlinkat(::dirfd(dir.get()), entry->d_name, 0);
        ::close(fd);
    }
}
