// Decks of a megabyte or so whose one slide part holds a huge run of
// spaces: compress and convert never hold such a part whole. A part past
// the XML bound is refused before it is read; one inside it is copied into
// the skeleton as a stream. Peak memory is the program's own, as wait4
// reports it for the child.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "cli_test_util.hpp"
#include "core/zip.hpp"
#include "support/child_process.hpp"
#include "support/cloud_double.hpp"
#include "support/deck_builder.hpp"

namespace tevlo::cli {
namespace {

namespace stdfs = std::filesystem;
using test::ScopedEnv;
using test::ScratchDir;
using ::testing::HasSubstr;

struct Measured {
    int exit_code = -1;
    long peak_kib = 0;  // the child's largest resident set
    std::string err;
};

// Runs `argv` to its end (generously bounded) and measures its peak.
Measured run_measured(const std::vector<std::string>& argv) {
    testing::ChildProcess child({argv, {}, std::nullopt, false});
    const auto exit = child.wait(std::chrono::minutes(5));
    return Measured{exit.exit_code, static_cast<long>(exit.max_rss_bytes / 1024), child.err()};
}

// A deck with one slide whose part is `spaces` bytes of spaces.
void write_spaces_deck(const stdfs::path& deck, std::uint64_t spaces) {
    testing::DeckBuilder builder;
    const std::string slide = builder.add_slide();
    builder.set_prepared_part(slide, testing::deflated_spaces(spaces));
    builder.write(deck);
}

class HugeXmlPart : public ::testing::Test {
protected:
    ScratchDir dir;
    ScopedEnv tmpdir{"TMPDIR", dir.path().string()};
    testing::CloudDouble cloud;
    ScopedEnv service{"TEVLO_TEST_COMPILE_URL", cloud.base_url()};
};

TEST_F(HugeXmlPart, PastTheBoundItIsRefusedBeforeItIsRead) {
    const stdfs::path deck = dir / "spaces.pptx";
    // Just under the reader's own limit on a deck of this size.
    write_spaces_deck(deck, (1ull << 30) - (1u << 20));
    ASSERT_LT(stdfs::file_size(deck), 2u << 20);

    const std::vector<std::pair<std::string, std::vector<std::string>>> runs = {
        {"compress", {TEVLO_EXE, "compress", deck.string(), "-o", (dir / "slim.pptx").string()}},
        // The slimming fails and is passed over; the skeleton refuses the part too.
        {"convert", {CLI_WITH_SERVICE, "convert", deck.string(), "-o", (dir / "page.html").string()}},
    };
    for (const auto& [what, argv] : runs) {
        SCOPED_TRACE(what);
        const Measured m = run_measured(argv);
        EXPECT_EQ(m.exit_code, 1) << m.err;
        EXPECT_THAT(m.err, HasSubstr("XML part \"ppt/slides/slide1.xml\" is 1072693248 bytes, more than the 67108864 "
                                     "bytes an XML part may have"));
        EXPECT_LT(m.peak_kib, 256 * 1024) << "KiB at the peak";
    }
    EXPECT_EQ(cloud.request_count(), 0u);
    EXPECT_FALSE(stdfs::exists(dir / "slim.pptx"));
    EXPECT_FALSE(stdfs::exists(dir / "page.html"));
}

// A part just inside the bound goes into the skeleton piece by piece: the
// conversion's peak grows by far less than the part's size over that of a
// deck of the same shape whose part is small.
TEST_F(HugeXmlPart, InsideTheBoundItIsCopiedAsAStream) {
    const std::uint64_t part = zip::kMaxXmlPartBytes - (1u << 20);
    long peak[2] = {0, 0};
    for (int big = 0; big < 2; ++big) {
        const stdfs::path deck = dir / (big ? "big.pptx" : "small.pptx");
        write_spaces_deck(deck, big ? part : 1u << 20);
        const Measured m = run_measured({CLI_WITH_SERVICE, "convert", deck.string(), "--no-compress",
                                         "-o", (dir / (big ? "big.html" : "small.html")).string()});
        ASSERT_EQ(m.exit_code, 0) << m.err;
        peak[big] = m.peak_kib;
    }
    const auto request = cloud.last_request();
    const std::string* copied = request.skeleton_entry("ppt/slides/slide1.xml");
    ASSERT_NE(copied, nullptr) << request.skeleton_error;
    EXPECT_EQ(copied->size(), part);
    EXPECT_LT(peak[1] - peak[0], static_cast<long>(part / 1024 / 2))
        << "KiB: " << peak[0] << " for a small part, " << peak[1] << " for " << part << " bytes";
}

}  // namespace
}  // namespace tevlo::cli
