// The four job bodies on real decks, the cloud compile double and Debian's
// chromium, and the faults the bodies must not have.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <tuple>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "convert/cloud.hpp"
#include "core/fs.hpp"
#include "core/process.hpp"
#include "job_fixture.hpp"
#include "server/jobs/bodies.hpp"
#include "server/jobs/starters.hpp"
#include "server/jobs/task.hpp"
#include "support/cloud_double.hpp"
#include "support/deck_builder.hpp"
#include "support/scratch.hpp"
#include "support/small_disk.hpp"

namespace tevlo::server::jobs::testing {
namespace {

using namespace std::chrono_literals;
using tevlo::testing::CloudDouble;
using tevlo::testing::CloudReply;
using tevlo::testing::CloudRequest;
using tevlo::testing::UseCloudDouble;
namespace stdfs = std::filesystem;

// Reads the raw bytes to the end. A file that cannot be opened gives an empty string, so a caller
// that needs the file to exist must check that separately.
std::string read_all(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Process ids whose command line mentions `needle`.
std::vector<int> processes_mentioning(const std::string& needle) {
    std::vector<int> out;
    DIR* d = ::opendir("/proc");
    while (dirent* e = ::readdir(d)) {
        // Names that are not numbers, such as "self", turn into 0 and are skipped.
        const int pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        // The arguments in cmdline are separated by NUL bytes, so the needle has to lie within one
        // argument. A process that ends between the listing and this read gives an empty string
        // and does not match.
        std::string cmd = read_all(stdfs::path("/proc") / e->d_name / "cmdline");
        if (cmd.find(needle) != std::string::npos) out.push_back(pid);
    }
    ::closedir(d);
    return out;
}

// Gives each test a compile service double and a temporary folder of its own under tmp(). Leftover
// print folders can then be counted without meeting those of other programs on the machine.
class Bodies : public JobsFixture {
protected:
    Bodies() : JobsFixture(4), use_(cloud_) { stdfs::create_directories(systmp()); }
    // Makes the folder that belongs to a new id under the work directory, where the /preview/ and
    // /download/ addresses of a job expect its files. Each call overwrites dir, so a test that
    // runs several jobs must look at one job's files before it asks for the next folder.
    JobId fresh_job_dir(stdfs::path& dir) {
        const JobId id = new_job_id();
        dir = state_.work_dir / id;
        stdfs::create_directories(dir);
        return id;
    }
    // The system temporary folder of the jobs (their print folders).
    stdfs::path systmp() const { return tmp() / "systmp"; }
    // Print folders left in it.
    std::vector<std::string> print_folders() const { return tevlo::testing::names_in(systmp(), "tevlo_pdf_"); }
    // Declared before use_, which is built from it and is therefore destroyed first.
    CloudDouble cloud_;
    UseCloudDouble use_;
    tevlo::testing::ScopedEnv tmpdir_{"TMPDIR", (tmp() / "systmp").string()};
};

// The output lies inside the job's own folder, which is the condition for a preview address; the
// next convert test but one covers an output outside it.
TEST_F(Bodies, ConvertJobWritesThePlayerAndItsUrls) {
    stdfs::path dir;
    const JobId id = fresh_job_dir(dir);
    start_convert_job(state_, id, test_deck("shp-picture.pptx"), dir / "published", VideoFormat::hevc, "cinema",
                      true, false, true, std::string("wm"), std::nullopt, false);
    auto r = wait_final(id);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->state, JobState::done) << r->error.value_or("");
    EXPECT_EQ(r->phase, JobPhase::done);
    EXPECT_EQ(r->progress, 100);
    EXPECT_EQ(r->stage, "转换完成");
    EXPECT_EQ(r->preview_url, "/preview/" + id + "/published/index.html");
    EXPECT_EQ(r->download_url, "/download/" + id);
    // The reported size is that of the page on disk, not of the deck that went in.
    EXPECT_EQ(r->output_size_bytes, stdfs::file_size(dir / "published" / "index.html"));
    // A log line begins with a time stamp and a space. Cutting after the first space leaves the
    // text, which does not vary from run to run.
    EXPECT_EQ(r->logs.back().substr(r->logs.back().find(' ') + 1), "✅ 转换完成");
    // Shows that the theme argument travels all the way into the compile request.
    EXPECT_EQ(cloud_.last_request().field("theme"), "cinema");
    // Only the finished page is in the folder: no temporary name is left.
    EXPECT_EQ(std::distance(stdfs::directory_iterator(dir / "published"), stdfs::directory_iterator{}), 1);
}

// A slot of the reply that names no medium of the deck is said in the
// job's log; the job still ends done.
TEST_F(Bodies, ConvertJobLogsSlotsThatNameNoMedium) {
    // Starts from the double's normal reply and adds one slot whose zip_path is not in the deck.
    // The other slots stay valid, so the job has a page to finish and the count in the warning is
    // exactly 1.
    cloud_.set_script([](const CloudRequest& req) {
        nlohmann::json reply = nlohmann::json::parse(CloudDouble::echo_body(req));
        reply["asset_slots"].push_back(
            {{"id", "x"}, {"zip_path", "ppt/media/gone.png"}, {"asset_key", "g"}, {"ext", "png"}, {"kind", "m"}});
        return CloudDouble::answer(200, reply.dump())(req);
    });
    stdfs::path dir;
    const JobId id = fresh_job_dir(dir);
    start_convert_job(state_, id, test_deck("shp-picture.pptx"), dir / "published", VideoFormat::hevc, "dark", true,
                      false, false, std::nullopt, std::nullopt, false);
    const auto r = wait_final(id);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->state, JobState::done) << r->error.value_or("");
    const std::string want = "⚠ 云端回复中有 1 个媒体槽位未对应本课件的任何媒体，已跳过（首个：ppt/media/gone.png）";
    // Looking for the "] " that closes the time stamp pins both ends of the message: text before
    // or after it would not match.
    EXPECT_TRUE(std::any_of(r->logs.begin(), r->logs.end(),
                            [&](const std::string& line) { return line.ends_with("] " + want); }))
        << ::testing::PrintToString(r->logs);
}

// Two jobs share one output folder outside the work directory. The first succeeds but gets no
// preview address; the second names a deck that does not exist.
TEST_F(Bodies, ConvertJobOutsideItsFolderHasNoPreviewAndAFailureKeepsItsLastProgress) {
    const auto out = tmp() / "elsewhere";
    JobId id = start_convert_job(state_, new_job_id(), test_deck("minimal.pptx"), out, VideoFormat::mp4, "dark", true,
                                 false, false, std::nullopt, std::nullopt, false);
    auto r = wait_final(id);
    ASSERT_TRUE(r && r->state == JobState::done) << (r ? r->error.value_or("") : "timeout");
    EXPECT_FALSE(r->preview_url) << "a URL under /preview/ would point nowhere";

    const auto missing = tmp() / "nope.pptx";
    id = start_convert_job(state_, new_job_id(), missing, out, VideoFormat::mp4, "dark", true, false, false,
                           std::nullopt, std::nullopt, false);
    r = wait_final(id);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->state, JobState::failed);
    // The failure leaves progress and stage where the compile step had put them instead of
    // resetting them. The number agrees with the convert mapping in ProcessMapping: 10 + 88 × 0.08
    // = 17.04, rounded to 17.
    EXPECT_EQ(r->progress, 17);
    EXPECT_EQ(r->stage, "薄壳云端核心编译中...");
    // The error keeps its cause, as the command line shows it.
    const std::string error = "Cannot open " + missing.string() + ": No such file or directory";
    EXPECT_EQ(r->error, error);
    EXPECT_EQ(r->logs.back().substr(r->logs.back().find(' ') + 1), "云端编译失败: " + error);
}

