// The report's JSON text and the console progress lines.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "compress/progress_printer.hpp"
#include "compress/records.hpp"
#include "compress/report_json.hpp"

namespace tevlo::compress {
namespace {

// The text is compared whole, so a new, renamed or moved field breaks this test. A zero percentage
// must still print as 0.0 and not as 0.
TEST(ReportJson, ExactTextInFieldOrder) {
    CompressReport r;
    EXPECT_EQ(serialize_compress_report(r),
              R"({"original_bytes":0,"compressed_bytes":0,"saved_bytes":0,"saved_pct":0.0,"slide_count":0,)"
              R"("total_media_before":0,"total_media_after":0,"orphans_removed":0,"orphan_bytes_saved":0,)"
              R"("duplicates_merged":0,"duplicate_bytes_saved":0,"images_total":0,"images_compressed":0,)"
              R"("videos_total":0,"videos_compressed":0,"audios_total":0,"audios_compressed":0,)"
              R"("media_before_bytes":0,"media_after_bytes":0})");
    r.original_bytes = 3145728;
    r.compressed_bytes = 1048576;
    r.saved_bytes = 2097152;
    r.saved_pct = 2097152.0 / 3145728.0 * 100.0;
    r.slide_count = 12;
    // The largest 64-bit value: it would change if it passed through a signed integer or a double
    // on its way to the text.
    r.media_after_bytes = 18446744073709551615ull;
    const std::string text = serialize_compress_report(r);
    EXPECT_NE(text.find(R"("saved_pct":66.66666666666666,)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("media_after_bytes":18446744073709551615})"), std::string::npos);
    // A whole number keeps its decimal part, so readers always see a floating-point value.
    r.saved_pct = 25;
    EXPECT_NE(serialize_compress_report(r).find(R"("saved_pct":25.0,)"), std::string::npos);
    r.saved_pct = 0.1;
    EXPECT_NE(serialize_compress_report(r).find(R"("saved_pct":0.1,)"), std::string::npos);

    // As a generic value the keys come out sorted.
    nlohmann::json j = r;
    // The generic object sorts its keys, so the fixed field order holds only for
    // serialize_compress_report.
    EXPECT_TRUE(j.dump().starts_with(R"({"audios_compressed":0,"audios_total":0,"compressed_bytes":1048576,)"));
    EXPECT_EQ(j.size(), 19u);
}

CompressProgress event(std::string stage, std::uint64_t done, std::uint64_t total) {
    CompressProgress e;
    e.stage = std::move(stage);
    e.message = "M";
    e.detail = "D";
    e.assets_done = done;
    e.assets_total = total;
    return e;
}

TEST(ProgressPrinter, Lines) {
    using Opt = std::optional<std::string>;
    // Seconds are rounded to one decimal and padded to five characters, the percentage to three.
    // 1234.56 needs six characters and simply widens the column, and a negative time prints as
    // 0.0.
    auto e = event("analyze", 0, 0);
    e.percent = 5;
    EXPECT_EQ(format_compress_progress_line(0.04, e), Opt("      [  0.0s]   5% M (D)\n"));
    e.percent = 100;
    EXPECT_EQ(format_compress_progress_line(1234.56, e), Opt("      [1234.6s] 100% M (D)\n"));
    EXPECT_EQ(format_compress_progress_line(-3, e), Opt("      [  0.0s] 100% M (D)\n"));

    // While media are still in progress, an event without tasks or log text prints nothing. With
    // tasks, only the first is shown, and a log line replaces the whole rest, percentage included.
    auto media = event("media", 3, 5);
    media.percent = 57;
    EXPECT_EQ(format_compress_progress_line(1, media), std::nullopt);
    media.active_tasks = {"first", "second"};
    EXPECT_EQ(format_compress_progress_line(1, media), Opt("      [  1.0s]  57% M (D) | first\n"));
    media.log_line = "log";
    EXPECT_EQ(format_compress_progress_line(1, media), Opt("      [  1.0s] log\n"));

    // With 5 of 5 done the line is printed even without tasks. 2.25 is exact in binary and rounds
    // to the even digit, 2.2.
    auto all_done = event("media", 5, 5);
    all_done.percent = 85;
    EXPECT_EQ(format_compress_progress_line(2.25, all_done), Opt("      [  2.2s]  85% M (D)\n"));
    // Only 1 of 7 is done and no task is active, yet the line is printed: the silence applies to
    // the media stage alone.
    auto repack = event("repack", 1, 7);
    repack.percent = 88;
    EXPECT_EQ(format_compress_progress_line(10, repack), Opt("      [ 10.0s]  88% M (D)\n"));
}

// Writing to a pipe without a reader raises SIGPIPE, which by default ends the process, so
// reaching the last line is the actual check.
TEST(ProgressPrinter, ClosedStandardOutputDoesNotEndTheProcess) {
    // Standard output becomes a pipe whose reader is gone.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    // Empties the buffer before the swap, so that earlier test output still reaches the real
    // standard output.
    std::fflush(stdout);
    const int saved = ::dup(1);
    ::dup2(fds[1], 1);
    auto e = event("repack", 0, 0);
    print_compress_progress(std::chrono::steady_clock::now(), e);
    print_compress_progress(std::chrono::steady_clock::now(), e);
    // Pushes buffered text into the dead pipe before the old output is restored; otherwise it
    // could appear there later.
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    ::close(fds[1]);
    // Failed writes leave the error flag set on the stream, and it would outlast this test.
    std::clearerr(stdout);
    SUCCEED();
}

}  // namespace
}  // namespace tevlo::compress

namespace tevlo::compress {
namespace {

TEST(DoneEvent, TextsAndCounters) {
    CompressReport r;
    r.original_bytes = 3 * 1048576;
    r.compressed_bytes = 1048576;
    r.saved_bytes = 2 * 1048576;
    r.saved_pct = 200.0 / 3.0;
    r.images_total = 4;
    r.images_compressed = 3;
    r.videos_total = 1;
    r.videos_compressed = 1;
    r.duplicates_merged = 2;
    r.orphans_removed = 5;
    // The second argument, 7, fills both asset counters. The done count for images equals
    // images_total, 4, while the 3 that were compressed appear only in the log line.
    const auto e = build_done_event(r, 7);
    EXPECT_EQ(e.stage, "done");
    EXPECT_EQ(e.message, "PPTX 瘦身完成");
    EXPECT_EQ(e.detail, "3.00 MB → 1.00 MB（节省 66.7%）");
    EXPECT_EQ(e.log_line, "✅ PPTX 瘦身完成：3.00 MB → 1.00 MB（减少 66.7%，压缩 3 图 / 1 视频 / 0 音频，去重 2，清理垃圾 5）");
    EXPECT_EQ(e.percent, 100);
    EXPECT_TRUE(e.active_tasks.empty());
    EXPECT_EQ(e.assets_done, 7u);
    EXPECT_EQ(e.assets_total, 7u);
    EXPECT_EQ(e.images_done, 4u);
    EXPECT_EQ(e.videos_done, 1u);
    EXPECT_EQ(e.audios_total, 0u);

    CompressReport nothing;
    // An empty report must give 0.0% and not the result of dividing zero by zero.
    EXPECT_EQ(build_done_event(nothing, 0).detail, "0.00 MB → 0.00 MB（节省 0.0%）");
}

}  // namespace
}  // namespace tevlo::compress
