#pragma once
// The deck's media written into the page as Base122 script blocks, in
// pieces of 12 MiB streamed from the deck.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "convert/cloud.hpp"
#include "convert/html5.hpp"
#include "convert/output_file.hpp"
#include "convert/skeleton.hpp"
#include "core/zip.hpp"

namespace tevlo::convert {

inline constexpr std::size_t kMediaChunkBytes = 12582912;  // 12 MiB of raw bytes per block

// A zero-filled buffer of kMediaChunkBytes.
std::vector<unsigned char> alloc_chunk_buffer();

// The MIME type of a media extension (ASCII case ignored);
// "application/octet-stream" for anything unknown.
std::string_view mime_for_extension(std::string_view ext);

// "&", "<", ">" and '"' as entities, in that order.
std::string xml_escape(std::string_view text);

// <script type="application/octet-stream" data-tq="KEY" data-mime="MIME" data-enc="b122" data-len="N">
void write_asset_script_open_tag(BufferedOutput& out, std::string_view escaped_key, std::string_view escaped_mime,
                                 std::size_t byte_count);

// What filling the slots left out without failing.
struct MediaBlocksSummary {
    std::size_t unknown_slots = 0;   // slots whose path names no medium of the deck
    std::string first_unknown_path;  // the first of them
};

// Fills the reply's asset slots from the deck: one or more blocks per
// medium (one empty block for an empty medium), written once, under the
// first key that names it. Slots with a key already seen, with a path not in
// the index, or naming a medium already written are skipped; a progress
// point (i / n) * 0.5 + 0.45 follows every slot written, its key shown
// without control characters and cut to a few hundred bytes. The page thus
// holds each medium at most once whatever the slots say. Errors of the
// reader and the output are thrown unchanged. Blocks are encoded on helper
// threads and written by one in document order; the progress callback runs
// on the calling thread once a slot's blocks are in the output.
MediaBlocksSummary write_media_script_blocks(const std::vector<CloudAssetSlot>& slots, const MediaEntryIndex& index,
                                             zip::ZipReader& deck, BufferedOutput& out, const ConvertProgress& progress);

// The line that tells the run's output of slots naming no medium of the deck.
std::string unknown_slots_notice(const MediaBlocksSummary& summary);

}  // namespace tevlo::convert