// Both failures aim at a file that already has content. The output must be replaced only by a
// finished deck, so "precious" has to survive a refusal at the start as well as a pipeline that
// breaks halfway.
TEST_F(Bodies, CompressJobFailureTextsAndAnEarlierOutputSurvives) {
    const auto out = tmp() / "keep.pptx";
    fs::write_file(out, "precious");
    // A folder exists but is not a deck, so a plain existence check would let it through.
    const auto dir_input = tmp();
    const JobId id = start_compress_job(state_, new_job_id(), dir_input, out, {}, std::nullopt, false);
    auto r = wait_final(id);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->state, JobState::failed);
    // Progress and stage still show the waiting state because the input is refused before the
    // pipeline reports anything.
    EXPECT_EQ(r->progress, 2);
    EXPECT_EQ(r->stage, "排队等待执行槽位...");
    EXPECT_EQ(r->error, "Input PPTX not found: " + dir_input.string());
    EXPECT_EQ(r->logs.back().substr(r->logs.back().find(' ') + 1), "压缩失败: " + *r->error);
    EXPECT_EQ(read_all(out), "precious") << "a failed run never destroys a file that was there";

    // A broken package: the pipeline fails after it began.
    const auto junk = tmp() / "junk.pptx";
    // These bytes are no zip archive, but the path is a regular file, so the input check passes
    // and the failure comes from reading the package.
    fs::write_file(junk, std::string(4096, 'j'));
    const JobId id2 = start_compress_job(state_, new_job_id(), junk, out, {}, std::nullopt, false);
    r = wait_final(id2);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->state, JobState::failed);
    // A failed job must not go on showing tasks as if they were still running.
    EXPECT_TRUE(r->active_tasks.empty());
    EXPECT_EQ(read_all(out), "precious");
}

TEST_F(Bodies, AnOutputThatCannotBeWrittenFailsTheJobBeforeAnyWork) {
    // A folder where the deck should go, and a file where its folder should
    // be: the job says so in plain words before it reads the deck.
    stdfs::create_directories(tmp() / "taken");
    fs::write_file(tmp() / "file", "x");
    const std::pair<stdfs::path, std::string> rows[] = {
        {tmp() / "taken", "the output path " + (tmp() / "taken").string() + " is a folder"},
        {tmp() / "file" / "out.pptx", "cannot write in " + (tmp() / "file").string() + ": it is a file, not a folder"},
    };
    // The deck itself is valid, so the output path is the sole reason for each failure.
    for (const auto& [out, message] : rows) {
        const JobId id = start_compress_job(state_, new_job_id(), test_deck("shp-movie-props.pptx"), out, {},
                                            std::nullopt, false);
        auto r = wait_final(id);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->state, JobState::failed);
        EXPECT_EQ(r->error, message);
        EXPECT_EQ(r->progress, 2) << "no slimming event came before the failure";
        EXPECT_EQ(r->logs.back().substr(r->logs.back().find(' ') + 1), "压缩失败: " + message);
    }
    // The refused job must not leave a temporary file in the folder it was pointed at.
    EXPECT_TRUE(stdfs::is_empty(tmp() / "taken"));
}

// The jobs may overlap in time. Each must build its deck under a name of its own and put it in
// place whole; whichever finishes last wins, and both still end done.
TEST_F(Bodies, TwoJobsNamingOneOutputNeverInterleave) {
    const auto out = tmp() / "same.pptx";
    const JobId a = start_compress_job(state_, new_job_id(), test_deck("dml-fill.pptx"), out, {}, std::nullopt, false);
    const JobId b = start_compress_job(state_, new_job_id(), test_deck("shp-movie-props.pptx"), out, {}, std::nullopt, false);
    auto ra = wait_final(a);
    auto rb = wait_final(b);
    ASSERT_TRUE(ra && rb);
    ASSERT_EQ(ra->state, JobState::done);
    ASSERT_EQ(rb->state, JobState::done);
    // Read after both jobs are final, since until then the file could still be replaced. Two
    // different decks are used so that a mixture would hardly match either job's reported size.
    const auto size = stdfs::file_size(out);
    EXPECT_TRUE(size == ra->output_size_bytes || size == rb->output_size_bytes) << "the file is one job's whole output";
    // A leftover ".part" name would mean that a job did not move or remove its temporary output.
    for (const auto& e : stdfs::directory_iterator(tmp())) {
        EXPECT_EQ(e.path().filename().string().find(".part"), std::string::npos) << e.path();
    }
}

