#pragma once
// How every result of the program (a slimmed deck, a page, a PDF) reaches
// its path: written to a new hidden file in the destination folder and
// renamed over the final name only when it is whole and closed, so that an
// earlier file of that name survives a failure, a full disk or an interrupt.
// Names that the program derives itself are cut to fit the file system.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/interrupt.hpp"

namespace tevlo::fs {

// The longest file name the file system takes in `folder` (asked of the
// nearest folder on the path that exists); 255 when it cannot be told.
std::size_t name_limit(const std::filesystem::path& folder);

// "{stem}{tail}", the stem shortened at a UTF-8 character boundary as far as
// needed for the whole to fit `limit` bytes (the tail is kept whole).
std::string fit_name(std::string_view stem, std::string_view tail, std::size_t limit);

// `folder` joined with fit_name(stem, tail) for that folder's limit.
std::filesystem::path derived_path(const std::filesystem::path& folder, std::string_view stem, std::string_view tail);

// The permission bits of `input` (following links), for a result made from
// it: a new result takes them as cp does, the umask applied. `fallback` when
// the input cannot be read.
unsigned permissions_of(const std::filesystem::path& input, unsigned fallback = 0644);

// Creates `folder` and every missing folder above it with `mode` (the umask
// applied). Throws tevlo::Error naming the folder that cannot be made ("cannot
// create the folder ...: Permission denied"), or the file that stands where a
// folder should ("cannot write in ...: it is a file, not a folder").
void make_folders(const std::filesystem::path& folder, unsigned mode);

// Removes the temporary files (".tevlo-*.part") of results of our user id
// in `folder` that nobody writes any more: left by a run that was killed.
// The temporary file of a result still being written is locked and stays.
void sweep_stale_parts(const std::filesystem::path& folder) noexcept;

// Whether the file name `name` has the form of a result being written,
// ".tevlo-<random>.part": a result not yet whole.
bool is_result_temp_name(std::string_view name);

class ResultFile {
public:
    // Checks where the result goes before any work is done on it: the path
    // must not be a folder or anything but a regular file, its name must fit
    // the file system, and a file there must be one the final rename may
    // replace (in a sticky folder, one of ours or in a folder of ours).
    // Missing folders on the way are created. Then a new temporary file is
    // created, exclusively, in the destination folder, and locked while it
    // lives; leftovers of killed runs there go first (sweep_stale_parts).
    // The result takes the mode of a regular file already at `path`, else
    // `mode` with the umask applied. Throws tevlo::Error in plain words ("the
    // output path ... is a folder", "cannot write in ...: Permission
    // denied"); a folder is named as given, the current folder by its
    // absolute path.
    explicit ResultFile(std::filesystem::path path, unsigned mode = 0644);
    // Removes the temporary file unless the result was put in place, and
    // then the folders made for it that are still empty.
    ~ResultFile();
    ResultFile(const ResultFile&) = delete;
    ResultFile& operator=(const ResultFile&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }
    const std::filesystem::path& temp_path() const noexcept { return temp_; }
    // The temporary file, open for writing; -1 after commit().
    int fd() const noexcept { return fd_; }
    // The temporary file's size now. Throws tevlo::Error.
    std::uint64_t size() const;

    // Flushes the temporary file to disk, closes it and renames it over the
    // final path. Refused once a stop has begun (interrupt::Stopped), and
    // when the destination folder was moved away or replaced (a link on the
    // way re-pointed) since the start: the result never lands anywhere but
    // the folder that was named and checked. Throws tevlo::Error naming the
    // final path. Whatever ends the result, its temporary file is removed
    // from the folder it was made in, wherever that folder went.
    void commit();

private:
    void remove_temp() noexcept;
    // Whether the destination folder's path still names the folder held.
    bool folder_in_place() const noexcept;

    std::filesystem::path path_;
    std::filesystem::path temp_;
    std::string temp_name_;  // the temporary file's name in the folder held
    // A descriptor, closed with its owner (also when the constructor throws).
    struct OwnedFd {
        int fd = -1;
        OwnedFd() = default;
        OwnedFd(const OwnedFd&) = delete;
        OwnedFd& operator=(const OwnedFd&) = delete;
        ~OwnedFd();
    };
    OwnedFd dir_;  // the destination folder, held from the start (O_PATH)
    std::uint64_t folder_dev_ = 0;
    std::uint64_t folder_ino_ = 0;
    int fd_ = -1;
    int lock_fd_ = -1;       // holds the temporary file's lock until it is renamed or removed
    unsigned final_mode_ = 0;  // the result's mode; owner read and write are added while it is written
    bool committed_ = false;
    std::vector<std::filesystem::path> made_folders_;  // made for this result, outermost first
    std::optional<interrupt::OnInterrupt> on_interrupt_;  // removes the temporary file
};

}  // namespace tevlo::fs
