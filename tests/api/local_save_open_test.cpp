// Saving results into the download folder and opening them, on records as
// the job engine leaves them.
#include <gtest/gtest.h>

#include <thread>

#include "core/fs.hpp"
#include "local_server_fixture.hpp"
#include "local_test_env.hpp"

namespace tevlo::server::api::test {
namespace {

using nlohmann::json;

// Fixture for the save and open routes. A test builds a record and its files on disk, registers it
// with add_record, posts to a route, then checks the reply, the download folder and the calls the
// opener recorded. Member order matters: home_ and opener_ are constructed before server_ and
// outlive it.
class SaveOpen : public ::testing::Test {
protected:
    // A finished process job with its three outputs in its job folder.
    jobs::JobRecord process_job(const std::string& id, std::optional<std::string> output_name = "deck") {
        const auto dir = server_.work_dir() / id;
        std::filesystem::create_directories(dir / "published");
        jobs::JobRecord r;
        r.id = id;
        r.job_type = jobs::JobKind::process;
        r.state = jobs::JobState::done;
        r.output_name = std::move(output_name);
        r.output_dir = dir.string();
        // Kind, path on disk and name offered to the user. The HTML output is stored as index.html
        // but named deck.html, so a save that used the path's name would be noticed. Tests rely on
        // the positions: 0 is pptx, 1 is html, 2 is pdf.
        const std::vector<std::tuple<std::string, std::filesystem::path, std::string>> files = {
            {"pptx", dir / "deck_slim.pptx", "deck_slim.pptx"},
            {"html", dir / "published" / "index.html", "deck.html"},
            {"pdf", dir / "output.pdf", "deck.pdf"},
        };
        for (const auto& [kind, path, name] : files) {
            // The content names the kind, so a test can tell from a saved copy which source it
            // came from.
            fs::write_file(path, kind + " bytes");
            jobs::OutputEntry e;
            e.kind = kind;
            e.file_name = name;
            e.file_path = path.string();
            r.outputs.push_back(e);
        }
        return r;
    }
    // A convert job in `state` whose output folder `folder` holds its index.html.
    jobs::JobRecord convert_job(const std::string& id, const std::filesystem::path& folder, jobs::JobState state) {
        std::filesystem::create_directories(folder);
        fs::write_file(folder / "index.html", "<html>");
        jobs::JobRecord r;
        r.id = id;
        r.job_type = jobs::JobKind::convert;
        r.state = state;
        // For a convert job output_dir is a folder and the result is the index.html inside it. The
        // compress and PDF records further down put the path of the file itself into the same
        // field.
        r.output_dir = folder.string();
        return r;
    }
    std::vector<std::string> names_in(const std::filesystem::path& dir) {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
        // Directory iteration has no specified order, so the names are sorted before tests compare
        // them with a fixed list.
        std::sort(out.begin(), out.end());
        return out;
    }

    TestHome home_;
    RecordingOpener opener_;
    LocalServer server_;
};

TEST_F(SaveOpen, SaveKindTakesFreeNames) {
    server_.add_record(process_job("1a2b3c4d-5e6"));
    const auto dl = home_.downloads();
    // The download folder does not exist yet, so the first save also has to create it.
    EXPECT_FALSE(std::filesystem::exists(dl));
    auto r = server_.post("/api/v1/jobs/1a2b3c4d-5e6/save/pdf");
    ASSERT_EQ(r.status, 200) << r.body;
    // Without this header a browser withholds the reply, and the local path in it, from a page of
    // another origin.
    EXPECT_FALSE(r.header("access-control-allow-origin"));
    // The whole body is compared as text. That works because nlohmann's json keeps object keys
    // sorted, so dump() gives the same order on both sides.
    EXPECT_EQ(r.body, json({{"ok", true}, {"reveal", "shown"}, {"revealed", true}, {"saved_path", (dl / "deck.pdf").string()}})
                          .dump());
    EXPECT_EQ(fs::read_file(dl / "deck.pdf"), "pdf bytes");
    r = server_.post("/api/v1/jobs/1a2b3c4d-5e6/save/pdf");
    EXPECT_EQ(json_of(r)["saved_path"], (dl / "deck (1).pdf").string());
    // A folder occupies a name just as a file does. With deck.pdf and "deck (1).pdf" already saved
    // and "(2)" taken here, the next free name is "(3)".
    std::filesystem::create_directory(dl / "deck (2).pdf");
    r = server_.post("/api/v1/jobs/1a2b3c4d-5e6/save/pdf");
    EXPECT_EQ(json_of(r)["saved_path"], (dl / "deck (3).pdf").string());

    // The kind in the route is case-sensitive; "PDF" matches no output and is answered like an
    // unknown one.
    r = server_.post("/api/v1/jobs/1a2b3c4d-5e6/save/PDF");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, R"({"error":"Output not found"})");
    EXPECT_EQ(server_.post("/api/v1/jobs/nope/save/pdf").status, 404);

