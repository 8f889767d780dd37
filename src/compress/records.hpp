#pragma once
// Records shared by the stages of one slimming: a package part held in
// memory, the stage names of the progress events and a few small helpers
// that several stages use the same way.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <string_view>
#include <vector>

#include "compress/compress.hpp"
#include "media/pipeline.hpp"

namespace tevlo::compress {

using media::MediaItem;
using media::MediaLayout;
using media::MediaLayouts;
using media::MediaResult;
using media::PictureCrop;

// One ZIP entry held in memory: its name with every '\' turned into '/'
// (letter case kept) and its uncompressed bytes. Folders are never held.
struct PackagePart {
    PackagePart() = default;
    PackagePart(std::string part_name, std::string bytes, bool keep = false)
        : name(std::move(part_name)), data(std::move(bytes)), keep_deflate(keep) {}

    std::string name;
    std::string data;
    // Kept as the input had it, where it was deflated to less than 97 % of
    // its size: it is deflated again whatever its extension.
    bool keep_deflate = false;
    // Media are not held in memory: their bytes are an entry of the input
    // package or a temporary file, `stream_size` long (data stays empty).
    std::optional<std::uint64_t> input_entry;
    std::filesystem::path file;
    std::uint64_t stream_size = 0;

    bool streamed() const { return input_entry.has_value() || !file.empty(); }
    std::uint64_t size() const { return streamed() ? stream_size : data.size(); }
};

// Streams the bytes of one entry of the input package to `sink` in pieces,
// checking them as it goes. Thread-safe; throws tevlo::Error.
using EntryReader =
    std::function<void(std::uint64_t entry, const std::function<void(std::string_view)>& sink)>;

// One medium of the input: its bytes in memory, or the input entry that
// holds them (read when needed).
struct MediaPayload {
    MediaPayload() = default;
    MediaPayload(std::string b) : bytes(std::move(b)), size(bytes.size()) {}
    MediaPayload(const char* b) : MediaPayload(std::string(b)) {}
    MediaPayload(std::uint64_t input_entry, std::uint64_t entry_size) : size(entry_size), entry(input_entry) {}

    std::string bytes;
    std::uint64_t size = 0;
    std::optional<std::uint64_t> entry;
};

using MediaBytes = std::unordered_map<std::string, MediaPayload>;  // stored path -> medium

// True when an input entry of `size` bytes was stored in fewer than 97 %
// of them (so compression gained more than 3 %).
inline bool deflated_well(std::uint64_t size, std::uint64_t comp_size) {
    return comp_size < size && (size - comp_size) * 100 > size * 3;
}

using PackageParts = std::vector<PackagePart>;

// The four stage texts of CompressProgress.
namespace stage {
inline constexpr std::string_view analyze = "analyze";
inline constexpr std::string_view media = "media";
inline constexpr std::string_view repack = "repack";
inline constexpr std::string_view done = "done";
}  // namespace stage

// Byte count as MB (bytes * 2^-20) for progress texts.
inline double mb(std::uint64_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

// The last event of a slimming, built from its finished report.
CompressProgress build_done_event(const CompressReport& report, std::uint64_t assets_total);

// True when the ASCII-lowercased name starts with "ppt/media/" and has more
// than those 10 bytes: the part is a medium.
bool is_media_path(std::string_view lower_name);

// True for slide parts: lowercased name starts with "ppt/slides/slide", ends
// with ".xml" and contains no "_rels".
bool is_slide_path(std::string_view lower_name);

// The text after the last '/' (the whole text when there is none), case kept.
std::string_view file_name_of(std::string_view path);

}  // namespace tevlo::compress
