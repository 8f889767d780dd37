/*
 * Picks the folder downloads go to: the XDG_DOWNLOAD_DIR entry of user-dirs.dirs when it can be
 * read and has a usable form, else "Downloads" under the home folder. The home folder is settled
 * first, because it locates the default configuration folder, expands $HOME in the entry and
 * carries the fallback. Nothing here creates the folder or checks that it exists.
 */
#include <string>
#include <string_view>

#include "core/fs.hpp"
#include "desktop/window.hpp"

namespace tevlo::desktop {

namespace {

// The value of XDG_DOWNLOAD_DIR in a user-dirs.dirs text: "$HOME/..." or an
// absolute path, in double quotes; none when absent or of another form.
std::optional<std::filesystem::path> user_dirs_download(const std::string& text, const std::filesystem::path& home) {
    // The last usable line wins; a later malformed one leaves the earlier value standing.
    std::optional<std::filesystem::path> found;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + start, end - start);
        start = end + 1;
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        constexpr std::string_view key = "XDG_DOWNLOAD_DIR=\"";
        if (line.substr(0, key.size()) != key) continue;
        line.remove_prefix(key.size());
        const std::size_t close = line.find('"');
        if (close == std::string_view::npos) continue;
        std::string_view value = line.substr(0, close);
        if (value.substr(0, 5) == "$HOME") {
            value.remove_prefix(5);
            // "$HOMEWORK/x" leaves "WORK/x" here and is skipped.
            if (!value.empty() && value.front() != '/') continue;
            while (!value.empty() && value.front() == '/') value.remove_prefix(1);
            // The slashes had to go first: joining "/Files" would replace home instead of
            // extending it.
            found = value.empty() ? home : home / std::string(value);
        } else if (!value.empty() && value.front() == '/') {
            found = std::filesystem::path(std::string(value));
        }
    }
    return found;
}

std::optional<std::filesystem::path> non_empty_env(const char* name) {
    auto v = fs::env_raw(name);
    if (!v || v->empty()) return std::nullopt;
    return std::filesystem::path(*v);
}

}  // namespace

std::filesystem::path downloads_folder() {
    const std::filesystem::path home = non_empty_env("HOME").value_or(fs::temp_root());
    std::filesystem::path config = home / ".config";
    // A relative XDG_CONFIG_HOME is ignored and ~/.config stays.
    if (auto c = non_empty_env("XDG_CONFIG_HOME"); c && c->is_absolute()) config = *c;
    try {
        if (auto d = user_dirs_download(fs::read_file(config / "user-dirs.dirs"), home)) return *d;
    } catch (const std::exception&) {
    }
    return home / "Downloads";
}

}  // namespace tevlo::desktop
