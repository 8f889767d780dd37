#include "convert/html5.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <regex>
#include <nlohmann/json.hpp>

#include "convert/cloud.hpp"
#include "convert/media_blocks.hpp"
#include "convert_test_util.hpp"
#include "core/compound_file.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "support/cloud_double.hpp"
#include "support/compound_file_builder.hpp"
#include "support/deck_builder.hpp"
#include "support/scratch.hpp"

namespace tevlo::convert {
namespace {

using testing::CloudDouble;
using testing::CloudReply;
using testing::CloudRequest;
using testing::UseCloudDouble;

// Records the progress reports in the order they arrive, so a test can compare the whole sequence
// and not just the last value.
struct Progress {
    std::vector<std::pair<double, std::string>> points;
    ConvertProgress callback() {
        // The lambda holds a pointer to this object, so the Progress must stay in place and
        // outlive the conversion it is passed to.
        return [this](double f, const std::string& m) { points.emplace_back(f, m); };
    }
};

// Decoded media of a page by data-tq, blocks of one key concatenated.
std::map<std::string, std::string> decoded_media(const test::ParsedPage& page) {
    std::map<std::string, std::string> out;
    // Appending in page order undoes the split into chunks. The subscript creates the key even
    // when a block decodes to nothing, so an empty medium still shows up in the map with an empty
    // string.
    for (const auto& b : page.blocks) out[b.key] += test::decode_base122(b.text, b.len);
    return out;
}

std::string echo_page_start() {
    // The order matters: head, packed script, then fonts. The media blocks follow this text and
    // the body suffix closes the page.
    return std::string(CloudDouble::kHeadPrefix) + CloudDouble::kPackedScript + CloudDouble::kFontsHtml;
}

// True when `haystack` holds a 32-byte window of `medium` (start, middle, end).
bool holds_piece_of(const std::string& haystack, const std::string& medium) {
    // Below 32 bytes there is no full window, and the subtractions below would wrap around. At
    // exactly 32 bytes the three offsets are 0, 16 - 16 = 0 and 32 - 32 = 0.
    if (medium.size() < 32) return false;
    // For a medium of 1000 bytes the windows start at 0, 484 and 968, so a truncated copy is found
    // as well as a whole one.
    for (std::size_t at : {std::size_t{0}, medium.size() / 2 - 16, medium.size() - 32}) {
        if (haystack.find(medium.substr(at, 32)) != std::string::npos) return true;
    }
    return false;
}

// Every real deck through the echo double: one page whose media blocks
// decode to the deck's media byte for byte, and a request that carries
// none of them.
TEST(ThinConvert, RealDecksRoundTripTheirMedia) {
    CloudDouble d;
    // Locals are destroyed in reverse order, so this guard ends before the double it refers to.
    UseCloudDouble use(d);
    fs::TempDir dir("tevlo_html5_test_");
    for (const auto& deck : testing::real_decks()) {
        SCOPED_TRACE(deck.filename().string());
        const auto out = dir.path() / (deck.stem().string() + ".html");
        Progress progress;
        const CloudCompileMeta meta = thin_convert_html5(deck, out, ThinConvertOptions{}, progress.callback());
        // The options carry no title, so the one that comes back was made from the file name, sent
        // out and echoed.
        EXPECT_EQ(meta.title, deck.stem().string());
        EXPECT_EQ(meta.slide_width, 960.0);

        const test::ParsedPage page = test::parse_page(test::slurp(out));
        // With no media block there is nothing to split the page at, so the parser leaves the
        // whole text in `before` and the suffix is expected there too.
        if (page.blocks.empty()) {
            EXPECT_EQ(page.before, echo_page_start() + CloudDouble::kBodySuffix);
        } else {
            EXPECT_EQ(page.before, echo_page_start());
            EXPECT_EQ(page.after, CloudDouble::kBodySuffix);
        }

        // Both sides become maps from key to SHA-256. That makes the order of the package entries
        // irrelevant and keeps the message of a mismatch short even for large media.
        std::map<std::string, std::string> want;
        const CloudRequest request = d.last_request();
        for (const auto& [name, data] : test::read_zip_entries(deck)) {
            // An entry ending in "/" is a folder without content, and no slot is expected for it.
            if (!name.starts_with("ppt/media/") || name.ends_with("/")) continue;
            want["k:" + name] = test::sha256_hex_of(data);
            EXPECT_FALSE(holds_piece_of(request.body, data)) << name << " left the machine";
        }
        std::map<std::string, std::string> got;
        for (const auto& [key, data] : decoded_media(page)) got[key] = test::sha256_hex_of(data);
        EXPECT_EQ(got, want);
        // Searching the body for raw bytes would not find a medium that had been compressed on the
        // way, so the entry names of the skeleton are checked as well.
        for (const auto& [name, data] : request.skeleton_entries) EXPECT_FALSE(name.starts_with("ppt/media/"));
        // The last report has to be exactly 1.0, whatever number of media the deck holds.
        EXPECT_EQ(progress.points.back().first, 1.0);
    }
}

// Large media are cut into blocks of exactly 12,582,912 raw bytes; an empty
// medium gets one empty block; a full last chunk gets no empty block after it.
TEST(ThinConvert, LargeMediaAreSplitIntoFullChunks) {
    CloudDouble d;
    UseCloudDouble use(d);
    fs::TempDir dir("tevlo_html5_test_");
    // These two sizes sit on both sides of the chunk limit: the first fills one chunk exactly, the
    // second needs another block for its last byte.
    const std::string exact = test::random_bytes(kMediaChunkBytes, 11);
    const std::string over = test::random_bytes(kMediaChunkBytes + 1, 12);
    const std::string small = test::random_bytes(1000, 13);
    auto entries = test::minimal_deck_entries(1);
    // The third field tells a stored entry (false) from the other kind, so the two large media are
    // read through both kinds of entry.
    entries.push_back({"ppt/media/a_exact.mp4", exact, false});
    entries.push_back({"ppt/media/b_over.mp4", over, true});
    entries.push_back({"ppt/media/c_empty.png", ""});
    // The upper-case extension has to give the same MIME type as "png", while the key keeps the
    // spelling of the path.
    entries.push_back({"ppt/media/d_small.PNG", small});
    const auto deck = dir.path() / "big.pptx";
    test::write_zip(deck, entries);

    const auto out = dir.path() / "big.html";
    Progress progress;
    thin_convert_html5(deck, out, ThinConvertOptions{}, progress.callback());
    const test::ParsedPage page = test::parse_page(test::slurp(out));

    // A plain list of key, type and length also pins the order of the blocks, which a map would
    // hide.
    std::vector<std::tuple<std::string, std::string, std::size_t>> blocks;
    for (const auto& b : page.blocks) blocks.emplace_back(b.key, b.mime, b.len);
    // The length is written as a number and not as kMediaChunkBytes, so a change of that constant
    // fails here.
    EXPECT_EQ(blocks, (std::vector<std::tuple<std::string, std::string, std::size_t>>{
                          {"k:ppt/media/a_exact.mp4", "video/mp4", 12582912},
                          {"k:ppt/media/b_over.mp4", "video/mp4", 12582912},
                          {"k:ppt/media/b_over.mp4", "video/mp4", 1},
                          {"k:ppt/media/c_empty.png", "image/png", 0},
                          {"k:ppt/media/d_small.PNG", "image/png", 1000},
                      }));
    const auto media = decoded_media(page);
    // Hashes are compared for the large media, because a failed comparison of the strings would
    // print megabytes.
    EXPECT_EQ(test::sha256_hex_of(media.at("k:ppt/media/a_exact.mp4")), test::sha256_hex_of(exact));
    EXPECT_EQ(test::sha256_hex_of(media.at("k:ppt/media/b_over.mp4")), test::sha256_hex_of(over));
    EXPECT_EQ(media.at("k:ppt/media/d_small.PNG"), small);
    EXPECT_FALSE(holds_piece_of(d.last_request().body, over));

    // Progress: the fixed points, then one per slot (the empty medium too).
    const double kb = static_cast<double>(d.last_request().part("skeleton")->data.size()) / 1024.0;
    // Packing the media covers the range from 0.45 to 0.95: slot i of n reports i / n * 0.5 +
    // 0.45, so slot 2 of 4 gives 0.70. The doubles are compared exactly, so the expressions must
    // keep this order of operations; a rearranged formula could differ in the last bit.
    const std::vector<std::pair<double, std::string>> want = {
        {0.08, "正在提取零媒体 XML 骨架（音视频与图片 100% 保留在本地）..."},
        {0.24, fmt::format("正在将 {:.1f} KB 骨架送往授权云端核心引擎编译（媒体 0 字节上传）...", kb)},
        {0.45, "云端编译完成，正在本地流式封装音视频与图片（Base122）..."},
        {1.0 / 4 * 0.5 + 0.45, "本地封装媒体 (1/4)：k:ppt/media/a_exact.mp4"},
        {2.0 / 4 * 0.5 + 0.45, "本地封装媒体 (2/4)：k:ppt/media/b_over.mp4"},
        {3.0 / 4 * 0.5 + 0.45, "本地封装媒体 (3/4)：k:ppt/media/c_empty.png"},
        {4.0 / 4 * 0.5 + 0.45, "本地封装媒体 (4/4)：k:ppt/media/d_small.PNG"},
        {1.0, "单文件 HTML5 本地封装完成"},
    };
    EXPECT_EQ(progress.points, want);
}

// Slots are walked by key: a repeated key, a path the deck does not hold or
// a medium already written is skipped (a skipped slot still counts in i),
// keys are escaped in the attribute only, and the run says how many slots
// named no medium of the deck.
TEST(ThinConvert, SlotWalk) {
    fs::TempDir dir("tevlo_html5_test_");
    auto entries = test::minimal_deck_entries(1);
    // This picture and c.png hold the same bytes under different paths. Both are expected in the
    // page, which shows that "already written" is decided by the path and not by the content.
    entries.push_back({"ppt/media/a.png", "abc"});
    entries.push_back({"ppt/media/b.png", "bbb"});
    entries.push_back({"ppt/media/c.png", "abc"});
    const auto deck = dir.path() / "slots.pptx";
    test::write_zip(deck, entries);

    // The id is "x" in each slot built here, so the result cannot depend on ids being distinct.
    const auto slot = [](const char* key, const char* path, const char* ext) {
        return nlohmann::ordered_json{{"id", "x"}, {"zip_path", path}, {"asset_key", key}, {"ext", ext}, {"kind", "m"}};
    };
    // The reply has no packed_script_tag at all, so the fonts are expected directly after the
    // head.
    const nlohmann::ordered_json reply = {
        {"meta", {{"title", "S"}, {"slide_width", 1}, {"slide_height", 1}, {"slide_count", 1}}},
        {"head_prefix", "<h>"},
        {"fonts_html", "<f>"},
        {"body_suffix", "<e>"},
        {"asset_slots",
         {
             slot("k1", "ppt/media/a.png", "png"),        // 1: written
             slot("k1", "ppt/media/b.png", "png"),        // 2: key seen
             slot("k2", "ppt/media/missing.png", "png"),  // 3: not in the deck
             slot("a<b&\"c'>", "ppt/media/c.png", "PNG"), // 4: written, escaped
             slot("k2", "ppt/media/b.png", "png"),        // 5: key seen (its first slot was skipped)
             slot("k3", "ppt/media/b.png", ".png"),       // 6: written
             slot("k4", "ppt/media/a.png", "png"),        // 7: a medium already written
         }},
    };
    CloudDouble d(CloudDouble::answer(200, reply.dump()));
    UseCloudDouble use(d);
    const auto out = dir.path() / "slots.html";
    Progress progress;
    thin_convert_html5(deck, out, ThinConvertOptions{}, progress.callback());

    const std::string page = test::slurp(out);
    // The text 0XL0 is "abc" cut into groups of seven bits: the 24 bits give 0110000, 1011000,
    // 1001100 and 011, the last one filled up with four zero bits. These are the characters 0, X,
    // L and 0. The third block is typed application/octet-stream because its extension came as
    // ".png", with the dot.
    const std::string expected =
        "<h><f>"
        R"(<script type="application/octet-stream" data-tq="k1" data-mime="image/png" data-enc="b122" data-len="3">0XL0</script>)"
        "\n"
        R"(<script type="application/octet-stream" data-tq="a&lt;b&amp;&quot;c'&gt;" data-mime="image/png" data-enc="b122" data-len="3">0XL0</script>)"
        "\n"
        R"(<script type="application/octet-stream" data-tq="k3" data-mime="application/octet-stream" data-enc="b122" data-len="3">)";
    EXPECT_TRUE(page.starts_with(expected)) << page;
    const test::ParsedPage parsed = test::parse_page(page);
    // An assertion and not an expectation, because the next line reads the third block and must
    // not run without it.
    ASSERT_EQ(parsed.blocks.size(), 3u);
    EXPECT_EQ(test::decode_base122(parsed.blocks[2].text, 3), "bbb");
    EXPECT_EQ(parsed.after, "<e>");

    // Drops the three fixed points at the front and the final one, which leaves what the slot walk
    // reported. The iterators need at least four points to be valid.
    std::vector<std::pair<double, std::string>> slot_points(progress.points.begin() + 3, progress.points.end() - 1);
    // The fraction uses the position of the slot and not the number of blocks written: slots 2, 3,
    // 5 and 7 are silent, so the values jump from 1/7 to 4/7 to 6/7. The closing warning repeats
    // the fraction of the last written slot. It counts one slot, since repeated keys and repeated
    // media do not count as unmatched. Keys appear here unescaped.
    const std::vector<std::pair<double, std::string>> want = {
        {1.0 / 7 * 0.5 + 0.45, "本地封装媒体 (1/7)：k1"},
        {4.0 / 7 * 0.5 + 0.45, "本地封装媒体 (4/7)：a<b&\"c'>"},
        {6.0 / 7 * 0.5 + 0.45, "本地封装媒体 (6/7)：k3"},
        {6.0 / 7 * 0.5 + 0.45, "⚠ 云端回复中有 1 个媒体槽位未对应本课件的任何媒体，已跳过（首个：ppt/media/missing.png）"},
    };
    EXPECT_EQ(slot_points, want);
}

// However many slots name a medium, under whatever keys, the page holds it
// once: 2,000 keys for one picture give a page of about the picture's size.
TEST(ThinConvert, EachMediumIsWrittenOnce) {
    fs::TempDir dir("tevlo_html5_test_");
    const std::string picture = test::random_bytes(6000, 31);
    auto entries = test::minimal_deck_entries(1);
    entries.push_back({"ppt/media/p.png", picture});
    const auto deck = dir.path() / "many.pptx";
    test::write_zip(deck, entries);
    // The 2000 slots differ in their key and share one path, so skipping repeated keys alone would
    // let every one of them through.
    nlohmann::ordered_json slots = nlohmann::ordered_json::array();
    for (int i = 0; i < 2000; ++i) {
        slots.push_back({{"id", "x"}, {"zip_path", "ppt/media/p.png"}, {"asset_key", fmt::format("k{}", i)},
                         {"ext", "png"}, {"kind", "m"}});
    }
    const nlohmann::ordered_json reply = {
        {"meta", {{"title", "S"}, {"slide_width", 1}, {"slide_height", 1}, {"slide_count", 1}}},
        {"head_prefix", "<h>"}, {"fonts_html", "<f>"}, {"body_suffix", "<e>"}, {"asset_slots", slots}};
    CloudDouble d(CloudDouble::answer(200, reply.dump()));
    UseCloudDouble use(d);
    const auto out = dir.path() / "many.html";
    // A null callback is accepted; the conversion then runs without reporting.
    thin_convert_html5(deck, out, ThinConvertOptions{}, nullptr);
    const test::ParsedPage page = test::parse_page(test::slurp(out));
    ASSERT_EQ(page.blocks.size(), 1u);
    // The first slot that names the medium wins, and the later keys get no block.
    EXPECT_EQ(page.blocks[0].key, "k0");
    EXPECT_EQ(test::decode_base122(page.blocks[0].text, page.blocks[0].len), picture);
    // Seven payload bits travel in one output byte, so 6000 bytes grow to about 6857. The 256
    // bytes on top cover the tag and the short page text, and a second copy would go far beyond
    // the limit.
    EXPECT_LT(std::filesystem::file_size(out), picture.size() * 8 / 7 + 256);
}

// A medium whose name in the package is not UTF-8 reaches the page: the
// manifest lists the name repaired, and the slot that gives it back finds
// the medium by it.
TEST(ThinConvert, MediumNamedInAnotherEncoding) {
    CloudDouble d;
    UseCloudDouble use(d);
    fs::TempDir dir("tevlo_html5_test_");
    const std::string raw = "ppt/media/\xB2\xE2\xCA\xD4.png";  // GBK
    // The expected name is made by the repair function itself, so the test holds the manifest and
    // the slot lookup to one and the same repaired spelling.
    const std::string repaired = text::lossy_utf8(raw);
    auto entries = test::minimal_deck_entries(1);
    // The package keeps the raw bytes as the entry name. The conversion therefore has to remember
    // which entry a repaired name stands for.
    entries.push_back({raw, "picture bytes"});
    const auto deck = dir.path() / "gbk.pptx";
    test::write_zip(deck, entries);
    const auto out = dir.path() / "gbk.html";
    thin_convert_html5(deck, out, ThinConvertOptions{}, nullptr);
    // The manifest travels as JSON, whose text must be UTF-8, so the raw name could not be listed
    // as it is.
    EXPECT_TRUE(d.last_request().manifest().contains(repaired));
    const test::ParsedPage page = test::parse_page(test::slurp(out));
    ASSERT_EQ(page.blocks.size(), 1u);
    EXPECT_EQ(page.blocks[0].key, "k:" + repaired);
    EXPECT_EQ(test::decode_base122(page.blocks[0].text, page.blocks[0].len), "picture bytes");
}

// A key or path of the reply reaches the progress lines (the terminal, a
// job's detail) without control characters and cut short, however long.
TEST(ThinConvert, KeysAndPathsAreShownCleanAndShort) {
    fs::TempDir dir("tevlo_html5_test_");
    auto entries = test::minimal_deck_entries(1);
    entries.push_back({"ppt/media/p.png", "png"});
    const auto deck = dir.path() / "keys.pptx";
    test::write_zip(deck, entries);
    // 30 MiB of one letter: a progress line that copied the key or the path in full would be just
    // as long.
    const std::string long_text = std::string(30u << 20, 'k');
    // The first slot is valid and has a hostile-looking key; the second names a path that the deck
    // lacks. Together they send their text through both kinds of message, the line for a written
    // slot and the warning. The prefixes are terminal control sequences, such as ESC [2J, which
    // clears the screen.
    const nlohmann::ordered_json reply = {
        {"meta", {{"title", "S"}, {"slide_width", 1}, {"slide_height", 1}, {"slide_count", 1}}},
        {"head_prefix", ""}, {"fonts_html", ""}, {"body_suffix", ""},
        {"asset_slots",
         {{{"id", "1"}, {"zip_path", "ppt/media/p.png"}, {"asset_key", "\x1b[2J\r" + long_text}, {"ext", "png"}, {"kind", "m"}},
          {{"id", "2"}, {"zip_path", "\x1b]0;x\x07" + long_text}, {"asset_key", "u"}, {"ext", "png"}, {"kind", "m"}}}}};
    CloudDouble d(CloudDouble::answer(200, reply.dump()));
    UseCloudDouble use(d);
    Progress progress;
    thin_convert_html5(deck, dir.path() / "keys.html", ThinConvertOptions{}, progress.callback());
    // Three fixed points, one for the written slot, one for the warning and the final one. The
    // checks below index into the list and depend on this count.
    ASSERT_EQ(progress.points.size(), 6u);
    for (const auto& [f, message] : progress.points) {
        EXPECT_LT(message.size(), 1024u);
        // The loop variable is unsigned because the messages hold UTF-8 text: as signed chars,
        // bytes from 0x80 up would be negative and would count as control characters.
        for (unsigned char c : message) EXPECT_FALSE(c < 0x20 || c == 0x7f) << static_cast<int>(c);
    }
    // Just the control bytes are removed and the printable rest stays: ESC [2J CR becomes "[2J",
    // and the other text becomes "]0;x" without its ESC and BEL.
    EXPECT_TRUE(progress.points[3].second.starts_with("本地封装媒体 (1/2)：[2Jkkkk"));
    EXPECT_TRUE(progress.points[4].second.starts_with("⚠ 云端回复中有 1 个媒体槽位未对应本课件的任何媒体，已跳过（首个：]0;xkkkk"));
}

// An empty slot list and a null script tag are both valid: the page is then the remaining three
// parts joined, with nothing in between.
TEST(ThinConvert, ReplyWithoutSlotsOrPackedTag) {
    fs::TempDir dir("tevlo_html5_test_");
    const auto deck = dir.path() / "plain.pptx";
    test::write_zip(deck, test::minimal_deck_entries(1));
    const nlohmann::ordered_json reply = {
        {"meta", {{"title", "S"}, {"slide_width", 1}, {"slide_height", 1}, {"slide_count", 1}}},
        {"packed_script_tag", nullptr},
        {"head_prefix", "<h>"},
        {"fonts_html", "<f>"},
        {"body_suffix", "<e>"},
        {"asset_slots", nlohmann::ordered_json::array()},
    };
    CloudDouble d(CloudDouble::answer(200, reply.dump()));
    UseCloudDouble use(d);
    // Missing folders above the output are created.
    const auto out = dir.path() / "a" / "b" / "plain.html";
    Progress progress;
    thin_convert_html5(deck, out, ThinConvertOptions{}, progress.callback());
    EXPECT_EQ(test::slurp(out), "<h><f><e>");
    // Without slots there are no points between 0.45 and 1.0, so index 2 is the end of the compile
    // step and index 3 the end of the run.
    ASSERT_EQ(progress.points.size(), 4u);
    EXPECT_EQ(progress.points[2].first, 0.45);
    EXPECT_EQ(progress.points[3].first, 1.0);
}

// One double and one output path serve the whole sequence, so the request count adds up from case
// to case and the order of the blocks matters.
TEST(ThinConvert, Failures) {
    CloudDouble d;
    UseCloudDouble use(d);
    fs::TempDir dir("tevlo_html5_test_");
    const auto out = dir.path() / "out.html";

    // A missing deck: the first progress point, then the error; no request.
    Progress progress;
    try {
        thin_convert_html5("no/such/deck.pptx", out, ThinConvertOptions{}, progress.callback());
        // Reached when the call returns without throwing. It records the failure and lets the
        // later cases run, which EXPECT_THROW would also do, but without giving access to the
        // message and causes.
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "Cannot open no/such/deck.pptx");
        EXPECT_FALSE(e.causes().empty());
    }
    // The first step is announced before the deck is opened, so this one point is there although
    // nothing could be read.
    ASSERT_EQ(progress.points.size(), 1u);
    EXPECT_EQ(progress.points[0].first, 0.08);

