#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

// Root passes every permission check, so a read-only file would never stop
// it writing. For its lifetime this drops, from the calling thread only, the
// capabilities that bypass those checks; a normal user has none to drop.
class OrdinaryFileAccess {
public:
    OrdinaryFileAccess()
    {
        if (::syscall(SYS_capget, &header_, saved_) != 0)
            return;
        __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
        for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
            lowered[CAP_TO_INDEX(cap)].effective &= ~CAP_TO_MASK(cap);
        dropped_ = ::syscall(SYS_capset, &header_, lowered) == 0;
    }
    ~OrdinaryFileAccess()
    {
        if (dropped_)
            ::syscall(SYS_capset, &header_, saved_);
    }
    OrdinaryFileAccess(const OrdinaryFileAccess&) = delete;
    OrdinaryFileAccess& operator=(const OrdinaryFileAccess&) = delete;

private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2] = {};
    bool dropped_ = false;
};
