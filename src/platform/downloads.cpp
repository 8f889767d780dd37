/*
 * Finds the folder that downloads go to and puts copies into it without overwriting what is there.
 * The lookup settles the home folder first, because both the place of user-dirs.dirs and the
 * meaning of "$HOME" inside it depend on it, and it falls back to Downloads under home. Saving
 * claims a free name by creating the file exclusively, then moves the bytes between the two open
 * descriptors. System failures during a copy surface as Error with the text built by
 * os_error_text.
 */
#include "platform/downloads.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "platform/shell.hpp"

namespace tevlo::platform {

namespace {

std::optional<std::string> non_empty_env(const char* name) {
    auto v = fs::env_raw(name);
    if (!v || v->empty()) return std::nullopt;
    return v;
}

std::filesystem::path home_dir() {
    if (auto dir = fs::user_profile_dir()) return *dir;
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    // The strings of `pw` point into `buf`, so pw_dir has to become a path before `buf` goes out
    // of scope. A relative pw_dir is passed over.
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/')
        return found->pw_dir;
    // No home at all: the current folder stands in.
    std::error_code ec;
    // With the error_code overload a failure gives an empty path instead of an exception.
    return std::filesystem::current_path(ec);
}

// The value of XDG_DOWNLOAD_DIR in a user-dirs.dirs text: a line
// XDG_DOWNLOAD_DIR="value", the value "$HOME" or "$HOME/..." or absolute,
// with backslash escapes. The last valid line wins.
std::optional<std::filesystem::path> parse_user_dirs(const std::string& text, const std::filesystem::path& home) {
    std::optional<std::filesystem::path> result;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + pos, end - pos);
        pos = end + 1;
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        constexpr std::string_view key = "XDG_DOWNLOAD_DIR";
        if (line.substr(0, key.size()) != key) continue;
        line.remove_prefix(key.size());
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        // A longer key such as XDG_DOWNLOAD_DIR_OLD passes the prefix test above and is dropped
        // here, since '_' is not '='.
        if (line.empty() || line.front() != '=') continue;
        line.remove_prefix(1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        if (line.empty() || line.front() != '"') continue;
        line.remove_prefix(1);
        std::string value;
        bool closed = false;
        for (std::size_t i = 0; i < line.size(); ++i) {
            // A backslash takes the next character literally, so an escaped quote does not end the
            // value. A backslash at the very end of the line has nothing to escape and is kept,
            // but then the closing quote is missing and the line is dropped.
            if (line[i] == '\\' && i + 1 < line.size()) {
                value.push_back(line[++i]);
            } else if (line[i] == '"') {
                closed = true;
                break;
            } else {
                value.push_back(line[i]);
            }
        }
        if (!closed) continue;
        // "$HOME" means the folder passed in, not the variable: with home /home/u, "$HOME/Files"
        // gives /home/u/Files. A value that fits no branch, such as "Files" or "$HOMES/x", leaves
        // the result of an earlier line standing.
        if (value == "$HOME") {
            result = home;
        } else if (value.rfind("$HOME/", 0) == 0) {
            const std::string rest = value.substr(6);
            result = rest.empty() ? home : home / rest;
        } else if (!value.empty() && value.front() == '/') {
            result = std::filesystem::path(value);
        }
    }
    return result;
}

// Copies from the current offset of `in` to its end. The kernel copy comes first; null offsets
// make it advance both descriptors' own positions, so if it gives up partway the read and write
// loop carries on from the same byte.
void copy_fd(int in, int out) {
    for (;;) {
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
        if (n == 0) return;
        if (n > 0) continue;
        if (errno == EINTR) continue;
        // These errors mean that the kernel cannot do this kind of copy between the two files, not
        // that the data is bad; other errors end the copy.
        if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) break;
        throw Error(os_error_text(errno));
    }
    std::vector<char> buf(1 << 16);
    for (;;) {
        const ssize_t n = ::read(in, buf.data(), buf.size());
        if (n == 0) return;
        if (n < 0) {
            if (errno == EINTR) continue;
            throw Error(os_error_text(errno));
        }
        // A write may take fewer bytes than asked, so the rest of the block is offered again
        // before the next read overwrites the buffer.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                throw Error(os_error_text(errno));
            }
            done += w;
        }
    }
}

}  // namespace

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

std::filesystem::path downloads_dir() {
    const std::filesystem::path home = home_dir();
    std::filesystem::path config = home / ".config";
    // A relative XDG_CONFIG_HOME is ignored and ~/.config stays in use.
    if (auto v = non_empty_env("XDG_CONFIG_HOME"); v && v->front() == '/') config = *v;
    try {
        if (auto dir = parse_user_dirs(fs::read_file(config / "user-dirs.dirs"), home)) return *dir;
    } catch (const Error&) {
        // No readable user-dirs.dirs: the default below.
    }
    return home / "Downloads";
}

std::filesystem::path save_copy(const std::filesystem::path& source, const std::filesystem::path& folder,
                                std::string_view name) {
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw Error(os_error_text(errno));
    struct stat st {};
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
        ::close(in);
        throw Error(os_error_text(err));
    }

    const SaveName parts = split_save_name(name);
    const std::uint64_t stamp = fs::unix_millis();
    // The exclusive open is itself the test for a free name; a separate existence check would
    // leave a gap for another process. The clock is read once, so the candidates differ by `n`
    // alone.
    for (unsigned n = parts.plain ? 0 : 1;; ++n) {
        const std::filesystem::path target = folder / save_name_candidate(parts, n, stamp);
        const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (out < 0) {
            // Only a taken name leads to another try, and the limit ends the search: EEXIST at n =
            // 2000 is thrown like other errors.
            if (errno == EEXIST && n < 2000) continue;
            const int err = errno;
            ::close(in);
            throw Error(os_error_text(err));
        }
        try {
            copy_fd(in, out);
            if (::close(out) != 0) throw Error(os_error_text(errno));
        } catch (...) {
            ::close(out);
            ::unlink(target.c_str());
            ::close(in);
            throw;
        }
        ::close(in);
        return target;
    }
}

std::filesystem::path create_save_all_folder(const std::filesystem::path& root, std::string_view base) {
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    const std::filesystem::path plain = root / fmt::format("{}_TevloPPT", base);
    // mkdir fails on an existing entry, so a successful call means that this call made the folder.
    // For base "a" the tries are "a_TevloPPT", "a_TevloPPT (1)" and so on up to "(99)".
    for (int n = 0; n <= 99; ++n) {
        const std::filesystem::path candidate =
            n == 0 ? plain : root / fmt::format("{}_TevloPPT ({})", base, n);
        if (::mkdir(candidate.c_str(), 0755) == 0) return candidate;
        if (errno != EEXIST) return candidate;  // the copies into it report the failure
    }
    return plain;
}

}  // namespace tevlo::platform