// The page is written in a private folder in the job's own folder, the
// browser's profile in a private folder in the system temporary folder; both
// go when the job ends.
TEST_F(Bodies, PdfJobWritesItsPageInTheJobFolderAndLeavesNothing) {
    stdfs::path dir;
    const JobId id = fresh_job_dir(dir);
    // Slow the conversion so the page's folder can be looked at while it exists.
    cloud_.set_script([](const CloudRequest& req) {
        CloudReply r = CloudDouble::echo(req);
        // Holding back the reply headers keeps the job waiting for the compile service for 1.5 s,
        // long enough for the loop below, which looks every 5 ms, to catch the folder.
        r.delay_before_headers = 1500ms;
        return r;
    });
    start_pdf_job(state_, id, test_deck("test_slides.pptx"), dir / "output.pdf", "test_slides.pdf", false,
                  std::nullopt, std::nullopt, false);
    const auto page_folders = [&] { return tevlo::testing::names_in(dir, ".pdf_work_"); };
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (page_folders().empty() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    // An assertion rather than an expectation, because the lines below index the first name.
    ASSERT_EQ(page_folders().size(), 1u);
    struct stat st {};
    // lstat does not follow a symbolic link, so the mode is that of the entry itself.
    ASSERT_EQ(::lstat((dir / page_folders()[0]).c_str(), &st), 0);
    // The mask drops the file type bits. 0700 means that the owner alone can enter the folder
    // while the page lies in it.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    auto r = wait_final(id);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->state, JobState::done) << r->error.value_or("");
    EXPECT_EQ(r->progress, 100);
    EXPECT_EQ(r->preview_url, "/preview/" + id + "/output.pdf");
    EXPECT_EQ(r->output_size_bytes, stdfs::file_size(dir / "output.pdf"));
    // A PDF file begins with these five bytes, so an error page saved under the name would not
    // pass.
    EXPECT_EQ(read_all(dir / "output.pdf").substr(0, 5), "%PDF-");
    EXPECT_TRUE(print_folders().empty());
    EXPECT_EQ(tevlo::testing::names_in(systmp()), std::vector<std::string>{});
    EXPECT_EQ(std::distance(stdfs::directory_iterator(dir), stdfs::directory_iterator{}), 1) << "the PDF alone";
    // The PDF job is given no theme; the request must carry the light one.
    EXPECT_EQ(cloud_.last_request().field("theme"), "light");
}

// With the system temporary folder on a small disk, a deck whose medium is
// larger than that disk prints: the pdf job's page is written in the job's
// folder, a path job's beside its output, and the process job prints its
// player where it lies. Only the browser's small profile is in the
// temporary folder.
TEST_F(Bodies, PrintsNeedNoRoomForTheirPageInTheTemporaryFolder) {
    // Mounted in /tmp: the browser's folders in it need a short path.
    std::optional<tevlo::testing::ScopedEnv> short_tmp(std::in_place, "TMPDIR", "/tmp");
    // The shift gives 16 × 1048576 bytes, or 16 MiB. The deck's medium below is 24 MiB, so a copy
    // of the page in this folder could not fit.
    tevlo::testing::SmallDisk disk(16u << 20);
    // Ends the first override before the second begins, so that each one restores the value it
    // found.
    short_tmp.reset();
    // Where the disk cannot be mounted the test is skipped with the reason, not failed.
    if (!disk.mounted()) GTEST_SKIP() << disk.reason();
    tevlo::testing::ScopedEnv small_tmp{"TMPDIR", disk.path().string()};
    const stdfs::path deck = tmp() / "movie.pptx";
    {
        tevlo::testing::DeckBuilder builder;
        builder.add_media("ppt/media/media1.mp4", tevlo::testing::noise_bytes(24u << 20));
        const std::string slide = builder.add_slide({}, "");
        // Ties the movie to the slide, so it is a medium the deck uses and not a stray part of the
        // package.
        builder.add_relationship(slide, "rIdM", "video", "../media/media1.mp4");
        builder.write(deck);
    }
    stdfs::path dir;
    JobId id = fresh_job_dir(dir);
    // First case: the output lies in the job's own folder. The longer wait allows for printing a
    // page of more than 24 MiB.
    start_pdf_job(state_, id, deck, dir / "output.pdf", "movie.pdf", false, std::nullopt, std::nullopt, false);
    auto r = wait_final(id, 180s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->state, JobState::done) << r->error.value_or("");

    // Second case: a chosen path outside the job folder. Its parent does not exist yet, so the job
    // has to create it, and afterwards it may hold the PDF and nothing else.
    const stdfs::path elsewhere = tmp() / "chosen" / "movie.pdf";
    id = fresh_job_dir(dir);
    start_pdf_job(state_, id, deck, elsewhere, "movie.pdf", false, std::nullopt, std::nullopt, false);
    r = wait_final(id, 180s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->state, JobState::done) << r->error.value_or("");
    EXPECT_EQ(tevlo::testing::names_in(elsewhere.parent_path()), std::vector<std::string>{"movie.pdf"});

    id = fresh_job_dir(dir);
    // Third case: no slimmed deck, but player and PDF, which makes two outputs. The PDF is printed
    // from the player in published, without a second copy.
    start_process_job(state_, id, deck, dir, false, true, true, compress::CompressPreset::balanced, VideoFormat::hevc,
                      "dark", true, false, true, std::nullopt, std::nullopt, false);
    r = wait_final(id, 180s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->state, JobState::done) << r->error.value_or("");
    ASSERT_EQ(r->outputs.size(), 2u) << nlohmann::json(r->logs).dump();
    EXPECT_GT(stdfs::file_size(dir / "published" / "index.html"), 24u << 20) << "the player holds the medium";
    // Three prints have used this disk by now, and none may leave a profile behind.
    EXPECT_EQ(tevlo::testing::names_in(disk.path()), std::vector<std::string>{});
}

// The page of a hostile reply reaches for the work directory (relative
// paths from where it is printed, the work directory's own path): the PDF
// that the client downloads shows nothing of it, for the PDF job and for
// the process job that prints its player.
TEST_F(Bodies, APrintedPageShowsNothingOfTheWorkDir) {
    // The folder's name is the marker. If a frame managed to show a listing of the work directory,
    // the name would appear in the printed text.
    stdfs::create_directories(state_.work_dir / "SOMEONEELSESJOB4F1D");
    // The page is printed from a folder inside the job folder, so "../" reaches the job folder and
    // "../../" the work directory. The third frame climbs one level higher, and the fourth uses
    // the absolute path. Placeholder 0 gives each frame a size that leaves room for a listing to
    // show.
    const std::string reach = fmt::format(
        "<p>OWN-PAGE</p><iframe src=\"../\" {0}></iframe><iframe src=\"../../\" {0}></iframe>"
        "<iframe src=\"../../../\" {0}></iframe><iframe src=\"file://{1}/\" {0}></iframe></body></html>",
        "width=\"800\" height=\"600\"",
        state_.work_dir.string());
    cloud_.set_script([reach](const CloudRequest& req) {
        CloudReply r = CloudDouble::echo(req);
        auto j = nlohmann::json::parse(r.body);
        // The double's reply stays valid except for this field, so the hostile markup travels
        // through the ordinary path into the page.
        j["body_suffix"] = reach;
        r.body = j.dump();
        return r;
    });
    const auto text_of = [](const stdfs::path& pdf) {
        process::RunOptions capture;
        capture.capture_stdout = true;
        // The "-" makes pdftotext write to standard output, which is captured instead of landing
        // in a file.
        return process::run({"pdftotext", pdf.string(), "-"}, capture).out;
    };

    stdfs::path dir;
    JobId id = fresh_job_dir(dir);
    start_pdf_job(state_, id, test_deck("minimal.pptx"), dir / "output.pdf", "minimal.pdf", false, std::nullopt,
                  std::nullopt, false);
    auto r = wait_final(id);
    ASSERT_TRUE(r && r->state == JobState::done) << (r ? r->error.value_or("") : "timeout");
    std::string text = text_of(dir / "output.pdf");
    // Proves that the added markup was printed and that text extraction works. Without it, the
    // missing marker below would prove nothing.
    EXPECT_NE(text.find("OWN-PAGE"), std::string::npos) << text;
    // Searches for the start of the marker only, so a listing that wraps or cuts the long name can
    // still be caught.
    EXPECT_EQ(text.find("SOMEONEELSESJOB"), std::string::npos) << text;

    // Runs the same reply through the process job, which prints the finished player from published
    // and not a page made for printing.
    id = fresh_job_dir(dir);
    start_process_job(state_, id, test_deck("minimal.pptx"), dir, false, true, true, compress::CompressPreset::balanced,
                      VideoFormat::hevc, "dark", true, false, true, std::nullopt, std::nullopt, false);
    r = wait_final(id, 180s);
    ASSERT_TRUE(r && r->state == JobState::done) << (r ? r->error.value_or("") : "timeout");
    text = text_of(dir / "output.pdf");
    EXPECT_NE(text.find("OWN-PAGE"), std::string::npos) << text;
    EXPECT_EQ(text.find("SOMEONEELSESJOB"), std::string::npos) << text;
    EXPECT_TRUE(print_folders().empty());
}

TEST_F(Bodies, APageThatNeverFinishesPrintingFailsInTimeAndLeavesNoBrowser) {
    cloud_.set_script([](const CloudRequest& req) {
        CloudReply r = CloudDouble::echo(req);
        auto j = nlohmann::json::parse(r.body);
        // The loop never yields, so the page cannot finish loading and only the time limit can end
        // the print.
        j["packed_script_tag"] = "<script>while (true) {}</script>";
        r.body = j.dump();
        return r;
    });
    stdfs::path dir;
    const JobId id = fresh_job_dir(dir);
    // The inputs are filled by hand and the body is spawned directly, because the limit is a field
    // here while the start_pdf_job calls in these tests pass none.
    PdfJobInputs in;
    in.input_path = test_deck("minimal.pptx");
    in.output_path = dir / "output.pdf";
    in.work_dir = state_.work_dir;
    in.print_time_limit = 8s;
    const auto t0 = std::chrono::steady_clock::now();
    const JobId got = register_and_spawn(
        state_, id, JobKind::pdf,
        [](const JobId& i) {
            // The smallest record that can be registered: the id and the kind. The rest keeps its
            // defaults until the body updates it.
            JobRecord r;
            r.id = i;
            r.job_type = JobKind::pdf;
            return r;
        },
        [in](const JobUpdateContext& uc) { return run_pdf_job(uc, in); },
        std::nullopt, false);
    auto r = wait_final(got, 120s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->state, JobState::failed);
    // The error joins the step that failed with its cause, and the 8 s is the limit set above.
    EXPECT_EQ(r->error, "本地浏览器 PDF 导出失败: the browser did not finish printing within 8 s and was stopped");
    // Much looser than the limit, to leave time for the compile, the browser's start and its
    // shutdown, yet short enough to show that the job did not hang.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
    EXPECT_FALSE(stdfs::exists(dir / ("output.pdf")));
    // The browser's processes are ended with the job; a loaded machine may
    // take a moment to take them away.
    const std::string printing = (systmp() / "tevlo_pdf_").string();
    // The profile folder's path stands in the browser's command line, and it lies under this
    // test's own temporary folder, so other browsers on the machine do not match. The loop waits
    // up to 500 × 20 ms = 10 s.
    for (int i = 0; i < 500 && !processes_mentioning(printing).empty(); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(processes_mentioning(printing).empty()) << "a browser process outlived the job";
    EXPECT_TRUE(print_folders().empty());
}

// One combination of the outputs a process job is asked for.
struct FlagRow {
    bool pptx, html, pdf;
};

class ProcessFlags : public Bodies, public ::testing::WithParamInterface<FlagRow> {};

// Checks one combination both live, through the stream of updates, and at the end, through the
// record and the files. What is expected is built from the three flags, so the same body serves
// each row.
TEST_P(ProcessFlags, PhasesProgressOutputsAndFiles) {
    const FlagRow f = GetParam();
    stdfs::path dir;
    const JobId id = fresh_job_dir(dir);
    // A name with a space and Chinese characters goes through file names, titles and the slimmed
    // deck's suffix, which depends on whether the stem is plain ASCII.
    const auto input = dir / "季度 deck.pptx";
    stdfs::copy_file(test_deck("shp-picture.pptx"), input);
    // Every slot held until the stream is open, so it sees the whole run.
    std::vector<SemaphorePermit> slots;
    while (auto p = state_.execution_slots.try_acquire()) slots.push_back(std::move(*p));
    start_process_job(state_, id, input, dir, f.pptx, f.html, f.pdf, compress::CompressPreset::balanced,
                      VideoFormat::hevc, "dark", true, false, true, std::nullopt, std::nullopt, false);
    // The job is registered but cannot run while the test holds the slots, so no phase change is
    // missed.
    auto sub = state_.jobs->subscribe(id);
    ASSERT_TRUE(sub);
    // Destroying the permits gives the slots back, and the job starts.
    slots.clear();
    // Waiting for the final state first means the stream already holds the run's updates, so they
    // can be read below without blocking.
    auto r = wait_final(id, 180s);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->state, JobState::done) << r->error.value_or("");
    EXPECT_EQ(r->progress, 100);

    const ProcessSpans spans = process_spans(f.pptx, f.html, f.pdf);
    std::vector<JobPhase> phases;
    std::uint8_t last_progress = 0;
    while (auto got = sub->receiver.try_recv()) {
        if (!got->value) break;
        const JobRecord& s = got->value->record();
        // Runs of updates in one phase are folded into one entry. The list then shows the order of
        // phases, and a return to an earlier phase would appear as an extra entry.
        if (phases.empty() || phases.back() != s.phase) phases.push_back(s.phase);
        EXPECT_GE(s.progress, last_progress) << "progress never goes back";
        last_progress = s.progress;
        // Each step has to stay within its own share of the bar; otherwise the next step would
        // begin below the progress already shown.
        if (s.phase == JobPhase::pptx) EXPECT_LE(s.progress, spans.slim_end);
        if (s.phase == JobPhase::html) EXPECT_LE(s.progress, spans.html_end);
        // The PDF step reports one fixed value. With all three outputs that is html_end, 82; with
        // the PDF alone html_end is 5, so the lower bound of 6 applies.
        if (s.phase == JobPhase::pdf) EXPECT_EQ(s.progress, std::max<std::uint8_t>(spans.html_end, 6));
    }
    std::vector<JobPhase> want_phases;
    std::vector<std::string> kinds;
    // The comma joins both pushes into one statement, so the condition governs the two of them.
    if (f.pptx) want_phases.push_back(JobPhase::pptx), kinds.push_back("pptx");
    if (f.html) want_phases.push_back(JobPhase::html), kinds.push_back("html");
    if (f.pdf) want_phases.push_back(JobPhase::pdf), kinds.push_back("pdf");
    want_phases.push_back(JobPhase::done);
    // A queued heartbeat copy may come first.
    if (!phases.empty() && phases.front() == JobPhase::queued) phases.erase(phases.begin());
    // With no output asked for, the expected list is just done: such a job succeeds at once with
    // an empty result.
    EXPECT_EQ(phases, want_phases);

    std::vector<std::string> got_kinds;
    for (const auto& e : r->outputs) {
        got_kinds.push_back(e.kind);
        // The recorded path has to name a real file, whose size must agree with the one shown to
        // the client.
        EXPECT_TRUE(stdfs::is_regular_file(e.file_path)) << e.file_path;
        EXPECT_EQ(e.size_bytes, stdfs::file_size(e.file_path));
        EXPECT_EQ(e.download_url, "/download/" + id + "/" + e.kind);
    }
    EXPECT_EQ(got_kinds, kinds);
    EXPECT_EQ(r->stage, "全部处理完成（已生成 " + std::to_string(kinds.size()) + " 份文件）");
    EXPECT_EQ(stdfs::exists(dir / "季度 deck_压缩版.pptx"), f.pptx);
    EXPECT_EQ(stdfs::exists(dir / "published" / "index.html"), f.html);
    EXPECT_EQ(stdfs::exists(dir / "output.pdf"), f.pdf);
    EXPECT_FALSE(stdfs::exists(dir / ".pdf_work"));
    EXPECT_TRUE(print_folders().empty());
    // The preview belongs to the player. A job that makes only a deck or a PDF has none.
    EXPECT_EQ(r->preview_url.has_value(), f.html);
    if (f.html) {
        // Outputs come in the order deck, player, PDF, so the player is at index 1 after a deck
        // and at 0 without one. Its download name comes from the deck, although the file on disk
        // is index.html.
        EXPECT_EQ(r->outputs.at(f.pptx ? 1 : 0).file_name, "季度 deck.html");
        // The player is titled after the user's deck, not the slimmed copy.
        bool titled = false;
        for (const auto& req : cloud_.requests()) titled |= req.field("title") == "季度 deck";
        EXPECT_TRUE(titled);
    }
    for (const auto& e : stdfs::directory_iterator(dir)) {
        EXPECT_EQ(e.path().filename().string().find(".part"), std::string::npos) << e.path();
    }
}

// Three flags give 2 × 2 × 2 = 8 rows, including the one that asks for nothing.
INSTANTIATE_TEST_SUITE_P(EightCombinations, ProcessFlags,
                         ::testing::Values(FlagRow{true, true, true}, FlagRow{true, true, false},
                                           FlagRow{true, false, true}, FlagRow{true, false, false},
                                           FlagRow{false, true, true}, FlagRow{false, true, false},
                                           FlagRow{false, false, true}, FlagRow{false, false, false}));

TEST_F(Bodies, ProcessJobWithAFailingPdfStepEndsDoneWithWhatItHas) {
    // A printer that gives up at once stands for any failed print.
    stdfs::path dir;
    const JobId id = fresh_job_dir(dir);
    // Calls the body directly, with no spawn and no queue, so the outcome is there when the call
    // returns and the print limit can be set.
    ProcessJobInputs in;
    in.input_path = test_deck("minimal.pptx");
    in.stem = "minimal";
    in.job_dir = dir;
    in.out_pptx = true;
    in.out_pdf = true;
    in.work_dir = state_.work_dir;
    in.print_time_limit = 1ms;  // the printer gives up at once
    const std::string kTooSlow =
        "本地浏览器 PDF 导出失败: the browser did not finish printing within 0.001 s and was stopped";
    JobUpdateContext uc{state_.jobs, id, std::chrono::steady_clock::now()};
    JobRecord rec;
    rec.id = id;
    rec.job_type = JobKind::process;
    // The record has to be in the registry before the body runs, because the body reports its
    // progress through the context under this id.
    state_.jobs->insert(rec, JobChannel::open(256));
    auto r = run_process_job(uc, in);
    ASSERT_TRUE(r);
    // One output was made, so the failed print is only a skipped step: the state is done and error
    // stays empty.
    EXPECT_EQ(r->state, JobState::done);
    EXPECT_FALSE(r->error);
    EXPECT_EQ(r->outputs.size(), 1u);
    EXPECT_EQ(r->stage, "全部处理完成（已生成 1 份文件）");
    bool skipped = false;
    // The cause is kept in the log, the one place where this job tells why the PDF is missing.
    for (const auto& l : r->logs) skipped |= l.find("PDF 跳过（" + kTooSlow + "）") != std::string::npos;
    EXPECT_TRUE(skipped);

    // PDF alone: the job fails with the message and its cause.
    stdfs::path dir2;
    const JobId id2 = fresh_job_dir(dir2);
    in.job_dir = dir2;
    // The same inputs without the deck leave the PDF as the sole output, so its failure leaves the
    // job with nothing to deliver.
    in.out_pptx = false;
    rec.id = id2;
    state_.jobs->insert(rec, JobChannel::open(256));
    JobUpdateContext uc2{state_.jobs, id2, std::chrono::steady_clock::now()};
    r = run_process_job(uc2, in);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->state, JobState::failed);
    EXPECT_EQ(r->error, kTooSlow);
    // The PDF step's starting value when it runs alone: the larger of html_end, 5, and 6.
    EXPECT_EQ(r->progress, 6);
    EXPECT_NE(r->logs.back().find("PDF 跳过（" + kTooSlow + "）"), std::string::npos);
}