    // The record still lists the output but its file is gone. That is a failed copy with the
    // system's error text and status 500, not the 404 of an unknown output.
    std::filesystem::remove(server_.work_dir() / "1a2b3c4d-5e6" / "output.pdf");
    r = server_.post("/api/v1/jobs/1a2b3c4d-5e6/save/pdf");
    EXPECT_EQ(r.status, 500);
    // The raw string needs its own delimiter, because the text contains a closing parenthesis
    // followed by a quote, which would end a plain raw string early.
    EXPECT_EQ(r.body, R"~({"error":"No such file or directory (os error 2)"})~");
}

TEST_F(SaveOpen, SaveAllMakesNumberedFolders) {
    server_.add_record(process_job("1a2b3c4d-5e6"));
    const auto dl = home_.downloads();
    // The folder is the output name plus a fixed suffix, and a number is added once that name is
    // taken. The files inside keep their plain names, since each save starts with an empty folder.
    for (const std::string expected : {"deck_TevloPPT", "deck_TevloPPT (1)", "deck_TevloPPT (2)"}) {
        const auto r = server_.post("/api/v1/jobs/1a2b3c4d-5e6/save-all");
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.body,
                  R"({"count":3,"folder":)" + json((dl / expected).string()).dump() +
                      R"(,"ok":true,"reveal":"shown","revealed":true})");
        EXPECT_EQ(names_in(dl / expected), (std::vector<std::string>{"deck.html", "deck.pdf", "deck_slim.pptx"}));
    }

    // No output name: the job id names the folder; one source gone: two copies.
    auto unnamed = process_job("9f8e7d6c-5b4", std::nullopt);
    // Removes the pptx source. A missing file is left out of the count and does not fail the
    // request, unlike the single save above.
    std::filesystem::remove(unnamed.outputs[0].file_path);
    server_.add_record(unnamed);
    auto r = server_.post("/api/v1/jobs/9f8e7d6c-5b4/save-all");
    EXPECT_EQ(json_of(r)["count"], 2);
    EXPECT_EQ(json_of(r)["folder"], (dl / "TevloPPT_9f8e7d6c-5b4_TevloPPT").string());

    // Exactly one output goes straight into the download folder.
    auto single = process_job("0a0b0c0d-111");
    // Keeps the pptx entry alone. With one output there is no numbered folder, and the reply names
    // the download folder itself.
    single.outputs.resize(1);
    server_.add_record(single);
    r = server_.post("/api/v1/jobs/0a0b0c0d-111/save-all");
    EXPECT_EQ(json_of(r)["folder"], dl.string());
    EXPECT_TRUE(std::filesystem::exists(dl / "deck_slim.pptx"));

    // A finished job with neither outputs nor an output path: the job is known, so the answer is
    // 400, while an unknown id gets 404.
    jobs::JobRecord pdf_job;
    pdf_job.id = "2222aaaa-333";
    pdf_job.job_type = jobs::JobKind::pdf;
    pdf_job.state = jobs::JobState::done;
    server_.add_record(pdf_job);
    r = server_.post("/api/v1/jobs/2222aaaa-333/save-all");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"error":"No outputs available"})");
    r = server_.post("/api/v1/jobs/nope/save-all");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, R"({"error":"Job not found"})");
}

TEST_F(SaveOpen, SaveDownloadsFollowsTheMainArtifact) {
    const auto out = server_.tmp() / "chosen" / "slim.pptx";
    std::filesystem::create_directories(out.parent_path());
    // The file is in place while the job is still running, so the refusal below can only come from
    // the job's state. A file on disk may still be half written at that point.
    fs::write_file(out, "slim");
    jobs::JobRecord job;
    job.id = "3333bbbb-444";
    job.job_type = jobs::JobKind::compress;
    job.state = jobs::JobState::running;
    job.output_dir = out.string();
    job.output_name = "slim.pptx";
    server_.add_record(job);
    auto r = server_.post("/api/v1/jobs/3333bbbb-444/save-downloads");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"error":"Artifact is not ready yet"})");
    // Changes the state of the stored record in place; the local `job` was only used to fill it
    // and has no further effect.
    server_.state().jobs->update("3333bbbb-444", std::chrono::steady_clock::now(),
                                 [](jobs::JobRecord& rec) { rec.state = jobs::JobState::done; });
    r = server_.post("/api/v1/jobs/3333bbbb-444/save-downloads");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json_of(r)["saved_path"], (home_.downloads() / "slim.pptx").string());
    EXPECT_EQ(fs::read_file(home_.downloads() / "slim.pptx"), "slim");
    EXPECT_EQ(server_.post("/api/v1/jobs/nope/save-downloads").body, R"({"error":"Job not found"})");
}

