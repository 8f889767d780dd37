// The upload routes over real sockets: replies, what stays on disk, limits.
#include <sys/socket.h>
#include <sys/stat.h>

#include <memory>

#include <gmock/gmock.h>

#include "api/api_fixture.hpp"
#include "support/compound_file_builder.hpp"

namespace {

using namespace tevlo::test;
using tevlo::server::api::deck_stem;
using tevlo::server::api::upload_file_name;

std::string repeat(const std::string& piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

TEST(UploadNames, StoredNamesAndStems) {
    const std::string long_name(300, 'n');
    struct Case {
        std::optional<std::string> client;
        std::string stored;
    } cases[] = {
        {std::nullopt, "input.pptx"},
        {"deck.pptx", "deck.pptx"},
        {"C:\\Users\\me\\deck.pptx", "deck.pptx"},
        {"C:\\x\\deck.pptx", "deck.pptx"},
        {"../../deck.pptx", "deck.pptx"},
        {"dir/deck.pptx", "deck.pptx"},
        {"dir/./", "dir"},
        {"..", "input.pptx"},
        {"", "input.pptx"},
        {"/", "input.pptx"},
        {"C:", "input.pptx"},
        // Control characters are replaced as invalid bytes are; a name too
        // long for a file is cut at a character boundary, its extension kept.
        {std::string("a\0b.pptx", 8), "a\xEF\xBF\xBD" "b.pptx"},
        {"a\x1B[2J\x07.pptx", "a\xEF\xBF\xBD[2J\xEF\xBF\xBD.pptx"},
        {"a\xC2\x85\xC2\x9B" "b\x9B.pptx", "a\xEF\xBF\xBD\xEF\xBF\xBD" "b\xEF\xBF\xBD.pptx"},
        {"a\x7F.pptx", "a\xEF\xBF\xBD.pptx"},
        {long_name, std::string(255, 'n')},
        {std::string(300, 'n') + ".pptx", std::string(250, 'n') + ".pptx"},
        {std::string(95, '\xE4') + ".pptx", repeat("\xEF\xBF\xBD", 83) + ".pptx"},
        {repeat("课", 100) + ".pptx", repeat("课", 83) + ".pptx"},
        {repeat("课", 100) + "." + std::string(20, 'x'), repeat("课", 85)},
        {"published", "input.pptx"},
        {"output.pdf", "input.pptx"},
        {".pdf_work_abc", "input.pptx"},
        {"课件 A.pptx", "课件 A.pptx"},
    };
    for (const auto& c : cases) EXPECT_EQ(upload_file_name(c.client), c.stored) << c.client.value_or("<none>");
    struct Stem {
        std::optional<std::string> name;
        std::string stem;
    } stems[] = {{"deck.pptx", "deck"}, {"a.b.pptx", "a.b"}, {"deck.", "deck"}, {".pptx", ".pptx"},
                 {"deck", "deck"}, {std::nullopt, "presentation"}};
    for (const auto& s : stems) EXPECT_EQ(deck_stem(s.name), s.stem);
}

TEST(UploadNames, OptionTextParsers) {
    using tevlo::convert::VideoFormat;
    using namespace tevlo::server::api;
    EXPECT_EQ(parse_video_format("h.264"), VideoFormat::mp4);
    EXPECT_EQ(parse_video_format("h265"), VideoFormat::hevc);
    EXPECT_EQ(parse_video_format("webm"), VideoFormat::webm);
    EXPECT_EQ(parse_video_format("H264"), std::nullopt);
    EXPECT_EQ(parse_hevc_choice("mp4"), false);
    EXPECT_EQ(parse_hevc_choice("webm"), std::nullopt);
    EXPECT_EQ(parse_theme("light"), "light");
    EXPECT_EQ(parse_theme("Light"), std::nullopt);
}

TEST(UploadNames, HevcChoiceOfEverySpelling) {
    using tevlo::server::api::parse_hevc_choice;
    struct Case {
        const char* text;
        std::optional<bool> hevc;
    } cases[] = {
        {"mp4", false},         {"avc", false},     {"h264", false},        {"h.264", false},
        {"hevc", true},         {"h265", true},     {"h.265", true},        {"webm", std::nullopt},
        {"HEVC", std::nullopt}, {"", std::nullopt}, {"h265 ", std::nullopt}, {"vp9", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_hevc_choice(c.text), c.hevc) << '"' << c.text << '"';
}

class Uploads : public ApiFixture {
protected:
    // Uploads the form and waits for its job: the job's id and final record,
    // or none (with a failure added) unless the job is done.
    std::optional<std::pair<std::string, tevlo::server::jobs::JobRecord>> finished_job(
        std::string_view route, const std::vector<FormPart>& fields) {
        auto r = upload(route, fields);
        if (!r || r->status != 202) {
            ADD_FAILURE() << (r ? r->body : "no reply");
            return std::nullopt;
        }
        const std::string id = job_id_of(*r);
        auto rec = wait_final(id);
        if (!rec || rec->state != tevlo::server::jobs::JobState::done) {
            ADD_FAILURE() << (rec ? rec->error.value_or("failed") : "not finished");
            return std::nullopt;
        }
        return std::pair{id, std::move(*rec)};
    }
};

TEST_F(Uploads, RepliesOfTheFourRoutes) {
    const std::string deck = test_deck_bytes("minimal.pptx");
    struct Case {
        std::string route;
        std::string first_key;
        std::vector<std::string> keys;
    } cases[] = {
        {"/api/v1/convert", "events_url", {"events_url", "job_id", "preview_url", "status_url"}},
        {"/api/v1/compress", "download_url", {"download_url", "events_url", "job_id", "status_url"}},
        {"/api/v1/pdf", "download_url", {"download_url", "events_url", "job_id", "preview_url", "status_url"}},
        {"/api/v1/process", "events_url", {"events_url", "job_id", "status_url"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.route);
        auto r = upload(c.route, {{"theme", std::nullopt, "light"}, {"file", "Q3 report.final.pptx", deck}});
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 202) << r->body;
        EXPECT_EQ(r->header("content-type"), "application/json");
        auto j = nlohmann::ordered_json::parse(r->body);
        std::vector<std::string> keys;
        for (auto& [k, v] : j.items()) keys.push_back(k);
        EXPECT_EQ(keys, c.keys);
        const std::string id = j["job_id"];
        EXPECT_EQ(j["status_url"], "/api/v1/jobs/" + id);
        // The deck is stored privately under its own name, and the job is
        // registered before the reply.
        struct stat st {};
        ASSERT_EQ(::stat((work_ / id / "Q3 report.final.pptx").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        ASSERT_EQ(::stat((work_ / id).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_TRUE(state_.jobs->contains(id));
        if (c.route == "/api/v1/pdf") {
            EXPECT_EQ(j["preview_url"], "/preview/" + id + "/output.pdf");
            EXPECT_EQ(state_.jobs->snapshot(id)->output_name, "Q3 report.final.pdf");
        }
        if (c.route == "/api/v1/compress") {
            auto rec = wait_final(id);
            ASSERT_TRUE(rec);
            EXPECT_EQ(rec->output_dir, (work_ / id / "Q3 report.final_压缩版.pptx").string());
        }
    }
}

TEST_F(Uploads, RejectionsLeaveNothingBehind) {
    const std::string deck = test_deck_bytes("minimal.pptx");
    // No multipart type: plain text, nothing created.
    auto r = http_request(port_, "POST", "/api/v1/convert", "{}", {{"content-type", "application/json"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, "Invalid `boundary` for `multipart/form-data` request");
    EXPECT_EQ(r->header("content-type"), "text/plain; charset=utf-8");

    // A part named "File" is not the deck.
    r = upload("/api/v1/compress", {{"File", "deck.pptx", deck}});
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, R"({"error":"missing 'file' field"})");

    // No output chosen ("yes" is false for a strict flag).
    r = upload("/api/v1/process", {{"file", "deck.pptx", deck},
                                   {"out_pptx", std::nullopt, "false"},
                                   {"out_html", std::nullopt, "0"},
                                   {"out_pdf", std::nullopt, "yes"}});
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(nlohmann::json::parse(r->body)["error"], "请至少选择一种输出格式");

    // Neither deck nor output: the missing deck is reported first.
    r = upload("/api/v1/process", {{"out_pptx", std::nullopt, "false"}, {"out_html", std::nullopt, "false"},
                                   {"out_pdf", std::nullopt, "false"}});
    EXPECT_EQ(nlohmann::json::parse(r->body)["error"], "missing 'file' field");

    // A body cut inside the deck: no job, no folder.
    {
        RawConnection c(port_);
        const std::string body = form_body({{"file", "deck.pptx", deck}}, "b0");
        c.send("POST /api/v1/compress HTTP/1.1\r\nhost: x\r\ncontent-type: multipart/form-data; boundary=b0\r\n"
               "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, body.size() / 2));
        ::shutdown(c.fd(), SHUT_WR);
        auto cut = c.read_response();
        ASSERT_TRUE(cut);
        EXPECT_EQ(cut->status, 400);
        EXPECT_EQ(cut->body, R"({"error":"Error parsing `multipart/form-data` request"})");
    }
    // A body cut after the deck part but before its declared end: no job either.
    {
        RawConnection c(port_);
        const std::string body = form_body({{"file", "deck.pptx", deck}, {"theme", std::nullopt, "light"}}, "b0");
        const std::size_t cut_at = body.find("name=\"theme\"");
        c.send("POST /api/v1/convert HTTP/1.1\r\nhost: x\r\ncontent-type: multipart/form-data; boundary=b0\r\n"
               "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, cut_at));
        ::shutdown(c.fd(), SHUT_WR);
        auto cut = c.read_response();
        ASSERT_TRUE(cut);
        EXPECT_EQ(cut->status, 400);
    }
    EXPECT_TRUE(job_dirs().empty());
    EXPECT_EQ(state_.jobs->size(), 0u);
}

TEST_F(Uploads, LongTextPartsAreSkippedAndLaterFieldsStillApply) {
    const std::string deck = test_deck_bytes("minimal.pptx");
    auto r = upload("/api/v1/convert", {{"single_file", std::nullopt, "false"},
                                        {"single_file", std::nullopt, std::string(70 * 1024, '1')},
                                        {"file", "deck.pptx", deck}});
    ASSERT_EQ(r->status, 202);
    EXPECT_FALSE(state_.jobs->snapshot(job_id_of(*r))->single_file);
}

// A name with bytes that are not UTF-8 or with control characters (ESC, C1
// as UTF-8 or as a raw byte): the stored file, the record and the download
// all use one clean form, each such byte or character replaced by U+FFFD.
TEST_F(Uploads, ANameThatIsNotCleanTextIsOneCleanNameEverywhere) {
    const std::string deck = test_deck_bytes("minimal.pptx");
    const std::string stem = "Pr\xEF\xBF\xBDsentation";
    const std::string encoded = "Pr%EF%BF%BDsentation_%E5%8E%8B%E7%BC%A9%E7%89%88.pptx";
    struct Case {
        std::string route;
        std::vector<FormPart> fields;
        std::string download;
    } cases[] = {
        {"/api/v1/compress", {}, ""},
        {"/api/v1/process", {{"out_html", std::nullopt, "false"}, {"out_pdf", std::nullopt, "false"}}, "/pptx"},
    };
    for (const std::string client : {"Pr\xE4sentation", "Pr\x1Bsentation", "Pr\xC2\x9Bsentation", "Pr\x9Bsentation"}) {
        for (auto c : cases) {
            SCOPED_TRACE(c.route + " " + client);
            c.fields.push_back({"file", client + ".pptx", deck});
            const auto job = finished_job(c.route, c.fields);
            ASSERT_TRUE(job);
            const auto& [id, rec] = *job;
            EXPECT_TRUE(std::filesystem::is_regular_file(work_ / id / (stem + ".pptx")));
            const std::string name = c.download.empty() ? rec.output_name.value_or("") : rec.outputs.at(0).file_name;
            EXPECT_EQ(name, stem + "_压缩版.pptx");
            auto d = get("/download/" + id + c.download);
            ASSERT_TRUE(d);
            EXPECT_EQ(d->status, 200) << d->body;
            EXPECT_THAT(d->header("content-disposition").value_or(""), ::testing::EndsWith("filename*=UTF-8''" + encoded));
            EXPECT_EQ(std::filesystem::file_size(work_ / id / name), d->body.size());
        }
    }
}

// A name that is too long for a file once repaired (a Latin-1 name grows
// threefold), or as it comes, keeps its readable start.
TEST_F(Uploads, ALongNameIsCutNotReplaced) {
    const std::string deck = test_deck_bytes("minimal.pptx");
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string client, stored, output;
    } cases[] = {
        {std::string(95, '\xE4') + ".pptx", repeat(fffd, 83) + ".pptx", repeat(fffd, 80) + "_压缩版.pptx"},
        {repeat("课", 100) + ".pptx", repeat("课", 83) + ".pptx", repeat("课", 80) + "_压缩版.pptx"},
    };
    for (const auto& c : cases) {
        const auto job = finished_job("/api/v1/compress", {{"file", c.client, deck}});
        ASSERT_TRUE(job);
        EXPECT_TRUE(std::filesystem::is_regular_file(work_ / job->first / c.stored));
        EXPECT_EQ(job->second.output_name, c.output);
    }
}

// A compound file sent as a deck fails its job with what the file is, as
// the command line says it.
TEST_F(Uploads, ACompoundFileFailsWithWhatItIs) {
    for (const auto& sample : tevlo::testing::compound_samples()) {
        SCOPED_TRACE(sample.stem);
        auto r = upload("/api/v1/compress", {{"file", sample.stem + ".pptx", sample.bytes}});
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 202) << r->body;
        const std::string id = job_id_of(*r);
        ASSERT_TRUE(wait_final(id));
        const auto status = nlohmann::json::parse(get("/api/v1/jobs/" + id)->body);
        EXPECT_EQ(status.at("state"), "failed");
        EXPECT_EQ(status.at("error"), tevlo::office::unreadable_deck(sample.kind).message());
    }
}

// Queued plus running jobs are capped; beyond the cap 503 with Retry-After,
// and the refused request leaves no folder and no job.
class Admission : public ApiFixture {
protected:
    Admission() : ApiFixture(1) {}
};

TEST_F(Admission, CapOnQueuedAndRunningJobs) {
    tevlo::server::api::job_admission(state_)->set_max_jobs(2);
    // Hold the only execution slot so that jobs stay queued.
    auto slot = state_.execution_slots.try_acquire();
    ASSERT_TRUE(slot);
    const std::string deck = test_deck_bytes("minimal.pptx");
    for (int i = 0; i < 2; ++i) EXPECT_EQ(upload("/api/v1/compress", {{"file", "d.pptx", deck}})->status, 202);
    // The refused upload carries a whole second upload in its body: neither
    // becomes a job.
    const std::string inner_body = form_body({{"file", "x.pptx", deck}}, "in");
    const std::string inner = "POST /api/v1/compress HTTP/1.1\r\nhost: x\r\ncontent-type: multipart/form-data; "
                              "boundary=in\r\ncontent-length: " + std::to_string(inner_body.size()) + "\r\n\r\n" +
                              inner_body;
    RawConnection c(port_);
    c.send("POST /api/v1/compress HTTP/1.1\r\nhost: x\r\ncontent-type: multipart/form-data; boundary=zz\r\n"
           "content-length: " + std::to_string(inner.size()) + "\r\n\r\n" + inner);
    auto responses = parse_responses(c.read_until_close());
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].status, 503);
    EXPECT_EQ(responses[0].header("retry-after"), "5");
    EXPECT_TRUE(nlohmann::json::parse(responses[0].body).contains("error"));
    EXPECT_EQ(job_dirs().size(), 2u);
    EXPECT_EQ(state_.jobs->size(), 2u);

    // Once the jobs have ended there is room again.
    slot.reset();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    std::optional<HttpResponse> again;
    while (std::chrono::steady_clock::now() < end) {
        again = upload("/api/v1/compress", {{"file", "d.pptx", deck}});
        if (again && again->status == 202) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 202);
}

// A job counts against the cap only once its body is in: bodies still
// streaming hold places of their own (a larger cap), never a job slot.
TEST_F(Admission, BodiesInFlightHoldNoJobSlot) {
    auto admission = tevlo::server::api::job_admission(state_);
    admission->set_max_jobs(1);
    ASSERT_EQ(admission->max_bodies(), 16u);
    auto slot = state_.execution_slots.try_acquire();  // jobs stay queued
    ASSERT_TRUE(slot);
    const auto wait_dirs = [&](std::size_t n) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (job_dirs().size() != n && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return job_dirs().size();
    };
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (int i = 0; i < 16; ++i) {
        slow.push_back(std::make_unique<RawConnection>(port_));
        slow.back()->send("POST /api/v1/compress HTTP/1.1\r\nhost: x\r\ncontent-type: multipart/form-data; "
                          "boundary=b\r\ncontent-length: 100000\r\n\r\n--b\r\nContent-Disposition: form-data; "
                          "name=\"file\"; filename=\"d.pptx\"\r\n\r\nPK");
    }
    ASSERT_EQ(wait_dirs(16), 16u);
    const std::string deck = test_deck_bytes("minimal.pptx");
    auto r = upload("/api/v1/compress", {{"file", "d.pptx", deck}});
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->body, R"({"error":"too many uploads in progress; retry later"})");
    EXPECT_EQ(r->header("retry-after"), "5");

    // One slow client gives up: its folder goes and its place is free.
    slow.pop_back();
    ASSERT_EQ(wait_dirs(15), 15u);
    r = upload("/api/v1/compress", {{"file", "d.pptx", deck}});
    EXPECT_EQ(r->status, 202);
    // Now a job fills the cap.
    r = upload("/api/v1/compress", {{"file", "d.pptx", deck}});
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->body, R"({"error":"too many jobs queued or running; retry later"})");
    EXPECT_EQ(state_.jobs->size(), 1u);
}

TEST_F(Uploads, CloudCompileStubNeverReadsTheBody) {
    auto r = upload("/api/v1/cloud/compile", {{"skeleton", "s.zip", "PK"}, {"title", std::nullopt, "t"}});
    EXPECT_EQ(r->status, 501);
    EXPECT_EQ(r->body, R"({"error":"Thin-client binary does not host the cloud compile engine"})");
    r = http_request(port_, "POST", "/api/v1/cloud/compile", "--b--\r\n",
                     {{"content-type", "multipart/form-data; boundary=b"}});
    EXPECT_EQ(r->status, 501);
    r = http_request(port_, "POST", "/api/v1/cloud/compile", "{}", {{"content-type", "application/json"}});
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, "Invalid `boundary` for `multipart/form-data` request");
    EXPECT_TRUE(job_dirs().empty());
}

}  // namespace