// The text after a log line's "[1.2s] " stamp.
std::string log_text(const std::string& line) { return line.substr(line.find(' ') + 1); }

// Compares the whole text after the stamp, so a message with extra words does not count as found.
bool has_log(const JobRecord& r, const std::string& text) {
    return std::any_of(r.logs.begin(), r.logs.end(), [&](const std::string& l) { return log_text(l) == text; });
}

// Without a compile service, jobs must find out before they create folders or start a step.
// Whether that is a failure depends on whether something else can still be made.
TEST_F(Bodies, WithoutACompileServiceHtml5AndPdfFailOrAreSkippedAtOnce) {
    tevlo::testing::NoCompileService none;
    // Taken from the converter itself, so the test follows the wording the jobs use and keeps no
    // copy of it.
    const std::string message = convert::no_compile_service_message();

    stdfs::path dir;
    JobId id = fresh_job_dir(dir);
    start_convert_job(state_, id, test_deck("minimal.pptx"), dir / "published", VideoFormat::hevc, "dark", true, false,
                      true, std::nullopt, std::nullopt, false);
    auto r = wait_final(id);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->state, JobState::failed);
    EXPECT_EQ(r->error, message);
    // Compare the missing deck in the convert test, which fails at 17 because the compile step had
    // already begun.
    EXPECT_EQ(r->progress, 2) << "failed before any step began";
    EXPECT_EQ(log_text(r->logs.back()), "云端编译失败: " + message);
    EXPECT_FALSE(stdfs::exists(dir / "published"));

    id = fresh_job_dir(dir);
    start_pdf_job(state_, id, test_deck("minimal.pptx"), dir / "output.pdf", "minimal.pdf", false, std::nullopt,
                  std::nullopt, false);
    r = wait_final(id);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->state, JobState::failed);
    EXPECT_EQ(r->error, message);
    EXPECT_EQ(log_text(r->logs.back()), "PDF 渲染失败: " + message);
    EXPECT_EQ(std::distance(stdfs::directory_iterator(dir), stdfs::directory_iterator{}), 0) << "no work folder, no PDF";

    // Process jobs: with the slimmed deck asked for it is made and the job
    // ends done with what it has; without it there is nothing to make.
    for (const FlagRow f : {FlagRow{true, true, true}, FlagRow{true, false, true}, FlagRow{true, true, false},
                            FlagRow{false, true, true}, FlagRow{false, true, false}, FlagRow{false, false, true}}) {
        // Names the combination in a failure message, since six rows share the checks below.
        SCOPED_TRACE(::testing::Message() << "pptx " << f.pptx << " html " << f.html << " pdf " << f.pdf);
        // A new folder for each row, so files made by an earlier row cannot satisfy or spoil the
        // checks on existence.
        id = fresh_job_dir(dir);
        start_process_job(state_, id, test_deck("minimal.pptx"), dir, f.pptx, f.html, f.pdf,
                          compress::CompressPreset::balanced, VideoFormat::hevc, "dark", true, false, true,
                          std::nullopt, std::nullopt, false);
        r = wait_final(id);
        ASSERT_TRUE(r);
        EXPECT_FALSE(stdfs::exists(dir / "published"));
        EXPECT_FALSE(stdfs::exists(dir / "output.pdf"));
        // A step is logged as skipped only if it was asked for and a deck is still being made.
        // Without the deck the whole job fails, and its last log line is the bare message instead.
        EXPECT_EQ(has_log(*r, "HTML5 跳过（" + message + "）"), f.pptx && f.html);
        EXPECT_EQ(has_log(*r, "PDF 跳过（" + message + "）"), f.pptx && f.pdf);
        if (f.pptx) {
            ASSERT_EQ(r->state, JobState::done) << r->error.value_or("");
            EXPECT_FALSE(r->error);
            ASSERT_EQ(r->outputs.size(), 1u);
            EXPECT_EQ(r->outputs[0].kind, "pptx");
            EXPECT_TRUE(stdfs::is_regular_file(r->outputs[0].file_path));
            EXPECT_EQ(r->stage, "全部处理完成（已生成 1 份文件）");
            // The player was skipped, so there must be no preview address, even though it was
            // asked for.
            EXPECT_FALSE(r->preview_url);
        } else {
            EXPECT_EQ(r->state, JobState::failed);
            EXPECT_EQ(r->error, message);
            // The same value a queued job shows: the check comes before the first step.
            EXPECT_EQ(r->progress, 2);
            EXPECT_TRUE(r->outputs.empty());
            EXPECT_EQ(log_text(r->logs.back()), message);
        }
    }
    // The double counts what reaches it; zero shows that the jobs failed without sending a
    // request.
    EXPECT_EQ(cloud_.request_count(), 0u);
}

