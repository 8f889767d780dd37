// Finding the ffmpeg and ffprobe programs.
#include <array>
#include <chrono>
#include <exception>
#include <system_error>

#include "core/fs.hpp"
#include "core/process.hpp"
#include "media/pipeline.hpp"

namespace tevlo::media {

namespace stdfs = std::filesystem;

namespace {

// A candidate counts when it names a regular file (links followed).
bool names_regular_file(const stdfs::path& p) {
    std::error_code ec;
    return stdfs::is_regular_file(p, ec) && !ec;
}

// A candidate without any folder part would be looked up on PATH when
// started; spell it as relative to the current folder so the file that was
// found is the one that runs.
stdfs::path as_found(stdfs::path p) {
    if (!p.has_parent_path() && p.is_relative()) return stdfs::path(".") / p;
    return p;
}

// Bounds the "-version" probe so that a program that never answers cannot
// hold up a slimming.
constexpr auto kVersionProbeLimit = std::chrono::seconds(30);

}  // namespace

std::optional<stdfs::path> locate_tool(const std::optional<stdfs::path>& explicit_path, const std::string& name) {
    const std::string file_name = name;  // the bare tool name on this platform
    try {
        if (explicit_path && names_regular_file(*explicit_path)) return *explicit_path;
    } catch (...) {
    }

    try {
        if (auto dir = fs::env_utf8("TEVLO_FFMPEG_DIR")) {
            const stdfs::path candidate = stdfs::path(*dir) / file_name;
            if (names_regular_file(candidate)) return as_found(candidate);
        }
    } catch (...) {
    }

    try {
        const stdfs::path dir = fs::executable_dir();
        if (!dir.empty()) {
            const std::array<stdfs::path, 4> candidates = {
                dir / file_name,
                dir / ".." / "Helpers" / file_name,
                dir / "bin" / file_name,
                dir / "ffmpeg" / file_name,
            };
            for (const auto& c : candidates)
                if (names_regular_file(c)) return c;
        }
    } catch (...) {
    }

    try {
        process::RunOptions options;
        options.timeout = kVersionProbeLimit;
        const auto r = process::run({file_name, "-version"}, options);
        if (r.ok()) return stdfs::path(file_name);
    } catch (...) {
    }
    return std::nullopt;
}

}  // namespace tevlo::media
