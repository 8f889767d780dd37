/*
 * Takes names out of a path's raw bytes without touching the file system; the name and stem
 * functions build on file_name_of and replace invalid UTF-8 only after splitting.
 */
#include "core/path_names.hpp"

#include <string_view>

#include "core/text.hpp"

namespace tevlo::fs {

std::optional<std::string> file_name_of(const std::filesystem::path& path) {
    std::string_view s = path.native();
    while (true) {
        while (!s.empty() && s.back() == '/') s.remove_suffix(1);
        // A lone "." has no slash before it, so the next test would miss it; "./" also ends up
        // here.
        if (s == ".") return std::nullopt;
        // Dropping "/." can bare another slash or "/.", hence the new round: "a/b/./." becomes
        // "a/b/.", then "a/b".
        if (s.size() >= 2 && s.substr(s.size() - 2) == "/.") {
            s.remove_suffix(2);
            continue;
        }
        break;
    }
    const std::size_t slash = s.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? s : s.substr(slash + 1);
    // A root such as "/" was stripped to nothing above.
    if (name.empty() || name == "..") return std::nullopt;
    return std::string(name);
}

std::optional<std::string> file_name_text(const std::filesystem::path& path) {
    auto name = file_name_of(path);
    if (!name) return std::nullopt;
    return text::lossy_utf8(*name);
}

std::optional<std::string> file_stem_text(const std::filesystem::path& path) {
    auto name = file_name_of(path);
    if (!name) return std::nullopt;
    const std::size_t dot = name->rfind('.');
    if (dot == std::string::npos || dot == 0) return text::lossy_utf8(*name);
    return text::lossy_utf8(std::string_view(*name).substr(0, dot));
}

std::string input_stem(const std::filesystem::path& path) {
    auto stem = file_stem_text(path);
    return stem ? std::move(*stem) : std::string("presentation");
}

std::string path_text(const std::filesystem::path& path) { return text::lossy_utf8(path.native()); }

}  // namespace tevlo::fs
