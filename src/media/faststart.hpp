#pragma once
// Moves the movie header ("moov") of a finished MP4 file in front of its media
// data ("mdat") so that players can start before the whole file has arrived.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>

namespace tevlo::media {

// True when the file now has "moov" before "mdat" (rewritten, or already so);
// false when it was left as it was. The rewrite goes through
// "<name>.faststart.tmp" beside the file and replaces it only at the end.
bool mp4_faststart(const std::filesystem::path& path);

// Adds `shift` to every chunk offset ("stco", "co64" inside
// moov/trak/mdia/minf/stbl) that lies in [from, to). Offsets outside the range
// stay as they are. False when the boxes are malformed or a shifted offset no
// longer fits its field; the buffer may then be partly changed.
bool shift_chunk_offsets(std::span<std::uint8_t> data, std::uint64_t shift, std::uint64_t from = 0,
                         std::uint64_t to = UINT64_MAX);

// Appends [offset, offset + length) of `in` to `out` through a 64 KiB buffer.
bool copy_range(std::FILE* in, std::FILE* out, std::uint64_t offset, std::uint64_t length);

// Opens `path` for writing, creating it or truncating an existing file.
std::FILE* create_output_file(const std::filesystem::path& path);

}  // namespace tevlo::media