// The file is named .pptx, but its main part is declared as a slide show. The output takes its
// extension from the content type, so it becomes .ppsx and keeps opening as a show.
TEST_F(Bodies, ProcessJobKeepsTheDeckKindInItsOutputName) {
    stdfs::path dir;
    const JobId id = fresh_job_dir(dir);
    tevlo::testing::DeckBuilder deck;
    deck.set_content_type("ppt/presentation.xml",
                          "application/vnd.openxmlformats-officedocument.presentationml.slideshow.main+xml");
    deck.add_slide();
    deck.write(dir / "Show.pptx");
    start_process_job(state_, id, dir / "Show.pptx", dir, true, false, false, compress::CompressPreset::balanced,
                      VideoFormat::hevc, "dark", true, false, true, std::nullopt, std::nullopt, false);
    auto r = wait_final(id);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->state, JobState::done) << r->error.value_or("");
    ASSERT_EQ(r->outputs.size(), 1u);
    EXPECT_EQ(r->outputs[0].file_name, "Show_slim.ppsx");
    EXPECT_TRUE(stdfs::is_regular_file(dir / "Show_slim.ppsx"));
}

// When slimming would not make the deck smaller, the result is the input byte for byte. Both the
// compress job and the process job must still end done and say that nothing was saved.
TEST_F(Bodies, ADeckWithNothingToSlimComesBackUnchangedAndTheRecordsSaySo) {
    const std::string deck = tevlo::testing::deck_with_nothing_to_slim();
    stdfs::path dir;
    JobId id = fresh_job_dir(dir);
    fs::write_file(dir / "plain.pptx", deck);
    start_compress_job(state_, id, dir / "plain.pptx", dir / "out.pptx", {}, std::nullopt, false);
    auto r = wait_final(id);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->state, JobState::done) << r->error.value_or("");
    EXPECT_EQ(read_all(dir / "out.pptx"), deck);
    // 1048576 is 1024 × 1024. The same figure stands on both sides of the arrow because the output
    // is as large as the input.
    const std::string size = fmt::format("{:.2f} MB", deck.size() / 1048576.0);
    EXPECT_EQ(r->detail, size + " → " + size + "（已是最小体积，原样保留）");
    EXPECT_EQ(r->output_size_bytes, deck.size());
    ASSERT_TRUE(r->compress_report);
    EXPECT_EQ(r->compress_report->saved_bytes, 0u);
    // The log gives the longer reason, while the detail line above leaves out its last clause.
    EXPECT_TRUE(has_log(*r, "✅ PPTX 瘦身完成：" + size + " → " + size + "（已是最小体积，原样保留，瘦身后不会更小）"));

    // A second folder, since the process job chooses its output's name itself and writes it beside
    // its input.
    id = fresh_job_dir(dir);
    fs::write_file(dir / "plain.pptx", deck);
    start_process_job(state_, id, dir / "plain.pptx", dir, true, false, false, compress::CompressPreset::balanced,
                      VideoFormat::hevc, "dark", true, false, true, std::nullopt, std::nullopt, false);
    r = wait_final(id);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->state, JobState::done) << r->error.value_or("");
    ASSERT_EQ(r->outputs.size(), 1u);
    EXPECT_EQ(read_all(r->outputs[0].file_path), deck);
    EXPECT_EQ(r->outputs[0].size_bytes, deck.size());
    // The process note uses one decimal, so a deck below 0.05 MB reads as 0.0 MB on both sides,
    // unlike the two decimals of the compress job.
    EXPECT_EQ(r->outputs[0].note, "0.0 MB → 0.0 MB（已是最小体积，原样保留 · 原版式动画 100% 保留）");
}