TEST_F(SaveOpen, OpenHandsOnlyTheJobsOwnFileToTheOpener) {
    auto job = process_job("4444cccc-555");
    const auto dir = server_.work_dir() / "4444cccc-555";
    // A name with a space and shell metacharacters. If the path went through a shell it would be
    // split or expanded; the opener must receive it as one unchanged argument.
    const auto odd = dir / "a b;$(x)&.pdf";
    fs::write_file(odd, "pdf");
    job.outputs[2].file_path = odd.string();
    server_.add_record(job);

    auto r = server_.post("/api/v1/jobs/4444cccc-555/open/pdf");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"ok":true,"state":"opened"})");
    auto calls = opener_.calls(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], std::vector<std::string>{odd.string()});
    EXPECT_FALSE(std::filesystem::exists(dir / "x"));

    // A name that looks like an option reaches the opener as an absolute path.
    auto dashed = process_job("4444cccc-556");
    const auto dash = server_.work_dir() / "4444cccc-556" / "-x.pdf";
    fs::write_file(dash, "pdf");
    dashed.outputs[2].file_path = dash.string();
    server_.add_record(dashed);
    ASSERT_EQ(server_.post("/api/v1/jobs/4444cccc-556/open/pdf").status, 200);
    calls = opener_.calls(2);
    ASSERT_EQ(calls.size(), 2u);
    // Searches the list instead of taking the last call, so the check does not depend on the order
    // in which the calls were recorded.
    EXPECT_TRUE(std::find(calls.begin(), calls.end(), std::vector<std::string>{dash.string()}) != calls.end());

    // An unknown kind answers "Not found", while a known kind whose file is refused answers "File
    // missing" below.
    r = server_.post("/api/v1/jobs/4444cccc-555/open/PDF");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, R"({"error":"Not found"})");

    // Not the job's own file, or not named as its kind: never opened.
    auto strays = process_job("5555dddd-666");
    const auto outside = server_.tmp() / "outside.pdf";
    fs::write_file(outside, "x");
    strays.outputs[2].file_path = outside.string();
    const auto script = server_.work_dir() / "5555dddd-666" / "run.sh";
    fs::write_file(script, "#!/bin/sh\n");
    strays.outputs[1].file_path = script.string();
    std::filesystem::remove(strays.outputs[0].file_path);
    server_.add_record(strays);
    for (const std::string kind : {"pdf", "html", "pptx"}) {
        r = server_.post("/api/v1/jobs/5555dddd-666/open/" + kind);
        EXPECT_EQ(r.status, 404) << kind;
        EXPECT_EQ(r.body, R"({"error":"File missing"})") << kind;
    }
    // Asks for a third call with a limit of 500 ms and still gets the two earlier ones, which
    // shows that none of the refused requests started the opener.
    EXPECT_EQ(opener_.calls(3, std::chrono::milliseconds(500)).size(), 2u);
}

TEST_F(SaveOpen, OpenFileOpensTheMainResultOfAFinishedJob) {
    // The folder name starts with a dash, but the opener gets the full path, so it cannot be read
    // as an option. index.html exists from the start, and the first reply is still "Not ready"
    // because the job is queued.
    const auto folder = server_.tmp() / "-x";
    server_.add_record(convert_job("6666eeee-777", folder, jobs::JobState::queued));
    auto r = server_.post("/api/v1/jobs/6666eeee-777/open-file");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"error":"Not ready"})");
    server_.state().jobs->update("6666eeee-777", std::chrono::steady_clock::now(),
                                 [](jobs::JobRecord& rec) { rec.state = jobs::JobState::done; });
    r = server_.post("/api/v1/jobs/6666eeee-777/open-file");
    ASSERT_EQ(r.status, 200) << r.body;
    auto calls = opener_.calls(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], std::vector<std::string>{(folder / "index.html").string()});

    // A PDF job whose output path names something that is no PDF.
    const auto desktop = server_.tmp() / "launch.desktop";
    fs::write_file(desktop, "[Desktop Entry]\n");
    jobs::JobRecord pdf;
    pdf.id = "7777ffff-888";
    pdf.job_type = jobs::JobKind::pdf;
    pdf.state = jobs::JobState::done;
    pdf.output_dir = desktop.string();
    server_.add_record(pdf);
    r = server_.post("/api/v1/jobs/7777ffff-888/open-file");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, R"({"error":"File not found"})");

    // A finished process job has three outputs but no single main result for this route, so it is
    // refused as well. Its files are reached by kind through the open route.
    server_.add_record(process_job("8888aaaa-999"));
    EXPECT_EQ(server_.post("/api/v1/jobs/8888aaaa-999/open-file").body, R"({"error":"File not found"})");
    EXPECT_EQ(server_.post("/api/v1/jobs/nope/open-file").body, R"({"error":"Job not found"})");
    EXPECT_EQ(opener_.calls(2, std::chrono::milliseconds(500)).size(), 1u);
}

