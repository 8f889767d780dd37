/*
 * Reads and writes whole files, looks up the environment and keeps private temporary folders that
 * are removed after use. A failed system call usually becomes an Error naming the path, with the
 * system's message as its cause. A temporary folder is protected by an flock on its own
 * descriptor: its TempDir holds the lock while it owns the folder, and a sweep removes only
 * folders whose lock it can take at once. Because a sweep may run between the making and the
 * locking of a folder, both sides check after locking that the name still leads to the entry they
 * hold.
 */
#include "core/fs.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <memory>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/interrupt.hpp"
#include "core/text.hpp"

namespace tevlo::fs {

namespace {

std::string sys_message(int err) { return std::strerror(err); }

// Owns one descriptor and closes it on every way out, exceptions included. A negative number
// stands for none, so the result of a failed open can be stored first and tested afterwards.
// Copying is barred because two owners would close the same number twice.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }

private:
    int fd_;
};

// 64 bits from the kernel's random source; falls back to a seeded engine if
// /dev/urandom cannot be read (exclusive creation still guarantees safety).
std::uint64_t random_u64() {
    std::uint64_t value = 0;
    int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ssize_t n = ::read(fd, &value, sizeof value);
        ::close(fd);
        if (n == static_cast<ssize_t>(sizeof value)) return value;
    }
    // Reached when the open failed or the read brought fewer than eight bytes. Each thread seeds
    // its own engine on first use, so no lock is needed.
    static thread_local std::mt19937_64 engine(
        std::random_device{}() ^
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    return engine();
}

}  // namespace

std::string random_token(std::size_t length) {
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    out.reserve(length);
    // A token of 20 characters takes two draws: 12 characters from the first and 8 from the
    // second.
    while (out.size() < length) {
        // 12 letters of 36 use 62 of the 64 random bits.
        std::uint64_t v = random_u64();
        for (int i = 0; i < 12 && out.size() < length; ++i) {
            // Takes the lowest base-36 digit: v = 37 gives index 1 ("b") and leaves 1, which gives
            // "b" again. The remainder is at most 35, so the array's terminating zero is never
            // picked.
            out.push_back(kAlphabet[v % 36]);
            v /= 36;
        }
    }
    return out;
}

namespace {

// Reads the file to its end, handing each piece to `sink`; a regular file's
// size goes to `size_hint` first.
void read_fd_chunks(const stdfs::path& path, const std::function<void(std::uint64_t)>& size_hint,
                    const std::function<void(std::string_view)>& sink, std::size_t chunk) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        // Copied before the message is built, since formatting and allocating may change errno.
        const int err = errno;
        throw Error(fmt::format("Cannot open {}", path.string()), {sys_message(err)});
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        const int err = errno;
        throw Error(fmt::format("Cannot read {}", path.string()), {sys_message(err)});
    }
    // Opening a folder read-only succeeds, so it has to be turned away here.
    if (S_ISDIR(st.st_mode))
        throw Error(fmt::format("Cannot read {}", path.string()), {sys_message(EISDIR)});
    // Only a hint: the loop below reads until read returns 0, so a file that grows, or one that
    // reports size 0, is still read to its end.
    if (S_ISREG(st.st_mode) && st.st_size > 0) size_hint(static_cast<std::uint64_t>(st.st_size));
    std::unique_ptr<char[]> buf(new char[chunk]);
    while (true) {
        const ssize_t n = ::read(fd.get(), buf.get(), chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            throw Error(fmt::format("Cannot read {}", path.string()), {sys_message(err)});
        }
        if (n == 0) break;
        // The view points into the buffer that the next read overwrites; a sink must copy what it
        // wants to keep.
        sink(std::string_view(buf.get(), static_cast<std::size_t>(n)));
    }
}

}  // namespace

std::string read_file(const stdfs::path& path) {
    std::string out;
    read_fd_chunks(
        path, [&](std::uint64_t size) { out.reserve(static_cast<std::size_t>(size)); },
        [&](std::string_view piece) { out.append(piece); }, 1 << 16);
    return out;
}

void read_file_chunks(const stdfs::path& path, const std::function<void(std::string_view)>& sink) {
    read_fd_chunks(path, [](std::uint64_t) {}, sink, 1 << 20);
}

void write_file(const stdfs::path& path, std::string_view bytes) {
    write_file_from(path, [&](const std::function<void(std::string_view)>& put) { put(bytes); });
}

