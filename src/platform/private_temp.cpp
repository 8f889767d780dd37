/*
 * Creates files and folders that only the current user can open, at paths where something may be
 * left from before. Both creators first clear the path with remove_own_stale_entry, which deletes
 * nothing but a regular file or folder of this user, and then create in a way that fails if an
 * entry has appeared in the meantime. Failures are thrown as Error.
 */
#include "platform/private_temp.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "core/error.hpp"

namespace tevlo::platform {

namespace {

std::string sys_message(int err) { return std::system_category().message(err); }

}  // namespace

void remove_own_stale_entry(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        // errno is saved first, because building the message may change it.
        const int err = errno;
        if (err == ENOENT) return;
        throw Error(fmt::format("Cannot examine {}", path.string()), {sys_message(err)});
    }
    const bool ours = st.st_uid == ::geteuid();
    // lstat describes a link itself, so a symbolic link is refused here whatever it points to, as
    // are sockets, pipes and devices.
    if (!ours || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
        throw Error(fmt::format("Refusing to use {}: it is not a file or folder of this user", path.string()));
    }
    std::error_code ec;
    if (S_ISDIR(st.st_mode)) {
        // remove_all removes links inside the folder without following them.
        std::filesystem::remove_all(path, ec);
    } else {
        std::filesystem::remove(path, ec);
    }
    if (ec) throw Error(fmt::format("Cannot remove {}", path.string()), {ec.message()});
}

// Leaves an empty file with its descriptor closed; the caller opens it again by path. The umask
// may narrow the mode 0600 but cannot widen it.
void create_private_file(const std::filesystem::path& path) {
    remove_own_stale_entry(path);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int err = errno;
        throw Error(fmt::format("Cannot create {}", path.string()), {sys_message(err)});
    }
    ::close(fd);
}

void create_private_folder(const std::filesystem::path& path) {
    remove_own_stale_entry(path);
    if (::mkdir(path.c_str(), 0700) != 0) {
        const int err = errno;
        throw Error(fmt::format("Cannot create folder {}", path.string()), {sys_message(err)});
    }
    // The umask can only take bits away; make the mode exactly 0700.
    ::chmod(path.c_str(), 0700);
}

}  // namespace tevlo::platform
