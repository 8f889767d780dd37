// Relationship parsing and part paths.
#include <gtest/gtest.h>

#include "compress/rels.hpp"

namespace tevlo::compress {
namespace {

using Opt = std::optional<std::string>;

// The expected values show a plain text search, not an XML parse: the name must be followed
// directly by = and a quote, so a space on either side of = means no match. The double-quoted form
// is tried first, and the single-quoted one only when no closed double-quoted value is found.
TEST(ReadXmlAttr, Cases) {
    struct Case {
        std::string text, name;
        Opt want;
    };
    // An empty value and a missing attribute differ: r:embed="" gives "", an unclosed value gives
    // nothing. Values come back raw, so a&amp;b stays encoded; resolve_rel_target is what decodes
    // references.
    const std::vector<Case> cases = {
        {R"(<a:blip r:embed="rId2"/>)", "r:embed", "rId2"},
        {R"(<a:blip r:embed='rId2'/>)", "r:embed", "rId2"},
        {R"(<a:blip r:embed ="rId2"/>)", "r:embed", std::nullopt},
        {R"(<a:blip r:embed= "rId2"/>)", "r:embed", std::nullopt},
        {R"(<a:blip xr:embed="X" r:embed="rId2"/>)", "r:embed", "X"},  // first occurrence, prefix not checked
        {R"(<a r:embed="open r:embed='b'/>)", "r:embed", "b"},          // unclosed double, closed single
        {R"(<a r:embed="open/>)", "r:embed", std::nullopt},
        {R"(<a r:embed=""/>)", "r:embed", ""},
        {R"(<a Target="a&amp;b"/>)", "Target", "a&amp;b"},
        {R"(<a x='1' x="2"/>)", "x", "2"},  // double quotes win wherever they stand
        {R"(<a x="it's"/>)", "x", "it's"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_xml_attr(c.text, c.name), c.want) << c.text;
}

// The path is handled segment by segment: empty and "." segments vanish, and ".." removes the
// segment before it, or nothing at the top. So ppt/slides/../media/image1.png loses "slides",
// while ../../x cannot climb above the root and becomes x. A backslash is an ordinary character.
TEST(NormalizePartPath, Cases) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ppt/slides/../media/image1.png", "ppt/media/image1.png"},
        {"a//b/./c/", "a/b/c"},
        {"../../x", "x"},
        {"./", ""},
        {"", ""},
        {"/ppt/x", "ppt/x"},
        {"a\\b/c", "a\\b/c"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(normalize_part_path(in), want) << in;
}

// The rows pin an order of steps: character references are decoded first, then white space is
// trimmed, then percent escapes are decoded. That is why &#32; at the front disappears, and why
// %26amp%3B ends as the literal text &amp; and is not decoded again.
TEST(ResolveRelTarget, Cases) {
    const std::string slide_rels = "ppt/slides/_rels/slide1.xml.rels";
    struct Case {
        // The source may be a relationships part or an ordinary part. For the former the base is
        // the folder above the last _rels, for the latter its own folder; _rels/.rels and a.png
        // both resolve from the package root.
        std::string source, target;
        // No value means that the target names no part of the package: a fragment, a mailto or a
        // URL. An empty target is not such a case and gives the base folder itself.
        Opt want;
    };
    // In the first row the base is ppt/slides, the joined path is ppt/slides/../media/image1.png,
    // and normalizing it gives ppt/media/image1.png. A leading slash starts from the package root
    // instead. The scheme check is case-sensitive, so MAILTO:a is taken as a file name.
    const std::vector<Case> cases = {
        {slide_rels, "../media/image1.png", "ppt/media/image1.png"},
        {slide_rels, "/ppt/media/image2.png", "ppt/media/image2.png"},
        {slide_rels, "media/x.png", "ppt/slides/media/x.png"},
        {slide_rels, "../media/image%201.png", "ppt/media/image 1.png"},
        {slide_rels, "../media/%E5%9B%BE.png", "ppt/media/图.png"},
        {slide_rels, "../media/%FF.png", "ppt/media/%FF.png"},  // decodes to invalid UTF-8: kept as written
        {slide_rels, "%zz.png", "ppt/slides/%zz.png"},
        {slide_rels, "%4", "ppt/slides/%4"},
        {slide_rels, "  ../media/a.png\t", "ppt/media/a.png"},
        {slide_rels, "\u3000../media/a.png", "ppt/media/a.png"},  // Unicode white space
        {slide_rels, "#slide3", std::nullopt},
        {slide_rels, "mailto:a", std::nullopt},
        {slide_rels, "https://example.com/x.png", std::nullopt},
        {slide_rels, "file:///c:/x.png", std::nullopt},
        {slide_rels, "../x%3A//y", std::nullopt},  // "://" after decoding
        // Attribute text: entities and character references are decoded first.
        {slide_rels, "../media/R&amp;D.png", "ppt/media/R&D.png"},
        {slide_rels, "../media/R&#38;D.png", "ppt/media/R&D.png"},
        {slide_rels, "../media/R&#x26;D.png", "ppt/media/R&D.png"},
        {slide_rels, "../media/&lt;&gt;&quot;&apos;.png", "ppt/media/<>\"'.png"},
        {slide_rels, "../media/&#x56FE;&#22270;.png", "ppt/media/图图.png"},
        {slide_rels, "../media/a&amp;b%20c.png", "ppt/media/a&b c.png"},
        {slide_rels, "../media/&amp;amp;.png", "ppt/media/&amp;.png"},  // decoded once
        {slide_rels, "../media/%26amp%3B.png", "ppt/media/&amp;.png"},   // escapes are no references
        {slide_rels, "&#32;../media/a.png", "ppt/media/a.png"},
        {slide_rels, "..&#x2F;media/a.png", "ppt/media/a.png"},
        // Not a reference: kept as written.
        {slide_rels, "a&b.png", "ppt/slides/a&b.png"},
        {slide_rels, "a&amp.png", "ppt/slides/a&amp.png"},
        {slide_rels, "a&bogus;.png", "ppt/slides/a&bogus;.png"},
        {slide_rels, "a&#;&#x;&#xZZ;&#X26;.png", "ppt/slides/a&#;&#x;&#xZZ;&#X26;.png"},
        {slide_rels, "a&#0;&#xD800;&#x110000;&#99999999999;.png",
         "ppt/slides/a&#0;&#xD800;&#x110000;&#99999999999;.png"},
        {slide_rels, "a&#x0000000000000000026;.png",
         "ppt/slides/a&#x0000000000000000026;.png"},  // too long to be read
        {slide_rels, "MAILTO:a", "ppt/slides/MAILTO:a"},
        {slide_rels, "", "ppt/slides"},
        {"_rels/.rels", "ppt/presentation.xml", "ppt/presentation.xml"},
        {"a.png", "b.png", "b.png"},
        {"ppt/slides/slide1.xml", "../media/c.png", "ppt/media/c.png"},
        {"ppt/x/_rels/y/_rels/z.rels", "q.png", "ppt/x/_rels/y/q.png"},  // last "/_rels/" counts
    };
    for (const auto& c : cases) EXPECT_EQ(resolve_rel_target(c.source, c.target), c.want) << c.source << " " << c.target;
}

TEST(RelationshipScans, InternalTargetsAndPairs) {
    // Each element covers one rule. External links are dropped in either quote style, but only for
    // the exact text TargetMode="External": with spaces around = (rId4) or in lower case (rId5)
    // the link counts as internal. In rId8 the > inside the value ends the element early, which
    // leaves its Target unclosed, so it is dropped.
    const std::string rels =
        R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
        R"(<Relationship Id="rId1" Type="t" Target="../media/a.png"/>)"
        R"(<Relationship Id="rId2" Type="t" Target="http://x" TargetMode="External"/>)"
        R"(<Relationship Id='rId3' Type='t' Target='http://y' TargetMode='External'/>)"
        R"(<Relationship Id="rId4" Type="t" Target="http://z" TargetMode = "External"/>)"
        R"(<Relationship Id="rId5" Type="t" Target="c.png" TargetMode="external"/>)"
        R"(<Relationship Type="t" Target="noid.png"/>)"
        R"(<Relationship Id="rId7" Type="t"/>)"
        R"(<Relationship Id="rId8" Type="t" Target="a>b.png"/>)"
        R"(<Relationship Id="rId1" Type="t" Target="again.png"/>)"
        R"(</Relationships>)";
    // This list needs only a Target, so the entry without an Id stays, and rId7, which has no
    // Target, does not appear. Targets are returned as written, in document order.
    EXPECT_EQ(list_internal_targets(rels),
              (std::vector<std::string>{"../media/a.png", "http://z", "c.png", "noid.png", "again.png"}));
    // Pairs need both Id and Target, so noid.png is gone here. A repeated Id is kept twice;
    // choosing between the two is left to rel_targets_by_id.
    EXPECT_EQ(parse_rels(rels), (std::vector<RelationshipRef>{{"rId1", "../media/a.png"},
                                                              {"rId4", "http://z"},
                                                              {"rId5", "c.png"},
                                                              {"rId1", "again.png"}}));
    // Text that ends inside an element keeps what came before.
    EXPECT_EQ(list_internal_targets(R"(<Relationships><Relationship Target="a.png"/><Relationship Target="b.png")"),
              std::vector<std::string>{"a.png"});
    EXPECT_TRUE(parse_rels("").empty());
}

// The name is built by putting _rels/ after the last slash and .rels at the end. An empty part
// name stands for the package itself and gives _rels/.rels.
TEST(RelsPartName, Cases) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ppt/slides/slide1.xml", "ppt/slides/_rels/slide1.xml.rels"},
        {"PPT/Slides/Slide1.XML", "PPT/Slides/_rels/Slide1.XML.rels"},  // case kept
        {"ppt/presentation.xml", "ppt/_rels/presentation.xml.rels"},
        {"root.xml", "_rels/root.xml.rels"},
        {"", "_rels/.rels"},
        {"dir/", "dir/_rels/.rels"},
    };
    for (const auto& [part, want] : cases) EXPECT_EQ(rels_part_name(part), want) << part;
}

// Unlike parse_rels, this gives one resolved part per Id, ready for comparing with lowercased part
// names.
TEST(RelTargetsById, ResolvesLowercasesAndKeepsTheLastOfARepeatedId) {
    const std::string rels =
        R"(<Relationships><Relationship Id="rId1" Type="t" Target="../media/Image1.PNG"/>)"
        R"(<Relationship Id="rId2" Type="t" Target="/ppt/fonts/font1.fntdata"/>)"
        R"(<Relationship Id="rId3" Type="t" Target="http://x" TargetMode="External"/>)"
        R"(<Relationship Id="rId4" Type="t" Target="#slide2"/>)"
        R"(<Relationship Id="rId&#53;" Type="t" Target="a%20b.png"/>)"
        R"(<Relationship Id="rId2" Type="t" Target="../media/again.png"/></Relationships>)";
    // The external link rId3 and the fragment rId4 resolve to no part and get no entry. The second
    // rId2 replaces the font target of the first. The key rId&#53; stays encoded although its
    // target a%20b.png is decoded, so a lookup must use the Id exactly as it is written.
    EXPECT_EQ(rel_targets_by_id("ppt/slides/_rels/slide1.xml.rels", rels),
              (std::unordered_map<std::string, std::string>{{"rId1", "ppt/media/image1.png"},
                                                            {"rId2", "ppt/media/again.png"},
                                                            {"rId&#53;", "ppt/slides/a b.png"}}));
    EXPECT_TRUE(rel_targets_by_id("ppt/_rels/presentation.xml.rels", "").empty());
}

}  // namespace
}  // namespace tevlo::compress