    // Not a ZIP.
    const auto junk = dir.path() / "junk.pptx";
    fs::write_file(junk, "this is not a zip archive");
    try {
        thin_convert_html5(junk, out, ThinConvertOptions{}, nullptr);
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "Invalid PPTX archive");
        EXPECT_FALSE(e.causes().empty());
    }
    EXPECT_EQ(d.request_count(), 0u);

    // A password-protected deck says so, without a context in front.
    const auto locked = dir.path() / "locked.pptx";
    fs::write_file(locked, tevlo::testing::password_protected_deck());
    try {
        thin_convert_html5(locked, out, ThinConvertOptions{}, nullptr);
        ADD_FAILURE();
    } catch (const Error& e) {
        // The expected text comes from the shared function, so the wording is kept in one place.
        EXPECT_EQ(e.message(), office::unreadable_deck(office::CompoundKind::encrypted_package).message());
        EXPECT_TRUE(e.causes().empty());
    }
    EXPECT_EQ(d.request_count(), 0u);

    // A refusal leaves a file already at the output path as it was.
    const auto deck = dir.path() / "deck.pptx";
    test::write_zip(deck, test::minimal_deck_entries(1));
    fs::write_file(out, "earlier result");
    // The service refuses with a JSON body; its code and error are joined with a colon into the
    // message checked below.
    d.set_script(CloudDouble::answer(403, R"({"code":"E1","error":"quota"})"));
    try {
        thin_convert_html5(deck, out, ThinConvertOptions{}, nullptr);
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "E1:quota");
    }
    EXPECT_EQ(test::slurp(out), "earlier result");

    // Where the page cannot go shows before the deck is read or sent.
    d.set_script(nullptr);
    const auto blocked = dir.path() / "file-not-folder";
    fs::write_file(blocked, "x");
    std::filesystem::create_directories(dir.path() / "folder.html");
    // The refused conversion has already reached the double, so the later check compares with this
    // value and not with zero.
    const std::size_t before = d.request_count();
    // Two ways an output path can be unusable: a parent that is a file, and a target that is
    // itself a folder.
    const std::pair<std::filesystem::path, std::string> cases[] = {
        {blocked / "out.html", "cannot write in " + blocked.string() + ": it is a file, not a folder"},
        {dir.path() / "folder.html", "the output path " + (dir.path() / "folder.html").string() + " is a folder"},
    };
    for (const auto& [path, message] : cases) {
        Progress progress;
        try {
            thin_convert_html5(deck, path, ThinConvertOptions{}, progress.callback());
            ADD_FAILURE();
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), message);
        }
        // Not even the 0.08 point is reported, unlike with the missing deck above: the output path
        // is checked first.
        EXPECT_TRUE(progress.points.empty());
    }
    EXPECT_EQ(d.request_count(), before);
    // Nothing but the files of the test is left in the folder.
    EXPECT_EQ(testing::names_in(dir.path()),
              (std::vector<std::string>{"deck.pptx", "file-not-folder", "folder.html", "junk.pptx", "locked.pptx",
                                        "out.html"}));
}

