#pragma once
// The file name of a path as users mean it: trailing separators and "."
// components are ignored ("dir/deck.pptx/" names deck.pptx), and a path that
// is empty, a root, "." or ends in ".." has none.
#include <filesystem>
#include <optional>
#include <string>

namespace tevlo::fs {

// The raw bytes of the file name; none when the path has no file name.
std::optional<std::string> file_name_of(const std::filesystem::path& path);
// The file name as text (invalid UTF-8 replaced by U+FFFD).
std::optional<std::string> file_name_text(const std::filesystem::path& path);
// The file name without its last extension, as text: the part before the
// last dot, unless the name has no dot or its only dot is the first
// character ("deck.final.pptx" gives "deck.final", ".pptx" gives ".pptx").
std::optional<std::string> file_stem_text(const std::filesystem::path& path);
// file_stem_text(), or "presentation" when the path has no file name.
std::string input_stem(const std::filesystem::path& path);
// The path as display text (invalid UTF-8 replaced by U+FFFD).
std::string path_text(const std::filesystem::path& path);

}  // namespace tevlo::fs
