#include "convert/skeleton.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "convert_test_util.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "support/deck_builder.hpp"

namespace tevlo::convert {
namespace {

using test::RawEntry;

struct Built {
    std::vector<std::pair<std::string, std::string>> entries;  // skeleton entries in order
    nlohmann::json manifest;
    MediaEntryIndex index;
    std::string zip;
};

Built build_from(const std::filesystem::path& deck_path) {
    zip::ZipReader deck = zip::ZipReader::open(deck_path);
    ZeroMediaSkeleton sk = build_zero_media_skeleton(deck);
    fs::TempDir dir("tevlo_skeleton_test_");
    const auto file = dir.path() / "skeleton.zip";
    fs::write_file(file, sk.zip_bytes);
    Built b;
    b.entries = test::read_zip_entries(file);
    b.manifest = nlohmann::json::parse(b.entries.back().second);
    b.index = std::move(sk.media_index);
    b.zip = std::move(sk.zip_bytes);
    return b;
}

std::vector<std::string> names_of(const Built& b) {
    std::vector<std::string> n;
    for (const auto& e : b.entries) n.push_back(e.first);
    return n;
}

TEST(Skeleton, NormalisesNames) {
    EXPECT_EQ(normalize_zip_entry_name("/ppt/media/a.png"), "ppt/media/a.png");
    EXPECT_EQ(normalize_zip_entry_name("\\ppt\\media\\a.png"), "/ppt/media/a.png");
    EXPECT_EQ(normalize_zip_entry_name("//x\\y"), "x/y");
    EXPECT_EQ(normalize_zip_entry_name("ppt/../media/./a"), "ppt/../media/./a");

    EXPECT_EQ(skeleton_media_ext("ppt/media/image1.PNG"), "png");
    EXPECT_EQ(skeleton_media_ext("ppt/media/x"), "bin");
    EXPECT_EQ(skeleton_media_ext("ppt/media/image1."), "");
    EXPECT_EQ(skeleton_media_ext("ppt/media/take.2/clip"), "2/clip");
    EXPECT_EQ(skeleton_media_ext("ppt/media/a.\xC3\x89Z"), "\xC3\x89z");
}

// One deck holding every kind of entry name the rules tell apart.
TEST(Skeleton, SortsEntriesIntoPartsMediaAndLeftOut) {
    fs::TempDir dir("tevlo_skeleton_test_");
    const std::string png = test::random_bytes(5000, 1);
    std::vector<RawEntry> entries = {
        {"[Content_Types].xml", "<Types/>"},
        {"_rels/.rels", "<Relationships/>"},
        {"docProps/thumbnail.jpeg", "jpegdata"},
        {"ppt/media/", ""},
        {"ppt/slides/slide1.xml", "<p:sld/>"},
        {"ppt/slides/_rels/slide1.xml.rels", "<Relationships/>"},
        {"ppt/media/image1.PNG", png, false},
        {"ppt/media/media2", "m2"},
        {"ppt/media/image1.", "dot"},
        {"ppt/media/take.2/clip", "clip"},
        {"ppt\\slides\\slide2.xml", "<two/>"},
        {"PPT/MEDIA/IMAGE9.PNG", "upper"},
        {"ppt/slides/slide5.XML", "<upper/>"},
        {"ppt/media/item1.xml", "<media-xml/>"},
        {"ppt/embeddings/_rels/x.xml.rels", "<Relationships/>"},
        {"ppt/embeddings/oleObject1.bin", "ole"},
        {"ppt/fonts/font1.fntdata", "font"},
        {"ppt/media/dup.png", "first"},
    };
    // Absolute names ("/ppt/...", "\\ppt\\...") and names that repeat after
    // normalising are refused by the package reader before any of this.
    const auto deck = dir.path() / "deck.pptx";
    test::write_zip(deck, entries);
    const Built b = build_from(deck);

    EXPECT_EQ(names_of(b), (std::vector<std::string>{
                               "[Content_Types].xml",
                               "_rels/.rels",
                               "ppt/slides/slide1.xml",
                               "ppt/slides/_rels/slide1.xml.rels",
                               "ppt/slides/slide2.xml",
                               "ppt/embeddings/_rels/x.xml.rels",
                               "__tevlo_skeleton_media__.json",
                           }));
    EXPECT_EQ(b.entries[2].second, "<p:sld/>");
    EXPECT_EQ(b.entries[4].second, "<two/>");

    const auto rec = [](std::string_view ext, std::string_view bytes) {
        return nlohmann::json{{"ext", ext}, {"sha256", test::sha256_hex_of(bytes).substr(0, 16)}};
    };
    const nlohmann::json expected = {
        {"ppt/media/image1.PNG", rec("png", png)},
        {"ppt/media/media2", rec("bin", "m2")},
        {"ppt/media/image1.", rec("", "dot")},
        {"ppt/media/take.2/clip", rec("2/clip", "clip")},
        {"ppt/media/item1.xml", rec("xml", "<media-xml/>")},
        {"ppt/media/dup.png", rec("png", "first")},
    };
    EXPECT_EQ(b.manifest, expected);
    // The manifest itself is compact and lists "ext" before "sha256".
    const std::string& raw = b.entries.back().second;
    EXPECT_EQ(raw.find(' '), std::string::npos);
    EXPECT_LT(raw.find("\"ext\""), raw.find("\"sha256\""));

    const MediaEntryIndex want_index = {
        {"ppt/media/image1.PNG", 6}, {"ppt/media/media2", 7},   {"ppt/media/image1.", 8},
        {"ppt/media/take.2/clip", 9}, {"ppt/media/item1.xml", 13}, {"ppt/media/dup.png", 17},
    };
    EXPECT_EQ(b.index, want_index);
    // No medium's bytes travel in the skeleton.
    EXPECT_EQ(b.zip.find(png.substr(1000, 64)), std::string::npos);
}

TEST(Skeleton, DeckWithoutMediaStillEndsWithEmptyManifest) {
    fs::TempDir dir("tevlo_skeleton_test_");
    const auto deck = dir.path() / "deck.pptx";
    test::write_zip(deck, test::minimal_deck_entries(2));
    const Built b = build_from(deck);
    EXPECT_EQ(b.entries.back().first, "__tevlo_skeleton_media__.json");
    EXPECT_EQ(b.entries.back().second, "{}");
    EXPECT_TRUE(b.index.empty());
    EXPECT_EQ(b.entries.size(), 6u);  // five parts and the manifest
}

TEST(Skeleton, HashDependsOnlyOnUncompressedBytes) {
    fs::TempDir dir("tevlo_skeleton_test_");
    const std::string pic = test::random_bytes(200000, 5);
    const auto stored = dir.path() / "stored.pptx";
    const auto deflated = dir.path() / "deflated.pptx";
    test::write_zip(stored, {{"ppt/media/p.png", pic, false}});
    test::write_zip(deflated, {{"ppt/media/p.png", pic, true}});
    EXPECT_EQ(build_from(stored).manifest, build_from(deflated).manifest);
}

// Media are hashed while later entries are read: media larger than the
// pieces in flight, empty media and media between parts all get the digest
// of their own bytes; a medium whose CRC fails fails the skeleton.
TEST(Skeleton, HashesMediaWhileReadingOn) {
    fs::TempDir dir("tevlo_skeleton_test_");
    const std::string big = test::random_bytes((20u << 20) + 7, 31);
    const std::string mid = test::random_bytes((3u << 20) + 1, 32);
    const std::string small = test::random_bytes(777, 33);
    auto entries = test::minimal_deck_entries(1);
    entries.push_back({"ppt/media/big.mp4", big, false});
    entries.push_back({"ppt/media/empty.png", ""});
    entries.push_back({"ppt/slides/slide9.xml", "<p:sld/>"});
    entries.push_back({"ppt/media/mid.wav", mid, true});
    entries.push_back({"ppt/media/small.png", small});
    const auto deck = dir.path() / "deck.pptx";
    test::write_zip(deck, entries);

    const auto rec = [](std::string_view ext, std::string_view bytes) {
        return nlohmann::json{{"ext", ext}, {"sha256", test::sha256_hex_of(bytes).substr(0, 16)}};
    };
    const nlohmann::json expected = {
        {"ppt/media/big.mp4", rec("mp4", big)},
        {"ppt/media/empty.png", rec("png", "")},
        {"ppt/media/mid.wav", rec("wav", mid)},
        {"ppt/media/small.png", rec("png", small)},
    };
    EXPECT_EQ(build_from(deck).manifest, expected);

    std::string bytes = test::slurp(deck);
    const auto at = bytes.find(big.substr(big.size() / 2, 64));
    ASSERT_NE(at, std::string::npos);
    bytes[at] = static_cast<char>(bytes[at] ^ 1);
    fs::write_file(deck, bytes);
    zip::ZipReader r = zip::ZipReader::open(deck);
    EXPECT_THROW(build_zero_media_skeleton(r), Error);
}

// Fixed entry options: Deflate, 1980-01-01 00:00, mode 100644, no comment.
TEST(Skeleton, EveryEntryUsesTheFixedOptions) {
    fs::TempDir dir("tevlo_skeleton_test_");
    const auto deck = dir.path() / "deck.pptx";
    auto entries = test::minimal_deck_entries(1);
    entries.push_back({"ppt/media/image1.png", "png-bytes"});
    test::write_zip(deck, entries);
    const Built b = build_from(deck);
    const std::string& z = b.zip;
    const auto u16 = [&](std::size_t at) {
        return static_cast<unsigned>(static_cast<unsigned char>(z[at])) |
               static_cast<unsigned>(static_cast<unsigned char>(z[at + 1])) << 8;
    };
    const auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
    std::size_t central = 0;
    for (std::size_t at = z.find("PK\x01\x02"); at != std::string::npos; at = z.find("PK\x01\x02", at + 4)) {
        ++central;
        EXPECT_EQ(u16(at + 10), 8u) << "method";
        EXPECT_EQ(u16(at + 12), 0x0000u) << "time";
        EXPECT_EQ(u16(at + 14), 0x0021u) << "date";
        EXPECT_EQ(u32(at + 38) >> 16, 0100644u) << "unix mode";
    }
    EXPECT_EQ(central, b.entries.size());
    const std::size_t eocd = z.rfind("PK\x05\x06");
    ASSERT_NE(eocd, std::string::npos);
    EXPECT_EQ(u16(eocd + 20), 0u) << "archive comment";
}

// An entry that cannot be opened fails the skeleton even when the entry
// itself would be left out.
TEST(Skeleton, UnopenableLeftOutEntryFails) {
    fs::TempDir dir("tevlo_skeleton_test_");
    const auto deck = dir.path() / "deck.pptx";
    auto entries = test::minimal_deck_entries(1);
    entries.push_back({"docProps/thumbnail.jpeg", "thumbnail-bytes", false});
    test::write_zip(deck, entries);
    // Mark the thumbnail's compression method as one no reader supports.
    std::string bytes = test::slurp(deck);
    const std::string name = "docProps/thumbnail.jpeg";
    for (std::size_t at = bytes.find(name); at != std::string::npos; at = bytes.find(name, at + 1)) {
        if (bytes.compare(at - 30, 4, "PK\x03\x04") == 0) {
            bytes[at - 30 + 8] = 99;
        } else if (bytes.compare(at - 46, 4, "PK\x01\x02") == 0) {
            bytes[at - 46 + 10] = 99;
        }
    }
    fs::write_file(deck, bytes);
    EXPECT_THROW(
        {
            zip::ZipReader r = zip::ZipReader::open(deck);
            build_zero_media_skeleton(r);
        },
        Error);
}

// The real decks saved by PowerPoint: the skeleton holds exactly their XML
// and relationship parts in order, byte for byte, and a manifest that names
// every medium with its digest prefix.
TEST(Skeleton, RealDecks) {
    const auto decks = testing::real_decks();
    ASSERT_FALSE(decks.empty());
    for (const auto& path : decks) {
        SCOPED_TRACE(path.filename().string());
        const auto deck_entries = test::read_zip_entries(path);
        std::vector<std::pair<std::string, std::string>> want_parts;
        nlohmann::json want_manifest = nlohmann::json::object();
        for (const auto& [name, data] : deck_entries) {
            if (name.ends_with("/")) continue;
            if (name.starts_with("ppt/media/")) {
                want_manifest[name] = {{"ext", skeleton_media_ext(name)},
                                       {"sha256", test::sha256_hex_of(data).substr(0, 16)}};
            } else if (name.ends_with(".xml") || name.ends_with(".rels")) {
                want_parts.emplace_back(name, data);
            }
        }
        const Built b = build_from(path);
        ASSERT_EQ(b.entries.size(), want_parts.size() + 1);
        for (std::size_t i = 0; i < want_parts.size(); ++i) {
            EXPECT_EQ(b.entries[i].first, want_parts[i].first);
            EXPECT_TRUE(b.entries[i].second == want_parts[i].second) << want_parts[i].first;
        }
        EXPECT_EQ(b.entries.back().first, "__tevlo_skeleton_media__.json");
        EXPECT_EQ(b.manifest, want_manifest);
        EXPECT_EQ(b.index.size(), want_manifest.size());
    }
}

}  // namespace
}  // namespace tevlo::convert
