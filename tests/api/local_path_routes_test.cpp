// Jobs on decks named by path: both body forms, defaults, the exact
// rejections, and that a deck is never its own output.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "core/fs.hpp"
#include "local_server_fixture.hpp"
#include "support/scratch.hpp"

namespace tevlo::server::api::test {
namespace {

using nlohmann::json;

class PathRoutes : public ::testing::Test {
protected:
    // The deck is a copy because tests change its mode, link to it and name it as an output. Its
    // name has two dots so that the tests can see that only the last extension is dropped.
    PathRoutes() {
        deck_ = server_.tmp() / "Deck.final.pptx";
        std::filesystem::copy_file(real_deck("minimal.pptx"), deck_);
    }
    // The result already has its quotes and escapes, so callers paste it into a body without
    // adding quotes.
    std::string deck_json() const { return json(deck_.string()).dump(); }
    // Counts the direct entries only, as the distance to the end iterator. The work folder must
    // exist, or the iterator throws.
    std::size_t work_entries() const {
        return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(server_.work_dir()),
                                                      std::filesystem::directory_iterator()));
    }

    LocalServer server_;
    std::filesystem::path deck_;
};

TEST_F(PathRoutes, CompressPathWithDefaults) {
    const auto r = server_.post_json("/api/v1/compress-path", R"({"pptx_path":)" + deck_json() + "}");
    ASSERT_EQ(r.status, 202) << r.body;
    // Without this header a browser does not let a page of another origin read the reply.
    EXPECT_FALSE(r.header("access-control-allow-origin"));
    const auto j = json_of(r);
    const std::string id = j["job_id"];
    // The whole text is compared, which fixes the order of the keys and the lack of spaces, and
    // shows that a compress job offers no preview_url.
    EXPECT_EQ(r.body, R"({"download_url":"/download/)" + id + R"(","events_url":"/api/v1/jobs/)" + id +
                          R"(/events","job_id":")" + id + R"(","status_url":"/api/v1/jobs/)" + id + R"("})");
    const auto rec = server_.wait_final(id);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->state, jobs::JobState::done) << rec->error.value_or("");
    const auto out = server_.work_dir() / id / "Deck.final_压缩版.pptx";
    // For a compress job output_dir holds the path of the result file, not of its folder.
    EXPECT_EQ(rec->output_dir, out.string());
    EXPECT_TRUE(std::filesystem::is_regular_file(out));
    EXPECT_EQ(server_.get("/download/" + id).status, 200);
}

// The folders a path job makes on the way to its output are private, and a
// private deck's result is private too (a new result takes the deck's
// permissions under the umask).
TEST_F(PathRoutes, FoldersAJobMakesArePrivateAndSoIsAPrivateDecksResult) {
    ::chmod(deck_.c_str(), 0600);
    // The mask keeps the set-id and sticky bits along with the permissions, so a stray one fails
    // the comparison. When stat fails the result is 01, which equals neither 0700 nor 0600, so a
    // missing path fails too.
    const auto mode_of = [](const std::filesystem::path& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 01;
    };
    const auto made = server_.tmp() / "made";
    // An empty `output` or `folders` stands for the default place, which is known only once the
    // job has an id; the loop then fills it in from the record and the work folder.
    struct Row {
        std::string route, body;
        std::filesystem::path output;
        std::vector<std::filesystem::path> folders;
    };
    // Neither `made` nor `made/a` exists yet, so the first job has to create both levels, and each
    // of them is checked, not just the innermost.
    const std::vector<Row> rows = {
        {"compress-path", R"({"pptx_path":)" + deck_json() + R"(,"output_path":)" + json((made / "a" / "slim.pptx").string()).dump() + "}",
         made / "a" / "slim.pptx", {made, made / "a"}},
        {"compress-path", R"({"pptx_path":)" + deck_json() + "}", {}, {}},
    };
    for (const auto& row : rows) {
        const auto r = server_.post_json("/api/v1/" + row.route, row.body);
        ASSERT_EQ(r.status, 202) << r.body;
        const std::string id = json_of(r)["job_id"];
        const auto rec = server_.wait_final(id);
        ASSERT_TRUE(rec);
        ASSERT_EQ(rec->state, jobs::JobState::done) << rec->error.value_or("");
        const std::filesystem::path output = row.output.empty() ? std::filesystem::path(rec->output_dir) : row.output;
        auto folders = row.folders;
        if (folders.empty()) folders.push_back(server_.work_dir() / id);
        for (const auto& f : folders) EXPECT_EQ(mode_of(f), 0700u) << f;
        EXPECT_EQ(mode_of(output), 0600u) << output;
    }
}

