#pragma once
// The user's download folder and copies saved into it under free names.
#include <filesystem>
#include <string>
#include <string_view>

namespace tevlo::platform {

// The user's download folder, as `xdg-user-dir DOWNLOAD` finds it:
// XDG_DOWNLOAD_DIR from $XDG_CONFIG_HOME/user-dirs.dirs (default
// ~/.config/user-dirs.dirs), given as "$HOME/..." or as an absolute path;
// otherwise $HOME/Downloads. The home folder is USERPROFILE, else HOME, else
// the user's entry in the password database; an empty variable counts as
// unset. Never the shared temporary folder. The folder is not created.
std::filesystem::path downloads_dir();

// Copies `source` into `folder` (which must exist) as a new file named
// `name`, or "stem (n).ext" for the first n from 1 to 999 whose name is free,
// then names made unique with the clock. Each name is taken by exclusive
// creation (a file, a folder or a link, dangling or not, counts as taken), so
// two saves at once never share a target and nothing is written through a
// planted link. A failed copy removes its partial file. Returns the path of
// the copy. Throws tevlo::Error whose message is the system's message and
// " (os error N)".
std::filesystem::path save_copy(const std::filesystem::path& source, const std::filesystem::path& folder,
                                std::string_view name);

// Creates a new folder "{base}_TevloPPT" in `root`, or "{base}_TevloPPT (n)"
// for the first n from 1 to 99 that can be created; when all are taken, the
// plain name is used as it is. `root` and its parents are created first.
// Failures to create are not reported (the copies into it then fail).
std::filesystem::path create_save_all_folder(const std::filesystem::path& root, std::string_view base);

// "<system message> (os error <code>)".
std::string os_error_text(int err);

}  // namespace tevlo::platform
