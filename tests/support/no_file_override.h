// While it lives, the calling thread obeys file permissions as any user does: root's override of
// read and write permission is lowered from its effective set (and raised again at the end), so a
// file made unreadable with chmod 000 gives "Permission denied" even to a test run as root.
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qm::testing {

class NoFileOverride {
public:
    NoFileOverride() {
        saved_ok_ = ::syscall(SYS_capget, &header_, saved_) == 0;
        if (!saved_ok_) return;
        __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
        lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        __user_cap_header_struct h = header_;
        ::syscall(SYS_capset, &h, lowered);
    }
    ~NoFileOverride() {
        if (!saved_ok_) return;
        __user_cap_header_struct h = header_;
        ::syscall(SYS_capset, &h, saved_);
    }
    NoFileOverride(const NoFileOverride&) = delete;
    NoFileOverride& operator=(const NoFileOverride&) = delete;

private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
    bool saved_ok_ = false;
};

}  // namespace qm::testing
