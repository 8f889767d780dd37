// What the server keeps: finished jobs go with their folders after the
// retention time, and a job made by a remote client shows no server paths.
#include <sys/stat.h>

#include <thread>

#include "api_fixture.hpp"
#include "core/zip.hpp"
#include "server/jobs/retention.hpp"

namespace tevlo::test {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

// A ZIP that is no presentation: refused with a message naming the file.
std::vector<FormPart> bad_deck() {
    auto zip = zip::ZipWriter::in_memory();
    zip.add("word/document.xml", "<w:document/>", {});
    zip.finish();
    return {{"file", std::string("x.pptx"), zip.take_bytes()}};
}

class Keeping : public ApiFixture {
protected:
    // Uploads a deck that is no PowerPoint file to the compress route from
    // `source` (none: loopback) and waits for the job to fail.
    std::string failed_job(const char* source = nullptr) {
        auto r = http_request(port_, "POST", "/api/v1/compress", form_body(bad_deck(), "tEvLoBoUnDaRy"),
                              {{"content-type", "multipart/form-data; boundary=tEvLoBoUnDaRy"}}, source);
        EXPECT_TRUE(r && r->status == 202) << (r ? r->body : "no answer");
        if (!r || r->status != 202) return {};
        const std::string id = job_id_of(*r);
        EXPECT_TRUE(wait_final(id));
        return id;
    }
    json status(const std::string& id) { return json::parse(get("/api/v1/jobs/" + id)->body); }
    std::string events(const std::string& id) { return get("/api/v1/jobs/" + id + "/events")->body; }
};

TEST_F(Keeping, FinishedJobsGoWithTheirFoldersAfterTheRetentionTime) {
    // A job folder that never became a job (an upload cut short, a crash).
    stdfs::create_directory(work_ / "abcdef12-345");
    stdfs::create_directory(work_ / "not-a-job");
    server::jobs::start_retention_sweeps(state_, std::chrono::seconds(1));

    const std::string id = failed_job();
    ASSERT_FALSE(id.empty());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (get("/api/v1/jobs/" + id)->status != 404 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));

    auto st = get("/api/v1/jobs/" + id);
    EXPECT_EQ(st->status, 404);
    EXPECT_EQ(st->body, R"({"error":"job not found"})");
    EXPECT_FALSE(stdfs::exists(work_ / id));
    EXPECT_EQ(get("/download/" + id)->status, 404);
    EXPECT_EQ(get("/download/" + id)->body, "Job not found");
    EXPECT_EQ(get("/preview/" + id + "/x.pptx")->status, 404);
    // The events route has no record to send: a stream without events.
    auto ev = get("/api/v1/jobs/" + id + "/events");
    EXPECT_EQ(ev->status, 200);
    EXPECT_EQ(ev->body, "");
    for (int i = 0; i < 100 && stdfs::exists(work_ / "abcdef12-345"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(stdfs::exists(work_ / "abcdef12-345"));
    EXPECT_TRUE(stdfs::exists(work_ / "not-a-job"));
}

TEST_F(Keeping, ZeroKeepsFinishedJobsForEver) {
    server::jobs::start_retention_sweeps(state_, std::chrono::seconds(0));
    const std::string id = failed_job();
    ASSERT_FALSE(id.empty());
    server::jobs::sweep_expired_jobs(state_, std::chrono::seconds(0));
    EXPECT_EQ(get("/api/v1/jobs/" + id)->status, 200);
    EXPECT_TRUE(stdfs::exists(work_ / id));
}

TEST_F(Keeping, ARemoteClientsRecordNamesNoServerPath) {
    const auto outside = own_outside_address();
    if (!outside) GTEST_SKIP() << "this machine has no non-loopback IPv4 address";
    try {
        RawConnection probe(port_, "127.0.0.1", outside->c_str());
    } catch (const std::exception& e) {
        GTEST_SKIP() << "cannot connect from " << *outside << " to loopback: " << e.what();
    }

    const std::string remote = failed_job(outside->c_str());
    ASSERT_FALSE(remote.empty());
    const json r = status(remote);
    EXPECT_EQ(r["state"], "failed");
    const std::string why = ": the package has no [Content_Types].xml";
    EXPECT_EQ(r["error"], "x.pptx is not a PowerPoint presentation" + why);
    EXPECT_EQ(r["output_dir"], remote + "/x_压缩版.pptx");
    const std::string stream = events(remote);
    for (const std::string& shown : {r.dump(), stream}) {
        EXPECT_EQ(shown.find(tmp_.path().string()), std::string::npos) << shown;
        EXPECT_EQ(shown.find(remote + "/x.pptx"), std::string::npos) << shown;
    }
    EXPECT_NE(stream.find(R"("output_dir":")" + remote + R"(/x_压缩版.pptx")"), std::string::npos) << stream;

    // A loopback client (the workbench, a local script) keeps the paths.
    const std::string local = failed_job();
    ASSERT_FALSE(local.empty());
    const json l = status(local);
    EXPECT_EQ(l["error"], (work_ / local / "x.pptx").string() + " is not a PowerPoint presentation" + why);
    EXPECT_EQ(l["output_dir"], (work_ / local / "x_压缩版.pptx").string());
}

}  // namespace
}  // namespace tevlo::test