// The file is emptied on opening, so if `produce` throws, the path holds whatever was written up
// to then. `put` may be called any number of times, but only while `produce` runs.
void write_file_from(const stdfs::path& path,
                     const std::function<void(const std::function<void(std::string_view)>&)>& produce) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0) {
        const int err = errno;
        throw Error(fmt::format("Cannot create {}", path.string()), {sys_message(err)});
    }
    produce([&](std::string_view bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            // write may take less than it was offered: if 4 of 10 bytes go through, the next round
            // offers the other 6 from offset 4.
            const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                const int err = errno;
                throw Error(fmt::format("Cannot write {}", path.string()), {sys_message(err)});
            }
            done += static_cast<std::size_t>(n);
        }
    });
    // Some file systems report a failed write only at close, so its result counts. The descriptor
    // is released first, or the destructor would close it a second time.
    if (::close(fd.release()) != 0) {
        const int err = errno;
        throw Error(fmt::format("Cannot write {}", path.string()), {sys_message(err)});
    }
}

stdfs::path temp_root() {
    if (auto dir = env_raw("TMPDIR"); dir && !dir->empty()) return stdfs::path(*dir);
    return stdfs::path("/tmp");
}

std::optional<stdfs::path> user_profile_dir() {
    if (auto v = env_raw("USERPROFILE"); v && !v->empty()) return stdfs::path(*v);
    if (auto v = env_raw("HOME"); v && !v->empty()) return stdfs::path(*v);
    return std::nullopt;
}

stdfs::path executable_dir() {
    std::error_code ec;
    stdfs::path exe = stdfs::read_symlink("/proc/self/exe", ec);
    if (ec) throw Error("Cannot find the program's folder", {ec.message()});
    return exe.parent_path();
}

