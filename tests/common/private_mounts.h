#pragma once

// Small file systems mounted for a test: a mount namespace of the test
// process's own, so that its mounts stop root too and never outlive the
// process, and a tmpfs over a folder for one fixture.

#include <QByteArray>
#include <QFile>
#include <QString>

#include <sched.h>
#include <sys/mount.h>

// Call first in main: only possible while the process has one thread.
// False without the privilege; tests that mount then skip.
inline bool enter_private_mount_namespace()
{
    return ::unshare(CLONE_NEWNS) == 0 && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// A tmpfs over a folder, gone with the fixture (or the process).
class TmpfsMount {
public:
    TmpfsMount(const QString& folder, unsigned long flags, const char* options)
        : folder_(QFile::encodeName(folder))
    {
        mounted_ = ::mount("tmpfs", folder_.constData(), "tmpfs", flags, options) == 0;
    }
    ~TmpfsMount()
    {
        if (mounted_)
            ::umount2(folder_.constData(), MNT_DETACH);
    }
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;

    bool mounted() const { return mounted_; }

private:
    QByteArray folder_;
    bool mounted_ = false;
};
