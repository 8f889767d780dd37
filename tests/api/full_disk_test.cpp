// Path jobs on a disk that fills: a job whose output cannot be written
// fails with the cause, and a medium kept because its work failed shows in
// the job's log and record.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "local_server_fixture.hpp"
#include "support/scratch.hpp"
#include "support/small_disk.hpp"

namespace tevlo::server::api::test {
namespace {

using ::testing::HasSubstr;
using nlohmann::json;

// The disk holds 1 MiB and the movie alone is asked for at 3 MiB, so the output cannot fit. The
// deck itself lies in the server's own folder, which leaves writing the output as the step that
// fails. The request is still accepted with 202; the failure shows later, in the job's record.
TEST(FullDisk, AnOutputThatDoesNotFitFailsTheJobWithItsCause) {
    tevlo::testing::SmallDisk disk(1u << 20);
    if (!disk.mounted()) GTEST_SKIP() << disk.reason();
    LocalServer server;
    const auto deck = server.tmp() / "movie.pptx";
    write_movie_deck(deck, 3u << 20);
    const auto r = server.post_json("/api/v1/compress-path",
                                    json{{"pptx_path", deck.string()}, {"output_path", (disk.path() / "out.pptx").string()}}
                                        .dump());
    ASSERT_EQ(r.status, 202) << r.body;
    const auto rec = server.wait_final(json_of(r)["job_id"]);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->state, jobs::JobState::failed);
    ASSERT_TRUE(rec->error);
    EXPECT_THAT(*rec->error, HasSubstr(": No space left on device"));
    EXPECT_THAT(rec->logs.back(), HasSubstr(": No space left on device"));
}

// Deck and output lie on the ordinary disk and just the temporary folder is small: 4 MiB for a 6
// MiB movie. Compressing the movie therefore fails while the output can still be written, so the
// job must end as done with the original movie kept.
TEST(FullDisk, AMediumKeptBecauseItsWorkFailedShowsInTheRecord) {
    tevlo::testing::ScratchDir dir;
    tevlo::testing::SmallDisk disk(4u << 20);
    if (!disk.mounted()) GTEST_SKIP() << disk.reason();
    LocalServer server;
    // Set after the server is built, so what its constructor creates is not sent to the small disk
    // by this variable.
    tevlo::testing::ScopedEnv tmpdir{"TMPDIR", disk.path().string()};
    tevlo::testing::ScopedEnv native{"TEVLO_FORCE_FFMPEG", std::nullopt};
    const auto deck = dir / "movie.pptx";
    write_movie_deck(deck, 6u << 20);
    const auto r = server.post_json("/api/v1/compress-path",
                                    json{{"pptx_path", deck.string()}, {"output_path", (dir / "out.pptx").string()}}.dump());
    ASSERT_EQ(r.status, 202) << r.body;
    const std::string id = json_of(r)["job_id"];
    const auto rec = server.wait_final(id);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->state, jobs::JobState::done) << rec->error.value_or("");
    // Stops at the fixed prefix because the rest of the temporary name is not known here; the end
    // of the cause is checked separately below.
    const std::string cause_start = "Cannot write " + disk.path().string() + "/tevlo_compress_";
    bool logged = false;
    // The size is in units of 1,048,576 bytes: 6u << 20 prints as 6.0, where decimal megabytes
    // would give 6.3.
    for (const auto& line : rec->logs)
        logged = logged || line.find("• 视频 #1/1 压缩失败，保留原件 (6.0 MB): " + cause_start) != std::string::npos;
    EXPECT_TRUE(logged) << json(rec->logs).dump();
    // The status reply carries it for the page.
    const auto status = json_of(server.get("/api/v1/jobs/" + id));
    const auto& failures = status["compress_report"]["media_failures"];
    ASSERT_EQ(failures.size(), 1u) << status.dump();
    EXPECT_EQ(failures[0]["path"], "ppt/media/media1.mp4");
    EXPECT_EQ(failures[0]["kind"], "video");
    EXPECT_THAT(failures[0]["cause"].get<std::string>(), HasSubstr(cause_start));
    EXPECT_THAT(failures[0]["cause"].get<std::string>(), ::testing::EndsWith(": No space left on device"));
}

}  // namespace
}  // namespace tevlo::server::api::test