TEST_F(PathRoutes, ArrayAndObjectFormsOfEveryRoute) {
    // Convert: the deck and seven nulls take every default.
    auto r = server_.post_json("/api/v1/convert-path",
                               "[" + deck_json() + ",null,null,null,null,null,null,null]");
    ASSERT_EQ(r.status, 202) << r.body;
    auto j = json_of(r);
    std::string id = j["job_id"];
    EXPECT_EQ(j["preview_url"], "/preview/" + id + "/published/index.html");
    EXPECT_FALSE(j.contains("download_url"));
    // A snapshot is enough here, since only what was recorded for the job is checked; the test
    // does not wait for the conversion to end.
    auto rec = server_.state().jobs->snapshot(id);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->job_type, jobs::JobKind::convert);
    EXPECT_EQ(rec->output_dir, (server_.work_dir() / id / "published").string());
    EXPECT_TRUE(rec->single_file);

    // A key the record lacks is skipped whatever its value; single_file false is handed on.
    const auto out_dir = server_.tmp() / "elsewhere";
    // The required field comes last and white space follows the object, so neither the order of
    // the keys nor trailing blanks may matter.
    r = server_.post_json("/api/v1/convert-path", R"({"extra":[1,{"a":[]}],"single_file":false,"output_dir":)" +
                                                      json(out_dir.string()).dump() + R"(,"pptx_path":)" + deck_json() +
                                                      "} \r\n\t ");
    ASSERT_EQ(r.status, 202) << r.body;
    rec = server_.state().jobs->snapshot(json_of(r)["job_id"]);
    EXPECT_FALSE(rec->single_file);
    EXPECT_EQ(rec->output_dir, out_dir.string());

    // PDF: name from the stem, both URLs, compact accepted.
    r = server_.post("/api/v1/pdf-path", R"({"compact":true,"pptx_path":)" + deck_json() + "}",
                     {{"content-type", "application/problem+json"}});
    // The request was sent as application/problem+json: a media type with the +json suffix passes
    // as JSON.
    ASSERT_EQ(r.status, 202) << r.body;
    j = json_of(r);
    id = j["job_id"];
    EXPECT_EQ(j["preview_url"], "/preview/" + id + "/output.pdf");
    EXPECT_EQ(j["download_url"], "/download/" + id);
    rec = server_.state().jobs->snapshot(id);
    // The name offered to the user comes from the deck, while the file in the job's folder is
    // plainly output.pdf; the two must not be mixed up.
    EXPECT_EQ(rec->output_name, "Deck.final.pdf");
    EXPECT_EQ(rec->output_dir, (server_.work_dir() / id / "output.pdf").string());

    // The media type is matched without regard to case and may carry a parameter. The text " HQ "
    // is accepted with its blanks and capitals.
    r = server_.post("/api/v1/compress-path", "[" + deck_json() + ",null,\" HQ \",\"h264\",false,true,null]",
                     {{"content-type", "Application/JSON; charset=utf-8"}});
    EXPECT_EQ(r.status, 202) << r.body;
}

