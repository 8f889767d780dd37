#include "core/result_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/path_names.hpp"

namespace tevlo::fs {

namespace stdfs = std::filesystem;

namespace {

constexpr std::size_t kDefaultNameLimit = 255;

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The folder that a result at `path` goes into.
stdfs::path folder_of(const stdfs::path& path) {
    stdfs::path folder = path.parent_path();
    return folder.empty() ? stdfs::path(".") : folder;
}

// A folder as messages name it: as given, but the current folder by its
// absolute path (never ".").
std::string folder_text(const stdfs::path& folder) {
    if (folder.empty() || folder == ".") {
        std::error_code ec;
        const stdfs::path here = stdfs::current_path(ec);
        if (!ec) return path_text(here);
    }
    return path_text(folder);
}

// Made by ResultFile: ".tevlo-<12 letters and digits>.part".
constexpr std::string_view kPartHead = ".tevlo-";
constexpr std::string_view kPartTail = ".part";
constexpr std::size_t kPartToken = 12;

bool is_part_name(std::string_view name) {
    if (name.size() != kPartHead.size() + kPartToken + kPartTail.size() || !name.starts_with(kPartHead) ||
        !name.ends_with(kPartTail))
        return false;
    for (const char c : name.substr(kPartHead.size(), kPartToken))
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

// Removes folders that a result made for itself, innermost first, as long
// as they are empty: what someone else put in one meanwhile keeps it.
void remove_made_folders(const std::vector<stdfs::path>& made) noexcept {
    for (auto it = made.rbegin(); it != made.rend(); ++it)
        if (::rmdir(it->c_str()) != 0) return;
}

// Whether this process may rename over another user's file in a sticky
// folder of another user (CAP_FOWNER).
bool may_override_sticky() {
    try {
        const std::string status = read_file("/proc/self/status");
        const auto at = status.find("\nCapEff:");
        if (at == std::string::npos) return ::geteuid() == 0;
        const unsigned long long caps = std::stoull(status.substr(at + 9, 32), nullptr, 16);
        return (caps & (1ULL << 3)) != 0;  // CAP_FOWNER
    } catch (const std::exception&) {
        return ::geteuid() == 0;
    }
}

}  // namespace

unsigned permissions_of(const stdfs::path& input, unsigned fallback) {
    struct stat st {};
    if (::stat(input.c_str(), &st) != 0) return fallback;
    return st.st_mode & 0777;
}

namespace {

// make_folders, telling which folders it made (outermost first).
std::vector<stdfs::path> make_missing_folders(const stdfs::path& folder, unsigned mode) {
    // The nearest folder that exists, and those below it that are missing.
    std::vector<stdfs::path> missing;
    stdfs::path probe = folder;
    struct stat st {};
    while (!probe.empty() && ::stat(probe.c_str(), &st) != 0) {
        missing.push_back(probe);
        stdfs::path up = probe.parent_path();
        if (up == probe) break;
        probe = std::move(up);
    }
    if (!probe.empty() && ::stat(probe.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
        throw Error(fmt::format("cannot write in {}: it is a file, not a folder", folder_text(probe)));
    std::vector<stdfs::path> made;
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), mode) == 0) {
            made.push_back(*it);
            continue;
        }
        const int err = errno;
        if (err == EEXIST && ::stat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        remove_made_folders(made);
        throw Error(fmt::format("cannot create the folder {}: {}", folder_text(*it), std::strerror(err)));
    }
    return made;
}

}  // namespace

void make_folders(const stdfs::path& folder, unsigned mode) { make_missing_folders(folder, mode); }

void sweep_stale_parts(const stdfs::path& folder) noexcept { sweep_unlocked(folder, is_part_name, EntryKind::file); }

std::size_t name_limit(const stdfs::path& folder) {
    stdfs::path probe = folder.empty() ? stdfs::path(".") : folder;
    for (;;) {
        struct stat st {};
        if (::stat(probe.c_str(), &st) == 0) break;
        stdfs::path up = probe.parent_path();
        if (up.empty() || up == probe) {
            probe = up.empty() ? stdfs::path(".") : up;
            break;
        }
        probe = std::move(up);
    }
    const long limit = ::pathconf(probe.c_str(), _PC_NAME_MAX);
    return limit > 0 ? static_cast<std::size_t>(limit) : kDefaultNameLimit;
}

std::string fit_name(std::string_view stem, std::string_view tail, std::size_t limit) {
    if (stem.size() + tail.size() > limit) {
        std::size_t keep = limit > tail.size() ? limit - tail.size() : 0;
        while (keep > 0 && is_continuation_byte(stem[keep])) --keep;
        stem = stem.substr(0, keep);
    }
    std::string out;
    out.reserve(stem.size() + tail.size());
    out.append(stem);
    out.append(tail);
    return out;
}

bool is_result_temp_name(std::string_view name) {
    return name.size() > kPartHead.size() + kPartTail.size() && name.starts_with(kPartHead) && name.ends_with(kPartTail);
}

stdfs::path derived_path(const stdfs::path& folder, std::string_view stem, std::string_view tail) {
    return folder / fit_name(stem, tail, name_limit(folder));
}

ResultFile::ResultFile(stdfs::path path, unsigned mode) : path_(std::move(path)) {
    const std::string shown = path_text(path_);
    struct stat existing {};
    const bool exists = ::stat(path_.c_str(), &existing) == 0;
    if (exists && S_ISDIR(existing.st_mode)) throw Error(fmt::format("the output path {} is a folder", shown));
    const auto name = file_name_of(path_);
    if (!name || path_.native().ends_with('/'))
        throw Error(fmt::format("the output path {} names a folder, not a file", shown));
    if (exists && !S_ISREG(existing.st_mode))
        throw Error(fmt::format("the output path {} is not a regular file", shown));

    const stdfs::path folder = folder_of(path_);
    if (const std::size_t limit = name_limit(folder); name->size() > limit)
        throw Error(fmt::format("the output file name is too long for the file system ({} bytes, at most {}): {}",
                                name->size(), limit, shown));

    // A missing folder is made, as it always was, and goes again with a
    // result that is not made.
    made_folders_ = make_missing_folders(folder, 0777);
    // Should anything below fail, they go at once.
    struct UndoFolders {
        const std::vector<stdfs::path>& made;
        bool armed = true;
        ~UndoFolders() {
            if (armed) remove_made_folders(made);
        }
    } undo_folders{made_folders_};
    // The folder is held from here on: the temporary file is made, renamed
    // and removed in this folder, wherever it is moved meanwhile.
    dir_.fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat folder_st {};
    if (dir_.fd < 0 || ::fstat(dir_.fd, &folder_st) != 0) {
        const int err = errno;
        if (err == ENOTDIR)
            throw Error(fmt::format("cannot write in {}: it is a file, not a folder", folder_text(folder)));
        throw Error(fmt::format("cannot write in {}: {}", folder_text(folder), std::strerror(err)));
    }
    folder_dev_ = folder_st.st_dev;
    folder_ino_ = folder_st.st_ino;
    // What the final rename will meet: in a sticky folder (/tmp) only the
    // owner of a file or of the folder may replace it.
    const uid_t me = ::geteuid();
    if (exists && (folder_st.st_mode & S_ISVTX) != 0 && existing.st_uid != me && folder_st.st_uid != me &&
        !may_override_sticky())
        throw Error(fmt::format("cannot write {}: {}", shown, std::strerror(EPERM)));

    sweep_stale_parts(folder);
    // A short name of its own, whatever the length of the final name.
    for (int attempt = 0;; ++attempt) {
        std::string candidate = std::string(kPartHead) + random_token(kPartToken) + std::string(kPartTail);
        // Registered before the file exists, so that no interrupt finds it
        // there unregistered.
        on_interrupt_.emplace([dir = dir_.fd, candidate, made = made_folders_] {
            ::unlinkat(dir, candidate.c_str(), 0);
            remove_made_folders(made);
        });
        fd_ = ::openat(dir_.fd, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777);
        if (fd_ >= 0) {
            if (lock_new_entry(fd_, dir_.fd, candidate.c_str())) {
                lock_fd_ = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
                temp_ = folder / candidate;
                temp_name_ = std::move(candidate);
                break;
            }
            // Taken away by a sweep before it was locked: another name.
            ::close(fd_);
            fd_ = -1;
            on_interrupt_.reset();
            if (attempt < 100) continue;
            throw Error(fmt::format("cannot write in {}: {}", folder_text(folder), std::strerror(ENOLCK)));
        }
        const int err = errno;
        on_interrupt_.reset();
        if (err == EEXIST && attempt < 100) continue;
        throw Error(fmt::format("cannot write in {}: {}", folder_text(folder), std::strerror(err)));
    }
    // A file that is replaced keeps its mode; a new one has what the umask
    // left of `mode`. The owner may read and write it until it is whole (a
    // child may write it by name).
    struct stat made {};
    final_mode_ = exists ? existing.st_mode & 0777 : (::fstat(fd_, &made) == 0 ? made.st_mode & 0777 : mode & 0777);
    ::fchmod(fd_, final_mode_ | 0600);
    undo_folders.armed = false;
}

ResultFile::~ResultFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) {
        remove_temp();
        remove_made_folders(made_folders_);
    }
    // The interrupt's clean-up names the folder by its descriptor: it goes
    // before the descriptor does.
    on_interrupt_.reset();
    // Let go of the lock only once the temporary file is gone or renamed.
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