std::optional<std::string> env_raw(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

// An unset variable and one that is not valid UTF-8 both give nullopt; the caller cannot tell them
// apart.
std::optional<std::string> env_utf8(const char* name) {
    auto v = env_raw(name);
    if (!v || !text::is_valid_utf8(*v)) return std::nullopt;
    return v;
}

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

std::uint64_t unix_millis() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    // A clock set before 1970 gives 0 instead of wrapping round to a huge number.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// An existing path is an error (EEXIST), so a folder made by someone else is never taken over.
void create_private_dir(const stdfs::path& path) {
    if (::mkdir(path.c_str(), 0700) != 0) {
        const int err = errno;
        throw Error(fmt::format("Cannot create folder {}", path.string()), {sys_message(err)});
    }
    // The umask may have cleared bits we asked for; it can only remove, so
    // 0700 or stricter is guaranteed. Make it exactly 0700.
    ::chmod(path.c_str(), 0700);
}

namespace {

// Made by TempDir: "<prefix><12 letters and digits>.tevlo".
constexpr std::string_view kTempDirTail = ".tevlo";
constexpr std::size_t kTempDirToken = 12;

bool is_token_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool is_temp_dir_name(std::string_view name) {
    // The tail has 6 characters and the token 12, so a name needs at least 19: the prefix may not
    // be empty. In "deck-abc123def456.tevlo" (23 characters) the token starts at 23 - 6 - 12 = 5.
    if (name.size() <= kTempDirToken + kTempDirTail.size() || !name.ends_with(kTempDirTail)) return false;
    const std::string_view token = name.substr(name.size() - kTempDirTail.size() - kTempDirToken, kTempDirToken);
    for (const char c : token)
        if (!is_token_char(c)) return false;
    return true;
}

// An inode number is unique only within its device, so both must match.
bool same_entry(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

bool lock_new_entry(int fd, int dir_fd, const char* name) noexcept {
    // On a file system without locks the entry stays unlocked; no sweep can
    // take a lock on it there either.
    int rc = 0;
    do {
        // Waits while a sweep holds the lock; the checks below then tell whether that sweep
        // removed the entry.
        rc = ::flock(fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    // A sweep that found the entry before it was locked has removed it.
    struct stat held {}, named {};
    if (::fstat(fd, &held) != 0 || held.st_nlink == 0) return false;
    // The name may by now be gone or lead to a newer entry, and a lock on the old one would
    // protect nothing.
    return ::fstatat(dir_fd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && same_entry(held, named);
}

bool lock_new_entry(int fd, const stdfs::path& path) noexcept { return lock_new_entry(fd, AT_FDCWD, path.c_str()); }

void sweep_unlocked(const stdfs::path& folder, const std::function<bool(std::string_view)>& matches,
                    EntryKind kind) noexcept {
    std::error_code ec;
    stdfs::directory_iterator it(folder, ec);
    if (ec) return;
    const uid_t me = ::geteuid();
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        const stdfs::path path = it->path();
        if (!matches(path.filename().native())) continue;
        struct stat named {};
        if (::lstat(path.c_str(), &named) != 0 || named.st_uid != me) continue;
        const bool is_folder = S_ISDIR(named.st_mode);
        // A folder must have mode 0700 exactly, the mode TempDir gives its own; a file need only
        // be a regular one.
        if (kind == EntryKind::folder ? !is_folder || (named.st_mode & 0777) != 0700 : !S_ISREG(named.st_mode))
            continue;
        // The entry may have been swapped since lstat: O_NOFOLLOW refuses a symbolic link, and
        // O_NONBLOCK keeps the open from hanging on a pipe.
        Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (is_folder ? O_DIRECTORY : 0)));
        // A lock that is taken means the owner is still at work, so the entry is skipped without
        // waiting.
        if (fd.get() < 0 || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
        struct stat held {};
        if (::fstat(fd.get(), &held) != 0 || !same_entry(held, named) || held.st_uid != me) continue;
        // `fd` keeps the lock until the end of this round, so a maker waiting in lock_new_entry
        // gets it only after the removal.
        if (is_folder) remove_tree(path);
        else ::unlink(path.c_str());
    }
}

void sweep_stale_temp_dirs() noexcept {
    sweep_unlocked(temp_root(), is_temp_dir_name, EntryKind::folder);
}

TempDir::TempDir(std::string_view prefix) {
    sweep_stale_temp_dirs();
    make(temp_root(), prefix);
}

TempDir::TempDir(const stdfs::path& folder, std::string_view prefix) {
    // Here only leftovers with the caller's own prefix are swept, whereas in the temporary root
    // any prefix will do.
    sweep_unlocked(
        folder, [prefix](std::string_view name) { return name.starts_with(prefix) && is_temp_dir_name(name); },
        EntryKind::folder);
    make(folder, prefix);
}

void TempDir::make(const stdfs::path& root, std::string_view prefix) {
    for (int attempt = 0;; ++attempt) {
        stdfs::path candidate =
            root / (std::string(prefix) + random_token(kTempDirToken) + std::string(kTempDirTail));
        // Registered before the folder exists, so that no interrupt finds it
        // there unregistered.
        auto on_interrupt = std::make_unique<interrupt::OnInterrupt>([candidate] { remove_tree(candidate); });
        if (::mkdir(candidate.c_str(), 0700) == 0) {
            Fd lock(::open(candidate.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (lock.get() >= 0 && lock_new_entry(lock.get(), candidate)) {
                ::fchmod(lock.get(), 0700);
                path_ = std::move(candidate);
                lock_fd_ = lock.release();
                on_interrupt_ = std::move(on_interrupt);
                return;
            }
            // Taken by a sweep before it was locked (or not to be locked):
            // try another name.
            ::rmdir(candidate.c_str());
            // Attempts 0 to 99 go on to a new name; the 101st gives up.
            if (attempt < 100) continue;
            throw Error(fmt::format("Cannot create a temporary folder in {}", root.string()),
                        {"it was removed while it was being made"});
        }
        const int err = errno;
        // Only a name already in use is worth another try; a missing or read-only root would fail
        // the same way again.
        if (err != EEXIST || attempt >= 100)
            throw Error(fmt::format("Cannot create a temporary folder in {}", root.string()),
                        {sys_message(err)});
    }
}

TempDir::~TempDir() { remove_now(); }

TempDir::TempDir(TempDir&& other) noexcept
    : path_(std::move(other.path_)), lock_fd_(other.lock_fd_), on_interrupt_(std::move(other.on_interrupt_)) {
    // The source must end up empty, or its destructor would delete the folder that now belongs to
    // this object. The interrupt action holds its own copy of the path, so it stays valid after
    // the move.
    other.path_.clear();
    other.lock_fd_ = -1;
}

// Makes up to 20 passes, since an entry added during the deletion can make a pass fail. If the
// path still exists after that, it is left without any report.
void remove_tree(const stdfs::path& path) noexcept {
    for (int attempt = 0; attempt < 20; ++attempt) {
        std::error_code ec;
        stdfs::remove_all(path, ec);
        if (!ec) return;
        if (!stdfs::exists(stdfs::symlink_status(path, ec))) return;
    }
}

// A second call finds an empty path and no descriptor and does nothing, which lets the destructor
// run after an explicit call or a move.
void TempDir::remove_now() noexcept {
    on_interrupt_.reset();
    // The lock is held until the folder is gone: no sweep takes it meanwhile.
    if (!path_.empty()) remove_tree(path_);
    path_.clear();
    if (lock_fd_ >= 0) ::close(lock_fd_);
    lock_fd_ = -1;
}

// Hands the folder over to the caller without deleting it. The interrupt action and the lock are
// given up, and the destructor then has nothing left to remove.
stdfs::path TempDir::release() noexcept {
    on_interrupt_.reset();
    if (lock_fd_ >= 0) ::close(lock_fd_);
    lock_fd_ = -1;
    stdfs::path p = std::move(path_);
    path_.clear();
    return p;
}

}  // namespace tevlo::fs
