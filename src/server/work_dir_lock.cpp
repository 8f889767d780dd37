#include "server/work_dir_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "platform/downloads.hpp"
#include "platform/os_text.hpp"

namespace tevlo::server {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kPoll{20};
// A holder writes its record right after taking the lock.
constexpr std::chrono::milliseconds kRecordWait{1000};

std::filesystem::path lock_path(const std::filesystem::path& work_dir) {
    return work_dir / std::string(lock_file_name);
}

// Why the lock of `work_dir` cannot be taken.
Error lock_error(const std::filesystem::path& work_dir, std::string detail) {
    return Error(fmt::format("cannot lock the work directory {}", platform::lossy_utf8(work_dir)), {std::move(detail)});
}

// The lock file, opened for writing without following a link (a FIFO or a
// device is never waited on); it must be a plain file of this user with no
// other name: a hard link counts as a link.
int open_lock_file(const std::filesystem::path& work_dir) {
    const auto path = lock_path(work_dir);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
    if (fd < 0)
        throw lock_error(work_dir, fmt::format("{}: {}", platform::lossy_utf8(path), platform::os_error_text(errno)));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
        ::close(fd);
        throw lock_error(work_dir, fmt::format("{} is not a plain file of this user with a single link",
                                               platform::lossy_utf8(path)));
    }
    return fd;
}

bool try_flock(int fd) {
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EINTR) return false;
    }
}

}  // namespace

WorkDirHolder parse_work_dir_holder(std::string_view text) {
    WorkDirHolder out;
    text = text.substr(0, text.find('\n'));
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return out;
    const auto pid = text::parse_decimal_u64(text.substr(0, colon));
    const auto port = text::parse_decimal_u64(text.substr(colon + 1));
    if (pid && *pid >= 1 && *pid <= 0xFFFFFFFFull) out.pid = static_cast<std::uint32_t>(*pid);
    if (port && *port <= 0xFFFF) out.port = static_cast<std::uint16_t>(*port);
    return out;
}

std::string work_dir_in_use_message(const std::filesystem::path& work_dir, const WorkDirHolder& holder) {
    std::string who;
    if (holder.pid && holder.port) who = fmt::format(" (pid {}, port {})", *holder.pid, *holder.port);
    else if (holder.pid) who = fmt::format(" (pid {})", *holder.pid);
    return fmt::format("work directory {} is in use by another TevloPPT server{}", platform::lossy_utf8(work_dir),
                       who);
}

WorkDirLock::~WorkDirLock() {
    if (fd_ >= 0) ::close(fd_);
}

WorkDirLock::WorkDirLock(WorkDirLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

WorkDirLock& WorkDirLock::operator=(WorkDirLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

std::optional<WorkDirLock> WorkDirLock::take(const std::filesystem::path& work_dir, std::chrono::milliseconds wait) {
    WorkDirLock lock(open_lock_file(work_dir));
    const auto until = Clock::now() + wait;
    for (;;) {
        if (try_flock(lock.fd_)) return lock;
        if (errno != EWOULDBLOCK) throw lock_error(work_dir, platform::os_error_text(errno));
        if (Clock::now() >= until) return std::nullopt;
        std::this_thread::sleep_for(kPoll);
    }
}

WorkDirHolder WorkDirLock::holder(const std::filesystem::path& work_dir) {
    const auto path = lock_path(work_dir);
    const auto until = Clock::now() + kRecordWait;
    for (;;) {
        WorkDirHolder found;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
        if (fd >= 0) {
            struct stat st {};
            char buf[64];
            ssize_t n = -1;
            if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) n = ::pread(fd, buf, sizeof buf, 0);
            ::close(fd);
            if (n > 0) found = parse_work_dir_holder(std::string_view(buf, static_cast<std::size_t>(n)));
        }
        if ((found.pid && found.port) || Clock::now() >= until) return found;
        std::this_thread::sleep_for(kPoll);
    }
}

void WorkDirLock::record(std::uint16_t port) {
    if (fd_ < 0) return;
    // Written over the old record, then cut to length: a reader sees a whole
    // first line at every moment but the first.
    const std::string text = fmt::format("{}:{}\n", fs::current_pid(), port);
    if (::pwrite(fd_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) return;
    [[maybe_unused]] const int cut = ::ftruncate(fd_, static_cast<off_t>(text.size()));
}

}  // namespace tevlo::server