TEST(ThinConvert, WithoutACompileServiceNothingIsReadOrSent) {
    CloudDouble d;
    UseCloudDouble use(d);
    // Makes sure that the double alone counts as a configured service, so that the change two
    // lines below is the work of `none`.
    ASSERT_TRUE(cloud_compile_configured());
    testing::NoCompileService none;
    EXPECT_FALSE(cloud_compile_configured());
    fs::TempDir dir("tevlo_html5_test_");
    const auto deck = dir.path() / "deck.pptx";
    test::write_zip(deck, test::minimal_deck_entries(1));
    // A real deck and one that is not there end alike: before any progress
    // point, before the deck is opened, and before the output is touched.
    for (const auto& input : {deck, dir.path() / "absent.pptx"}) {
        Progress progress;
        try {
            thin_convert_html5(input, dir.path() / "out.html", ThinConvertOptions{}, progress.callback());
            ADD_FAILURE();
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), no_compile_service_message());
            EXPECT_TRUE(e.causes().empty());
        }
        EXPECT_TRUE(progress.points.empty());
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "out.html"));
    // The lower-level request refuses by itself as well, so a caller that skips thin_convert_html5
    // meets the same rule.
    EXPECT_THROW(request_cloud_compile("skeleton", "t", ThinConvertOptions{}), Error);
    EXPECT_EQ(d.request_count(), 0u);
}