ResultFile::OwnedFd::~OwnedFd() {
    if (fd >= 0) ::close(fd);
}

void ResultFile::remove_temp() noexcept {
    if (!temp_name_.empty()) ::unlinkat(dir_.fd, temp_name_.c_str(), 0);
}

bool ResultFile::folder_in_place() const noexcept {
    struct stat now {};
    return ::stat(folder_of(path_).c_str(), &now) == 0 && now.st_dev == folder_dev_ && now.st_ino == folder_ino_;
}

std::uint64_t ResultFile::size() const {
    struct stat st {};
    const int rc = fd_ >= 0 ? ::fstat(fd_, &st) : ::fstatat(dir_.fd, temp_name_.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    if (rc != 0) {
        const int err = errno;
        throw Error(fmt::format("Cannot read the size of {}", path_text(path_)), {std::strerror(err)});
    }
    return static_cast<std::uint64_t>(st.st_size);
}

void ResultFile::commit() {
    if (committed_) return;
    const auto fail = [this](int err) {
        return Error(fmt::format("cannot write {}: {}", path_text(path_), std::strerror(err)));
    };
    if (fd_ >= 0) {
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0 && errno != EINTR) throw fail(errno);
    }
    // Whoever wrote the file (this process or a child it ran), its bytes
    // reach the disk before the name does.
    {
        const int fd = ::openat(dir_.fd, temp_name_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) throw fail(errno);
        const int rc = ::fsync(fd);
        const int err = errno;
        ::fchmod(fd, final_mode_);
        ::close(fd);
        if (rc != 0 && err != EINVAL) throw fail(err);
    }
    // Nothing is put in place once a stop has begun.
    interrupt::throw_if_stopped();
    // The result goes where it was asked for or nowhere: when its folder was
    // moved away (or a link on the way now points elsewhere), the run fails
    // and its temporary file goes with it.
    if (!folder_in_place())
        throw Error(fmt::format("cannot write {}: its folder {} was moved or replaced while the result was made",
                                path_text(path_), folder_text(folder_of(path_))));
    const std::string final_name = path_.filename().string();
    if (::renameat(dir_.fd, temp_name_.c_str(), dir_.fd, final_name.c_str()) != 0) throw fail(errno);
    committed_ = true;
    on_interrupt_.reset();
    if (lock_fd_ >= 0) ::close(lock_fd_);
    lock_fd_ = -1;
    const int dir = ::openat(dir_.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

}  // namespace tevlo::fs
