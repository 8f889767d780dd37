#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "platform/downloads.hpp"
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

}  // namespace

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