TEST(ThinConvert, DeckTitle) {
    EXPECT_EQ(default_deck_title(), "Presentation");
    // Only the last extension goes ("archive.tar.gz" gives "archive.tar"), and a leading dot does
    // not start one. Trailing slashes and "." parts are passed over, so "/a/deck.pptx/./" still
    // gives "deck". A path that ends in ".." or holds no name falls back to the default. Bytes
    // that are not UTF-8 become one replacement character each.
    const struct {
        std::string path;
        std::string title;
    } cases[] = {
        {"/decks/Quarterly.Review.pptx", "Quarterly.Review"},
        {"deck.pptx", "deck"},
        {".hidden", ".hidden"},
        {"/a/archive.tar.gz", "archive.tar"},
        {"noext", "noext"},
        {"/a/folder/", "folder"},
        {"/", "Presentation"},
        {"", "Presentation"},
        {"x/..", "Presentation"},
        {"//", "Presentation"},
        {".", "Presentation"},
        {"/.", "Presentation"},
        {"..", "Presentation"},
        {"a/./", "a"},
        {"/a/deck.pptx/./", "deck"},
        {"/a/\xFF\xFEname.pptx", "\xEF\xBF\xBD\xEF\xBF\xBDname"},
        {"/a/\xE5\xAD\xA3\xE5\xBA\xA6.pptx", "\xE5\xAD\xA3\xE5\xBA\xA6"},
    };
    for (const auto& c : cases) EXPECT_EQ(deck_title_for(c.path), c.title) << c.path;

    // The title travels as the request's "title" field.
    CloudDouble d;
    UseCloudDouble use(d);
    fs::TempDir dir("tevlo_html5_test_");
    const auto deck = dir.path() / "Quarterly.Review.pptx";
    test::write_zip(deck, test::minimal_deck_entries(1));
    ThinConvertOptions o;
    o.theme = "cinema";
    o.watermark = "Draft";
    const CloudCompileMeta meta = thin_convert_html5(deck, dir.path() / "q.html", o, nullptr);
    EXPECT_EQ(d.last_request().field("title"), "Quarterly.Review");
    EXPECT_EQ(d.last_request().field("theme"), "cinema");
    EXPECT_EQ(d.last_request().field("watermark"), "Draft");
    // The dot inside the stem survives the whole trip: into the request, through the echo and back
    // in the result.
    EXPECT_EQ(meta.title, "Quarterly.Review");
    EXPECT_EQ(meta.slide_count, 1u);
}

