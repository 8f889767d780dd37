#include "convert/skeleton.hpp"

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"

namespace tevlo::convert {

namespace {

constexpr std::size_t kHashPiece = 65536;

bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// Opens entry `index` for reading and stops at once: an entry that cannot
// be opened (unsupported method, damaged header) fails the skeleton even
// when it would be left out of it.
void probe_entry(zip::ZipReader& deck, std::uint64_t index) {
    struct Opened {};
    bool opened = false;
    try {
        deck.read_chunks(
            index,
            [&](std::string_view) {
                opened = true;
                throw Opened{};
            },
            1);
    } catch (...) {
        if (!opened) throw;
    }
}

}  // namespace

std::string normalize_zip_entry_name(std::string_view raw) {
    std::size_t first = 0;
    while (first < raw.size() && raw[first] == '/') ++first;
    std::string out(raw.substr(first));
    for (char& c : out) {
        if (c == '\\') c = '/';
    }
    return out;
}

std::string skeleton_media_ext(std::string_view normalized) {
    const auto dot = normalized.rfind('.');
    if (dot == std::string_view::npos) return "bin";
    return text::ascii_lower(normalized.substr(dot + 1));
}

zip::EntryOptions skeleton_entry_options() {
    zip::EntryOptions o;
    o.deflate = true;
    o.level = 6;
    o.dos_date = zip::kDosDate1980;
    o.dos_time = zip::kDosTime0;
    o.zip64 = false;
    o.unix_mode = 0100644;  // regular file, rw-r--r--
    return o;
}

void start_skeleton_manifest_entry(zip::ZipWriter& writer) {
    writer.begin_entry(kSkeletonManifestName, skeleton_entry_options());
}

ZeroMediaSkeleton build_zero_media_skeleton(zip::ZipReader& deck) {
    nlohmann::json manifest = nlohmann::json::object();
    MediaEntryIndex index;
    zip::ZipWriter writer = zip::ZipWriter::in_memory();
    const zip::EntryOptions options = skeleton_entry_options();
    std::string part;

    const std::uint64_t count = deck.size();
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::string& raw = deck.entry(i).name;
        const bool folder = ends_with(raw, "/") || ends_with(raw, "\\");
        const std::string name = folder ? std::string() : normalize_zip_entry_name(raw);
        const bool media = !folder && name.starts_with("ppt/media/");
        const bool skeleton_part = !folder && !media && (ends_with(name, ".xml") || ends_with(name, ".rels"));

        if (media) {
            Sha256 hash;
            deck.read_chunks(i, [&](std::string_view piece) { hash.update(piece); }, kHashPiece);
            const Sha256Digest digest = hash.finish();
            const std::string hex =
                text::hex_lower(std::string_view(reinterpret_cast<const char*>(digest.data()), 8));
            // Keys come out sorted, which puts "ext" before "sha256".
            manifest[name] = nlohmann::json{{"ext", skeleton_media_ext(name)}, {"sha256", hex}};
            index[name] = i;
        } else if (skeleton_part) {
            part.clear();
            deck.read_chunks(i, [&](std::string_view piece) { part.append(piece); });
            writer.add(name, part, options);
        } else {
            probe_entry(deck, i);
        }
    }

    const std::string serialized = manifest.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    start_skeleton_manifest_entry(writer);
    writer.write(serialized);
    writer.end_entry();
    writer.finish();
    return ZeroMediaSkeleton{writer.take_bytes(), std::move(index)};
}

}  // namespace tevlo::convert
