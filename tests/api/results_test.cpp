// Status, events, downloads and the preview tree over real sockets.
#include <unistd.h>

#include "api/api_fixture.hpp"
#include "server/jobs/bodies.hpp"

namespace {

using namespace tevlo::test;
using tevlo::server::http::attachment_disposition;

// A path below the work folder as the preview tree's URL path ("/a/b").
std::string encoded(const std::string& path) {
    std::string out;
    for (const auto& component : std::filesystem::path(path))
        out += "/" + tevlo::server::http::percent_encode_filename(component.string());
    return out;
}

class Results : public ApiFixture {
protected:
    Results() : ApiFixture(1) {}
    std::string compress_job() {
        auto r = upload("/api/v1/compress", {{"file", "课件 A.pptx", test_deck_bytes("minimal.pptx")}});
        EXPECT_EQ(r->status, 202);
        return job_id_of(*r);
    }
    // A process job asked for the slimmed deck only.
    std::optional<HttpResponse> upload_process_pptx() {
        return upload("/api/v1/process", {{"file", "deck.pptx", test_deck_bytes("minimal.pptx")},
                                          {"out_html", std::nullopt, "false"},
                                          {"out_pdf", std::nullopt, "false"}});
    }
};

TEST(Downloads, DispositionNames) {
    EXPECT_EQ(attachment_disposition("课件 A.pptx"),
              "attachment; filename=\"___A.pptx\"; filename*=UTF-8''%E8%AF%BE%E4%BB%B6%20A.pptx");
    EXPECT_EQ(attachment_disposition("deck B~final (1).pdf"),
              "attachment; filename=\"deck_B_final__1_.pdf\"; filename*=UTF-8''deck%20B~final%20%281%29.pdf");
    EXPECT_EQ(attachment_disposition("演示"), "attachment; filename=\"__\"; filename*=UTF-8''%E6%BC%94%E7%A4%BA");
    // A name from a local path is offered without control characters too.
    EXPECT_EQ(attachment_disposition("a\x1B[2J\xC2\x9B.pdf"),
              "attachment; filename=\"a__2J_.pdf\"; filename*=UTF-8''a%EF%BF%BD%5B2J%EF%BF%BD.pdf");
}

TEST_F(Results, StatusOfUnknownQueuedAndFinishedJobs) {
    auto r = get("/api/v1/jobs/00000000-000");
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->body, R"({"error":"job not found"})");

    auto slot = state_.execution_slots.try_acquire();
    const std::string id = compress_job();
    r = get("/api/v1/jobs/" + id);
    ASSERT_EQ(r->status, 200);
    auto j = nlohmann::json::parse(r->body);
    EXPECT_EQ(j["state"], "queued");
    EXPECT_EQ(j["phase"], "queued");
    EXPECT_EQ(j["progress"], 2);
    EXPECT_EQ(r->body.rfind("{\"active_tasks\":", 0), 0u);
    EXPECT_NE(r->body.find("\"videos_total\":0}"), std::string::npos);
    // Ids match exactly: the id with its letters in upper case is another
    // (an id of digits alone has none to change).
    std::string upper = id;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper != id) EXPECT_EQ(get("/api/v1/jobs/" + upper)->status, 404);
    EXPECT_EQ(get("/api/v1/jobs/" + id + "%20")->status, 404);

    // Not ready: 400 as plain text.
    r = get("/download/" + id);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, "Artifact is not ready yet");
    EXPECT_EQ(r->header("content-type"), "text/plain; charset=utf-8");
    slot.reset();
}