TEST_F(PathRoutes, RejectionsAreExactAndLeaveNothing) {
    // A folder exists on disk but is no deck, so it must get the same answer as a path that leads
    // nowhere.
    const std::filesystem::path folder = server_.tmp() / "a folder";
    std::filesystem::create_directory(folder);
    struct Case {
        std::string route, content_type, body;
        int status;
        std::string text;  // the whole body, or its start when `prefix`
        // Needed where the body holds the deck's path: the column in the fault then depends on the
        // length of the temp folder's name and cannot be written down here.
        bool prefix = false;
    };
    const std::string json_type = "application/json";
    // The status tells the stages apart: 415 for the content type even when the body is good, 413
    // for size, 400 for text that is not JSON, 422 for JSON that does not fit the record, and 400
    // with a JSON error for a path that is no file. For convert-path's eight fields, an array of
    // seven is therefore a 422, while one of nine is a 400, since the ninth value counts as
    // trailing characters. In the last row the filler alone is 2 << 20 = 2097152 bytes.
    const std::vector<Case> cases = {
        {"compress-path", json_type, "{}", 422,
         "Failed to deserialize the JSON body into the target type: missing field `pptx_path` at line 1 column 2"},
        {"compress-path", "text/plain", R"({"pptx_path":)" + deck_json() + "}", 415,
         "Expected request with `Content-Type: application/json`"},
        {"compress-path", "", R"({"pptx_path":)" + deck_json() + "}", 415,
         "Expected request with `Content-Type: application/json`"},
        {"compress-path", "application/json; charset=\xc3\xa9", R"({"pptx_path":)" + deck_json() + "}", 415,
         "Expected request with `Content-Type: application/json`"},
        {"pdf-path", json_type, R"({"pptx_path":)" + json(folder.string()).dump() + "}", 400,
         R"({"error":"pptx_path does not exist"})"},
        {"pdf-path", json_type, R"({"pptx_path":"/no/such/deck.pptx"})", 400, R"({"error":"pptx_path does not exist"})"},
        {"convert-path", json_type, R"({"pptx_path":""})", 400, R"({"error":"pptx_path does not exist"})"},
        {"convert-path", json_type, R"({"pptx_path":"C:\dir\deck.pptx"})", 400,
         "Failed to parse the request body as JSON: pptx_path: invalid escape at line 1 column 18"},
        {"convert-path", json_type, R"({"pptx_path":"a","pptx_path":"b"})", 422,
         "Failed to deserialize the JSON body into the target type: duplicate field `pptx_path`", true},
        {"convert-path", json_type, "[" + deck_json() + ",null,null,null,null,null,null]", 422,
         "Failed to deserialize the JSON body into the target type: invalid length 7, expected struct "
         "ConvertPathReq with 8 elements",
         true},
        {"convert-path", json_type, "[" + deck_json() + ",null,null,null,null,null,null,null,null]", 400,
         "Failed to parse the request body as JSON: trailing characters", true},
        {"convert-path", json_type, R"({"pptx_path":)" + deck_json() + "}x", 400,
         "Failed to parse the request body as JSON: trailing characters", true},
        {"pdf-path", json_type, R"({"pptx_path":)" + deck_json() + R"(,"compact":"no"})", 422,
         "Failed to deserialize the JSON body into the target type: compact: invalid type: string \"no\", expected a "
         "boolean",
         true},
        {"pdf-path", json_type, "", 400, "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
        {"pdf-path", json_type, R"({"a\u0000b": })", 400,
         "Failed to parse the request body as JSON: a\\u{0}b: expected value at line 1 column 14"},
        {"compress-path", json_type, "7", 422,
         "Failed to deserialize the JSON body into the target type: invalid type: integer `7`, expected struct "
         "CompressPathReq at line 1 column 1"},
        {"compress-path", json_type, R"({"pptx_path":)" + deck_json() + ",\"x\":\"" + std::string(2 << 20, 'x') + "\"}",
         413, "Failed to buffer the request body: length limit exceeded"},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<std::string, std::string>> headers;
        // An empty content_type means that no such header is passed on, which is not the same as
        // passing an empty one.
        if (!c.content_type.empty()) headers.emplace_back("content-type", c.content_type);
        const auto r = server_.post("/api/v1/" + c.route, c.body, headers);
        EXPECT_EQ(r.status, c.status) << c.body.substr(0, 200);
        if (c.prefix) EXPECT_EQ(r.body.substr(0, c.text.size()), c.text) << r.body;
        else EXPECT_EQ(r.body, c.text);
    }
    // Checked once after the whole table: a row that left a job or a folder behind shows up here,
    // though not which row it was.
    EXPECT_EQ(server_.job_count(), 0u);
    EXPECT_EQ(work_entries(), 0u);
}

TEST_F(PathRoutes, ADeckIsNeverItsOwnOutput) {
    const std::string original = fs::read_file(deck_);
    const auto hard = server_.tmp() / "hard.pptx";
    // A hard link shares no text with the deck's path and resolves to itself, so comparing paths,
    // even resolved ones, cannot find it; the files themselves have to be compared.
    std::filesystem::create_hard_link(deck_, hard);
    const auto soft = server_.tmp() / "soft.pptx";
    std::filesystem::create_symlink(deck_, soft);
    const auto page_dir = server_.tmp() / "page";
    std::filesystem::create_directory(page_dir);
    // A conversion's page is index.html in its output folder. A deck of that name in that folder
    // would be overwritten, although output_dir and pptx_path are different paths.
    const auto page_deck = page_dir / "index.html";
    std::filesystem::copy_file(deck_, page_deck);

    const std::vector<std::pair<std::string, std::string>> cases = {
        {"compress-path", R"({"pptx_path":)" + deck_json() + R"(,"output_path":)" + deck_json() + "}"},
        {"compress-path", R"({"pptx_path":)" + deck_json() + R"(,"output_path":)" + json(hard.string()).dump() + "}"},
        {"compress-path", R"({"pptx_path":)" + json(soft.string()).dump() + R"(,"output_path":)" + deck_json() + "}"},
        {"pdf-path", R"({"pptx_path":)" + deck_json() + R"(,"output_path":)" + json(soft.string()).dump() + "}"},
        {"convert-path", R"({"pptx_path":)" + deck_json() + R"(,"output_dir":)" + deck_json() + "}"},
        {"convert-path",
         R"({"pptx_path":)" + json(page_deck.string()).dump() + R"(,"output_dir":)" + json(page_dir.string()).dump() + "}"},
    };
    for (const auto& [route, body] : cases) {
        const auto r = server_.post_json("/api/v1/" + route, body);
        EXPECT_EQ(r.status, 400) << body;
        // The text says output_path for convert-path as well, where the field of the request is
        // output_dir.
        EXPECT_EQ(r.body, R"({"error":"output_path must differ from pptx_path"})");
    }
    EXPECT_EQ(server_.job_count(), 0u);
    // The contents are compared as well as the replies, since a refusal that came after the file
    // was opened for writing would already have harmed the deck.
    EXPECT_EQ(fs::read_file(deck_), original);
    EXPECT_EQ(fs::read_file(page_deck), original);
}

// Starts with a blank because the field's name is put in front. The reply to a refused request and
// the error of a job refused at its start share this wording.
constexpr const char* kOutsideWorkDir =
    " must not lie in the server's work directory (its own files and other jobs' folders are there)";

// No job writes the work folder's own files (its lock and pid files) or
// another job's folder, however the path reaches them; a path outside, even
// a link into the work folder as its last name, is the client's to choose.
TEST_F(PathRoutes, NoJobWritesTheWorkFoldersOwnFilesOrAnotherJobs) {
    const auto work = server_.work_dir();
    // The content only has to be recognisable: the test reads it back at the end to see that
    // nothing wrote to the file.
    tevlo::fs::write_file(work / ".tevlo-server.lock", "1:2\n");
    tevlo::fs::write_file(work / ".tevlo-server.pid", "1:2\n");
    // This job is run to its end so that a real folder of another job exists to aim at.
    const auto done = server_.post_json("/api/v1/compress-path", R"({"pptx_path":)" + deck_json() + "}");
    ASSERT_EQ(done.status, 202);
    const std::string other = json_of(done)["job_id"];
    ASSERT_TRUE(server_.wait_final(other));
    // The alias lies outside the work folder by its text but leads into it, so a check of the
    // path's beginning alone would let it through.
    std::filesystem::create_symlink(work, server_.tmp() / "alias");
    const auto q = [](const std::filesystem::path& p) { return json(p.string()).dump(); };

    // `field` is both the key sent in the body and the first word of the expected error. The
    // places include one that does not exist yet, one that goes through `..`, and the work folder
    // itself, so the check cannot rely on the target being there.
    struct Case {
        std::string route, field;
        std::filesystem::path place;
    } cases[] = {
        {"compress-path", "output_path", work / ".tevlo-server.lock"},
        {"pdf-path", "output_path", work / ".tevlo-server.pid"},
        {"compress-path", "output_path", work / other / "mine.pptx"},
        {"compress-path", "output_path", server_.tmp() / "alias" / ".tevlo-server.lock"},
        {"pdf-path", "output_path", work / "x" / ".." / ".tevlo-server.pid"},
        {"compress-path", "output_path", work / "new.pptx"},
        {"convert-path", "output_dir", work},
        {"convert-path", "output_dir", work / other},
        {"convert-path", "output_dir", server_.tmp() / "alias" / "published"},
    };
    // Taken after the first job, which is already counted; the refused requests must add nothing
    // to it.
    const std::size_t jobs_before = server_.job_count();
    for (const auto& c : cases) {
        const auto r = server_.post_json("/api/v1/" + c.route, R"({"pptx_path":)" + deck_json() + R"(,")" + c.field +
                                                                  R"(":)" + q(c.place) + "}");
        EXPECT_EQ(r.status, 400) << c.place;
        EXPECT_EQ(r.body, R"({"error":")" + c.field + kOutsideWorkDir + "\"}") << c.place;
    }
    EXPECT_EQ(server_.job_count(), jobs_before);
    EXPECT_EQ(fs::read_file(work / ".tevlo-server.lock"), "1:2\n");
    EXPECT_EQ(fs::read_file(work / ".tevlo-server.pid"), "1:2\n");
    EXPECT_FALSE(std::filesystem::exists(work / other / "mine.pptx"));

    // A link outside named as the output is replaced, not written through.
    const auto link = server_.tmp() / "link.pptx";
    // The link itself lies outside the work folder and only its target is inside, so this request
    // is accepted, unlike those through `alias`, where a folder on the way leads inside.
    std::filesystem::create_symlink(work / ".tevlo-server.lock", link);
    const auto r = server_.post_json("/api/v1/compress-path", R"({"pptx_path":)" + deck_json() + R"(,"output_path":)" +
                                                                  q(link) + "}");
    ASSERT_EQ(r.status, 202) << r.body;
    const auto rec = server_.wait_final(json_of(r)["job_id"]);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->state, jobs::JobState::done) << rec->error.value_or("");
    // The job is done and the name is no longer a link, so the result took the link's place; the
    // lock file keeps its text.
    EXPECT_FALSE(std::filesystem::is_symlink(link));
    EXPECT_EQ(fs::read_file(work / ".tevlo-server.lock"), "1:2\n");
}

