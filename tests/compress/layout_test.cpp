/*
 * Checks what scanning slide XML reveals about the media a deck shows: the displayed side in
 * pixels, an optional crop, and whether a colour-change effect was found. Small builders assemble
 * the input as strings: a Pic becomes a p:pic block, blocks become a slide, and id and target
 * pairs become a relationship part. These parts go together into scan_slide_pictures, whose result
 * is looked up by lowercased media path. Two further tests call the crop check and the crop
 * removal directly, on a bare tag and on slide text.
 */
#include "compress/layout.hpp"

#include <gtest/gtest.h>

#include "compress/layout_detail.hpp"

namespace tevlo::compress {
namespace {

struct Pic {
    // Extents are in EMU, 9525 to a pixel at 96 dpi: 1905000 / 9525 = 200 and 952500 / 9525 = 100.
    Pic(std::string id, std::string ext_tag = R"(<a:ext cx="1905000" cy="952500"/>)",  // 200 x 100 px
        std::string rect = "", std::string more = "")
        : rel_id(std::move(id)), ext(std::move(ext_tag)), src_rect(std::move(rect)), extra(std::move(more)) {}
    std::string rel_id;
    std::string ext;
    std::string src_rect;  // whole element, or empty
    std::string extra;     // e.g. a videoFile element
};

// All fields are pasted in unescaped and unchecked, so a test can pass a malformed element or
// none. Some tests use a block without slide_xml, to build a slide by hand.
std::string pic_xml(const Pic& p) {
    return "<p:pic><p:nvPicPr><p:cNvPr id=\"4\" name=\"Picture\"/>" + p.extra +
           "</p:nvPicPr><p:blipFill><a:blip r:embed=\"" + p.rel_id + "\"/>" + p.src_rect +
           "<a:stretch><a:fillRect/></a:stretch></p:blipFill><p:spPr><a:xfrm><a:off x=\"0\" y=\"0\"/>" + p.ext +
           "</a:xfrm></p:spPr></p:pic>";
}

std::string slide_xml(const std::vector<Pic>& pics) {
    std::string s = "<?xml version=\"1.0\"?><p:sld><p:cSld><p:spTree>";
    for (const auto& p : pics) s += pic_xml(p);
    return s + "</p:spTree></p:cSld></p:sld>";
}

std::string rels_xml(const std::vector<std::pair<std::string, std::string>>& rels) {
    std::string s = "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
    for (const auto& [id, target] : rels)
        s += "<Relationship Id=\"" + id + "\" Type=\"http://x/image\" Target=\"" + target + "\"/>";
    return s + "</Relationships>";
}

// One slide showing image1.png with the given picture.
std::vector<PackagePart> one_picture(const Pic& pic) {
    return {{"ppt/slides/slide1.xml", slide_xml({pic})},
            {"ppt/slides/_rels/slide1.xml.rels", rels_xml({{pic.rel_id, "../media/image1.png"}})}};
}

TEST(ScanSlidePictures, DisplayedSideRoundsUpAndCropIsTaken) {
    Pic pic{"rId2"};
    // Sides count in thousandths of a percent, so 5000 is 5%. Left and right together cut 10% of
    // the width, the smallest cut that ValidCrop accepts on this axis.
    pic.src_rect = R"(<a:srcRect l="5000" r="5000"/>)";
    auto layouts = scan_slide_pictures(one_picture(pic));
    ASSERT_EQ(layouts.size(), 1u);
    const auto& layout = layouts.at("ppt/media/image1.png");
    EXPECT_EQ(layout.displayed, 200u);
    ASSERT_TRUE(layout.crop);
    EXPECT_EQ(layout.crop->slide_part, "ppt/slides/slide1.xml");
    EXPECT_EQ(layout.crop->rel_id, "rId2");
    EXPECT_EQ(layout.crop->l, 5000u);
    EXPECT_EQ(layout.crop->r, 5000u);
    EXPECT_EQ(layout.crop->t, 0u);

    // One EMU more gives 1905001 / 9525 = 200.0001, which must become 201; rounding to nearest
    // would report less than the picture covers.
    pic.ext = R"(<a:ext cx="1905001" cy="952500"/>)";
    EXPECT_EQ(scan_slide_pictures(one_picture(pic)).at("ppt/media/image1.png").displayed, 201u);
}

TEST(ScanSlidePictures, UnreadableExtentLeavesNoSizeButCropIsStillJudged) {
    // The inputs are no element, a zero width, a width that is not a number and no width at all.
    // Three of them still have a readable cy of 5, which must not be taken as the size by itself.
    for (const std::string& ext : {std::string(), std::string(R"(<a:ext cx="0" cy="5"/>)"),
                                  std::string(R"(<a:ext cx="abc" cy="5"/>)"), std::string(R"(<a:ext cy="5"/>)")}) {
        Pic pic{"rId1", ext, R"(<a:srcRect t="20000"/>)"};
        const auto layout = scan_slide_pictures(one_picture(pic)).at("ppt/media/image1.png");
        EXPECT_FALSE(layout.displayed) << ext;
        EXPECT_TRUE(layout.crop) << ext;
    }
}

TEST(ScanSlidePictures, TwoPicturesGiveLargestSideAndNoCrop) {
    // The same medium is shown at 100 x 100 px with 20% cut off, and on slide 2 at 1 x 300 px
    // uncut. The size is the largest side over both uses: max(100, 300) = 300.
    Pic a{"rId1", R"(<a:ext cx="952500" cy="952500"/>)", R"(<a:srcRect l="20000"/>)"};
    Pic b{"rId1", R"(<a:ext cx="9525" cy="2857500"/>)"};  // 1 x 300 px
    std::vector<PackagePart> parts = {
        {"ppt/slides/slide1.xml", slide_xml({a})},
        {"ppt/slides/_rels/slide1.xml.rels", rels_xml({{"rId1", "../media/image1.png"}})},
        {"ppt/slides/slide2.xml", slide_xml({b})},
        {"ppt/slides/_rels/slide2.xml.rels", rels_xml({{"rId1", "../media/image1.png"}})},
    };
    const auto layout = scan_slide_pictures(parts).at("ppt/media/image1.png");
    EXPECT_EQ(layout.displayed, 300u);
    // Cutting the pixels to suit the first picture would also take them from the second, which
    // shows the whole image.
    EXPECT_FALSE(layout.crop);
}

TEST(ScanSlidePictures, RelationshipsWithoutPicturesGiveEmptyLayouts) {
    Pic pic{"rId1", R"(<a:ext cx="952500" cy="952500"/>)", R"(<a:srcRect l="20000"/>)"};
    // The videoFile element marks this as a video's poster, so its 100 px extent must not become a
    // size for poster.png.
    Pic video{"rId3", R"(<a:ext cx="952500" cy="952500"/>)", "", "<a:videoFile r:link=\"rId4\"/>"};
    std::vector<PackagePart> parts = {
        {"ppt/slides/slide1.xml", slide_xml({pic, video})},
        {"ppt/slides/_rels/slide1.xml.rels",
         rels_xml({{"rId1", "../media/image1.png"}, {"rId3", "../media/poster.png"}, {"rId4", "../media/v.mp4"}})},
        // The layout uses image1.png too: two relationships, one picture.
        {"ppt/slideLayouts/_rels/slideLayout1.xml.rels", rels_xml({{"rId9", "../media/image1.png"}})},
        {"ppt/slideLayouts/slideLayout1.xml", slide_xml({Pic{"rId9"}})},
    };
    const auto layouts = scan_slide_pictures(parts);
    // Four relationships reach three media. A medium gets an entry even when no size or crop is
    // known, so at() finds it below.
    ASSERT_EQ(layouts.size(), 3u);
    for (const char* path : {"ppt/media/image1.png", "ppt/media/poster.png", "ppt/media/v.mp4"}) {
        EXPECT_FALSE(layouts.at(path).displayed) << path;
        EXPECT_FALSE(layouts.at(path).crop) << path;
    }
}

TEST(ScanSlidePictures, NamesDifferingInCaseStillMatch) {
    Pic pic{"rId2", R"(<a:ext cx="952500" cy="952500"/>)", R"(<a:srcRect b="10000"/>)"};
    // The relationship part sits in PPT/Slides and its slide in ppt/slides, so pairing them has to
    // ignore case. The slide5 part starts with bytes that are not UTF-8, and its x.png must leave
    // no entry, hence the size of 1 below.
    std::vector<PackagePart> parts = {
        {"PPT/Slides/_rels/Slide4.xml.rels", rels_xml({{"rId2", "../media/Image4.PNG"}})},
        {"ppt/slides/Slide4.xml", slide_xml({pic})},
        {"ppt/slides/_rels/slide5.xml.rels", "\xff\xfe not utf-8 <Relationship Id=\"a\" Target=\"../media/x.png\"/>"},
    };
    const auto layouts = scan_slide_pictures(parts);
    ASSERT_EQ(layouts.size(), 1u);
    const auto& layout = layouts.at("ppt/media/image4.png");
    EXPECT_EQ(layout.displayed, 100u);
    ASSERT_TRUE(layout.crop);
    EXPECT_EQ(layout.crop->slide_part, "ppt/slides/slide4.xml");
}

TEST(ScanSlidePictures, CropOfferedOnlyWhenItsElementCanBeReplacedExactly) {
    // A 20% cut is large enough in each case, so the outcome depends only on the form of the
    // element.
    struct Case {
        std::string src_rect;
        bool offered;
    } cases[] = {
        {R"(<a:srcRect l="20000"/>)", true},
        {R"(<a:srcRect l="20000"></a:srcRect>)", true},
        {"<a:srcRect l=\"20000\">\n  </a:srcRect>", true},
        // Content inside, or no end tag: the element cannot be swapped alone.
        {R"(<a:srcRect l="20000"><a:extLst/></a:srcRect>)", false},
        {R"(<a:srcRect l="20000">)", false},
    };
    for (const auto& c : cases) {
        Pic pic{"rId2"};
        pic.src_rect = c.src_rect;
        EXPECT_EQ(scan_slide_pictures(one_picture(pic)).at("ppt/media/image1.png").crop.has_value(), c.offered)
            << c.src_rect;
    }
}

// PowerPoint reuses one relationship id for every use of a picture on a
// slide; a shape filled with the same picture must not get cut or shrunken
// pixels.
TEST(ScanSlidePictures, PictureAlsoUsedOutsideCountedPicturesKeepsItsPixels) {
    const Pic pic{"rId2", R"(<a:ext cx="952500" cy="952500"/>)", R"(<a:srcRect l="20000"/>)"};
    // The id stands in single quotes here, unlike in pic_xml, and must still be seen as a use of
    // rId2.
    const std::string shape_fill =
        R"(<p:sp><p:spPr><a:blipFill><a:blip r:embed='rId2'/></a:blipFill></p:spPr></p:sp>)";
    // This embeds the same rId2, but its videoFile keeps it from being counted, so it blocks size
    // and crop just as the shape fill does.
    const Pic poster{"rId2", R"(<a:ext cx="952500" cy="952500"/>)", "", "<a:videoFile r:link=\"rId9\"/>"};
    const std::vector<std::string> slides = {
        "<p:sld>" + shape_fill + pic_xml(pic) + "</p:sld>",
        "<p:sld>" + pic_xml(pic) + pic_xml(poster) + "</p:sld>",
    };
    for (const auto& slide : slides) {
        std::vector<PackagePart> parts = {
            {"ppt/slides/slide1.xml", slide},
            {"ppt/slides/_rels/slide1.xml.rels", rels_xml({{"rId2", "../media/image1.png"}})}};
        const auto layout = scan_slide_pictures(parts).at("ppt/media/image1.png");
        EXPECT_FALSE(layout.displayed) << slide;
        EXPECT_FALSE(layout.crop) << slide;
    }
}

TEST(ValidCrop, Bounds) {
    // Left plus right, or top plus bottom, must reach 10000 (10%) and stay below 95000 (95%). So
    // 5000 + 5000 = 10000 passes and 4999 + 5000 = 9999 fails, while 50000 + 44999 = 94999 passes
    // and 95000 fails. A negative side rejects the crop even if the opposite or another side cuts
    // enough. Two values of 2^63 - 1 must not wrap round to a sum that looks acceptable.
    struct Case {
        const char* tag;
        bool valid;
    } cases[] = {
        {R"(<a:srcRect l="5000" r="5000")", true},
        {R"(<a:srcRect l="4999" r="5000")", false},
        {R"(<a:srcRect t="5000" b="5000")", true},
        {R"(<a:srcRect r="95000")", false},
        {R"(<a:srcRect r="94999")", true},
        {R"(<a:srcRect l="50000" r="44999" t="94999")", true},
        {R"(<a:srcRect l="-1" r="20000")", false},
        {R"(<a:srcRect l="20000" b="-5")", false},
        {R"(<a:srcRect l="x" r="20000")", true},  // unreadable counts as 0
        {R"(<a:srcRect l="9223372036854775807" r="9223372036854775807")", false},
        {R"(<a:srcRect)", false},
    };
    for (const auto& c : cases) EXPECT_EQ(detail::valid_crop(c.tag).has_value(), c.valid) << c.tag;
}

TEST(StripSrcRect, ReplacesListedPicturesOnly) {
    // These sides cut next to nothing and would fail valid_crop, yet the element is replaced:
    // strip_src_rect goes by the listed ids, not by the values.
    const std::string listed_self = pic_xml({"rId2", "", R"(<a:srcRect l="1" t="2" r="3" b="4"/>)"});
    const std::string listed_pair = pic_xml({"rId4", "", R"(<a:srcRect l="20000"></a:srcRect>)"});
    const std::string other = pic_xml({"rId3", "", R"(<a:srcRect l="1"/>)"});
    const std::string listed_without = pic_xml({"rId5"});
    // The end tag of a nested element must not be mistaken for the crop's end.
    const std::string listed_nested = pic_xml({"rId6", "", R"(<a:srcRect l="1"><a:x/></a:srcRect>)"});
    // The last p:pic has no end tag, and the text from there on must be copied through unchanged.
    const std::string slide = "<p:sld>" + listed_self + other + listed_pair + listed_without + listed_nested + "<p:pic>";
    const std::string out = strip_src_rect(slide, {"rId2", "rId4", "rId5", "rId6"});

    // Swaps the exact crop text for an empty element. The text must occur in the block, since
    // replace throws when find returns npos.
    auto with_empty = [](std::string block, const std::string& rect) {
        block.replace(block.find(rect), rect.size(), "<a:srcRect/>");
        return block;
    };
    const std::string expected = "<p:sld>" + with_empty(listed_self, R"(<a:srcRect l="1" t="2" r="3" b="4"/>)") +
                                 other + with_empty(listed_pair, R"(<a:srcRect l="20000"></a:srcRect>)") +
                                 listed_without + listed_nested + "<p:pic>";
    EXPECT_EQ(out, expected);
    EXPECT_EQ(strip_src_rect(slide, {}), slide);
}

}  // namespace
TEST(ScanSlidePictures, ExactColourEffectMarksTheMedium) {
    // "Set transparent colour" on a slide picture and on a layout's
    // background picture; a plain picture and an effect-free blip beside them.
    const std::string clr_change =
        "<a:clrChange><a:clrFrom><a:srgbClr val=\"FFFFFF\"/></a:clrFrom><a:clrTo><a:srgbClr val=\"FFFFFF\">"
        "<a:alpha val=\"0\"/></a:srgbClr></a:clrTo></a:clrChange>";
    Pic exact{"rId2"}, plain{"rId3"};
    std::string slide = slide_xml({exact, plain});
    const std::string self_closing = "<a:blip r:embed=\"rId2\"/>";
    // The self-closing blip becomes a start and end tag so that it can hold the effect. The plain
    // picture on the same slide uses rId3 and stays unmarked, so the mark belongs to the blip and
    // not to the slide.
    slide.replace(slide.find(self_closing), self_closing.size(),
                  "<a:blip r:embed=\"rId2\">" + clr_change + "</a:blip>");
    // This blip sits in a background fill outside any p:pic, so the effect has to be found beyond
    // pictures and beyond slides.
    const std::string layout = "<p:sldLayout><p:cSld><p:bg><p:bgPr><a:blipFill><a:blip r:embed=\"rId1\">" +
                               clr_change + "</a:blip></a:blipFill></p:bgPr></p:bg></p:cSld></p:sldLayout>";
    const std::vector<PackagePart> parts = {
        {"ppt/slides/slide1.xml", slide},
        {"ppt/slides/_rels/slide1.xml.rels", rels_xml({{"rId2", "../media/image1.png"}, {"rId3", "../media/image2.png"}})},
        {"ppt/slideLayouts/slideLayout1.xml", layout},
        {"ppt/slideLayouts/_rels/slideLayout1.xml.rels", rels_xml({{"rId1", "../media/image3.png"}})},
    };
    const auto layouts = scan_slide_pictures(parts);
    EXPECT_TRUE(layouts.at("ppt/media/image1.png").exact_colours);
    EXPECT_FALSE(layouts.at("ppt/media/image2.png").exact_colours);
    EXPECT_TRUE(layouts.at("ppt/media/image3.png").exact_colours);
}

}  // namespace tevlo::compress
