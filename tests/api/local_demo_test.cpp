// The demo route: a sample deck in the page language and a process job with
// all three outputs on it, or the slimmed deck alone in a build without a
// compile service.
#include <gtest/gtest.h>

#include "convert/cloud.hpp"
#include "convert/pdf.hpp"
#include "core/zip.hpp"
#include "support/cloud_double.hpp"
#include "local_server_fixture.hpp"
#include "local_test_env.hpp"

namespace tevlo::server::api::test {
namespace {

using nlohmann::json;

// The region tag zh-HK must select the Traditional Chinese deck, and the unrelated parameter x
// must not disturb the request.
TEST(Demo, WritesTheDeckOfTheLanguageAndRunsAllThreeSteps) {
    TestHome home;
    LocalServer server;

    auto r = server.post("/api/v1/demo?lang=zh-HK&x=1");
    ASSERT_EQ(r.status, 202) << r.body;
    EXPECT_TRUE(r.header("access-control-allow-origin"));  // like the upload routes
    const auto j = json_of(r);
    const std::string id = j["job_id"];
    // Compared as raw text rather than parsed JSON, so key order and the absence of spaces are
    // part of what is checked.
    EXPECT_EQ(r.body, R"({"events_url":"/api/v1/jobs/)" + id + R"(/events","job_id":")" + id +
                          R"(","status_url":"/api/v1/jobs/)" + id + R"("})");
    const auto deck = server.work_dir() / id / "Brimsel_範例簡報.pptx";
    ASSERT_TRUE(std::filesystem::is_regular_file(deck));
    EXPECT_EQ(zip::ZipReader::open(deck).size(), 16u);

    const auto rec = server.wait_final(id, std::chrono::seconds(300));
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->job_type, jobs::JobKind::process);
    EXPECT_EQ(rec->output_name, "Brimsel_範例簡報");
    // The final state and the outputs are checked just when a local browser is found. Job type,
    // output name and slide count must hold either way.
    if (convert::find_local_browser()) {
        EXPECT_EQ(rec->state, jobs::JobState::done) << rec->error.value_or("");
        std::vector<std::string> kinds;
        for (const auto& o : rec->outputs) kinds.push_back(o.kind);
        // The vectors are compared element by element, so the order of the outputs counts as well
        // as their kinds.
        EXPECT_EQ(kinds, (std::vector<std::string>{"pptx", "html", "pdf"}));
    }
    EXPECT_EQ(rec->slide_count, 3u);
}

TEST(Demo, LanguageChoiceAndQueryFaults) {
    TestHome home;
    LocalServer server;
    // Region tags fall back to their language, as es-MX gives the Spanish deck, but zh-cn gets the
    // same file as a request without lang. The last case has lang in second place, behind a
    // parameter the route does not use.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/api/v1/demo", "Brimsel_Sample_Deck.pptx"},
        {"/api/v1/demo?lang=es-MX", "Brimsel_Ejemplo.pptx"},
        {"/api/v1/demo?lang=zh-cn", "Brimsel_Sample_Deck.pptx"},
        {"/api/v1/demo?lang=ja", "Brimsel_サンプル.pptx"},
        {"/api/v1/demo?other=a&lang=ko-KR", "Brimsel_샘플.pptx"},
    };
    for (const auto& [target, file] : cases) {
        const auto r = server.post(target);
        ASSERT_EQ(r.status, 202) << target << " " << r.body;
        const std::string id = json_of(r)["job_id"];
        EXPECT_TRUE(std::filesystem::is_regular_file(server.work_dir() / id / file)) << target;
    }
    // Counted after the five accepted requests, so that the repeated lang below can be shown to be
    // refused before a job is created.
    const std::size_t jobs_before = server.job_count();
    const auto r = server.post("/api/v1/demo?lang=en&lang=zh");
    EXPECT_EQ(r.status, 400);
    // rfind from position 0 can match just at the start, so this tests a prefix and leaves the
    // parser's own detail after it open.
    EXPECT_EQ(r.body.rfind("Failed to deserialize query string", 0), 0u) << r.body;
    EXPECT_EQ(server.job_count(), jobs_before);
}

TEST(Demo, WithoutACompileServiceTheDemoMakesWhatTheBuildCanAndSucceeds) {
    TestHome home;
    LocalServer server;
    // Must live until the job has finished, since the job runs while the test waits; being
    // declared last, it is also undone before the server is destroyed.
    tevlo::testing::NoCompileService none;

    const auto r = server.post("/api/v1/demo?lang=en");
    ASSERT_EQ(r.status, 202) << r.body;
    const std::string id = json_of(r)["job_id"];
    const auto rec = server.wait_final(id, std::chrono::seconds(300));
    ASSERT_TRUE(rec);
    ASSERT_EQ(rec->state, jobs::JobState::done) << rec->error.value_or("");
    EXPECT_FALSE(rec->error);
    // Asserted rather than expected, because the next line indexes the first output.
    ASSERT_EQ(rec->outputs.size(), 1u);
    EXPECT_EQ(rec->outputs[0].kind, "pptx");
    EXPECT_EQ(rec->stage, "全部处理完成（已生成 1 份文件）");
    // HTML5 and PDF were not asked for, so nothing was skipped or failed.
    for (const auto& line : rec->logs) EXPECT_EQ(line.find("跳过"), std::string::npos) << line;
    const auto download = server.get("/download/" + id + "/pptx");
    EXPECT_EQ(download.status, 200);
    // A zip archive starts with the bytes PK, so this tells a real pptx from an error page sent
    // with status 200.
    EXPECT_EQ(download.body.substr(0, 2), "PK");
}

}  // namespace
}  // namespace tevlo::server::api::test
