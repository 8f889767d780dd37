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
#include "platform/own_process.hpp"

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

// One byte of the lock file as a lock range.
struct flock byte_range(short type, off_t at) {
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = at;
    range.l_len = 1;
    return range;
}

// The byte whose record lock names the holder, and the byte of the start turn.
constexpr off_t kHolderByte = 0;
constexpr off_t kStartByte = 1;

}  // namespace

std::optional<std::string> read_record_file(const std::filesystem::path& path, std::size_t max) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::string> out;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        std::string text(max, '\0');
        std::size_t got = 0;
        while (got < max) {
            const ssize_t n = ::read(fd, text.data() + got, max - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        text.resize(got);
        out = std::move(text);
    }
    ::close(fd);
    return out;
}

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
    const auto pid = holder.locked_by ? holder.locked_by : holder.pid;
    if (pid && holder.port) who = fmt::format(" (pid {}, port {})", *pid, *holder.port);
    else if (pid) who = fmt::format(" (pid {})", *pid);
    return fmt::format("work directory {} is in use by another TevloPPT server{}", platform::lossy_utf8(work_dir),
                       who);
}

WorkDirLock::~WorkDirLock() {
    if (fd_ >= 0) ::close(fd_);
}

WorkDirLock::WorkDirLock(WorkDirLock&& other) noexcept
    : dir_(std::move(other.dir_)), fd_(std::exchange(other.fd_, -1)), held_(std::exchange(other.held_, false)) {}

WorkDirLock& WorkDirLock::operator=(WorkDirLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        dir_ = std::move(other.dir_);
        fd_ = std::exchange(other.fd_, -1);
        held_ = std::exchange(other.held_, false);
    }
    return *this;
}

WorkDirLock WorkDirLock::open(const std::filesystem::path& work_dir) {
    return WorkDirLock(open_lock_file(work_dir), work_dir);
}

bool WorkDirLock::begin_start(std::chrono::milliseconds wait) {
    const auto until = Clock::now() + wait;
    for (;;) {
        struct flock turn = byte_range(F_WRLCK, kStartByte);
        if (::fcntl(fd_, F_OFD_SETLK, &turn) == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EACCES) throw lock_error(dir_, platform::os_error_text(errno));
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(kPoll);
    }
}

void WorkDirLock::end_start() {
    if (fd_ < 0) return;
    struct flock turn = byte_range(F_UNLCK, kStartByte);
    ::fcntl(fd_, F_OFD_SETLK, &turn);
}

bool WorkDirLock::take(std::chrono::milliseconds wait) {
    if (held_) return true;
    const auto until = Clock::now() + wait;
    for (;;) {
        if (try_flock(fd_)) break;
        if (errno != EWOULDBLOCK) throw lock_error(dir_, platform::os_error_text(errno));
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(kPoll);
    }
    held_ = true;
    // The holder's name tag, which the kernel reports to anyone who asks.
    // Closing any other descriptor of the lock file in this process drops
    // it (as a job that reads the file would); the holder is then found by
    // its record and the locks the kernel shows for its descriptors.
    struct flock tag = byte_range(F_WRLCK, kHolderByte);
    ::fcntl(fd_, F_SETLK, &tag);
    return true;
}

std::optional<std::uint32_t> WorkDirLock::locked_by(std::optional<std::uint32_t> named) const {
    struct flock probe = byte_range(F_WRLCK, kHolderByte);
    if (::fcntl(fd_, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK && probe.l_pid > 0)
        return static_cast<std::uint32_t>(probe.l_pid);
    // No tag (a holder that opened and closed its lock file again drops it):
    // the process the record names, when the kernel shows it holding the lock.
    if (named && platform::holds_exclusive_flock(*named, fd_)) return named;
    return std::nullopt;
}

WorkDirHolder WorkDirLock::holder() const {
    const auto until = Clock::now() + kRecordWait;
    for (;;) {
        WorkDirHolder found;
        char buf[64];
        const ssize_t n = ::pread(fd_, buf, sizeof buf, 0);
        if (n > 0) found = parse_work_dir_holder(std::string_view(buf, static_cast<std::size_t>(n)));
        found.locked_by = locked_by(found.pid);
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