// An opener that fails is reported: the open routes answer its exit status,
// the saves still make their copies and say the file manager did not show them.
TEST_F(SaveOpen, AFailingOpenerIsReported) {
    server_.add_record(process_job("9999aaaa-000"));
    server_.add_record(convert_job("9999aaaa-001", server_.tmp() / "converted", jobs::JobState::done));
    // Any non-zero status will do; 4 is used so that the reply can be checked for the opener's own
    // status.
    opener_.fail_with(4);

    for (const std::string route : {"/api/v1/jobs/9999aaaa-000/open/html", "/api/v1/jobs/9999aaaa-001/open-file"}) {
        const auto r = server_.post(route);
        EXPECT_EQ(r.status, 500) << route;
        EXPECT_EQ(r.body, R"({"error":"xdg-open exited with status 4"})") << route;
    }
    EXPECT_EQ(opener_.calls(2).size(), 2u);

    auto r = server_.post("/api/v1/jobs/9999aaaa-000/save/pdf");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json_of(r)["revealed"], false);
    EXPECT_EQ(json_of(r)["reveal"], "failed");
    // The copy is complete although the file manager failed. That is why the save answers 200 and
    // reports the failure in `reveal` and `revealed` alone.
    EXPECT_EQ(fs::read_file(home_.downloads() / "deck.pdf"), "pdf bytes");
    r = server_.post("/api/v1/jobs/9999aaaa-000/save-all");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json_of(r)["count"], 3);
    EXPECT_EQ(json_of(r)["revealed"], false);
    EXPECT_EQ(json_of(r)["reveal"], "failed");

    // No opener at all.
    ScopedEnv path("PATH", (server_.tmp() / "no-programs").string());
    r = server_.post("/api/v1/jobs/9999aaaa-000/open/pdf");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"error":"xdg-open was not found on PATH"})");
}

// An opener still running when the wait is over has not shown anything yet:
// the open routes say "starting", the saves "reveal":"starting" with
// `revealed` false, never "opened" or "shown".
TEST_F(SaveOpen, AnOpenerStillRunningAfterTheWaitIsStarting) {
    server_.add_record(process_job("aaaa1111-222"));
    server_.add_record(convert_job("aaaa1111-223", server_.tmp() / "converted", jobs::JobState::done));
    // The extra 3 s leave room for slow starts: an opener that ended within the wait would be
    // reported as opened or shown.
    opener_.run_for(std::chrono::seconds(8));  // past the routes' wait of 5 s

    const std::vector<std::string> routes = {"/api/v1/jobs/aaaa1111-222/open/html", "/api/v1/jobs/aaaa1111-223/open-file",
                                             "/api/v1/jobs/aaaa1111-222/save/pdf", "/api/v1/jobs/aaaa1111-222/save-all"};
    // All at once: each waits the whole 5 s.
    std::vector<tevlo::test::HttpResponse> replies(routes.size());
    // Each thread writes its own element of `replies`, which was sized beforehand and does not
    // reallocate, so no lock is needed. The index is captured by value because the loop variable
    // moves on.
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < routes.size(); ++i)
        threads.emplace_back([&, i] { replies[i] = server_.post(routes[i]); });
    // The replies may be read only after every thread has been joined. In sequence the four
    // requests would take about 20 s instead of 5.
    for (auto& t : threads) t.join();

    // The first two routes open a file and the remaining two save, which is why the reply format
    // changes at index 2.
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(replies[i].status, 200) << routes[i];
        EXPECT_EQ(replies[i].body, R"({"ok":true,"state":"starting"})") << routes[i];
    }
    for (std::size_t i = 2; i < routes.size(); ++i) {
        ASSERT_EQ(replies[i].status, 200) << routes[i] << " " << replies[i].body;
        EXPECT_EQ(json_of(replies[i])["revealed"], false) << routes[i];
        EXPECT_EQ(json_of(replies[i])["reveal"], "starting") << routes[i];
    }
    // All four requests did start an opener; "starting" describes a launched program that has not
    // finished, not one that was skipped.
    EXPECT_EQ(opener_.calls(4).size(), 4u);
}

}  // namespace
}  // namespace tevlo::server::api::test
