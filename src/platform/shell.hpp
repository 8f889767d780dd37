#pragma once
// Handing files and addresses to the desktop, and choosing free file names.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tevlo::platform {

// What came of handing a file or an address to the desktop.
struct OpenResult {
    enum class Outcome {
        opened,    // the program ended successfully (the file manager showed the file)
        starting,  // still running when the wait was over: not known yet
        failed,    // `error` says what went wrong
    };
    Outcome outcome = Outcome::failed;
    // In words for the user ("xdg-open exited with status 4"); empty unless failed.
    std::string error;

    // Started and not failed, so far.
    bool launched() const { return outcome != Outcome::failed; }
};

// How long the reporting forms below wait for the program they start.
inline constexpr std::chrono::milliseconds kOpenWait{5000};

// Opens a local file or folder, or an http(s) address, with the desktop's
// default handler: xdg-open, run from an argument vector (never a shell).
// Anything else is refused. Waits up to `wait` for xdg-open to end and
// reports its exit status (`starting` when it is still running then); a zero
// `wait` only reports whether it started.
// Every child is reaped, in the background once the wait is over.
OpenResult open_with_shell(std::string_view target, std::chrono::milliseconds wait = {});

// Shows a file selected in the file manager (the FileManager1 D-Bus call when
// a session bus and a client for it are there; when that is missing or
// fails, the file's folder is opened). With a `wait` the calling thread waits
// for the outcome, at most about `wait` in all; with none the call returns at
// once (`starting`) and the work goes on on a thread of its own.
OpenResult reveal_in_explorer(const std::filesystem::path& file, std::chrono::milliseconds wait = {});

// A path in `folder` for a file named `name` that names nothing existing:
// "name", then "stem (1).ext" up to "stem (999).ext", then names made unique
// with the clock. Only the last component of `name` is used, so the result
// always lies directly in `folder` ("output" stands in for a name without
// one). Nothing is reserved.
std::filesystem::path unique_save_path(const std::filesystem::path& folder, std::string_view name);

// A file name to save under, split for numbering: `file_name` is the last
// component of the name asked for; `plain` is false when that is empty, "."
// or "..", which are never used (numbering then starts at "output (1)").
// "deck.tar.gz" splits into "deck.tar" and ".gz"; a name without a dot, or
// whose only dot is the first character, is all stem.
struct SaveName {
    std::string file_name;
    bool plain = false;
    std::string stem;
    std::string ext;
};
SaveName split_save_name(std::string_view name);
// The n-th name tried when saving under `parts`: 0 its file name (for a
// plain name only), 1 to 999 "stem (n).ext", then "stem (stamp-k).ext" with
// k = n - 1000.
std::string save_name_candidate(const SaveName& parts, std::uint64_t n, std::uint64_t stamp);

// True when `target` is an address that open_with_shell accepts:
// "http://" or "https://" (any letter case) followed by at least one byte,
// with no control characters.
bool is_web_address(std::string_view target);

// "file://" URI of an absolute path, every byte outside the unreserved set
// and "/" percent-encoded.
std::string file_uri(const std::filesystem::path& absolute);

}  // namespace tevlo::platform
