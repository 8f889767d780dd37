#pragma once
// Writes small but real .pptx packages for tests: presentation, master,
// layout, theme, slides with pictures, media, relationships and content types.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/zip.hpp"

namespace tevlo::testing {

// The real decks saved by PowerPoint, kept beside the project.
std::filesystem::path decks_dir();
std::vector<std::filesystem::path> real_decks();

struct SrcRect { std::int64_t l = 0, t = 0, r = 0, b = 0; };

struct SlidePicture {
    SlidePicture() = default;
    SlidePicture(std::string media_path, std::int64_t width = 952500, std::int64_t height = 952500,
                 std::optional<SrcRect> src_rect = std::nullopt, std::string id = {})
        : media(std::move(media_path)), cx(width), cy(height), crop(src_rect), rel_id(std::move(id)) {}

    std::string media;            // target part, e.g. "ppt/media/image1.png"
    std::int64_t cx = 952500;     // extent in EMU (9525 EMU = 1 px)
    std::int64_t cy = 952500;
    std::optional<SrcRect> crop;  // written as <a:srcRect .../>
    std::string rel_id;           // empty: the builder picks one
};

class DeckBuilder {
public:
    DeckBuilder();

    // A slide with the given pictures (each becomes a p:pic with a
    // relationship to its medium) and any extra shape-tree XML.
    // Returns the slide part's name.
    std::string add_slide(const std::vector<SlidePicture>& pictures = {}, const std::string& extra_xml = "");
    // A medium (any part, really): its Default content type is registered by extension.
    void add_media(const std::string& path, std::string bytes);
    // Any other part, with an Override content type when one is given.
    void add_part(const std::string& path, std::string bytes, const std::string& content_type = "");
    // The Override content type of a part, generated or added (for instance
    // ppt/presentation.xml as a slide show or a template).
    void set_content_type(const std::string& path, const std::string& content_type);
    // A relationship from a part (its .rels is created as needed).
    void add_relationship(const std::string& source_part, const std::string& id, const std::string& type,
                          const std::string& target, bool external = false);
    // An embedded font (ppt/fonts/fontN.fntdata) listed in presentation.xml
    // for the given typeface.
    void add_embedded_font(const std::string& typeface, std::string bytes);

    // A part stored as it was prepared (already deflated), in place of any
    // bytes given for it.
    void set_prepared_part(const std::string& path, zip::PreparedEntry entry);

    std::string bytes() const;
    // The package with its XML deflated at `level` and, with `store_media`,
    // every medium Stored whatever its kind (as some writers do).
    std::string bytes(int level, bool store_media) const;
    void write(const std::filesystem::path& path) const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// `count` spaces (whole MiB) as a deflated entry, made without ever holding
// them: about a thousandth of their size.
zip::PreparedEntry deflated_spaces(std::uint64_t count);

// `n` bytes that look random and are the same on every run.
std::string noise_bytes(std::size_t n);

// A deck with nothing to slim that the slimmer's own packing would make
// bigger: two slides whose XML is packed as tightly as the slimmer packs it,
// and a picture that no codec takes (random bytes) Stored where the slimmer
// deflates it.
std::string deck_with_nothing_to_slim();

}  // namespace tevlo::testing
