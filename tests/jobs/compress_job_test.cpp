/*
 * Drives the compress starter end to end on files in the fixture's temporary folder and reads the
 * outcome back from the job store. Each job is started and then polled to a final state, and only
 * then are its record and the output path checked. One case is a deck that compresses; the other
 * feeds in samples that carry a .pptx name but must be refused.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "job_fixture.hpp"
#include "server/jobs/starters.hpp"
#include "support/compound_file_builder.hpp"
#include "support/scratch.hpp"

namespace tevlo::server::jobs::testing {
namespace {

class CompressJob : public JobsFixture {};

TEST_F(CompressJob, SlimsARealDeckAndEndsDoneWithItsReport) {
    const auto out = tmp() / "out" / "slim.pptx";
    const JobId id = start_compress_job(state_, new_job_id(), test_deck("shp-picture.pptx"), out, {}, std::nullopt,
                                        false);
    auto r = wait_final(id);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->state, JobState::done) << r->error.value_or("");
    EXPECT_EQ(r->progress, 100);
    EXPECT_EQ(r->stage, "PPTX 瘦身完成");
    ASSERT_TRUE(r->compress_report);
    EXPECT_EQ(r->output_size_bytes, r->compress_report->compressed_bytes);
    EXPECT_EQ(r->download_url, "/download/" + id);
    EXPECT_FALSE(r->preview_url);
    EXPECT_TRUE(std::filesystem::is_regular_file(out));
    EXPECT_EQ(std::filesystem::file_size(out), r->compress_report->compressed_bytes);
}

TEST_F(CompressJob, ADeckThatIsNoPackageFailsWithWhatToDo) {
    for (const auto& sample : tevlo::testing::compound_samples()) {
        SCOPED_TRACE(sample.stem);
        const auto input = tmp() / (sample.stem + ".pptx");
        tevlo::testing::spit(input, sample.bytes);
        // All samples share this output path, so a file left behind by one round would also fail
        // the rounds after it.
        const auto out = tmp() / "out" / "slim.pptx";
        const JobId id = start_compress_job(state_, new_job_id(), input, out, {}, std::nullopt, false);
        auto r = wait_final(id);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->state, JobState::failed);
        EXPECT_EQ(r->error, tevlo::office::unreadable_deck(sample.kind).message());
        EXPECT_FALSE(std::filesystem::exists(out));
    }
}

}  // namespace
}  // namespace tevlo::server::jobs::testing
