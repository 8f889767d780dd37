// The sample picture and the sample deck of the demo.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "compress/compress.hpp"
#include "convert/html5.hpp"
#include "core/fs.hpp"
#include "core/sha256.hpp"
#include "core/zip.hpp"
#include "server/api/local_hero_png.hpp"
#include "server/api/local_sample_deck.hpp"
#include "support/cloud_double.hpp"

namespace tevlo::server::api {
namespace {

// Assembles a big-endian 32-bit value, the byte order PNG uses for lengths, sizes and checksums.
// Going through uint8_t first matters: a plain char may be signed, and a byte such as 0x89 would
// otherwise sign-extend into the higher bits. The caller must guarantee four readable bytes at
// `at`.
std::uint32_t be32(const std::string& s, std::size_t at) {
    return (std::uint32_t(std::uint8_t(s[at])) << 24) | (std::uint32_t(std::uint8_t(s[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(s[at + 2])) << 8) | std::uint32_t(std::uint8_t(s[at + 3]));
}

TEST(HeroPicture, RawPixelsFollowTheFormula) {
    const std::string raw = render_hero_raw();
    // 1350 rows of 7201 bytes: one filter byte followed by 2400 pixels of three bytes. 1350 * 7201
    // = 9721350. The assertion stops the test here, because the indexing below relies on this
    // size.
    ASSERT_EQ(raw.size(), 9'721'350u);
    // Steps from row start to row start. The leading byte is the PNG filter type, and 0 means the
    // row's pixels are stored unfiltered, which lets the checks below compare them directly.
    for (std::size_t i = 0; i < raw.size(); i += 7201) ASSERT_EQ(raw[i], 0) << i;
    struct Px { int row, col, r, g, b; };
    // The four corners, the second pixel of the first row and two interior points. They give a
    // readable failure with a position, which the digest at the end cannot.
    const std::vector<Px> expected = {
        {0, 0, 13, 26, 190},    {0, 1, 19, 32, 196},     {0, 2399, 49, 150, 217}, {1349, 0, 52, 28, 146},
        {1349, 2399, 58, 114, 153}, {459, 1728, 121, 205, 247}, {675, 1200, 89, 139, 211},
    };
    for (const auto& p : expected) {
        // Skips whole rows, then the filter byte, then three bytes for each pixel to the left. Row
        // 459, column 1728 gives 459 * 7201 + 1 + 5184 = 3310444.
        const std::size_t at = std::size_t(p.row) * 7201 + 1 + std::size_t(p.col) * 3;
        EXPECT_EQ(std::uint8_t(raw[at]), p.r) << p.row << "," << p.col;
        EXPECT_EQ(std::uint8_t(raw[at + 1]), p.g) << p.row << "," << p.col;
        EXPECT_EQ(std::uint8_t(raw[at + 2]), p.b) << p.row << "," << p.col;
    }
    // Pinned: a change of rounding, contraction or order of operations shows here.
    EXPECT_EQ(sha256_hex(raw), "21a16f6b5aab88b95975e6b0be8f7274ac2de787ed05502d663b86057c0a19e0");
}

TEST(HeroPicture, PngHasOneIdatAndIsStable) {
    const std::string png = render_hero_png();
    // The explicit length makes the comparison cover exactly the eight signature bytes. Chunks
    // start right after them, hence the walk from offset 8.
    ASSERT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    std::size_t at = 8;
    std::vector<std::string> types;
    // A chunk takes at least 12 bytes: length, type and checksum of four bytes each, around `len`
    // bytes of data. IHDR with 13 data bytes therefore spans offsets 8 to 32, and the next chunk
    // starts at 33.
    while (at + 12 <= png.size()) {
        const std::uint32_t len = be32(png, at);
        const std::string type = png.substr(at + 4, 4);
        const std::uint32_t crc = be32(png, at + 8 + len);
        // The checksum covers the type and the data but not the length field, so the range starts
        // at `at + 4` and is `4 + len` long.
        EXPECT_EQ(crc, zip::crc32(std::string_view(png).substr(at + 4, 4 + len))) << type;
        if (type == "IHDR") {
            EXPECT_EQ(len, 13u);
            EXPECT_EQ(be32(png, at + 8), 2400u);
            EXPECT_EQ(be32(png, at + 12), 1350u);
            // Bit depth 8, colour type 2 (RGB without alpha), then zero for compression, filter
            // method and interlace. This has to agree with the three bytes per pixel of the raw
            // rows. The length argument keeps the zero bytes in the string.
            EXPECT_EQ(png.substr(at + 16, 5), std::string("\x08\x02\x00\x00\x00", 5));
        }
        types.push_back(type);
        at += 12 + len;
    }
    // Ending exactly at the size rules out trailing bytes and a truncated last chunk.
    EXPECT_EQ(at, png.size());
    EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
    EXPECT_EQ(png.substr(png.size() - 12), std::string("\0\0\0\0IEND\xAE\x42\x60\x82", 12));
    // A second rendering must match byte for byte. The two lines after it check that hero_png()
    // hands out one shared object, with the same bytes as a fresh rendering.
    EXPECT_EQ(render_hero_png(), png);
    EXPECT_EQ(&hero_png(), &hero_png());
    EXPECT_EQ(hero_png(), png);
}

// Tags balance and every '&' starts one of the five entities.
void expect_well_formed(const std::string& xml, const std::string& what) {
    // The lookahead matches an ampersand that none of the five names plus semicolon follows.
    // Numeric references such as "&#10;" are rejected too, so the deck's XML must do without them.
    static const std::regex amp("&(?!(amp|lt|gt|quot|apos);)");
    EXPECT_FALSE(std::regex_search(xml, amp)) << what;
    std::vector<std::string> stack;
    std::size_t at = 0;
    // A small scanner rather than an XML parser: it takes the next '>' as the end of the tag. The
    // input must therefore have no raw '>' in attribute values and no comments or CDATA sections.
    while ((at = xml.find('<', at)) != std::string::npos) {
        const std::size_t end = xml.find('>', at);
        ASSERT_NE(end, std::string::npos) << what;
        const std::string tag = xml.substr(at + 1, end - at - 1);
        at = end + 1;
        if (tag.empty() || tag[0] == '?') continue;
        // The search starts at 1 to step over the slash of a closing tag. `a:off x="0"/` yields
        // "a:off". For "/a:t" nothing is found, and the huge count that results is cut by substr
        // to the end, giving "a:t".
        const std::string name = tag.substr(tag[0] == '/' ? 1 : 0, tag.find_first_of(" /", 1) - (tag[0] == '/' ? 1 : 0));
        if (tag[0] == '/') {
            // An ASSERT in this helper returns from the helper alone, so the calling test carries
            // on with its next entry.
            ASSERT_FALSE(stack.empty()) << what;
            ASSERT_EQ(stack.back(), name) << what;
            stack.pop_back();
        } else if (tag.back() != '/') {
            stack.push_back(name);
        }
    }
    EXPECT_TRUE(stack.empty()) << what;
}

// The order is part of the contract: the tests below address entries by position. Slides sit at 9,
// 11 and 13 with their relationships one after each, and the picture is last at 15.
const std::vector<std::string> kEntries = {
    "[Content_Types].xml", "_rels/.rels", "ppt/presentation.xml", "ppt/_rels/presentation.xml.rels",
    "ppt/slideMasters/slideMaster1.xml", "ppt/slideMasters/_rels/slideMaster1.xml.rels",
    "ppt/slideLayouts/slideLayout1.xml", "ppt/slideLayouts/_rels/slideLayout1.xml.rels", "ppt/theme/theme1.xml",
    "ppt/slides/slide1.xml", "ppt/slides/_rels/slide1.xml.rels", "ppt/slides/slide2.xml",
    "ppt/slides/_rels/slide2.xml.rels", "ppt/slides/slide3.xml", "ppt/slides/_rels/slide3.xml.rels",
    "ppt/media/hero.png",
};

struct LocalHeader {
    std::uint16_t method, time, date;
};

// Method, time and date of each local header, in file order.
std::vector<LocalHeader> local_headers(const std::string& zip) {
    auto le16 = [&](std::size_t i) { return std::uint16_t(std::uint8_t(zip[i]) | (std::uint8_t(zip[i + 1]) << 8)); };
    std::vector<LocalHeader> out;
    std::size_t at = 0;
    // Stops at the first record with another signature, normally the central directory. The walk
    // needs the compressed size in the local header itself; if it were deferred to a data
    // descriptor, the walk would break off early and the count check in the test would fail.
    while (zip.compare(at, 4, "PK\x03\x04") == 0) {
        out.push_back({le16(at + 8), le16(at + 10), le16(at + 12)});
        const std::uint32_t csize = le16(at + 18) | (std::uint32_t(le16(at + 20)) << 16);
        // 30 fixed bytes, then the name, the extra field and the compressed data, whose lengths
        // come from the header just read.
        at += 30 + le16(at + 26) + le16(at + 28) + csize;
    }
    return out;
}

TEST(SampleDeck, EveryLanguageOfTheTable) {
    struct Case { std::string lang, file, tag, kicker; };
    // Matching is case-sensitive: "zh-cn" falls back to English while "zh-CN" is Chinese. Unlisted
    // languages such as "pt-BR" fall back to English as well, yet "es-MX" still gets the Spanish
    // deck.
    const std::vector<Case> cases = {
        {"", "Brimsel_Sample_Deck.pptx", "en-US", "BRIMSEL · SAMPLE DECK"},
        {"en", "Brimsel_Sample_Deck.pptx", "en-US", "BRIMSEL · SAMPLE DECK"},
        {"EN", "Brimsel_Sample_Deck.pptx", "en-US", "BRIMSEL · SAMPLE DECK"},
        {"zh-cn", "Brimsel_Sample_Deck.pptx", "en-US", "BRIMSEL · SAMPLE DECK"},
        {"pt-BR", "Brimsel_Sample_Deck.pptx", "en-US", "BRIMSEL · SAMPLE DECK"},
        {"zh", "Brimsel_示例课件.pptx", "zh-CN", "BRIMSEL · 示例演示文稿"},
        {"zh-CN", "Brimsel_示例课件.pptx", "zh-CN", "BRIMSEL · 示例演示文稿"},
        {"zh-Hans", "Brimsel_示例课件.pptx", "zh-CN", "BRIMSEL · 示例演示文稿"},
        {"zh-TW", "Brimsel_範例簡報.pptx", "zh-TW", "BRIMSEL · 範例簡報"},
        {"zh-HK", "Brimsel_範例簡報.pptx", "zh-TW", "BRIMSEL · 範例簡報"},
        {"zh-Hant", "Brimsel_範例簡報.pptx", "zh-TW", "BRIMSEL · 範例簡報"},
        {"ja", "Brimsel_サンプル.pptx", "ja-JP", "BRIMSEL · サンプル資料"},
        {"ja-JP", "Brimsel_サンプル.pptx", "ja-JP", "BRIMSEL · サンプル資料"},
        {"ko", "Brimsel_샘플.pptx", "ko-KR", "BRIMSEL · 샘플 프레젠테이션"},
        {"ko-KR", "Brimsel_샘플.pptx", "ko-KR", "BRIMSEL · 샘플 프레젠테이션"},
        {"de", "Brimsel_Beispiel.pptx", "de-DE", "BRIMSEL · BEISPIELPRÄSENTATION"},
        {"de-DE", "Brimsel_Beispiel.pptx", "de-DE", "BRIMSEL · BEISPIELPRÄSENTATION"},
        {"fr", "Brimsel_Exemple.pptx", "fr-FR", "BRIMSEL · PRÉSENTATION EXEMPLE"},
        {"fr-FR", "Brimsel_Exemple.pptx", "fr-FR", "BRIMSEL · PRÉSENTATION EXEMPLE"},
        {"es", "Brimsel_Ejemplo.pptx", "es-ES", "BRIMSEL · PRESENTACIÓN DE EJEMPLO"},
        {"es-ES", "Brimsel_Ejemplo.pptx", "es-ES", "BRIMSEL · PRESENTACIÓN DE EJEMPLO"},
        {"es-MX", "Brimsel_Ejemplo.pptx", "es-ES", "BRIMSEL · PRESENTACIÓN DE EJEMPLO"},
    };
    fs::TempDir dir("tevlo-sample-test-");
    std::set<std::string> tags;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lang);
        EXPECT_EQ(sample_deck_file_name(c.lang), c.file);
        const auto path = dir.path() / c.file;
        // The writer has to replace an existing file. Bytes left at the front would make
        // local_headers find no signature at offset 0 and return an empty list.
        fs::write_file(path, "stale bytes that must go");
        write_sample_deck(path, c.lang);
        auto reader = zip::ZipReader::open(path);
        ASSERT_EQ(reader.size(), kEntries.size());
        for (std::size_t i = 0; i < kEntries.size(); ++i) EXPECT_EQ(reader.entry(i).name, kEntries[i]);
        const auto headers = local_headers(fs::read_file(path));
        ASSERT_EQ(headers.size(), 16u);
        for (std::size_t i = 0; i < 16; ++i) {
            // Method 8 is deflate and 0 is stored. The picture at index 15 is stored, since PNG
            // data is already compressed. The constant date and time checked next keep the archive
            // independent of the clock.
            EXPECT_EQ(headers[i].method, i == 15 ? 0 : 8) << kEntries[i];
            EXPECT_EQ(headers[i].date, 0x0021) << kEntries[i];
            EXPECT_EQ(headers[i].time, 0) << kEntries[i];
        }
        for (std::size_t i = 0; i < 15; ++i) {
            const std::string xml = reader.read(i);
            // rfind with position 0 can match only at the start, so this is a prefix test: the
            // declaration must come before anything else.
            EXPECT_EQ(xml.rfind(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)", 0), 0u) << kEntries[i];
            expect_well_formed(xml, kEntries[i]);
        }
        EXPECT_EQ(reader.read(15), hero_png());
        EXPECT_EQ(reader.read(12), reader.read(14));  // both plain slide relationships
        const std::string slide1 = reader.read(9);
        EXPECT_NE(slide1.find(c.kicker), std::string::npos);
        EXPECT_NE(slide1.find("lang=\"" + c.tag + "\""), std::string::npos);
        for (std::size_t i : {9u, 11u, 13u}) {
            const std::string slide = reader.read(i);
            const std::regex any_lang("lang=\"([^\"]*)\"");
            // Checks every lang attribute on the slide, so one run left in another language fails.
            // A slide without any would pass this loop, which is why slide 1 is searched for the
            // tag separately above.
            for (auto it = std::sregex_iterator(slide.begin(), slide.end(), any_lang); it != std::sregex_iterator(); ++it)
                EXPECT_EQ((*it)[1], c.tag);
        }
        tags.insert(c.tag);
        std::filesystem::remove(path);
    }
    EXPECT_EQ(tags.size(), 8u);
    // Texts with "&" are escaped.
    EXPECT_NE(std::string(sample_deck_texts("en").section).find('&'), std::string::npos);
}

TEST(SampleDeck, SlimsAndConverts) {
    fs::TempDir dir("tevlo-sample-test-");
    for (const std::string lang : {"en", "zh", "ja", "de"}) {
        SCOPED_TRACE(lang);
        const auto deck = dir.path() / sample_deck_file_name(lang);
        write_sample_deck(deck, lang);
        const auto slim = dir.path() / ("slim-" + lang + ".pptx");
        // The slimmed file is the input of the conversion below, so the test also shows that a
        // compressed deck is still readable, with its three slides and single picture intact.
        const auto report = compress::compress_pptx(deck, slim, compress::CompressOptions{}, nullptr);
        EXPECT_EQ(report.slide_count, 3u);
        EXPECT_EQ(report.images_total, 1u);
        EXPECT_LT(report.compressed_bytes, report.original_bytes);

        // A fresh double for each language, so last_request() below can only return the request of
        // this round's conversion. `use` is declared after it and thus ends first.
        testing::CloudDouble cloud;
        testing::UseCloudDouble use(cloud);
        const auto html = dir.path() / ("index-" + lang + ".html");
        const auto meta = convert::thin_convert_html5(slim, html, convert::ThinConvertOptions{}, nullptr);
        EXPECT_EQ(meta.slide_count, 3u);
        const auto request = cloud.last_request();
        EXPECT_NE(request.skeleton_entry("ppt/slides/slide3.xml"), nullptr);
        EXPECT_EQ(request.manifest().size(), 1u);
        EXPECT_NE(fs::read_file(html).find("data-tq"), std::string::npos);
    }
}

}  // namespace
}  // namespace tevlo::server::api
