#include "convert/media_blocks.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "convert_test_util.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/zip.hpp"

namespace tevlo::convert {
namespace {

// A deck with one stored medium of two full chunks and a short rest, and
// the slot that asks for it.
struct OneMediumDeck {
    fs::TempDir dir{"tevlo_blocks_test_"};
    std::filesystem::path deck = dir.path() / "deck.pptx";
    std::string medium = test::random_bytes(2 * kMediaChunkBytes + 4096, 21);
    std::vector<CloudAssetSlot> slots = {{"ppt/media/v.mp4", "v", "mp4"}};

    OneMediumDeck() {
        auto entries = test::minimal_deck_entries(1);
        entries.push_back({"ppt/media/v.mp4", medium, false});
        test::write_zip(deck, entries);
    }

    MediaEntryIndex index(zip::ZipReader& reader) const { return {{"ppt/media/v.mp4", *reader.find("ppt/media/v.mp4")}}; }
};

// A medium whose bytes no longer match their CRC: the failure shows at the
// end of the entry. The blocks of the full chunks before it are in the
// file; the chunk being filled is not; the reader's error comes out.
TEST(MediaBlocks, ReadFailureKeepsTheEarlierBlocks) {
    OneMediumDeck d;
    {
        std::string bytes = test::slurp(d.deck);
        const auto at = bytes.find(d.medium.substr(2 * kMediaChunkBytes + 100, 64));
        ASSERT_NE(at, std::string::npos);
        bytes[at] = static_cast<char>(bytes[at] ^ 0x5A);
        fs::write_file(d.deck, bytes);
    }
    zip::ZipReader reader = zip::ZipReader::open(d.deck);
    const auto out = d.dir.path() / "page.html";
    std::vector<double> reports;
    try {
        BufferedOutput page(out);
        write_media_script_blocks(d.slots, d.index(reader), reader, page,
                                  [&](double f, const std::string&) { reports.push_back(f); });
        ADD_FAILURE() << "a damaged medium was written";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "Cannot read ZIP entry \"ppt/media/v.mp4\"");
        EXPECT_EQ(e.causes(), std::vector<std::string>{"CRC error"});
    }
    EXPECT_TRUE(reports.empty());
    const test::ParsedPage page = test::parse_page(test::slurp(out));
    ASSERT_EQ(page.blocks.size(), 2u);
    for (std::size_t k = 0; k < 2; ++k) {
        EXPECT_EQ(page.blocks[k].len, kMediaChunkBytes);
        EXPECT_EQ(test::decode_base122(page.blocks[k].text, kMediaChunkBytes),
                  d.medium.substr(k * kMediaChunkBytes, kMediaChunkBytes));
    }
    EXPECT_TRUE(page.after.empty());
}

// A page that cannot be written: the write error comes out (no hang, no
// later block), whichever block it hits.
TEST(MediaBlocks, WriteFailureIsReported) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    OneMediumDeck d;
    zip::ZipReader reader = zip::ZipReader::open(d.deck);
    BufferedOutput page("/dev/full");
    bool reported = false;
    try {
        write_media_script_blocks(d.slots, d.index(reader), reader, page,
                                  [&](double, const std::string&) { reported = true; });
        ADD_FAILURE() << "writing to a full device succeeded";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "No space left on device");
    }
    EXPECT_FALSE(reported);
}

}  // namespace
}  // namespace tevlo::convert
