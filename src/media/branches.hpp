#pragma once
// The branches of the media worker. Each is handed what the dispatch knows of
// one medium and returns its MediaResult; none of them ever fails: a medium
// that is better kept gives the unchanged result, one whose work went wrong
// the failed result with its cause.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "media/pipeline.hpp"

namespace tevlo::media {

struct BranchInput {
    const MediaItem& item;
    std::uint64_t ordinal;
    std::uint64_t videos_total;
    const std::filesystem::path& temp_dir;
    const CompressOptions& options;
    const std::optional<std::filesystem::path>& ffmpeg;
    const std::optional<std::filesystem::path>& ffprobe;
    const ItemProgressContext& item_progress;
    std::string base_name;  // "{ordinal}_{label with non-alphanumerics as _}"

    std::filesystem::path source_path() const;                   // "{base}.src.{item ext}"
    std::filesystem::path output_path(std::string_view ext) const;  // "{base}.out.{ext}"
};

// PNG, JPEG and GIF pictures, in memory; none when the picture stays as it is.
std::optional<MediaResult> recompress_image(const MediaItem& item, const MediaLayout* layout,
                                            const CompressOptions& options);

// Other pictures and audio through ffmpeg.
MediaResult ffmpeg_picture_branch(const BranchInput& in);
MediaResult ffmpeg_audio_branch(const BranchInput& in);
// Video through ffmpeg.
MediaResult ffmpeg_video_branch(const BranchInput& in);
// Video and audio through the in-process encoder back end.
MediaResult native_video_branch(const BranchInput& in);
MediaResult native_audio_branch(const BranchInput& in);

// The output size (bytes) from which a result is refused: size * share / 100,
// rounded down (share at most 100).
std::uint64_t acceptance_limit(std::uint64_t size, std::uint64_t share_percent);
// The shared acceptance rule: 0 < n < acceptance_limit(size, share).
bool accept_size(std::uint64_t new_size, std::uint64_t old_size, std::uint64_t share_percent);

// Small media that cannot gain enough stay as they are before anything runs:
// an MP4 under 512000 bytes unless HEVC is asked for, an MP3 or M4A under
// 256000 bytes.
bool keeps_small_video(const MediaItem& item, const CompressOptions& options);
bool keeps_small_audio(const MediaItem& item);
// The changed result for new bytes with the output extension.
MediaResult changed_result(const MediaItem& item, std::string data, std::string_view new_ext);

// "{ordinal}_{label}" with every character of the label that is not an ASCII
// letter or digit replaced by one "_" (a multi-byte character gives one "_").
std::string temp_base_name(std::uint64_t ordinal, std::string_view label);

// The common steps of a branch that runs a tool or an encoder.
// Writes the item's bytes to the source copy; none when written, else why
// not (the failure of a failed_result).
std::optional<std::string> write_source_copy(const BranchInput& in);
// Deletes a temporary file, ignoring failures.
void remove_temp_file(const std::filesystem::path& path) noexcept;
// After the run: deletes the source copy; when the run did not succeed
// deletes the output and gives the failed result with `failure`, or the
// unchanged one when `failure` is empty (the run gave up on the medium's
// merits); else reads and deletes the output and gives the changed result
// when 0 < n < size * share / 100, the unchanged one when it is not smaller,
// and the failed one when the output cannot be read.
MediaResult finish_tool_branch(const BranchInput& in, bool run_ok, const std::filesystem::path& output,
                               std::string_view out_ext, std::uint64_t share_percent,
                               std::string_view failure = {});
// All of it in one call: writes the source copy (failed result when that
// fails), calls `run(source, output, failure)` and finishes as above. `run`
// returns true on success; on false it says in `failure` why it failed, or
// leaves it empty when it gave up because the medium is better kept as it
// is. An exception from it is a failure with the exception's text.
using ToolRun = std::function<bool(const std::filesystem::path& source, const std::filesystem::path& output,
                                   std::string& failure)>;
MediaResult run_tool_branch(const BranchInput& in, std::string_view out_ext, std::uint64_t share_percent,
                            const ToolRun& run);

}  // namespace tevlo::media
