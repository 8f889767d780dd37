#include "core/result_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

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

}  // namespace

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
    return name.size() > result_temp_prefix.size() + result_temp_suffix.size() && name.starts_with(result_temp_prefix) &&
           name.ends_with(result_temp_suffix);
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

    // A missing folder is made, as it always was.
    struct stat folder_st {};
    if (::stat(folder.c_str(), &folder_st) != 0) {
        std::error_code ec;
        stdfs::create_directories(folder, ec);
        if (ec) throw Error(fmt::format("cannot write in {}: {}", path_text(folder), ec.message()));
    } else if (!S_ISDIR(folder_st.st_mode)) {
        throw Error(fmt::format("cannot write in {}: it is a file, not a folder", path_text(folder)));
    }

    // A short name of its own, whatever the length of the final name.
    for (int attempt = 0;; ++attempt) {
        stdfs::path candidate =
            folder / (std::string(result_temp_prefix) + random_token(10) + std::string(result_temp_suffix));
        // Registered before the file exists, so that no interrupt finds it
        // there unregistered.
        on_interrupt_.emplace([candidate] { ::unlink(candidate.c_str()); });
        fd_ = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd_ >= 0) {
            temp_ = std::move(candidate);
            break;
        }
        const int err = errno;
        on_interrupt_.reset();
        if (err == EEXIST && attempt < 100) continue;
        throw Error(fmt::format("cannot write in {}: {}", path_text(folder), std::strerror(err)));
    }
    if (exists) ::fchmod(fd_, existing.st_mode & 0777);
}

ResultFile::~ResultFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) remove_temp();
}

void ResultFile::remove_temp() noexcept {
    if (!temp_.empty()) ::unlink(temp_.c_str());
}

std::uint64_t ResultFile::size() const {
    struct stat st {};
    if (::stat(temp_.c_str(), &st) != 0) {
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
        const int fd = ::open(temp_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) throw fail(errno);
        const int rc = ::fsync(fd);
        const int err = errno;
        ::close(fd);
        if (rc != 0 && err != EINVAL) throw fail(err);
    }
    if (interrupt::stopping()) throw Error(fmt::format("cannot write {}: the program is being stopped", path_text(path_)));
    if (::rename(temp_.c_str(), path_.c_str()) != 0) throw fail(errno);
    committed_ = true;
    on_interrupt_.reset();
    const int dir = ::open(folder_of(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

}  // namespace tevlo::fs
