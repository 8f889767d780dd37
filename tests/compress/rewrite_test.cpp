/*
 * Pins the exact text that rewrite_rels_targets and rewrite_content_types return after media parts
 * of a package are renamed, removed or newly written. Whole strings are compared, so a change to
 * spacing, quote style or line breaks around an edited spot fails as surely as a wrong name. The
 * rename maps here have lower-case, unescaped part names without a leading slash as keys, and the
 * final spelling as values. Both functions must find a part however the XML spells it, then write
 * the new name escaped. For content types, content_types_rewritable is checked beside the rewrite:
 * where it answers false, the rewrite has to hand back its input.
 */
#include "compress/rewrite.hpp"

#include "compress/content_types.hpp"

#include <gtest/gtest.h>

#include "package_check.hpp"

namespace tevlo::compress {
namespace {

using tevlo::testing::ascii_as_utf16;

using Map = std::unordered_map<std::string, std::string>;
using Set = std::unordered_set<std::string>;

// Runs each relationship twice, once with the full rename map and once with an empty one. The
// expected text differs from the input at most inside the Target value; attribute order, quote
// characters and double spaces have to survive.
TEST(RewriteRelsTargets, Cases) {
    // Lookup ignores letter case but the replacement keeps its own, so "../media/Image2.PNG" finds
    // image2.png. Both dup.png keys lead to Keep.png, as when two equal files become one. The p%41
    // name really contains a percent sign: the Target "p%2541.png" decodes once to "p%41.png",
    // matches, and is written back with the sign escaped again as "%25". A space, by contrast, is
    // written plainly.
    const Map renames = {{"ppt/media/image2.png", "ppt/media/image2_opt1.jpg"},
                         {"ppt/media/image 2.png", "ppt/media/image 2.jpg"},
                         {"ppt/media/dup.png", "ppt/media/Keep.png"},
                         {"ppt/media/sub/dup.png", "ppt/media/Keep.png"},
                         {"rootfile.png", "rootfile.jpg"},
                         {"ppt/media/r&d.png", "ppt/media/R&D.jpg"},
                         {"ppt/media/q.png", "ppt/media/it's \"q\" <1>.jpg"},
                         {"ppt/media/p%41.png", "ppt/media/p%41.jpg"},
                         {"ppt/media/sub/x.png", "ppt/media/sub/x_opt1.jpg"}};
    struct Case {
        // Path of the relationships part itself. Targets are resolved from the folder above its
        // _rels folder: for ppt/slides/_rels/slide1.xml.rels, "../media/image2.png" means
        // ppt/media/image2.png, while for _rels/.rels a bare "rootfile.png" is already the full
        // name.
        const char* part;
        std::string in;
        std::string out;
    } cases[] = {
        {"ppt/slides/_rels/slide1.xml.rels",
         R"(<Relationship Id="rId2" Type="t" Target="../media/image2.png"/>)",
         R"(<Relationship Id="rId2" Type="t" Target="../media/image2_opt1.jpg"/>)"},
        {"ppt/slides/_rels/slide1.xml.rels",
         R"(<Relationship Id='rId2'  Target='../media/Image2.PNG' Type='t' />)",
         R"(<Relationship Id='rId2'  Target='../media/image2_opt1.jpg' Type='t' />)"},
        {"ppt/slides/_rels/slide1.xml.rels",
         R"(<Relationship Id="a" Target="/ppt/media/image2.png"/>)",
         R"(<Relationship Id="a" Target="/ppt/media/image2_opt1.jpg"/>)"},
        {"_rels/.rels", R"(<Relationship Id="a" Target="rootfile.png"/>)",
         R"(<Relationship Id="a" Target="rootfile.jpg"/>)"},
        {"ppt/slides/_rels/slide1.xml.rels", R"(<Relationship Id="a" Target="../media/dup.png"/>)",
         R"(<Relationship Id="a" Target="../media/Keep.png"/>)"},
        {"ppt/slides/_rels/slide1.xml.rels", R"(<Relationship Id="a" Target="../media/image%202.png"/>)",
         R"(<Relationship Id="a" Target="../media/image 2.jpg"/>)"},
        // Targets are matched decoded and the new file name is written escaped.
        {"ppt/slides/_rels/slide1.xml.rels", R"(<Relationship Id="a" Target="../media/R&amp;D.png"/>)",
         R"(<Relationship Id="a" Target="../media/R&amp;D.jpg"/>)"},
        {"ppt/slides/_rels/slide1.xml.rels", R"(<Relationship Id='a' Target='../media/r&#38;d.PNG'/>)",
         R"(<Relationship Id='a' Target='../media/R&amp;D.jpg'/>)"},
        {"ppt/slides/_rels/slide1.xml.rels", R"(<Relationship Id="a" Target="../media/q.png"/>)",
         R"(<Relationship Id="a" Target="../media/it&apos;s &quot;q&quot; &lt;1&gt;.jpg"/>)"},
        {"ppt/slides/_rels/slide1.xml.rels", R"(<Relationship Id="a" Target="../media/p%2541.png"/>)",
         R"(<Relationship Id="a" Target="../media/p%2541.jpg"/>)"},
        // The kept folder does not lead to the final part (a twin merged
        // across folders, a '/' written as an escape): named from the root.
        {"ppt/slides/_rels/slide1.xml.rels", R"(<Relationship Id="a" Target="../media/sub/dup.png"/>)",
         R"(<Relationship Id="a" Target="/ppt/media/Keep.png"/>)"},
        {"ppt/slides/_rels/slide1.xml.rels", R"(<Relationship Id="a" Target="../media/sub%2Fx.png"/>)",
         R"(<Relationship Id="a" Target="/ppt/media/sub/x_opt1.jpg"/>)"},
        // Unchanged: external, unknown, no closing quote, no closing '>'.
        {"ppt/slides/_rels/slide1.xml.rels",
         R"(<Relationship Id="a" TargetMode="External" Target="../media/image2.png"/>)",
         R"(<Relationship Id="a" TargetMode="External" Target="../media/image2.png"/>)"},
        {"ppt/slides/_rels/slide1.xml.rels", R"(<Relationship Id="a" Target="../media/image3.png"/>)",
         R"(<Relationship Id="a" Target="../media/image3.png"/>)"},
        {"ppt/slides/_rels/slide1.xml.rels", R"(<Relationship Id="a" Target="../media/R&amp;amp;D.png"/>)",
         R"(<Relationship Id="a" Target="../media/R&amp;amp;D.png"/>)"},
        {"ppt/slides/_rels/slide1.xml.rels", R"(<Relationship Id="a" Target="../media/image2.png/>)",
         R"(<Relationship Id="a" Target="../media/image2.png/>)"},
        {"ppt/slides/_rels/slide1.xml.rels", R"(<Relationship Id="a" Target="../media/image2.png")",
         R"(<Relationship Id="a" Target="../media/image2.png")"},
    };
    for (const auto& c : cases) {
        // No end tag is added after the case's text. The last case has no closing '>', and an end
        // tag here would supply one and turn it into a different test. It also means that Targets
        // must be rewritten in text that is not a complete document.
        const std::string wrap_in = "<?xml version=\"1.0\"?>\r\n<Relationships xmlns=\"x\">" + c.in;
        const std::string wrap_out = "<?xml version=\"1.0\"?>\r\n<Relationships xmlns=\"x\">" + c.out;
        EXPECT_EQ(rewrite_rels_targets(c.part, wrap_in, renames), wrap_out) << c.in;
        // With nothing renamed the text must come back byte for byte, including spellings the
        // rewrite itself would not produce, such as "image%202.png".
        EXPECT_EQ(rewrite_rels_targets(c.part, wrap_in, {}), wrap_in) << c.in;
    }
}

// Shared input for the next two tests, with names spelled in awkward ways.
// "//PPT/Media/Image2.png" has a doubled slash and other letter cases but still means
// ppt/media/image2.png. "R&amp;amp;D.png" decodes once to the name "R&amp;D.png", which is not
// "R&D.png", so decoding twice would wrongly drop that Override.
constexpr const char* kTypes =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
    "<Default Extension=\"PNG\" ContentType=\"image/png\"/>"
    "<Default Extension=\"xml\" ContentType=\"application/xml\"/>\n"
    "  <Override PartName=\"//PPT/Media/Image2.png\" ContentType=\"image/png\"/>\n"
    "  <Override PartName=\"/ppt/fonts/font1.fntdata\" ContentType=\"application/x-fontdata\"/>\n"
    "  <Override PartName=\"/ppt/slides/slide1.xml\" ContentType=\"slide\"/>\n"
    "  <Override PartName=\"/ppt/media/R&amp;D.png\" ContentType=\"image/png\"/>\n"
    "  <Override PartName='/ppt/media/a%20b.png' ContentType='image/png'/>\n"
    "  <Override PartName=\"/ppt/media/R&amp;amp;D.png\" ContentType=\"image/png\"/>\n"
    "</Types>";

// An Override goes when its part is a key of the rename map or a member of the removed set. Just
// the element is cut: its indentation and line break stay, which is why the expected text has
// lines of two spaces. No Default for jpg appears although both new names end in .jpg, because
// additions come from the extension set, which is empty here.
TEST(RewriteContentTypes, DropsOverridesOfRenamedAndRemovedParts) {
    // PartName values are compared decoded (entities, then percent escapes).
    const Map renames = {{"ppt/media/image2.png", "ppt/media/image2.jpg"}, {"ppt/media/r&d.png", "ppt/media/R&D.jpg"}};
    // Removed parts are named like the rename keys, in lower case and unescaped. "a b.png"
    // therefore has to match the PartName written as "a%20b.png" in single quotes.
    const Set removed = {"ppt/fonts/font1.fntdata", "ppt/media/a b.png"};
    const std::string out = rewrite_content_types(kTypes, {}, renames, removed);
    EXPECT_EQ(out,
              "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
              "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
              "<Default Extension=\"PNG\" ContentType=\"image/png\"/>"
              "<Default Extension=\"xml\" ContentType=\"application/xml\"/>\n"
              "  \n"
              "  \n"
              "  <Override PartName=\"/ppt/slides/slide1.xml\" ContentType=\"slide\"/>\n"
              "  \n"
              "  \n"
              "  <Override PartName=\"/ppt/media/R&amp;amp;D.png\" ContentType=\"image/png\"/>\n"
              "</Types>");
}

// New Defaults go straight after the Types start tag, in alphabetical order whatever order the
// unordered set yields: {"mp4", "jpg"} gives jpg, then mp4. An extension that has a Default
// already is skipped without regard to case, so "png" adds nothing beside "PNG". Nor does "gif",
// for which no content type is supplied.
TEST(RewriteContentTypes, AddsDefaultsForNewExtensions) {
    // Must stay equal to the beginning of kTypes up to the end of the Types start tag. Its length
    // is used below to split kTypes at the insertion point, so a difference would shift the cut
    // and break every expectation.
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
                             "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">";
    struct Case {
        Set exts;
        // Text expected at the insertion point; empty when the extensions need no new Default.
        std::string added;
    } cases[] = {
        {{"png", "jpg"}, R"(<Default Extension="jpg" ContentType="image/jpeg"/>)"},
        {{"mp4", "jpg"},
         R"(<Default Extension="jpg" ContentType="image/jpeg"/><Default Extension="mp4" ContentType="video/mp4"/>)"},
        {{"gif"}, ""},
        {{"webp", "m4a", "mp3", "jpeg"},
         R"(<Default Extension="jpeg" ContentType="image/jpeg"/><Default Extension="m4a" ContentType="audio/mp4"/>)"
         R"(<Default Extension="mp3" ContentType="audio/mpeg"/><Default Extension="webp" ContentType="image/webp"/>)"},
    };
    const std::string types = kTypes;
    for (const auto& c : cases) {
        const std::string out = rewrite_content_types(kTypes, c.exts, {}, {});
        EXPECT_EQ(out, head + c.added + types.substr(head.size())) << c.added;
    }
    // No Types element: additions are dropped.
    EXPECT_EQ(rewrite_content_types("<Other/>", {"jpg"}, {}, {}), "<Other/>");
    EXPECT_EQ(rewrite_content_types(kTypes, {}, {}, {}), kTypes);
}

// A Default covers every part with its extension, so a written file whose Default states another
// type needs an Override of its own. Here the input declares JPG as image/png, so a JPEG written
// as image1_opt1.jpg would otherwise be read as a PNG.
TEST(RewriteContentTypes, WrittenMediaUnderADefaultOfAnotherTypeGetAnOverride) {
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
                             "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
                             "<Default Extension=\"JPG\" ContentType=\"image/png\"/>"
                             "<Default Extension=\"png\" ContentType=\"image/png\"/>"
                             "<Default Extension=\"mp4\" ContentType=\"Video/MP4\"/>"
                             "<Default Extension=\"m4a\" ContentType=\"audio/x-m4a\"/>\n"
                             "  <Override PartName=\"/ppt/media/kept.jpg\" ContentType=\"image/jpeg\"/>\n";
    // The end tag is kept apart from head so that head alone can serve below as a document whose
    // Types element is never closed.
    const std::string types = head + "</Types>";
    // Part names in their final spelling, neither lower-cased nor escaped. Types are compared
    // without regard to case, so "Video/MP4" agrees with video/mp4, but "audio/x-m4a" is a
    // different string from audio/mp4 and leads to an Override.
    const std::vector<std::string> written = {
        "ppt/media/image1_opt1.jpg",  // the input's Default for jpg is wrong
        "ppt/media/R&D 2.jpg",        // the same, with a name to escape
        "ppt/media/pic.png",          // right already
        "ppt/media/clip.mp4",         // the same type, spelled in other letter cases
        "ppt/media/voice.m4a",        // another spelling of the type
        "ppt/media/kept.jpg",         // has an Override of its own
        "ppt/media/x.jpeg",           // no Default for jpeg: the added one is right
        "ppt/media/anim.gif",         // no type of ours
        "ppt/media/noext",
    };
    // Additions land in two places: the Default before the first existing one, the Overrides just
    // before the end tag. The Overrides are sorted by name, not kept in the order of the list, and
    // upper case sorts first, so "R&D 2.jpg" precedes "image1_opt1.jpg". The ampersand is escaped
    // in PartName while the space stays as it is.
    EXPECT_EQ(rewrite_content_types(types, {"jpeg"}, {}, {}, written),
              head.substr(0, head.find("<Default")) + R"(<Default Extension="jpeg" ContentType="image/jpeg"/>)" +
                  head.substr(head.find("<Default")) +
                  R"(<Override PartName="/ppt/media/R&amp;D 2.jpg" ContentType="image/jpeg"/>)"
                  R"(<Override PartName="/ppt/media/image1_opt1.jpg" ContentType="image/jpeg"/>)"
                  R"(<Override PartName="/ppt/media/voice.m4a" ContentType="audio/mp4"/>)"
                  "</Types>");
    // Nothing written, or no Types end tag: nothing added.
    EXPECT_EQ(rewrite_content_types(types, {}, {}, {}, {}), types);
    EXPECT_EQ(rewrite_content_types(head, {}, {}, {}, written), head);
}

// Declarations are found by XML's rules: a commented one is none, spacing,
// quotes and '>' in values do not hide one, an element with an end tag goes
// whole, a prefixed Types gets prefixed additions, and UTF-16 content types
// are written back as UTF-16.
TEST(RewriteContentTypes, DeclarationsAreReadByXmlRules) {
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n";
    // Ends with the '>' that closes the Types start tag. One of the cases at the end cuts that
    // character off to make a self-closing Types element.
    const std::string ns = " xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">";
    const std::string png = R"(<Default Extension="png" ContentType="image/png"/>)";
    const std::string jpg = R"(<Default Extension="jpg" ContentType="image/jpeg"/>)";
    const std::string gone = R"(<Override PartName="/ppt/media/image2.png" ContentType="image/png"/>)";
    const std::string kept = R"(<Override PartName="/ppt/slides/slide1.xml" ContentType="slide"/>)";
    // Wraps a body in a complete document without additions. It serves for inputs, and also for
    // expected outputs where a jpg Default already exists, such as the one whose extension is
    // written "&#106;pg", since character 106 is 'j'.
    const auto doc = [&](const std::string& body) { return head + "<Types" + ns + body + "</Types>"; };
    // What the rewrite makes of `body`: the new Default first.
    const auto added = [&](const std::string& body) { return head + "<Types" + ns + jpg + body + "</Types>"; };
    const struct {
        const char* what;
        std::string in, out;
    } cases[] = {
        {"plain", doc(png + gone + kept), added(png + kept)},
        {"Override in a comment", doc(png + "<!-- " + gone + " -->" + gone), added(png + "<!-- " + gone + " -->")},
        {"Override with an end tag",
         doc(png + R"(<Override PartName="/ppt/media/image2.png" ContentType="image/png"> </Override>)" + kept),
         added(png + kept)},
        {"'>' in a value",
         doc(png + R"(<Override Note="a>b" PartName="/ppt/media/image2.png" ContentType="image/png"/>)" + kept),
         added(png + kept)},
        {"Default in a comment", doc(png + "<!--" + jpg + "-->"), added(png + "<!--" + jpg + "-->")},
        {"Default written with spaces", doc("<Default Extension = 'jpg'\n ContentType = 'image/jpeg' />" + gone),
         doc("<Default Extension = 'jpg'\n ContentType = 'image/jpeg' />")},
        {"Default named by references", doc("<Default Extension=\"&#106;pg\" ContentType=\"image/jpeg\"/>"),
         doc("<Default Extension=\"&#106;pg\" ContentType=\"image/jpeg\"/>")},
        {"prefixed elements",
         head + "<ct:Types xmlns:ct=\"u\"><ct:Override PartName=\"/ppt/media/image2.png\" ContentType=\"image/png\"/>"
                "</ct:Types>",
         head + "<ct:Types xmlns:ct=\"u\"><ct:Default Extension=\"jpg\" ContentType=\"image/jpeg\"/></ct:Types>"},
        {"UTF-16 LE", ascii_as_utf16(doc(png + gone + kept), false), ascii_as_utf16(added(png + kept), false)},
        {"UTF-16 BE", ascii_as_utf16(doc(png + gone + kept), true), ascii_as_utf16(added(png + kept), true)},
        {"UTF-8 with a byte-order mark", "\xEF\xBB\xBF" + doc(png + gone), "\xEF\xBB\xBF" + added(png)},
    };
    // The key matches the part in `gone`, so each live Override for it should vanish, while the
    // copy inside a comment stays.
    const Map renames = {{"ppt/media/image2.png", "ppt/media/image2.jpg"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The predicate must accept each of these forms, UTF-16 and the byte-order mark included.
        // The prefixed case binds its prefix to the namespace "u", so acceptance does not hang on
        // the namespace name.
        EXPECT_TRUE(content_types_rewritable(c.in));
        EXPECT_EQ(rewrite_content_types(c.in, {"jpg"}, renames, {}), c.out);
    }

    // Parts that cannot be rewritten come back as they were.
    for (const std::string& part : {
             // The first 30 characters of head end just after encoding=", so another encoding can
             // be named there; the byte E4 that follows is not valid UTF-8. The others are an
             // empty Types element, a comment left open, a comment of kContentTypesLimit spaces
             // that takes the part over that size, a UTF-16 text ending in a lone low surrogate,
             // and a root that is not Types.
             head.substr(0, 30) + "ISO-8859-1\"?><Types" + ns + "<!-- Pr\xE4sentation -->" + gone + "</Types>",
             head + "<Types" + ns.substr(0, ns.size() - 1) + "/>",
             doc(gone + "<!-- open"),
             doc("<!--" + std::string(kContentTypesLimit, ' ') + "-->" + gone),
             ascii_as_utf16(doc(gone), false) + std::string("\x00\xDC", 2),
             std::string("<Other>") + gone + "</Other>",
         }) {
        // Only the start of the part is shown on failure, since one case is longer than
        // kContentTypesLimit.
        SCOPED_TRACE(part.substr(0, 120));
        EXPECT_FALSE(content_types_rewritable(part));
        // An extension, a rename and a written file are all passed, so there is work to do in each
        // case and unchanged bytes show that it was declined as a whole, not half done.
        EXPECT_EQ(rewrite_content_types(part, {"jpg"}, renames, {}, {"ppt/media/image2.jpg"}), part);
    }
}

}  // namespace
}  // namespace tevlo::compress
