#pragma once
// Helpers for the media worker tests: private folders, environment guards,
// fake ffmpeg/ffprobe programs and tiny media made with the real ffmpeg.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/fs.hpp"
#include "core/process.hpp"
#include "media/pipeline.hpp"
#include "support/scratch.hpp"

namespace tevlo::testing::media {

namespace stdfs = std::filesystem;

using tevlo::testing::ScopedEnv;
using tevlo::testing::slurp;
using tevlo::testing::spit;

inline std::vector<std::string> files_in(const stdfs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : stdfs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
}

// A program written as a small shell script into its own folder. Each call
// records its arguments (NUL-separated) in "args.<n>", prints the files
// "stdout" and "stderr" to those streams when present, writes "outsize" zero
// bytes to its last argument when that file is present, and exits with the
// number in "exit" (0 if none).
class FakeTool {
public:
    FakeTool(const stdfs::path& dir, const std::string& name) : dir_(dir / (name + "_state")) {
        stdfs::create_directories(dir_);
        path_ = dir / name;
        std::string script =
            "#!/bin/sh\n"
            "d='" + dir_.string() + "'\n"
            "n=$(cat \"$d/count\" 2>/dev/null || echo 0); n=$((n+1)); echo $n > \"$d/count\"\n"
            "for a; do printf '%s\\0' \"$a\"; done > \"$d/args.$n\"\n"
            "[ -f \"$d/stdout\" ] && cat \"$d/stdout\"\n"
            "[ -f \"$d/stderr\" ] && cat \"$d/stderr\" >&2\n"
            "for last; do :; done\n"
            "[ \"$last\" != - ] && [ -f \"$d/outsize\" ] && head -c \"$(cat \"$d/outsize\")\" /dev/zero > \"$last\"\n"
            "exit \"$(cat \"$d/exit\" 2>/dev/null || echo 0)\"\n";
        spit(path_, script);
        ::chmod(path_.c_str(), 0755);
    }
    const stdfs::path& path() const { return path_; }
    void set_stdout(const std::string& s) const { spit(dir_ / "stdout", s); }
    void set_stderr(const std::string& s) const { spit(dir_ / "stderr", s); }
    void set_outsize(std::uint64_t n) const { spit(dir_ / "outsize", std::to_string(n)); }
    void set_exit(int code) const { spit(dir_ / "exit", std::to_string(code)); }
    int calls() const {
        const auto s = slurp(dir_ / "count");
        return s.empty() ? 0 : std::stoi(s);
    }
    // Arguments of call n (from 1), program name excluded.
    std::vector<std::string> args(int n) const {
        const std::string raw = slurp(dir_ / ("args." + std::to_string(n)));
        std::vector<std::string> out;
        std::size_t pos = 0;
        while (pos < raw.size()) {
            const auto end = raw.find('\0', pos);
            out.push_back(raw.substr(pos, end - pos));
            pos = end + 1;
        }
        return out;
    }

private:
    stdfs::path dir_;
    stdfs::path path_;
};

// Makes a file with the real ffmpeg from lavfi sources; empty on failure.
inline std::string make_with_ffmpeg(const stdfs::path& dir, const std::string& name,
                                    const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back((dir / name).string());
    if (!process::run(argv).ok()) return {};
    return slurp(dir / name);
}

inline tevlo::media::MediaItem make_item(const std::string& path, std::string data) {
    tevlo::media::MediaItem item;
    item.path = path;
    const auto slash = path.rfind('/');
    item.label = slash == std::string::npos ? path : path.substr(slash + 1);
    const auto dot = item.label.rfind('.');
    if (dot != std::string::npos) {
        for (char c : item.label.substr(dot + 1)) item.ext.push_back(c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c);
    }
    item.data = std::move(data);
    item.kind = tevlo::media::classify_media_kind(item.ext);
    return item;
}

}  // namespace tevlo::testing::media
