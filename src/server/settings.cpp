#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <optional>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "platform/downloads.hpp"
#include "platform/os_text.hpp"
#include "platform/user_groups.hpp"
#include "server/server.hpp"

namespace tevlo::server {

namespace {

// An environment variable that names an absolute path; none otherwise.
std::optional<std::filesystem::path> absolute_env_path(const char* name) {
    auto value = fs::env_raw(name);
    if (!value || value->empty() || value->front() != '/') return std::nullopt;
    return std::filesystem::path(*value);
}

// Creates each missing folder of `dir` (itself included) with mode 0700;
// folders already there are left as they are.
void create_private_parents(const std::filesystem::path& dir) {
    std::filesystem::path so_far;
    for (const auto& part : dir) {
        so_far /= part;
        if (so_far == so_far.root_path()) continue;
        if (::mkdir(so_far.c_str(), 0700) != 0 && errno != EEXIST) return;  // reported by the caller's own checks
    }
}

bool owned_by_us_or_root(const struct stat& st) { return st.st_uid == ::geteuid() || st.st_uid == 0; }

// Whether users other than the owner may write to the folder: any user, or
// its group unless that group is the owner's private group (the default for
// a folder made under umask 002 where each user has a group of their own).
bool others_may_write(const struct stat& st) {
    if (st.st_mode & S_IWOTH) return true;
    return (st.st_mode & S_IWGRP) && !platform::is_private_group_of(st.st_gid, st.st_uid);
}

std::string text_of(const std::filesystem::path& p) { return platform::lossy_utf8(p); }

}  // namespace

std::optional<std::string> work_dir_path_fault(const std::filesystem::path& work_dir) {
    std::error_code ec;
    const std::filesystem::path whole = std::filesystem::absolute(work_dir, ec);
    if (ec) return fmt::format("cannot find the work directory {}: {}", text_of(work_dir), ec.message());
    const auto unreadable = [](int err) { return "which cannot be looked at: " + platform::os_error_text(err); };
    const auto fault = [&](const std::filesystem::path& folder, const std::string& why) {
        return fmt::format("the work directory {} lies in {}, {}; another user could move the work directory aside "
                           "and put their own in its place: choose a folder that only you (or root) may change",
                           text_of(work_dir), text_of(folder), why);
    };
    // The folders are walked as the kernel walks the path: every folder
    // passed through, those that links lead through included, must be
    // root's or this user's and closed to other writers, unless it is
    // sticky (as /tmp is) and the entry on the way in it is root's or this
    // user's: no one else may then rename or remove that entry.
    const std::filesystem::path below_root = whole.relative_path();
    std::deque<std::filesystem::path> todo(below_root.begin(), below_root.end());
    std::filesystem::path folder = "/";
    struct stat folder_st {};
    const auto enter_root = [&]() -> std::optional<std::string> {
        folder = "/";
        if (::lstat("/", &folder_st) != 0) return fault(folder, unreadable(errno));
        return std::nullopt;
    };
    if (auto f = enter_root()) return f;
    int links = 0;
    for (;;) {
        // `folder` is passed through: it must be one that no one else may change.
        if (!owned_by_us_or_root(folder_st))
            return fault(folder, fmt::format("which belongs to another user (uid {})", folder_st.st_uid));
        if (others_may_write(folder_st) && !(folder_st.st_mode & S_ISVTX))
            return fault(folder, fmt::format("which other users may write to (mode {:04o})", folder_st.st_mode & 07777));
        if (todo.empty()) return std::nullopt;
        const std::filesystem::path part = todo.front();
        todo.pop_front();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // `folder` holds no link: its parent is the real one, passed before.
            folder = folder.parent_path();
            if (::lstat(folder.c_str(), &folder_st) != 0) return fault(folder, unreadable(errno));
            continue;
        }
        const std::filesystem::path next = folder / part;
        struct stat st {};
        if (::lstat(next.c_str(), &st) != 0) {
            // Not there (yet): whoever may create it has been checked above.
            if (errno == ENOENT) return std::nullopt;
            return fault(next, unreadable(errno));
        }
        if (others_may_write(folder_st) && !owned_by_us_or_root(st))
            return fault(folder, fmt::format("which other users may write to (mode {:04o}), and {} in it belongs to "
                                             "another user (uid {})",
                                             folder_st.st_mode & 07777, text_of(next), st.st_uid));
        if (S_ISLNK(st.st_mode)) {
            const std::filesystem::path target = std::filesystem::read_symlink(next, ec);
            if (ec) return fault(next, "a link that cannot be read: " + ec.message());
            if (++links > 40) return fault(folder, "which holds too many levels of links");
            const std::filesystem::path steps = target.relative_path();
            todo.insert(todo.begin(), steps.begin(), steps.end());
            if (target.is_absolute())
                if (auto f = enter_root()) return f;
            continue;
        }
        if (!S_ISDIR(st.st_mode)) return fault(folder, fmt::format("and {} in it is not a folder", text_of(next)));
        folder = next;
        folder_st = st;
    }
}

std::filesystem::path default_work_dir() {
    if (auto cache = absolute_env_path("XDG_CACHE_HOME")) return *cache / "TevloPPT" / "jobs";
    if (auto home = absolute_env_path("HOME")) return *home / ".cache" / "TevloPPT" / "jobs";
    return fs::temp_root() / ("TevloPPT-jobs-" + std::to_string(::geteuid()));
}

void prepare_work_dir(const std::filesystem::path& work_dir) {
    if (work_dir.has_parent_path()) create_private_parents(work_dir.parent_path());
    if (::mkdir(work_dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw Error(fmt::format("cannot create the work directory {}", work_dir.string()),
                    {platform::os_error_text(errno)});
    struct stat st {};
    if (::lstat(work_dir.c_str(), &st) != 0)
        throw Error(fmt::format("cannot read the work directory {}", work_dir.string()),
                    {platform::os_error_text(errno)});
    if (!S_ISDIR(st.st_mode))
        throw Error(fmt::format("the work directory {} is not a directory (a link or another file is there)",
                                work_dir.string()));
    if (st.st_uid != ::geteuid())
        throw Error(fmt::format("the work directory {} belongs to another user", work_dir.string()));
    // A group member could swap a job's folder as well as anyone else.
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        throw Error(fmt::format("the work directory {} is writable by other users (mode {:04o}); only its owner may "
                                "write to it (chmod go-w)",
                                work_dir.string(), st.st_mode & 07777));
    // Nor may anyone else change a folder above it.
    if (auto fault = work_dir_path_fault(work_dir)) throw Error(*fault);
}

std::uint64_t raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (limit.rlim_max == RLIM_INFINITY) {
            // "Unlimited" cannot be the soft limit: the kernel's cap on
            // descriptors per process is the most there is.
            try {
                raised.rlim_cur = static_cast<rlim_t>(std::stoull(fs::read_file("/proc/sys/fs/nr_open")));
            } catch (const std::exception&) {
                raised.rlim_cur = limit.rlim_cur;
            }
        }
        if (raised.rlim_cur > limit.rlim_cur && ::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(limit.rlim_cur);
}

boost::asio::ip::tcp::endpoint parse_listen_address(std::string_view host, std::uint16_t port) {
    boost::system::error_code ec;
    boost::asio::ip::address address;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        address = boost::asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
    } else {
        address = boost::asio::ip::make_address_v4(std::string(host), ec);
    }
    if (ec) throw Error("invalid socket address syntax");
    return {address, port};
}

}  // namespace tevlo::server
