/*
 * Makes a private folder and tries to mount a tmpfs on it. Failures don't throw: the constructor
 * stores a reason and returns with mounted_ false. The destructor undoes whichever steps were
 * reached.
 */
#include "support/small_disk.hpp"

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/fs.hpp"

namespace tevlo::testing {

SmallDisk::SmallDisk(std::uint64_t bytes) {
    std::string pattern = (tevlo::fs::temp_root() / "tevlo_test_disk_XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        reason_ = std::string("cannot make a folder to mount on: ") + std::strerror(errno);
        return;
    }
    // Set before the root check, so the folder is removed even when nothing gets mounted.
    path_ = pattern;
    if (::geteuid() != 0) {
        reason_ = "only root can mount a small disk";
        return;
    }
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tevlo_test", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        reason_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
        return;
    }
    mounted_ = true;
}

SmallDisk::~SmallDisk() {
    // MNT_DETACH unmounts even while files there are still open.
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove(path_, ec);
}

}  // namespace tevlo::testing