TEST(ProcessMapping, SpansPercentsAndNames) {
    // The spans divide the bar among the steps asked for: with all three, slimming ends at 56 and
    // the player at 82. With fewer steps, the remaining ones get more room.
    EXPECT_EQ(process_spans(true, true, true).slim_end, 56);
    EXPECT_EQ(process_spans(true, true, true).html_end, 82);
    EXPECT_EQ(process_spans(true, true, false).slim_end, 64);
    EXPECT_EQ(process_spans(true, false, true).html_end, 72);
    EXPECT_EQ(process_spans(false, true, true).html_end, 72);
    // Even the last step stops at 99, because 100 is kept for the final update.
    EXPECT_EQ(process_spans(false, true, false).html_end, 99);
    EXPECT_EQ(process_spans(false, false, true).html_end, 5);
    // Convert: 10 + 88 x; PDF: 15 + 55 x (cap 70).
    EXPECT_EQ(map_percent(10, 88, 0, 99), 10);
    // 10 + 88 × 0.08 = 17.04, which gives 17.
    EXPECT_EQ(map_percent(10, 88, 0.08, 99), 17);
    // A fraction above 1 would give 10 + 132 = 142 and is held at the cap of 99.
    EXPECT_EQ(map_percent(10, 88, 1.5, 99), 99);
    // A negative fraction would give 10 - 88 = -78. It is held at 0 rather than wrapping round in
    // an unsigned type.
    EXPECT_EQ(map_percent(10, 88, -1, 99), 0);
    EXPECT_EQ(map_percent(15, 55, 0.24, 70), 28);
    EXPECT_EQ(map_percent(15, 55, 1.5, 70), 70);
    // 51 × 0.05 = 2.55 becomes 3, so values are rounded to the nearest whole number and not cut
    // off; with the offset of 5 that makes 8.
    EXPECT_EQ(map_percent(0, 51, 0.05, 255) + 5, 8);
    // A stem of plain ASCII gets "_slim". One character outside ASCII, as in "café", switches to
    // the Chinese suffix.
    EXPECT_EQ(slim_deck_name("Report"), "Report_slim.pptx");
    EXPECT_EQ(slim_deck_name("季度报告"), "季度报告_压缩版.pptx");
    EXPECT_EQ(slim_deck_name("café"), "café_压缩版.pptx");
    EXPECT_EQ(slim_deck_name("Show", "ppsx"), "Show_slim.ppsx");
    EXPECT_EQ(slim_deck_name("季度", "potm"), "季度_压缩版.potm");
    std::string long_stem;
    for (int i = 0; i < 82; ++i) long_stem += "压";
    // 82 characters of 3 bytes make 246 bytes. The suffix with its extension takes 1 + 9 + 5 = 15,
    // which leaves 255 - 15 = 240 bytes, exactly 80 whole characters. The stem is cut and the
    // suffix is kept.
    EXPECT_EQ(slim_deck_name(long_stem, "pptx", 255), long_stem.substr(0, 240) + "_压缩版.pptx");
    // "_slim.pptx" takes 10 bytes, so 245 of the 251 remain.
    EXPECT_EQ(slim_deck_name(std::string(251, 'a'), "pptx", 255), std::string(245, 'a') + "_slim.pptx");
    // Names that stand in a job folder or are offered for download hold no
    // control character.
    EXPECT_EQ(slim_deck_name("Re\x1Bport"), "Re\xEF\xBF\xBDport_压缩版.pptx");
    // C2 85 is the two-byte form of one control character, U+0085, and so becomes a single
    // replacement character. The printable "[2J" after the escape stays.
    EXPECT_EQ(download_name("a\x1B[2J\xC2\x85", ".pdf"), "a\xEF\xBF\xBD[2J\xEF\xBF\xBD.pdf");
    EXPECT_EQ(compress_stage_phase("analyze"), JobPhase::parse);
    // Stage names are matched with their case: "Repack" is not "repack" and falls to the media
    // phase.
    EXPECT_EQ(compress_stage_phase("Repack"), JobPhase::media);
    EXPECT_EQ(compress_stage_phase("repack"), JobPhase::emit);
}

}  // namespace
}  // namespace tevlo::server::jobs::testing