// A caller converting a temporary copy names the deck itself: the given
// title goes out in place of the input's stem.
TEST(ThinConvert, GivenTitleReplacesTheInputStem) {
    CloudDouble d;
    UseCloudDouble use(d);
    fs::TempDir dir("tevlo_html5_test_");
    // The name of the input has nothing to do with the wanted title, so a fallback to the stem
    // would show at once.
    const auto deck = dir.path() / "tevlo_thin_slim_12345.pptx";
    test::write_zip(deck, test::minimal_deck_entries(1));
    ThinConvertOptions o;
    o.title = "Quarterly Review";
    const CloudCompileMeta meta = thin_convert_html5(deck, dir.path() / "q.html", o, nullptr);
    EXPECT_EQ(d.last_request().field("title"), "Quarterly Review");
    EXPECT_EQ(meta.title, "Quarterly Review");
}

TEST(ThinConvert, ProgressLines) {
    // The start lies 300 ms in the past, which gives a known lower bound for the printed time
    // without sleeping.
    const auto start = std::chrono::steady_clock::now() - std::chrono::milliseconds(300);
    ::testing::internal::CaptureStdout();
    print_convert_progress(start, 0.08, "a");
    print_convert_progress(start, 0.24, "b");
    print_convert_progress(start, 1.0, "c");
    print_pdf_progress(start, "d");
    // A start in the future makes the elapsed time negative; it has to be shown as 0.0 and not
    // with a minus sign.
    print_convert_progress(std::chrono::steady_clock::now() + std::chrono::seconds(5), 0.5, "e");
    const std::string out = ::testing::internal::GetCapturedStdout();
    // The elapsed time is at least 0.3 s; a loaded machine may add to it.
    static const std::string at_least = "\\[ *(0\\.[3-9]|[1-9][0-9]*\\.[0-9])s\\]";
    // The percentage is right-aligned to three digits, so 8, 24 and 100 end in the same column.
    // The PDF line has no percentage, and the last line must read exactly 0.0.
    static const std::regex expected("      " + at_least + "   8% a\n"
                                     "      " + at_least + "  24% b\n"
                                     "      " + at_least + " 100% c\n"
                                     "      " + at_least + " d\n"
                                     "      \\[  0\\.0s\\]  50% e\n");
    EXPECT_TRUE(std::regex_match(out, expected)) << out;
}