TEST_F(Results, EventsStreamFromFirstSnapshotToTheFinalOne) {
    // Unknown id: 200, event stream, no event.
    auto r = get("/api/v1/jobs/00000000-000/events");
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("content-type"), "text/event-stream");
    EXPECT_EQ(r->header("cache-control"), "no-cache");
    EXPECT_EQ(r->body, "");

    auto slot = state_.execution_slots.try_acquire();
    const std::string id = compress_job();
    RawConnection c(port_);
    c.send("GET /api/v1/jobs/" + id + "/events HTTP/1.1\r\nhost: x\r\n\r\n");
    // The first event comes at once, while the job waits for a slot.
    ASSERT_TRUE(c.wait_for("\"state\":\"queued\"", std::chrono::seconds(5)));
    EXPECT_NE(c.received().find("event: progress\ndata: {\"id\":\"" + id + "\""), std::string::npos);
    // Ten quiet seconds bring a keep-alive comment.
    EXPECT_TRUE(c.wait_for(": keep-alive\n\n", std::chrono::seconds(15)));
    slot.reset();
    const std::string all = c.read_until_close(std::chrono::seconds(120));
    EXPECT_TRUE(c.closed());
    auto responses = parse_responses(all);
    ASSERT_EQ(responses.size(), 1u);
    const std::string& body = responses[0].body;
    const std::size_t done = body.find("\"state\":\"done\"");
    ASSERT_NE(done, std::string::npos);
    EXPECT_EQ(body.find("\"state\":\"done\"", done + 1), std::string::npos);
    EXPECT_EQ(body.substr(body.size() - 2), "\n\n");

    // A finished job: exactly one event, the final one.
    r = get("/api/v1/jobs/" + id + "/events");
    std::size_t events = 0;
    for (std::size_t p = r->body.find("event: progress"); p != std::string::npos; p = r->body.find("event: progress", p + 1))
        ++events;
    EXPECT_EQ(events, 1u);
    EXPECT_NE(r->body.find("\"state\":\"done\""), std::string::npos);
}

TEST_F(Results, DownloadsOfAFinishedJob) {
    const std::string id = compress_job();
    auto rec = wait_final(id);
    ASSERT_TRUE(rec);
    ASSERT_EQ(tevlo::server::jobs::to_text(rec->state), "done");
    auto r = get("/download/" + id);
    ASSERT_EQ(r->status, 200);
    EXPECT_EQ(r->header("content-type"),
              "application/vnd.openxmlformats-officedocument.presentationml.presentation");
    EXPECT_EQ(r->header("content-disposition"), attachment_disposition("课件 A_压缩版.pptx"));
    EXPECT_EQ(r->body, tevlo::fs::read_file(rec->output_dir));
    // HEAD gives the size without the body.
    RawConnection c(port_);
    c.send("HEAD /download/" + id + " HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n");
    auto head = c.read_response(std::chrono::seconds(10), true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->header("content-length"), std::to_string(r->body.size()));

    EXPECT_EQ(get("/download/" + id + "/pptx")->body, "Output artifact not found");
    EXPECT_EQ(get("/download/00000000-000")->body, "Job not found");
    ::unlink(rec->output_dir.c_str());
    r = get("/download/" + id);
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->body, "Artifact file not found");
}

TEST_F(Results, ProcessOutputsByKind) {
    auto r = upload_process_pptx();
    ASSERT_EQ(r->status, 202);
    const std::string id = job_id_of(*r);
    auto rec = wait_final(id);
    ASSERT_TRUE(rec);
    ASSERT_FALSE(rec->outputs.empty());
    r = get("/download/" + id + "/pptx");
    ASSERT_EQ(r->status, 200);
    EXPECT_EQ(r->header("content-disposition"), attachment_disposition(rec->outputs[0].file_name));
    EXPECT_EQ(get("/download/" + id + "/PPTX")->status, 404);
    ::unlink(rec->outputs[0].file_path.c_str());
    EXPECT_EQ(get("/download/" + id + "/pptx")->body, "Artifact file missing");
}

