#pragma once
// Operating-system strings (raw bytes on Linux) shown as text.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/path_names.hpp"
#include "core/text.hpp"

namespace tevlo::platform {

// The bytes as UTF-8 text, each maximal ill-formed sequence replaced by
// U+FFFD.
inline std::string lossy_utf8(std::string_view bytes) { return text::lossy_utf8(bytes); }
inline std::string lossy_utf8(const std::string& s) { return lossy_utf8(std::string_view(s)); }
inline std::string lossy_utf8(const char* s) { return lossy_utf8(std::string_view(s)); }
inline std::string lossy_utf8(const std::filesystem::path& p) { return fs::path_text(p); }

}  // namespace tevlo::platform
