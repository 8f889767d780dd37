#pragma once
// Fixed-name entries in the shared temporary folder, made so that another
// local user cannot plant a link or a file under the name first.
#include <filesystem>

namespace tevlo::platform {

// Makes `path` a new, empty regular file owned by us with mode 0600. A stale
// entry there is removed first, but only when it is a regular file or a
// folder owned by our user id (never following a link); anything else there
// is an error. The file itself is created with O_CREAT|O_EXCL|O_NOFOLLOW.
// Throws tevlo::Error.
void create_private_file(const std::filesystem::path& path);

// Makes `path` a new, empty folder with mode 0700, created exclusively, after
// removing a stale entry of ours as above. Throws tevlo::Error.
void create_private_folder(const std::filesystem::path& path);

// Removes a stale entry at `path` when it is a regular file or a folder owned
// by our user id; does nothing when nothing is there; throws tevlo::Error when
// something else is there (a link, a special file, someone else's entry) or
// the removal fails.
void remove_own_stale_entry(const std::filesystem::path& path);

}  // namespace tevlo::platform