TEST_F(Results, PreviewServesJobFilesSafely) {
    auto slot = state_.execution_slots.try_acquire();
    auto r = upload("/api/v1/convert", {{"file", "x.html", "<script>alert(1)</script>"}});
    ASSERT_EQ(r->status, 202);
    const std::string id = job_id_of(*r);
    // What the job writes is shown inline; the uploaded "x.html" is a download.
    std::filesystem::create_directories(work_ / id / "published");
    tevlo::fs::write_file(work_ / id / "published" / "index.html", std::string(1000, 'p'));
    auto page = get("/preview/" + id + "/published/index.html");
    ASSERT_EQ(page->status, 200);
    EXPECT_EQ(page->header("content-type"), "text/html");
    EXPECT_FALSE(page->header("content-disposition"));
    EXPECT_EQ(page->header("x-content-type-options"), "nosniff");
    EXPECT_EQ(page->header("accept-ranges"), "bytes");
    auto upload_page = get("/preview/" + id + "/x.html");
    ASSERT_EQ(upload_page->status, 200);
    EXPECT_EQ(upload_page->header("content-disposition"), attachment_disposition("x.html"));
    EXPECT_EQ(upload_page->header("x-content-type-options"), "nosniff");

    auto redirect = get("/preview/" + id + "/published?lang=en");
    EXPECT_EQ(redirect->status, 307);
    EXPECT_EQ(redirect->header("location"), "/preview/" + id + "/published/?lang=en");
    EXPECT_EQ(get("/preview/" + id + "/published/")->body, std::string(1000, 'p'));

    auto range = http_request(port_, "GET", "/preview/" + id + "/published/index.html", "", {{"range", "bytes=0-99"}});
    EXPECT_EQ(range->status, 206);
    EXPECT_EQ(range->header("content-range"), "bytes 0-99/1000");
    EXPECT_EQ(range->body.size(), 100u);
    auto multi = http_request(port_, "GET", "/preview/" + id + "/published/index.html", "", {{"range", "bytes=0-1,5-6"}});
    EXPECT_EQ(multi->status, 200);
    EXPECT_EQ(multi->body.size(), 1000u);
    EXPECT_EQ(http_request(port_, "GET", "/preview/" + id + "/published/index.html", "", {{"range", "bytes=2000-"}})->status,
              416);
    auto modified = http_request(port_, "GET", "/preview/" + id + "/published/index.html", "",
                                 {{"if-modified-since", *page->header("last-modified")}});
    EXPECT_EQ(modified->status, 304);

    // A link that leads out of the work folder, escaping paths, NUL, a
    // result still being written (by its name, encoded, or through a link): 404.
    tevlo::fs::write_file(tmp_.path() / "secret.txt", "secret");
    ::symlink((tmp_.path() / "secret.txt").c_str(), (work_ / id / "link.txt").c_str());
    tevlo::fs::write_file(work_ / id / "published" / ".tevlo-0a1b2c3d4e.part", "half");
    ::symlink(".tevlo-0a1b2c3d4e.part", (work_ / id / "published" / "page.html").c_str());
    for (const std::string bad : {"/preview/" + id + "/published/.tevlo-0a1b2c3d4e.part",
                                  "/preview/" + id + "/published/%2Etevlo-0a1b2c3d4e%2Epart",
                                  "/preview/" + id + "/published%5C.tevlo-0a1b2c3d4e.part",
                                  "/preview/" + id + "/published/page.html",
                                  "/preview/" + id + "/link.txt", std::string("/preview/../secret.txt"),
                                  std::string("/preview/%2e%2e/secret.txt"), std::string("/preview/c:/x"),
                                  "/preview/" + id + "/x.html%00", std::string("/previewx"),
                                  "/preview/" + id + "/..%5c..%5csecret.txt"}) {
        EXPECT_EQ(get(bad)->status, 404) << bad;
    }
    EXPECT_EQ(http_request(port_, "DELETE", "/preview/" + id + "/x.html")->header("allow"), "GET,HEAD");
    slot.reset();
}

// Inline is decided on the real path: a job's own outputs (by their recorded
// path, or the folder names it writes) are shown; copies, files of folders
// without a job and files in the work folder itself are downloads.
TEST_F(Results, PreviewInlineOnlyForWhatAJobWrote) {
    auto r = upload_process_pptx();
    ASSERT_EQ(r->status, 202);
    const std::string process_id = job_id_of(*r);
    const std::string compress_id = compress_job();
    auto process = wait_final(process_id);
    auto compress = wait_final(compress_id);
    ASSERT_TRUE(process && compress);
    ASSERT_FALSE(process->outputs.empty());
    const auto below_work = [&](const std::string& p) {
        return std::filesystem::relative(p, work_).generic_string();
    };
    const std::string output = below_work(process->outputs[0].file_path);
    const std::string compressed = below_work(compress->output_dir);
    ASSERT_TRUE(output.starts_with(process_id + "/")) << output;
    ASSERT_TRUE(compressed.starts_with(compress_id + "/")) << compressed;

    std::filesystem::copy_file(work_ / output, work_ / process_id / "copy.pptx");
    ::symlink(process->outputs[0].file_path.c_str(), (work_ / process_id / "alias.pptx").c_str());
    tevlo::fs::write_file(work_ / process_id / "output.pdf", "%PDF");

    struct Case {
        std::string path;
        bool shown;
    } cases[] = {
        {output, true},
        {compressed, true},
        {process_id + "/alias.pptx", true},
        {process_id + "/output.pdf", true},
        {process_id + "/copy.pptx", false},
    };
    for (const auto& c : cases) {
        auto page = get("/preview" + encoded(c.path));
        ASSERT_EQ(page->status, 200) << c.path;
        EXPECT_EQ(!page->header("content-disposition"), c.shown) << c.path;
    }
}

