// Package XML read by XML's rules: tags found past comments, CDATA,
// processing instructions and the document type declaration; attribute
// values read with their spacing, quotes and references; UTF-8 and UTF-16
// parts turned into text and back byte for byte.
#include "compress/xml_reader.hpp"

#include <gtest/gtest.h>

#include "package_check.hpp"

namespace tevlo::compress::xml {
namespace {

using tevlo::testing::ascii_as_utf16;

TEST(XmlReader, TagsAreFoundByTheRules) {
    const std::string text =
        "<?xml version=\"1.0\"?>\n"
        "<!DOCTYPE r [<!ENTITY e \"<b x='1'/>\"> <!-- ]> --> <?pi > ?>]>\n"
        "<r xmlns:p=\"u\"><!-- <b x=\"2\"/> --><![CDATA[ <b x=\"3\"/> ]]><?pi <b x=\"4\"/> ?>"
        "<p:b  x = 'a&#43;b&#x2B;&amp;&lt;>\t\r\nz' y=\"it's\"\n/><c></c></r>";
    const auto tags = read_tags(text);
    ASSERT_TRUE(tags);
    ASSERT_EQ(tags->size(), 5u);
    const Tag& root = (*tags)[0];
    EXPECT_EQ(root.name, "r");
    EXPECT_EQ(root.kind, Tag::Kind::start);
    EXPECT_EQ(root.match, 4u);
    EXPECT_EQ(element_end(*tags, 0), text.size());

    const Tag& b = (*tags)[1];
    EXPECT_EQ(b.kind, Tag::Kind::empty);
    EXPECT_EQ(b.name, "p:b");
    EXPECT_EQ(b.local_name(), "b");
    EXPECT_EQ(b.prefix(), "p:");
    EXPECT_EQ(b.depth, 1u);
    EXPECT_EQ(text.substr(b.begin, b.end - b.begin).substr(0, 6), "<p:b  ");
    EXPECT_EQ(text[b.end - 1], '>');
    ASSERT_EQ(b.attributes.size(), 2u);
    EXPECT_EQ(b.attribute("x")->value(), "a+b+&<>  z");
    EXPECT_EQ(b.attribute("y")->raw, "it's");
    EXPECT_EQ(b.attribute("z"), nullptr);

    const Tag& c = (*tags)[2];
    EXPECT_EQ(c.match, 3u);
    EXPECT_EQ((*tags)[3].kind, Tag::Kind::end);
    EXPECT_EQ((*tags)[3].match, 2u);
    EXPECT_EQ(text.substr(c.begin, element_end(*tags, 2) - c.begin), "<c></c>");
}

TEST(XmlReader, TextThatIsNotWellFormedIsNotRead) {
    for (const char* text : {
             "",
             "just text",
             "<r><!-- open </r>",
             "<r><![CDATA[ open </r>",
             "<?pi open <r/>",
             "<!DOCTYPE r [ <r/>",
             "<r",
             "<r a=1/>",
             "<r a=\"1/>",
             "<r a=\"<\"/>",
             "<r a=\"1\" a=\"2\"/>",
             "<r a=\"1\"b=\"2\"/>",
             "<r a/>",
             "<r></s>",
             "<r>",
             "</r>",
             "<r/><s/>",
             "<r/></r>",
             "<!ELEMENT r><r/>",
             "< r/>",
             "<![CDATA[x]]><r/>",
         }) {
        EXPECT_FALSE(read_tags(text)) << text;
    }
}

TEST(XmlReader, TagsAndAttributesCountAgainstTheBound) {
    // Four: the root, its attribute, the empty tag and the end tag.
    const std::string text = "<r a=\"1\"><b/></r>";
    EXPECT_TRUE(read_tags(text, 4));
    EXPECT_FALSE(read_tags(text, 3));
    EXPECT_FALSE(read_tags("<r><b/></r>", 2));
    EXPECT_FALSE(read_tags("<r a=\"1\" b=\"2\"/>", 2));
}

TEST(XmlReader, PartsAreReadInTheirEncodingAndWrittenBackAsTheyWere) {
    // "<r a="é𝄞"/>" in each encoding; the clef needs a surrogate pair.
    const std::string text = "<r a=\"\xC3\xA9\xF0\x9D\x84\x9E\"/>";
    const std::string le = ascii_as_utf16("<r a=\"", false) + std::string("\xE9\x00\x34\xD8\x1E\xDD", 6) +
                           std::string("\"\0/\0>\0", 6);
    const std::string be = ascii_as_utf16("<r a=\"", true) + std::string("\x00\xE9\xD8\x34\xDD\x1E", 6) +
                           std::string("\0\"\0/\0>", 6);
    const struct {
        std::string bytes;
        Encoding encoding;
    } good[] = {{text, Encoding::utf8}, {"\xEF\xBB\xBF" + text, Encoding::utf8_bom}, {le, Encoding::utf16le},
                {be, Encoding::utf16be}};
    for (const auto& g : good) {
        const auto part = decode(g.bytes);
        ASSERT_TRUE(part);
        EXPECT_EQ(part->encoding, g.encoding);
        EXPECT_EQ(part->text, text);
        EXPECT_EQ(encode(part->text, part->encoding), g.bytes);
    }
    for (const std::string& bad : {
             std::string("<r a=\"\xE9\"/>"),                        // Latin-1 read as UTF-8
             le.substr(0, le.size() - 1),                           // odd length
             ascii_as_utf16("<r/>", false) + std::string("\x34\xD8", 2),      // lone high surrogate
             ascii_as_utf16("<r/>", true) + std::string("\xDD\x1E", 2),       // lone low surrogate
             std::string("<r/>\0", 5),                              // NUL
             ascii_as_utf16("<r/>", false).substr(2),                        // UTF-16 without its mark
         }) {
        EXPECT_FALSE(decode(bad)) << ::testing::PrintToString(bad);
    }
}

}  // namespace
}  // namespace tevlo::compress::xml
