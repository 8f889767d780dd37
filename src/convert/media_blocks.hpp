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

// Fills the reply's asset slots from the deck: one or more blocks per
// medium, slots with a key already seen or a path not in the index
// skipped, a progress point (i / n) * 0.5 + 0.45 after every slot written.
// Errors of the reader and the output are thrown unchanged. Blocks are
// encoded on helper threads and written by one in document order; the
// progress callback runs on the calling thread once a slot's blocks are in
// the output.
void write_media_script_blocks(const std::vector<CloudAssetSlot>& slots, const MediaEntryIndex& index,
                               zip::ZipReader& deck, BufferedOutput& out, const ConvertProgress& progress);

}  // namespace tevlo::convert