// The tree holds only the folders of jobs this server knows: files of the
// work folder itself, folders no job owns, a job folder that is a link and
// links from one job's folder into another's are not found; so is a name
// longer than a file system takes.
TEST_F(Results, PreviewServesOnlyFoldersOfKnownJobs) {
    const std::string id = compress_job();
    const std::string other = compress_job();
    auto rec = wait_final(id);
    ASSERT_TRUE(rec && wait_final(other));
    const std::string name = std::filesystem::path(rec->output_dir).filename().string();
    ASSERT_EQ(get("/preview/" + id + "/" + tevlo::server::http::percent_encode_filename(name))->status, 200);

    tevlo::fs::write_file(work_ / ".tevlo-server.pid", "1:2\n");
    std::filesystem::create_directories(work_ / "1a2b3c4d-5e6" / "published");
    tevlo::fs::write_file(work_ / "1a2b3c4d-5e6" / "published" / "index.html", "p");
    ::symlink(rec->output_dir.c_str(), (work_ / other / "sibling.pptx").c_str());
    const std::string linked = "linked-job";
    tevlo::server::jobs::JobRecord record;
    record.id = linked;
    ASSERT_TRUE(state_.jobs->insert(std::move(record), tevlo::server::jobs::JobChannel::open(8)));
    ::symlink((work_ / id).c_str(), (work_ / linked).c_str());
    for (const std::string& bad : {std::string("/preview/.tevlo-server.pid"), std::string("/preview/%2Etevlo-server.pid"),
                                  std::string("/preview/1a2b3c4d-5e6/published/index.html"),
                                  "/preview/" + other + "/sibling.pptx",
                                  "/preview/" + linked + "/" + encoded(name).substr(1),
                                  "/preview/" + id + "/" + std::string(300, 'n'),
                                  "/preview/" + id + "/" + std::string(300, 'n') + "/x"}) {
        const auto r = get(bad);
        ASSERT_TRUE(r) << bad;
        EXPECT_EQ(r->status, 404) << bad;
    }
}