TEST(MediaBlocks, MimeAndEscaping) {
    // The lookup ignores case but takes the extension as given: a dot or a blank in front is not
    // stripped and leads to the general binary type, as does an unknown or empty extension.
    const struct {
        const char* ext;
        const char* mime;
    } cases[] = {
        {"png", "image/png"},  {"PNG", "image/png"},   {"jpg", "image/jpeg"}, {"JPEG", "image/jpeg"},
        {"gif", "image/gif"},  {"svg", "image/svg+xml"}, {"bmp", "image/bmp"}, {"webp", "image/webp"},
        {"mp4", "video/mp4"},  {"m4v", "video/mp4"},   {"MOV", "video/mp4"},  {"webm", "video/webm"},
        {"mp3", "audio/mpeg"}, {"m4a", "audio/mp4"},   {"wav", "audio/wav"},  {"ogg", "audio/ogg"},
        {"tif", "application/octet-stream"},  {"", "application/octet-stream"},
        {".png", "application/octet-stream"}, {" png", "application/octet-stream"},
    };
    for (const auto& c : cases) EXPECT_EQ(mime_for_extension(c.ext), c.mime) << c.ext;
    // The single quote stays as it is. That is enough because the page puts its attribute values
    // in double quotes.
    EXPECT_EQ(xml_escape(R"(a&b<c>d"e'f)"), "a&amp;b&lt;c&gt;d&quot;e'f");
    // Text that already looks escaped is escaped again, so a value must pass through here exactly
    // once.
    EXPECT_EQ(xml_escape("&lt;"), "&amp;lt;");
}

}  // namespace
}  // namespace tevlo::convert
