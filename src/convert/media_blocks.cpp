#include "convert/media_blocks.hpp"

#include <fmt/format.h>

#include <cstring>
#include <unordered_set>

#include "convert/base122.hpp"
#include "core/text.hpp"

namespace tevlo::convert {

namespace {
// Pieces handed over by the reader while a chunk is filled.
constexpr std::size_t kReadPiece = 1 << 20;
}  // namespace

std::vector<unsigned char> alloc_chunk_buffer() { return std::vector<unsigned char>(kMediaChunkBytes, 0); }

std::string_view mime_for_extension(std::string_view ext) {
    const std::string e = text::ascii_lower(ext);
    if (e == "png") return "image/png";
    if (e == "jpg" || e == "jpeg") return "image/jpeg";
    if (e == "gif") return "image/gif";
    if (e == "svg") return "image/svg+xml";
    if (e == "bmp") return "image/bmp";
    if (e == "webp") return "image/webp";
    if (e == "mp4" || e == "m4v" || e == "mov") return "video/mp4";
    if (e == "webm") return "video/webm";
    if (e == "mp3") return "audio/mpeg";
    if (e == "m4a") return "audio/mp4";
    if (e == "wav") return "audio/wav";
    if (e == "ogg") return "audio/ogg";
    return "application/octet-stream";
}

std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

void write_asset_script_open_tag(BufferedOutput& out, std::string_view escaped_key, std::string_view escaped_mime,
                                 std::size_t byte_count) {
    out.write(fmt::format(R"(<script type="application/octet-stream" data-tq="{}" data-mime="{}" data-enc="b122" data-len="{}">)",
                          escaped_key, escaped_mime, byte_count));
}

void write_media_script_blocks(const std::vector<CloudAssetSlot>& slots, const MediaEntryIndex& index,
                               zip::ZipReader& deck, BufferedOutput& out, const ConvertProgress& progress) {
    std::vector<unsigned char> chunk = alloc_chunk_buffer();
    std::string text;
    std::unordered_set<std::string> seen;
    const std::size_t n = std::max<std::size_t>(slots.size(), 1);
    std::size_t i = 0;

    for (const CloudAssetSlot& slot : slots) {
        ++i;
        if (!seen.insert(slot.asset_key).second) continue;
        const auto found = index.find(slot.zip_path);
        if (found == index.end()) continue;

        const std::string key = xml_escape(slot.asset_key);
        const std::string mime = xml_escape(mime_for_extension(slot.ext));
        auto write_block = [&](std::size_t filled) {
            text.clear();
            encode_base122(std::span<const unsigned char>(chunk.data(), filled), text);
            write_asset_script_open_tag(out, key, mime, filled);
            out.write(text);
            out.write("</script>\n");
        };

        // The reader hands over pieces; they are gathered into full chunks so
        // that every block but a medium's last holds exactly 12 MiB.
        std::size_t filled = 0;
        deck.read_chunks(
            found->second,
            [&](std::string_view piece) {
                while (!piece.empty()) {
                    const std::size_t take = std::min(piece.size(), kMediaChunkBytes - filled);
                    std::memcpy(chunk.data() + filled, piece.data(), take);
                    filled += take;
                    piece.remove_prefix(take);
                    if (filled == kMediaChunkBytes) {
                        write_block(filled);
                        filled = 0;
                    }
                }
            },
            kReadPiece);
        if (filled > 0) write_block(filled);

        if (progress) {
            const double fraction = (static_cast<double>(i) / static_cast<double>(n)) * 0.5 + 0.45;
            progress(fraction, fmt::format("本地封装媒体 ({}/{})：{}", i, n, slot.asset_key));
        }
    }
}

}  // namespace tevlo::convert