namespace tevlo::server::jobs::testing {
namespace {

// Builds a progress event with a fixed total of 10 assets. The stage name doubles as the message,
// so a test states only what it varies.
compress::CompressProgress event(const char* stage, std::uint8_t percent, std::uint64_t done,
                                 std::optional<std::string> log = std::nullopt) {
    compress::CompressProgress ev;
    ev.stage = stage;
    ev.message = stage;
    ev.percent = percent;
    ev.assets_done = done;
    ev.assets_total = 10;
    ev.log_line = std::move(log);
    return ev;
}

// Worker threads can deliver their events out of order. The record must take the furthest phase,
// percentage and count seen so far, and not simply the latest event.
TEST(CompressProgressEvents, LateEventsFromOtherThreadsNeverMoveTheRecordBack) {
    JobRecord r;
    r.job_type = JobKind::compress;
    r.progress = 2;
    const auto t0 = std::chrono::steady_clock::now();
    // The first event also takes the job from its initial state to running.
    apply_compress_event(r, event("analyze", 5, 0), t0);
    EXPECT_EQ(r.state, JobState::running);
    EXPECT_EQ(r.phase, JobPhase::parse);
    apply_compress_event(r, event("media", 60, 6), t0);
    apply_compress_event(r, event("media", 40, 4), t0);  // an older event of another thread
    // 60 and 6 stay although the event with 40 and 4 came last.
    EXPECT_EQ(r.progress, 60);
    EXPECT_EQ(r.assets_done, 6u);
    apply_compress_event(r, event("repack", 88, 10), t0);
    // This event is late in two ways: its phase, media, comes before emit, and 80 is below 88.
    // Neither may change the record, but its log line is still added.
    apply_compress_event(r, event("media", 80, 9, "late line"), t0);
    EXPECT_EQ(r.phase, JobPhase::emit);
    EXPECT_EQ(r.progress, 88);
    EXPECT_NE(r.logs.back().find("late line"), std::string::npos) << "a log line is never dropped";
    apply_compress_event(r, event("done", 100, 10), t0);
    EXPECT_EQ(r.phase, JobPhase::done);
    EXPECT_EQ(r.progress, 99) << "100 only with the done update";
    // The pipeline's own "done" is not the end of the job: the state stays running until the final
    // update, so a client does not fetch a result that is not yet recorded.
    EXPECT_EQ(r.state, JobState::running);
}

// Uses the plain job fixture, since a compress job needs no compile service.
class InvalidText : public JobsFixture {};

TEST_F(InvalidText, PathsAndMessagesThatAreNotUtf8StillGiveValidJson) {
    // Linux file names are bytes and need not be valid UTF-8; ff and fe can never occur in it. The
    // deck does not exist, so the path also ends up in the error text.
    const auto bad = tmp() / "bad\xff\xfe.pptx";
    const JobId id = start_compress_job(state_, new_job_id(), bad, tmp() / "o\xff.pptx", {}, std::nullopt, false);
    auto sub = state_.jobs->subscribe(id);
    auto r = wait_final(id);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->state, JobState::failed);
    // EF BF BD is U+FFFD in UTF-8, the sign that stands in for bytes that could not be decoded.
    EXPECT_NE(r->error->find("\xEF\xBF\xBD"), std::string::npos);
    EXPECT_EQ(r->output_name, "o\xEF\xBF\xBD.pptx");
    const std::string json = job_record_json(*r);
    EXPECT_NO_THROW((void)nlohmann::json::parse(json));
    // nlohmann's dump throws by default on a string that is not valid UTF-8, so one uncleaned
    // field in the record would make this call fail.
    EXPECT_NO_THROW((void)job_record_to_value(*r).dump());
}

}  // namespace
}  // namespace tevlo::server::jobs::testing
