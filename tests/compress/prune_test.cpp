// Orphan media and unused embedded fonts.
#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include <fmt/format.h>

#include "compress/rels.hpp"

#include "compress/prune.hpp"

namespace tevlo::compress {
namespace {

const std::string kRelsHead =
    R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";

std::string rel(const std::string& id, const std::string& target) {
    return R"(<Relationship Id=")" + id + R"(" Type="t" Target=")" + target + R"("/>)";
}

std::string font_block(const std::string& typeface, const std::vector<std::string>& ids) {
    std::string s = R"(<p:embeddedFont><p:font typeface=")" + typeface + R"(" charset="0"/>)";
    const char* kinds[] = {"regular", "bold", "italic", "boldItalic"};
    for (std::size_t i = 0; i < ids.size(); ++i) s += std::string("<p:") + kinds[i] + R"( r:id=")" + ids[i] + R"("/>)";
    return s + "</p:embeddedFont>";
}

const PackagePart* find(const PackageParts& parts, const std::string& name) {
    for (const auto& p : parts)
        if (p.name == name) return &p;
    return nullptr;
}

// A package with a slide using "Arial" and three embedded fonts.
PackageParts font_package(const std::string& blocks, const std::string& rels_body) {
    return {
        {"[Content_Types].xml", R"(<Types typeface="NotCounted"/>)"},
        {"ppt/presentation.xml", "<p:presentation><p:embeddedFontLst>" + blocks + "</p:embeddedFontLst></p:presentation>"},
        {"ppt/_rels/presentation.xml.rels", kRelsHead + rels_body + "</Relationships>"},
        {"ppt/slides/slide1.xml", R"(<p:sld><a:latin typeface="Arial"/><a:ea typeface=''/></p:sld>)"},
        {"ppt/fonts/font1.fntdata", std::string(100, 'a')},
        {"ppt/fonts/font2.fntdata", std::string(200, 'b')},
        {"ppt/fonts/font3.fntdata", std::string(300, 'c')},
    };
}

TEST(FontPruning, RemovesUnusedBlocksTheirRelationshipsAndParts) {
    auto parts = font_package(font_block("Arial", {"rId5"}) + font_block("Gone", {"rId6", "rId7", "rId8"}),
                              rel("rId6", "fonts/font2.fntdata") + rel("rId7", "fonts/font3.fntdata") +
                                  rel("rId8", "fonts/font2.fntdata") + rel("rId5", "fonts/font1.fntdata") +
                                  rel("rId1", "slides/slide1.xml"));
    StringSet removed;
    const auto [n, bytes] = prune_unused_embedded_fonts(parts, removed);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(bytes, 500u);
    EXPECT_EQ(removed, (StringSet{"ppt/fonts/font2.fntdata", "ppt/fonts/font3.fntdata"}));
    EXPECT_EQ(find(parts, "ppt/presentation.xml")->data,
              "<p:presentation><p:embeddedFontLst>" + font_block("Arial", {"rId5"}) +
                  "</p:embeddedFontLst></p:presentation>");
    // The removed block's relationships go; the root start tag stays even
    // though the first child went.
    EXPECT_EQ(find(parts, "ppt/_rels/presentation.xml.rels")->data,
              kRelsHead + rel("rId5", "fonts/font1.fntdata") + rel("rId1", "slides/slide1.xml") + "</Relationships>");
    EXPECT_TRUE(find(parts, "ppt/fonts/font1.fntdata"));
    EXPECT_EQ(parts.size(), 5u);
}

TEST(FontPruning, KeepsWhatIsUsedOrCannotBeJudged) {
    struct Case {
        std::string label, blocks;
        bool slide_has_typefaces = true;
        std::size_t removed;
    };
    const std::vector<Case> cases = {
        {"block without p:font", "<p:embeddedFont><p:regular r:id=\"rId6\"/></p:embeddedFont>", true, 0},
        {"font tag without typeface", "<p:embeddedFont><p:font x=\"1\"/><p:regular r:id=\"rId6\"/></p:embeddedFont>",
         true, 0},
        {"no typeface used anywhere else", font_block("Gone", {"rId6"}), false, 0},
        {"differs only in case", font_block("arial", {"rId6"}), true, 1},
        {"block without end tag", "<p:embeddedFont><p:font typeface=\"Gone\"/><p:regular r:id=\"rId6\"/>", true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto parts = font_package(c.blocks, rel("rId6", "fonts/font1.fntdata"));
        if (!c.slide_has_typefaces) parts[3].data = "<p:sld/>";
        const std::string pres = parts[1].data;
        const std::string rels = parts[2].data;
        StringSet removed;
        const auto [n, bytes] = prune_unused_embedded_fonts(parts, removed);
        // Fonts 2 and 3 are named by no relationship and used by no block: they go whenever
        // the presentation exists. Font 1 goes only with its block.
        EXPECT_EQ(n, 2u + c.removed);
        EXPECT_EQ(removed.count("ppt/fonts/font1.fntdata"), c.removed);
        if (c.removed == 0) {
            EXPECT_EQ(parts[1].data, pres);
            EXPECT_EQ(parts[2].data, rels);
        }
    }
}

TEST(FontPruning, NeverRemovesAFontPartThatARelationshipStillNames) {
    // rId9 names font2 but no block carries it; font3 is named from another part.
    auto parts = font_package(font_block("Arial", {"rId5"}),
                              rel("rId5", "fonts/font1.fntdata") + rel("rId9", "fonts/font2.fntdata"));
    parts.push_back({"ppt/slides/_rels/slide1.xml.rels", kRelsHead + rel("rId1", "../fonts/Font3.FNTDATA") + "</Relationships>"});
    StringSet removed;
    EXPECT_EQ(prune_unused_embedded_fonts(parts, removed).first, 0u);

    // An unreadable presentation part: no block can be read, the fonts that
    // its relationships name all stay.
    auto unreadable = font_package(font_block("Gone", {"rId6"}), rel("rId6", "fonts/font1.fntdata"));
    unreadable[1].data += "\xff";
    StringSet removed2;
    EXPECT_EQ(prune_unused_embedded_fonts(unreadable, removed2).first, 2u);  // fonts 2 and 3, named by nothing
    EXPECT_FALSE(removed2.count("ppt/fonts/font1.fntdata"));

    // An unreadable relationship part: its block goes, its fonts stay.
    auto bad_rels = font_package(font_block("Gone", {"rId6"}), rel("rId6", "fonts/font1.fntdata") + "\xfe");
    StringSet removed3;
    prune_unused_embedded_fonts(bad_rels, removed3);
    EXPECT_FALSE(removed3.count("ppt/fonts/font1.fntdata"));
    EXPECT_TRUE(find(bad_rels, "ppt/fonts/font1.fntdata"));
}

TEST(FontPruning, WithoutPresentationNothingChanges) {
    PackageParts parts = {{"ppt/fonts/font1.fntdata", "x"}, {"ppt/slides/slide1.xml", "<a typeface=\"A\"/>"}};
    StringSet removed;
    EXPECT_EQ(prune_unused_embedded_fonts(parts, removed), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
    EXPECT_EQ(parts.size(), 2u);
}

TEST(FontPruning, FontNamesCompareIgnoringCase) {
    auto parts = font_package(font_block("Arial", {"rId5"}), rel("rId5", "fonts/Font1.fntdata"));
    parts[4].name = "ppt/fonts/font1.FNTDATA";
    StringSet removed;
    prune_unused_embedded_fonts(parts, removed);
    EXPECT_TRUE(find(parts, "ppt/fonts/font1.FNTDATA"));
}

TEST(OrphanMedia, RescueAndRemoval) {
    PackageParts parts = {
        {"[Content_Types].xml", "image9.png"},
        {"ppt/slides/slide1.xml",
         "<p:sld>see other/image7.png and myimage8.png<p:cNvPr descr=\"R&amp;D.png\"/>T&amp;amp;X.png</p:sld>"},
        {"ppt/slides/_rels/slide1.xml.rels", kRelsHead + rel("rId1", "../media/image1.png") + "</Relationships>"},
        {"ppt/notes.xml", "Image5.png"},
        {"ppt/bad.xml", "image6.png\xff"},
        {"ppt/slides/_rels/slide2.xml.rels", kRelsHead + rel("rId1", "../media/image4.png") + "\xff</Relationships>"},
    };
    MediaBytes media = {
        {"ppt/media/image1.png", "1"},  {"ppt/media/image4.png", "4444"}, {"ppt/media/image5.png", "55555"},
        {"ppt/media/image6.png", "66"}, {"ppt/media/image7.png", "777"},   {"ppt/media/image8.png", "8"},
        {"ppt/media/image9.png", "99"}, {"ppt/media/R&D.png", "rd"}, {"ppt/media/T&X.png", "tx"},
    };
    StringSet referenced = {"ppt/media/image1.png"};
    StringSet removed;
    const auto counts = prune_orphans_and_fonts(parts, media, referenced, removed);
    // Rescued by file name: image7 (another folder), image8 (a substring). Kept
    // because an unreadable relationship part names it: image4. Gone: image5
    // (case differs), image6 (only in an unreadable part), image9 (only in the
    // content types), T&X.png (its name is written T&amp;amp;X.png, decoded
    // once that is T&amp;X.png). R&D.png is rescued: XML writes it R&amp;D.png.
    EXPECT_EQ(removed, (StringSet{"ppt/media/image5.png", "ppt/media/image6.png", "ppt/media/image9.png",
                                  "ppt/media/t&x.png"}));
    EXPECT_EQ(counts.parts, 4u);
    EXPECT_EQ(counts.bytes, 11u);
    EXPECT_EQ(media.size(), 5u);
    EXPECT_TRUE(media.count("ppt/media/R&D.png"));
    EXPECT_TRUE(media.count("ppt/media/image4.png"));
}

TEST(OrphanMedia, CandidatesAndSplit) {
    const auto c = split_media_path("ppt/media/Sub/Image1.PNG");
    EXPECT_EQ(c.lower_path, "ppt/media/sub/image1.png");
    EXPECT_EQ(c.file_name, "Image1.PNG");
    EXPECT_EQ(split_media_path("noslash").file_name, "noslash");
    MediaBytes media = {{"ppt/media/A.png", ""}, {"ppt/media/b.png", ""}};
    const auto list = collect_orphan_candidates(media, {"ppt/media/a.png"});
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].lower_path, "ppt/media/b.png");
}

// The one-pass search finds exactly what looking for each name on its own
// finds: names inside names, shared beginnings and endings, one name in two
// folders, a name across the end of one part and the start of the next.
TEST(OrphanMedia, OnePassSearchMatchesTheNameByNameSearch) {
    std::mt19937 rng(7);
    const std::string alphabet = "ab.1&;";
    for (int round = 0; round < 200; ++round) {
        MediaBytes media;
        for (int i = 0; i < 12; ++i) {
            std::string name;
            const std::size_t len = 1 + rng() % 4;
            for (std::size_t k = 0; k < len; ++k) name += alphabet[rng() % alphabet.size()];
            media.emplace(fmt::format("ppt/media/{}/{}", i % 3, name), "x");
        }
        PackageParts parts;
        for (int p = 0; p < 3; ++p) {
            std::string text;
            const std::size_t len = rng() % 24;
            for (std::size_t k = 0; k < len; ++k) text += alphabet[rng() % alphabet.size()];
            parts.push_back({fmt::format("ppt/slides/slide{}.xml", p), text});
        }
        StringSet expected;
        for (const auto& [path, bytes] : media) {
            const auto c = split_media_path(path);
            for (const auto& part : parts)
                if (part.data.find(c.file_name) != std::string::npos ||
                    (part.data.find('&') != std::string::npos &&
                     decode_xml_references(part.data).find(c.file_name) != std::string::npos))
                    expected.insert(c.lower_path);
        }
        StringSet referenced;
        rescue_media_by_file_name(parts, media, referenced);
        ASSERT_EQ(referenced, expected) << "round " << round;
    }
}

// A thousand tiny orphans and one 16 MiB XML part: the search is one pass
// over the part (it took seconds per thousand names when each name was
// looked for on its own). The bound only catches that fault on a busy machine.
TEST(OrphanMedia, ManyOrphansAndALargePartStayCheap) {
    MediaBytes media;
    for (int i = 0; i < 1000; ++i) media.emplace(fmt::format("ppt/media/image{}.png", i), "x");
    std::string xml = "<p:sld>";
    while (xml.size() < (16u << 20)) xml += "<a:t>image text image.png imagery 12345 &amp; more</a:t>";
    xml += "image999.png</p:sld>";
    const PackageParts parts = {{"ppt/slides/slide1.xml", xml}};
    StringSet referenced;
    const auto start = std::chrono::steady_clock::now();
    rescue_media_by_file_name(parts, media, referenced);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_EQ(referenced, (StringSet{"ppt/media/image999.png"}));
}

}  // namespace
}  // namespace tevlo::compress