// The place is checked again when the job starts: a folder swapped for a
// link into the work folder while the job waited is refused then.
TEST_F(PathRoutes, APlaceThatMovesIntoTheWorkFolderBeforeTheJobRunsIsRefused) {
    const auto work = server_.work_dir();
    tevlo::fs::write_file(work / ".tevlo-server.lock", "1:2\n");
    // At the time of the request this is an ordinary folder outside the work folder, so the first
    // check passes and the reply is 202.
    const auto out = server_.tmp() / "out";
    std::filesystem::create_directory(out);
    // Taking every free slot keeps the job waiting after it has been accepted, which gives the
    // test time to swap the folder.
    std::vector<jobs::SemaphorePermit> held;
    while (auto permit = server_.state().execution_slots.try_acquire()) held.push_back(std::move(*permit));
    // The file is named like the lock so that, once `out` is a link, the same path leads to the
    // lock file itself.
    const auto r = server_.post_json("/api/v1/compress-path", R"({"pptx_path":)" + deck_json() + R"(,"output_path":)" +
                                                                  json((out / ".tevlo-server.lock").string()).dump() + "}");
    ASSERT_EQ(r.status, 202) << r.body;
    // This remove takes only an empty folder and throws otherwise, so it also shows that the
    // waiting job has put nothing there.
    std::filesystem::remove(out);
    std::filesystem::create_symlink(work, out);
    // The slots are given back only after the swap; any earlier, the job could start while `out`
    // was still a real folder.
    held.clear();
    const auto rec = server_.wait_final(json_of(r)["job_id"]);
    ASSERT_TRUE(rec);
    // The client already has its 202, so the refusal can only be reported through the job's
    // record.
    EXPECT_EQ(rec->state, jobs::JobState::failed);
    EXPECT_EQ(rec->error.value_or(""), std::string("output_path") + kOutsideWorkDir);
    EXPECT_EQ(fs::read_file(work / ".tevlo-server.lock"), "1:2\n");
}