// Downloads are read from the job's own folder with no link followed; a
// path a local client chose outside the work folder is sent as it stands
// unless it is a link.
TEST_F(Results, DownloadsReachOnlyTheJobsOwnFiles) {
    tevlo::fs::write_file(tmp_.path() / "secret.txt", "secret");
    // The issue as met: a finished job's output replaced by a link.
    const std::string id = compress_job();
    auto rec = wait_final(id);
    ASSERT_TRUE(rec);
    ASSERT_EQ(get("/download/" + id)->status, 200);
    ASSERT_EQ(::unlink(rec->output_dir.c_str()), 0);
    ASSERT_EQ(::symlink((tmp_.path() / "secret.txt").c_str(), rec->output_dir.c_str()), 0);
    auto r = get("/download/" + id);
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->body, "Artifact file not found");

    // Finished pdf jobs whose one file (main artefact and output entry) is
    // set up on disk by `make`.
    const auto pdf_job = [&](const std::string& job, const std::filesystem::path& file) {
        tevlo::server::jobs::JobRecord record;
        record.id = job;
        record.job_type = tevlo::server::jobs::JobKind::pdf;
        record.state = tevlo::server::jobs::JobState::done;
        record.output_dir = file.string();
        record.written = tevlo::server::jobs::written_file(file);  // as the job notes what it wrote
        tevlo::server::jobs::OutputEntry entry;
        entry.kind = "pdf";
        entry.file_name = "x.pdf";
        entry.file_path = file.string();
        record.outputs.push_back(std::move(entry));
        EXPECT_TRUE(state_.jobs->insert(std::move(record), tevlo::server::jobs::JobChannel::open(8)));
    };
    const auto outside = tmp_.path() / "outside";
    std::filesystem::create_directories(outside / "published");
    tevlo::fs::write_file(outside / "own.pdf", "%PDF own");
    tevlo::fs::write_file(outside / "published" / "x.pdf", "%PDF elsewhere");
    ::symlink((tmp_.path() / "secret.txt").c_str(), (outside / "link.pdf").c_str());
    std::filesystem::create_directories(work_ / "plain");
    tevlo::fs::write_file(work_ / "plain" / "output.pdf", "%PDF plain");
    std::filesystem::create_directories(work_ / "via-folder");
    ::symlink((outside / "published").c_str(), (work_ / "via-folder" / "published").c_str());
    ::symlink((outside).c_str(), (work_ / "linked-folder").c_str());
    std::filesystem::create_directories(work_ / "via-sibling");
    ::symlink((work_ / "plain" / "output.pdf").c_str(), (work_ / "via-sibling" / "output.pdf").c_str());
    tevlo::fs::write_file(work_ / ".tevlo-server.pid", "1:2\n");
    std::filesystem::create_directories(work_ / "partial");
    tevlo::fs::write_file(work_ / "partial" / ".tevlo-0a1b2c3d4e.part", "%PDF half");
    tevlo::fs::write_file(outside / ".tevlo-0a1b2c3d4e.part", "%PDF half");
    struct Case {
        std::string id;
        std::filesystem::path file;
        std::string body;  // empty: not found
    } cases[] = {
        {"plain", work_ / "plain" / "output.pdf", "%PDF plain"},
        {"own-choice", outside / "own.pdf", "%PDF own"},
        {"via-folder", work_ / "via-folder" / "published" / "x.pdf", ""},
        {"linked-folder", work_ / "linked-folder" / "own.pdf", ""},
        {"via-sibling", work_ / "via-sibling" / "output.pdf", ""},
        {"other-job", work_ / "plain" / "output.pdf", ""},
        {"dotted", work_ / "dotted" / ".." / "plain" / "output.pdf", ""},
        {"work-root", work_ / ".tevlo-server.pid", ""},
        {"outside-link", outside / "link.pdf", ""},
        {"partial", work_ / "partial" / ".tevlo-0a1b2c3d4e.part", ""},
        {"outside-partial", outside / ".tevlo-0a1b2c3d4e.part", ""},
    };
    for (const auto& c : cases) {
        pdf_job(c.id, c.file);
        const auto main = get("/download/" + c.id);
        const auto kind = get("/download/" + c.id + "/pdf");
        ASSERT_TRUE(main && kind) << c.id;
        EXPECT_EQ(main->status, c.body.empty() ? 404 : 200) << c.id;
        EXPECT_EQ(main->body, c.body.empty() ? "Artifact file not found" : c.body) << c.id;
        EXPECT_EQ(kind->status, c.body.empty() ? 404 : 200) << c.id;
        EXPECT_EQ(kind->body, c.body.empty() ? "Artifact file missing" : c.body) << c.id;
    }

    // The file a path job wrote outside, replaced afterwards by another
    // name of some other file (a hard link), is no longer the job's: not sent.
    pdf_job("replaced", outside / "own.pdf");
    ASSERT_EQ(get("/download/replaced")->body, "%PDF own");
    ASSERT_EQ(::unlink((outside / "own.pdf").c_str()), 0);
    ASSERT_EQ(::link((tmp_.path() / "secret.txt").c_str(), (outside / "own.pdf").c_str()), 0);
    for (const std::string url : {"/download/replaced", "/download/replaced/pdf"}) {
        const auto r = get(url);
        ASSERT_TRUE(r) << url;
        EXPECT_EQ(r->status, 404) << url;
        EXPECT_EQ(r->body.find("secret"), std::string::npos) << url;
    }
}

}  // namespace
