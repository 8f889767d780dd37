// Every real deck saved by PowerPoint, slimmed with and without pruning and
// merging: the result is a whole package that keeps every non-media part.
#include <map>
#include <regex>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "compress/compress.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "package_check.hpp"
#include "support/deck_builder.hpp"
#include "test_env.hpp"

namespace tevlo::testing {
namespace {

namespace stdfs = std::filesystem;

// Rewrites each self-closed crop rectangle to the bare form, so two slides that differ only in
// crop values compare equal. For example <a:srcRect l="20000"/> and <a:srcRect/> both end up as
// <a:srcRect/>.
std::string without_src_rects(const std::string& s) {
    static const std::regex src_rect(R"(<a:srcRect[^>]*/>)");
    return std::regex_replace(s, src_rect, "<a:srcRect/>");
}

class RealDecks : public SlimmingTest {};

TEST_F(RealDecks, SlimmedDecksAreWholeAndKeepTheirParts) {
    const auto decks = real_decks();
    ASSERT_FALSE(decks.empty()) << "no decks in " << decks_dir();
    for (const auto& deck : decks) {
        const auto in_entries = read_package_entries(deck);
        // The problems of the input are the baseline for both passes: a deck that already lacks
        // something must not count against the slimming.
        const auto in_problems = package_problems(in_entries);
        for (const bool on : {true, false}) {
            SCOPED_TRACE(fmt::format("{} pruning/merging {}", deck.filename().string(), on ? "on" : "off"));
            compress::CompressOptions options;
            options.prune_orphans = on;
            options.deduplicate = on;
            // A bool formats as true or false, so the two passes write deck.true.pptx and
            // deck.false.pptx and do not overwrite each other.
            const stdfs::path out = work_ / fmt::format("{}.{}.pptx", deck.stem().string(), on);
            compress::CompressReport report;
            try {
                report = compress::compress_pptx(deck, out, options, {});
            } catch (const Error& e) {
                // A deck that fails is recorded with its first cause, and the loop goes on, so one
                // bad deck does not hide the results of the others.
                ADD_FAILURE() << e.message() << (e.causes().empty() ? "" : " <- " + e.causes()[0]);
                continue;
            }
            EXPECT_TRUE(unzip_test_passes(out));
            EXPECT_EQ(report.compressed_bytes, stdfs::file_size(out));
            EXPECT_LE(report.compressed_bytes, report.original_bytes) << "the slimmed deck grew";
            const auto out_entries = read_package_entries(out);

            // No new problem: every relationship reaches a written part, every
            // part has a content type (unless the input already lacked it).
            const std::set<std::string> known(in_problems.begin(), in_problems.end());
            for (const auto& p : package_problems(out_entries)) EXPECT_TRUE(known.count(p)) << p;

            std::map<std::string, std::string> out_map;
            for (const auto& e : out_entries) out_map[e.name] = e.data;
            std::size_t in_media = 0;
            for (const auto& e : in_entries) {
                const std::string lower = text::ascii_lower(e.name);
                // The prefix is 10 characters long, so a bare "ppt/media/" folder entry is not
                // counted as a medium. Names are lowercased first, so "PPT/Media/a.png" counts
                // too.
                if (lower.starts_with("ppt/media/") && lower.size() > 10) {
                    ++in_media;
                    // Media may be re-encoded, renamed or merged, so they are only counted here
                    // and never compared by name or bytes.
                    continue;
                }
                // The lookup uses the name as written, not the lowercased one: a kept part must
                // keep the case of its name.
                const auto it = out_map.find(e.name);
                if (it == out_map.end()) {
                    // Only unused embedded fonts may leave, and only with pruning.
                    EXPECT_TRUE(on && lower.starts_with("ppt/fonts/")) << "missing " << e.name;
                    continue;
                }
                // These parts are checked for presence only. Content types and relationships have
                // to follow renamed media, so their bytes may differ.
                const bool may_change = lower == "[content_types].xml" || lower.ends_with(".rels") ||
                                        lower == "ppt/presentation.xml";
                if (may_change) continue;
                // Slides may lose crop values and nothing else; the text around the crop
                // rectangles must stay the same.
                if (lower.starts_with("ppt/slides/slide")) {
                    EXPECT_EQ(without_src_rects(it->second), without_src_rects(e.data)) << e.name;
                } else {
                    EXPECT_EQ(it->second, e.data) << e.name;
                }
            }
            EXPECT_EQ(report.total_media_before, in_media);
            // With both options off no medium may leave, though it may still shrink. The two
            // counters are unsigned, so a sum of 0 means that both are 0.
            if (!on) {
                EXPECT_EQ(report.total_media_after, in_media);
                EXPECT_EQ(report.orphans_removed + report.duplicates_merged, 0u);
            }
        }
    }
    EXPECT_TRUE(temp_leftovers().empty());
}

// The ffmpeg road: with the tools forced, every real deck slims into a whole
// package, and the movie deck keeps a movie that decodes without an error.
TEST_F(RealDecks, SlimWithForcedFfmpegKeepsEveryDeckWhole) {
    // The skip returns before the variable is set, so it cannot stay set for later tests in the
    // process.
    if (!process::find_on_path("ffmpeg") || !process::find_on_path("ffprobe")) GTEST_SKIP() << "no ffmpeg";
    ::setenv("TEVLO_FORCE_FFMPEG", "1", 1);
    for (const auto& deck : real_decks()) {
        SCOPED_TRACE(deck.filename().string());
        const stdfs::path out = work_ / fmt::format("{}.ffmpeg.pptx", deck.stem().string());
        try {
            // Default options and an empty callback: progress reporting is optional.
            compress::compress_pptx(deck, out, {}, {});
        } catch (const Error& e) {
            ADD_FAILURE() << e.message();
            continue;
        }
        EXPECT_TRUE(unzip_test_passes(out));
        const auto in_problems = package_problems(read_package_entries(deck));
        const std::set<std::string> known(in_problems.begin(), in_problems.end());
        const auto entries = read_package_entries(out);
        for (const auto& p : package_problems(entries)) EXPECT_TRUE(known.count(p)) << p;
        for (const auto& e : entries) {
            const std::string lower = text::ascii_lower(e.name);
            if (!lower.starts_with("ppt/media/") || !lower.ends_with(".mp4")) continue;
            const stdfs::path movie = work_ / "movie.mp4";
            fs::write_file(movie, e.data);
            process::RunOptions opt;
            opt.capture_stderr = true;
            // The null output decodes the whole movie and throws the frames away. Both the exit
            // code and the error text are checked, because ffmpeg can report broken frames and
            // still exit with 0.
            const auto r = process::run({"ffmpeg", "-v", "error", "-i", movie.string(), "-f", "null", "-"}, opt);
            EXPECT_TRUE(r.ok());
            EXPECT_EQ(r.err, "") << e.name;
        }
    }
    ::unsetenv("TEVLO_FORCE_FFMPEG");
    EXPECT_TRUE(temp_leftovers().empty());
}

TEST_F(RealDecks, LibreOfficeShowsTheSamePagesBeforeAndAfter) {
    if (!process::find_on_path("soffice") || !process::find_on_path("pdfinfo")) GTEST_SKIP() << "no soffice/pdfinfo";
    std::vector<stdfs::path> before, after;
    for (const char* name : {"test_slides.pptx", "shp-picture.pptx"}) {
        const stdfs::path deck = decks_dir() / name;
        // A deck that is absent is passed over; the assertion after the loop demands that at least
        // one was found.
        if (!stdfs::exists(deck)) continue;
        before.push_back(deck);
        // Both lists grow together, so index i names the same deck before and after.
        after.push_back(work_ / "slim" / name);
        compress::compress_pptx(deck, after.back(), {}, {});
    }
    ASSERT_FALSE(before.empty());
    const stdfs::path profile = root_ / "lo_profile";
    const auto pages_before = page_counts(before, work_ / "before", profile);
    const auto pages_after = page_counts(after, work_ / "after", profile);
    for (std::size_t i = 0; i < before.size(); ++i) {
        SCOPED_TRACE(before[i].filename().string());
        // Without this check, 0 pages on both sides would pass as equal.
        EXPECT_GT(pages_before[i], 0);
        EXPECT_EQ(pages_after[i], pages_before[i]);
    }
}

}  // namespace
}  // namespace tevlo::testing
