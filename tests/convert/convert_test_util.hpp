#pragma once
// Helpers of the conversion tests: a Base122 decoder written independently
// of the encoder, a reader of the page's media blocks, and small decks
// written entry by entry (raw names, Stored or Deflate).
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/zip.hpp"
#include "support/scratch.hpp"

namespace tevlo::convert::test {

// Decodes Base122 text back into `len` bytes; throws std::runtime_error on
// text the encoder could never have written.
std::string decode_base122(std::string_view text, std::size_t len);

struct MediaBlock {
    std::string key;   // data-tq as written (escaped)
    std::string mime;  // data-mime as written
    std::size_t len = 0;
    std::string text;  // the Base122 text
};

struct ParsedPage {
    std::string before;  // everything before the first block
    std::vector<MediaBlock> blocks;
    std::string after;   // everything after the last block
};

// Splits a page into the text around its media blocks; the blocks must
// follow each other directly.
ParsedPage parse_page(const std::string& page);

struct RawEntry {
    std::string name;
    std::string data;
    bool deflate = true;
};

// Writes a ZIP with exactly these entries, in this order.
void write_zip(const std::filesystem::path& path, const std::vector<RawEntry>& entries);

// A minimal deck: content types, package relationships, presentation and
// `slides` slides, plus the given extra entries.
std::vector<RawEntry> minimal_deck_entries(int slides = 1);

// Every entry of a ZIP file: name and bytes, in archive order.
std::vector<std::pair<std::string, std::string>> read_zip_entries(const std::filesystem::path& path);

std::string sha256_hex_of(std::string_view bytes);

using tevlo::testing::slurp;

// Deterministic pseudo-random bytes.
std::string random_bytes(std::size_t n, std::uint64_t seed);

}  // namespace tevlo::convert::test
