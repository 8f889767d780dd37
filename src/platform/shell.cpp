/*
 * Hands files and web addresses to the desktop by starting helper programs, and picks free names
 * to save under. Opening first sorts the target into a web address or an existing local path,
 * starts xdg-open on it, and turns what became of that program into an OpenResult. Revealing a
 * file tries a D-Bus call first and falls back to opening the parent folder through the same
 * xdg-open path. Save names are split once into parts, then candidates are tried against the
 * folder until one is free.
 */
#include "platform/shell.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "platform/downloads.hpp"
#include "platform/os_text.hpp"

namespace tevlo::platform {

namespace {

bool exists_entry(const std::filesystem::path& p) {
    // lstat does not follow links, so a link whose target is gone still counts as an entry and its
    // name is not handed out as free.
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// An absolute form of a local path that names an existing file or folder.
std::optional<std::filesystem::path> local_target(const std::filesystem::path& p) {
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(p, ec);
    if (ec || abs.empty()) return std::nullopt;
    struct stat st {};
    // stat follows links here: a link to a file or folder is accepted, a dangling one is not.
    // Sockets, pipes and devices are turned away by the next check.
    if (::stat(abs.c_str(), &st) != 0) return std::nullopt;
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return std::nullopt;
    return abs;
}

// In words for the user: what became of `program`.
OpenResult failed(std::string error) { return {OpenResult::Outcome::failed, std::move(error)}; }

OpenResult report(std::string_view program, const process::LaunchResult& r) {
    using Outcome = process::LaunchResult::Outcome;
    switch (r.outcome) {
        case Outcome::running: return {OpenResult::Outcome::starting, {}};
        case Outcome::exited:
            if (r.exit_code == 0) return {OpenResult::Outcome::opened, {}};
            // A negative code is no exit status, so it is sorted out before the message that would
            // print it as one.
            if (r.exit_code < 0) return failed(fmt::format("{} ended abnormally", program));
            return failed(fmt::format("{} exited with status {}", program, r.exit_code));
        case Outcome::not_found: return failed(fmt::format("{} was not found on PATH", program));
        case Outcome::not_started:
            return failed(fmt::format("{} could not be started: {}", program, os_error_text(r.spawn_error)));
    }
    return failed(fmt::format("{} could not be started", program));
}

OpenResult xdg_open(std::string arg, std::chrono::milliseconds wait) {
    return report("xdg-open", process::launch({"xdg-open", std::move(arg)}, wait));
}

OpenResult nothing_there() { return failed("there is no file or folder at this path"); }

bool has_session_bus() {
    // An address in the environment is enough by itself; only without one is the socket named
    // "bus" in the runtime folder looked for.
    if (auto v = fs::env_raw("DBUS_SESSION_BUS_ADDRESS"); v && !v->empty()) return true;
    if (auto v = fs::env_raw("XDG_RUNTIME_DIR"); v && !v->empty())
        return exists_entry(std::filesystem::path(*v) / "bus");
    return false;
}

}  // namespace

bool is_web_address(std::string_view target) {
    std::size_t scheme = 0;
    if (target.size() > 7 && text::iequals_ascii(target.substr(0, 7), "http://")) scheme = 7;
    else if (target.size() > 8 && text::iequals_ascii(target.substr(0, 8), "https://")) scheme = 8;
    if (scheme == 0) return false;
    for (char c : target) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
        // refused as control characters.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) return false;
    }
    return true;
}

std::string file_uri(const std::filesystem::path& absolute) {
    std::string out = "file://";
    for (char c : absolute.native()) {
        const auto u = static_cast<unsigned char>(c);
        if (text::is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            out.push_back(c);
        } else {
            // A space becomes %20, and a two-byte UTF-8 "é" becomes %C3%A9, since the path is
            // encoded byte by byte.
            out += fmt::format("%{:02X}", u);
        }
    }
    return out;
}

OpenResult open_with_shell(std::string_view target, std::chrono::milliseconds wait) {
    if (is_web_address(target)) return xdg_open(std::string(target), wait);
    // A NUL byte would end the path early in the C calls, so a different, shorter path would be
    // checked and opened.
    if (target.empty() || target.find('\0') != std::string_view::npos) return nothing_there();
    // An absolute path never starts with "-" and is never taken for an
    // option or for an address with a scheme.
    if (auto abs = local_target(std::filesystem::path(std::string(target)))) return xdg_open(abs->string(), wait);
    return nothing_there();
}

OpenResult reveal_in_explorer(const std::filesystem::path& file, std::chrono::milliseconds wait) {
    // The thread captures a copy of the path, as the caller's may be gone by then. It passes 2 *
    // 5000 = 10000 ms, so the inner call skips this branch and does not start another thread.
    if (wait <= std::chrono::milliseconds::zero()) {
        // The caller does not wait: the call and its fallback run on their own thread.
        std::thread([file] { reveal_in_explorer(file, 2 * kOpenWait); }).detach();
        return {OpenResult::Outcome::starting, {}};
    }
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(file, ec);
    if (ec || abs.empty()) return nothing_there();
    const auto deadline = std::chrono::steady_clock::now() + wait;

    std::vector<std::string> call;
    // The URI is placed between single quotes for gdbus and in a comma-separated array for
    // dbus-send, so a raw quote or comma in a file name would change the argument's meaning.
    const std::string uri = file_uri(abs);  // percent-encoded: no quotes, commas or spaces
    if (has_session_bus()) {
        if (process::find_on_path("gdbus")) {
            call = {"gdbus", "call", "--session", "--dest", "org.freedesktop.FileManager1",
                    "--object-path", "/org/freedesktop/FileManager1",
                    "--method", "org.freedesktop.FileManager1.ShowItems",
                    fmt::format("['{}']", uri), ""};
        } else if (process::find_on_path("dbus-send")) {
            call = {"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.FileManager1",
                    "--type=method_call", "/org/freedesktop/FileManager1",
                    "org.freedesktop.FileManager1.ShowItems", "array:string:" + uri, "string:"};
        }
    }
    if (!call.empty()) {
        // Half the time for the call; the rest is left for the fallback.
        process::RunOptions options;
        options.timeout = wait / 2;
        if (process::run(call, options).ok()) return {OpenResult::Outcome::opened, {}};
    }
    // This can be small or negative once the call has used its share. The fallback still gets at
    // least 1000 ms: with a wait of 1000 and a call that took 500, xdg-open gets 1000, not 500.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The folder is opened rather than the file, because xdg-open would start the file's own
    // program instead of showing where it lies.
    if (auto dir = local_target(abs.parent_path()))
        return xdg_open(dir->string(), std::max(left, std::chrono::milliseconds(1000)));
    return nothing_there();
}

SaveName split_save_name(std::string_view name) {
    // Only the name's last component is used: a name that comes from a web
    // page must not lead out of the folder ("../x", "/etc/x").
    SaveName out;
    // A name that ends in "/" has an empty last component, so it is not plain.
    out.file_name = std::filesystem::path(std::string(name)).filename().native();
    out.plain = !out.file_name.empty() && out.file_name != "." && out.file_name != "..";
    out.stem = "output";
    if (out.plain) {
        const std::size_t dot = out.file_name.rfind('.');
        if (dot == std::string::npos || dot == 0) {
            // The stem and extension become valid text for building new names, while file_name
            // keeps the bytes it was given.
            out.stem = lossy_utf8(out.file_name);
        } else {
            out.stem = lossy_utf8(std::string_view(out.file_name).substr(0, dot));
            out.ext = lossy_utf8(std::string_view(out.file_name).substr(dot));
        }
    }
    return out;
}

std::string save_name_candidate(const SaveName& parts, std::uint64_t n, std::uint64_t stamp) {
    if (n == 0) return parts.file_name;
    if (n <= 999) return fmt::format("{} ({}){}", parts.stem, n, parts.ext);
    // The count goes on after the stamp: n = 1000 gives "(stamp-0)" and n = 1001 gives
    // "(stamp-1)", so names differ although the stamp is read only once.
    return fmt::format("{} ({}-{}){}", parts.stem, stamp, n - 1000, parts.ext);
}

std::filesystem::path unique_save_path(const std::filesystem::path& folder, std::string_view name) {
    const SaveName parts = split_save_name(name);
    // Past the numbered names, the clock makes one unique; the result must
    // never name an existing file, since callers write to it.
    const std::uint64_t stamp = fs::unix_millis();
    // A name that is not plain skips n = 0, where its file_name would stand for the folder itself,
    // its parent or nothing.
    for (std::uint64_t n = parts.plain ? 0 : 1;; ++n) {
        std::filesystem::path candidate = folder / save_name_candidate(parts, n, stamp);
        if (!exists_entry(candidate)) return candidate;
    }
}

}  // namespace tevlo::platform