// A path job whose output folder is moved away, or whose link to it is
// re-pointed, while it works fails with the cause, and its unfinished result
// is left nowhere: not in the moved folder, not where the path now leads.
TEST_F(PathRoutes, AnOutputFolderMovedAwayFailsTheJobAndLeavesNoUnfinishedResult) {
    namespace stdfs = std::filesystem;
    const stdfs::path tmp = server_.tmp();
    // Stand-in tools that wait until the folder has been moved, then fail:
    // the movie is kept and the deck is finished after the move.
    const stdfs::path moved = tmp / "moved.flag";
    stdfs::create_directories(tmp / "tools");
    for (const char* name : {"ffmpeg", "ffprobe"}) {
        // The script answers -version at once, so a probe of the tool succeeds. Any other call
        // looks for the flag file every 0.1 s, at most 3000 times, or about five minutes, and then
        // fails, so a tool does not linger for good if the test breaks off.
        fs::write_file(tmp / "tools" / name,
                       "#!/bin/sh\ncase \"$1\" in -version) echo \"$0 version 6\"; exit 0;; esac\n"
                       "i=0; while [ ! -e '" + moved.string() + "' ] && [ $i -lt 3000 ]; do sleep 0.1; i=$((i+1)); done\n"
                       "exit 1\n");
        ::chmod((tmp / "tools" / name).c_str(), 0755);
    }
    tevlo::testing::ScopedEnv forced{"TEVLO_FORCE_FFMPEG", std::string("1")};
    tevlo::testing::ScopedEnv tools{"TEVLO_FFMPEG_DIR", (tmp / "tools").string()};
    write_movie_deck(tmp / "movie.pptx", 1u << 20);

    for (const bool relink : {false, true}) {
        SCOPED_TRACE(relink ? "link re-pointed" : "folder moved");
        // Both rounds use the same names, so the first one's remains must go. The flag has to be
        // gone before the job is posted, or the tools would stop waiting at once and the job could
        // finish before the move.
        stdfs::remove_all(tmp / "out");
        stdfs::remove(moved);
        stdfs::create_directories(tmp / "out" / "a");
        stdfs::create_directories(tmp / "out" / "b");
        // The target is relative and is resolved from the link's own folder, so `out/link` leads
        // to `out/a`.
        stdfs::create_directory_symlink("a", tmp / "out" / "link");
        // Through the link or directly, the result is begun in `out/a`, which is why parts_in_a
        // can watch that one folder in both rounds.
        const stdfs::path output = tmp / "out" / (relink ? "link" : "a") / "slim.pptx";
        const auto r = server_.post_json("/api/v1/compress-path", json{{"pptx_path", (tmp / "movie.pptx").string()},
                                                                       {"output_path", output.string()}}
                                                                      .dump());
        ASSERT_EQ(r.status, 202) << r.body;
        // Its result has begun in the folder.
        const auto parts_in_a = [&] {
            // An unfinished result is known by the start of its name; the same test is used below
            // to look for leftovers.
            for (const auto& e : stdfs::directory_iterator(tmp / "out" / "a"))
                if (e.path().filename().string().starts_with(".tevlo-")) return true;
            return false;
        };
        // Three minutes is less than the five the tools wait, so the folder is still moved while
        // they are held, even if the job is slow to begin.
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(3);
        while (!parts_in_a() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // The loop ends on success or on time running out, so the folder is looked at once more to
        // learn which. The answer is asserted only after the tools are released and the job has
        // ended, so that a failure here does not leave it running.
        const bool working = parts_in_a();
        // With the link re-pointed, the path stays valid but leads to `b`; with the folder
        // renamed, it leads nowhere and the unfinished file travels along to `elsewhere`. The job
        // must notice both.
        if (relink) {
            stdfs::remove(tmp / "out" / "link");
            stdfs::create_directory_symlink("b", tmp / "out" / "link");
        } else {
            stdfs::rename(tmp / "out" / "a", tmp / "out" / "elsewhere");
        }
        // Written last: it releases the tools, and the deck must be finished only after the move.
        fs::write_file(moved, "");
        const auto rec = server_.wait_final(json_of(r)["job_id"]);
        ASSERT_TRUE(working) << "the job never began its result";
        ASSERT_TRUE(rec);
        EXPECT_EQ(rec->state, jobs::JobState::failed);
        // The message names the path as the client gave it, so in the second round its folder is
        // `out/link` and not the folder behind the link.
        EXPECT_NE(rec->error.value_or("").find("cannot write " + output.string() + ": its folder " +
                                               output.parent_path().string() +
                                               " was moved or replaced while the result was made"),
                  std::string::npos)
            << rec->error.value_or("");
        std::vector<std::string> left;
        // Walking all of `out` covers `a`, `b` and `elsewhere` in one go. A finished slim.pptx
        // counts as a leftover too, since the job has failed.
        for (const auto& e : stdfs::recursive_directory_iterator(tmp / "out"))
            if (e.path().filename().string().starts_with(".tevlo-") || e.path().filename() == "slim.pptx")
                left.push_back(e.path().string());
        EXPECT_EQ(left, std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace tevlo::server::api::test
