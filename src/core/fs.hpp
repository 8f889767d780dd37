#pragma once
// Files, folders, environment and process facts.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tevlo::interrupt {
class OnInterrupt;
}

namespace tevlo::fs {

namespace stdfs = std::filesystem;

// Whole-file read and write; throw tevlo::Error with the system's message.
std::string read_file(const stdfs::path& path);
// Hands the file's bytes to `sink` in pieces of up to 1 MiB. Throws tevlo::Error.
void read_file_chunks(const stdfs::path& path, const std::function<void(std::string_view)>& sink);
void write_file(const stdfs::path& path, std::string_view bytes);
// Creates `path` and writes to it every piece that `produce` hands to the
// function it is given. Throws tevlo::Error (and what `produce` throws).
void write_file_from(const stdfs::path& path,
                     const std::function<void(const std::function<void(std::string_view)>&)>& produce);

// The system temporary folder (TMPDIR, else /tmp).
stdfs::path temp_root();
// USERPROFILE when set, else HOME.
std::optional<stdfs::path> user_profile_dir();
// Folder of the running executable.
stdfs::path executable_dir();

// Environment variable; none when unset. `env_utf8` also gives none when the
// value is not valid UTF-8.
std::optional<std::string> env_raw(const char* name);
std::optional<std::string> env_utf8(const char* name);

std::uint32_t current_pid();
// `length` characters of a-z and 0-9 from the kernel's random source.
std::string random_token(std::size_t length);
// Whole milliseconds since the Unix epoch (0 before the epoch).
std::uint64_t unix_millis();

// A private folder under temp_root(): "<prefix><unique suffix>.tevlo",
// created exclusively with mode 0700. While it exists the object holds an
// exclusive lock (flock) on the folder, and an interrupt removes it (see
// interrupt::OnInterrupt). Removed with everything in it on destruction
// (errors ignored) unless release() was called. Making one first sweeps
// temp_root() (sweep_stale_temp_dirs).
class TempDir {
public:
    explicit TempDir(std::string_view prefix);
    // The same in `folder` in place of temp_root(); what the sweep there
    // takes is only folders of this prefix.
    TempDir(const stdfs::path& folder, std::string_view prefix);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    TempDir(TempDir&& other) noexcept;
    TempDir& operator=(TempDir&&) = delete;

    const stdfs::path& path() const noexcept { return path_; }
    void remove_now() noexcept;
    // Keeps the folder and lets go of it (lock and interrupt clean-up
    // included): a later sweep may take it.
    stdfs::path release() noexcept;

private:
    void make(const stdfs::path& root, std::string_view prefix);

    stdfs::path path_;
    int lock_fd_ = -1;
    std::unique_ptr<interrupt::OnInterrupt> on_interrupt_;
};

// Removes what runs of this user that ended without their clean-up (kill -9,
// a crash, a power cut) left in temp_root(): folders made by TempDir, of our
// user id, whose lock nobody holds. A folder of a run still alive is locked
// and never touched. Errors are ignored.
void sweep_stale_temp_dirs() noexcept;

// The entries of `folder` that `matches` picks by name, are of `kind`, belong
// to our user id and whose exclusive lock (flock) can be taken at once,
// removed (a folder with everything in it) while that lock is held. Errors
// are ignored.
enum class EntryKind { file, folder };
void sweep_unlocked(const stdfs::path& folder, const std::function<bool(std::string_view name)>& matches,
                    EntryKind kind) noexcept;

// Takes an exclusive lock on `fd`, a file or folder just created at `path`,
// waiting for a sweep that may hold it meanwhile. False when a sweep took the
// entry away first (the caller makes a new one). The descriptor must be
// close-on-exec: a child that kept it would keep the lock.
bool lock_new_entry(int fd, const stdfs::path& path) noexcept;
// The same for an entry named `name` in the folder open as `dir_fd`.
bool lock_new_entry(int fd, int dir_fd, const char* name) noexcept;

// Removes a file or a folder with everything in it; errors ignored. Tried
// again while something is left, since another thread may be removing the
// same tree (an interrupt's clean-up and the work it cut short).
void remove_tree(const stdfs::path& path) noexcept;

// Creates `path` as a new folder with mode 0700; fails if anything exists
// there. Throws tevlo::Error.
void create_private_dir(const stdfs::path& path);

}  // namespace tevlo::fs
