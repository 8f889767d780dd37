// The console commands run in process against the cloud compile double:
// convert, batch, pdf and the drop target, with their console lines, their
// temporary entries and their failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <optional>
#include <iostream>
#include <regex>
#include <sstream>

#include "cli/commands.hpp"
#include "cli/drop_target.hpp"
#include "cli_test_util.hpp"
#include "convert/cloud.hpp"
#include "convert/detail/print_limit.hpp"
#include "convert/pdf.hpp"
#include "convert/skeleton.hpp"
#include "core/zip.hpp"
#include "core/error.hpp"
#include "core/interrupt.hpp"
#include "support/cloud_double.hpp"

namespace tevlo::cli {
namespace {

namespace stdfs = std::filesystem;
using test::FakeOpener;
using test::lines_of;
using test::ScopedEnv;
using test::ScratchDir;
using test::slurp;
using test::spit;
using ::testing::HasSubstr;

// Matches six spaces, the elapsed seconds with one decimal, padded inside the brackets, then a
// percentage and a text, as in "      [  0.3s]   8% text".
const std::regex kConvertProgress(R"(      \[ *\d+\.\ds\] +\d+% .+)");
// The same line without a percentage. It is the looser pattern: the final ".+" would also accept a
// line that has one.
const std::regex kPdfProgress(R"(      \[ *\d+\.\ds\] .+)");

// Every test works in its own folder, which is also the system temporary
// folder of the commands (slim deck, PDF work folder).
class CommandsTest : public ::testing::Test {
protected:
    // The order of these members matters: TMPDIR takes its value from dir, and use_cloud is given
    // cloud. Members are destroyed in reverse, so the environment and the cloud hook end before
    // the folder and the double they refer to.
    ScratchDir dir;
    ScopedEnv tmpdir{"TMPDIR", dir.path().string()};
    // With these two set, a test neither opens a page nor waits for a key. Tests of the opener or
    // the prompt put their own ScopedEnv on top.
    ScopedEnv no_open{"TEVLO_NO_OPEN", std::string()};
    ScopedEnv no_pause{"TEVLO_NO_PAUSE", std::string()};
    tevlo::testing::CloudDouble cloud;
    tevlo::testing::UseCloudDouble use_cloud{cloud, 30};

    // Copies a sample deck into the test's folder and returns its path. The name may hold folders,
    // as in "in/a.pptx", and these are made first.
    stdfs::path deck(const std::string& name, const std::string& from = "shp-picture.pptx") {
        const stdfs::path p = dir / name;
        stdfs::create_directories(p.parent_path());
        test::copy_deck(from, p);
        return p;
    }
};

// True when the request's skeleton is the one built from `deck` itself.
bool skeleton_is_of(const tevlo::testing::CloudRequest& request, const stdfs::path& deck) {
    // Builds the skeleton again from the deck and compares it byte for byte with the one sent, so
    // it relies on the same deck giving the same bytes. A request without a skeleton part counts
    // as no match.
    zip::ZipReader reader = zip::ZipReader::open(deck);
    const auto* part = request.part("skeleton");
    return part && part->data == convert::build_zero_media_skeleton(reader).zip_bytes;
}

// A script that refuses the n-th request (counting from 1) and echoes the others.
tevlo::testing::CloudDouble::Script refuse_nth(int n) {
    // The counter is shared because the script is a copyable callable: every copy must count the
    // same requests. It is atomic so that the count holds when requests are answered on another
    // thread.
    auto count = std::make_shared<std::atomic<int>>(0);
    return [count, n](const tevlo::testing::CloudRequest& r) {
        // The count goes up before the comparison. With n = 2 the first request makes it 1 and is
        // echoed, the second makes it 2 and is refused, and the third makes it 3 and is echoed
        // again.
        if (++*count == n) {
            tevlo::testing::CloudReply reply;
            reply.status = 422;
            reply.body = R"({"code":"E_DECK","error":"deck rejected"})";
            return reply;
        }
        return tevlo::testing::CloudDouble::echo(r);
    };
}

// These are plain path functions, so no fixture, deck or cloud is needed; the paths under /d do
// not have to exist.
TEST(CommandPaths, StemsExtensionsAndOutputs) {
    EXPECT_EQ(input_stem("/d/talk.pptx"), "talk");
    EXPECT_EQ(input_stem("archive.final.pptx"), "archive.final");
    // A leading dot does not start an extension, so ".pptx" is all stem. The extension checks
    // below refuse it for the same reason.
    EXPECT_EQ(input_stem("/d/.pptx"), ".pptx");
    // A path that leaves no usable name falls back to a fixed one, so that the title is not "..".
    EXPECT_EQ(input_stem(".."), "presentation");
    // A byte that is not valid UTF-8 becomes U+FFFD, the three bytes EF BF BD.
    EXPECT_EQ(input_stem("/d/\xff.pptx"), "\xEF\xBF\xBD");
    // A bare file name gives "." and not an empty path, which is why the default outputs below
    // read "./talk.html".
    EXPECT_EQ(input_folder("talk.pptx"), ".");
    EXPECT_EQ(input_folder("/d/talk.pptx"), "/d");

    // The extension is compared without regard to case, and only the last one counts: "a.b.pptx"
    // is accepted, "a.pptx.bak" is not.
    for (const char* yes : {"a.pptx", "a.PPTX", "/x/b.pPtX", "a.b.pptx"}) EXPECT_TRUE(has_pptx_extension(yes)) << yes;
    for (const char* no : {".pptx", "pptx", "a.pptx.bak", "a.ppt", "..", "a.\xff" "pptx"})
        EXPECT_FALSE(has_pptx_extension(no)) << no;
    // Filtering keeps the order given and the spelling of each name.
    EXPECT_EQ(list_pptx_files({"a.txt", "b.PPTX", "c.pptx", ".pptx"}), (std::vector<stdfs::path>{"b.PPTX", "c.pptx"}));

    EXPECT_EQ(html_output_path("/d/talk.pptx", std::nullopt, false), "/d/talk.html");
    EXPECT_EQ(html_output_path("talk.pptx", std::nullopt, false), "./talk.html");
    // An output ending in .htm or .html, in any case, is the page itself. Anything else is a
    // folder that gets index.html, including "page.htmlx" and ".html", whose leading dot makes it
    // a name without an extension.
    EXPECT_EQ(html_output_path("talk.pptx", stdfs::path("out/page.HTM"), false), "out/page.HTM");
    EXPECT_EQ(html_output_path("talk.pptx", stdfs::path("page.html"), true), "page.html");
    EXPECT_EQ(html_output_path("talk.pptx", stdfs::path("site"), false), "site/index.html");
    EXPECT_EQ(html_output_path("talk.pptx", stdfs::path("page.htmlx"), false), "page.htmlx/index.html");
    EXPECT_EQ(html_output_path("talk.pptx", stdfs::path(".html"), false), ".html/index.html");
    EXPECT_EQ(default_pdf_output_path("/d/talk.pptx"), "/d/talk.pdf");
    EXPECT_EQ(default_compress_output_path("talk.pptx"), "./talk_压缩版.pptx");
    // Only the last extension is dropped before the suffix is added: "a.b.pptx" keeps "a.b".
    EXPECT_EQ(default_compress_output_path("/d/a.b.pptx"), "/d/a.b_压缩版.pptx");
}

TEST_F(CommandsTest, ConvertSlimsThenWritesThePageBesideTheDeck) {
    const stdfs::path input = deck("talk.pptx");
    ConvertArgs args;
    args.input = input;
    ::testing::internal::CaptureStdout();
    // The captured output is fetched before any check, so that failure messages are not swallowed
    // by the capture.
    const stdfs::path out = convert_to_html5(args);
    const auto lines = lines_of(::testing::internal::GetCapturedStdout());

    EXPECT_EQ(out, dir / "talk.html");
    EXPECT_THAT(slurp(out), ::testing::StartsWith(tevlo::testing::CloudDouble::kHeadPrefix));
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0], "[1/2] Compressing media locally in software (zero media upload)...");
    EXPECT_EQ(lines[1], "[2/2] Compiling XML skeleton via Nimbrel & assembling local HTML5...");
    EXPECT_THAT(lines[2], ::testing::EndsWith("s]   8% 正在提取零媒体 XML 骨架（音视频与图片 100% 保留在本地）..."));
    for (std::size_t i = 2; i + 1 < lines.size(); ++i) EXPECT_TRUE(std::regex_match(lines[i], kConvertProgress)) << lines[i];
    EXPECT_THAT(lines[lines.size() - 2], ::testing::EndsWith("s] 100% 单文件 HTML5 本地封装完成"));
    EXPECT_TRUE(std::regex_match(lines.back(), std::regex(R"(DONE in \d+\.\d\ds -> .*/talk\.html \(2 slides, \d+\.\d\d MB single file\))")))
        << lines.back();

    const auto request = cloud.last_request();
    // The slimmed copy went out, under the user's deck name.
    EXPECT_FALSE(skeleton_is_of(request, input));
    // The title comes from the input's name, although the file that was read for the skeleton is
    // the slim deck, which has a temporary name.
    EXPECT_EQ(request.field("title"), "talk");
    // Dark theme, no media download and no SCORM are the defaults, as the arguments set only the
    // input.
    EXPECT_EQ(request.field("theme"), "dark");
    EXPECT_EQ(request.field("disable_media_download"), "1");
    EXPECT_EQ(request.field("scorm"), "0");
    // The slim deck is gone after success.
    EXPECT_FALSE(stdfs::exists(slim_deck_path()));
}

// Every option is moved away from its default, so that a field which ignored its argument would
// show in the request.
TEST_F(CommandsTest, ConvertWithoutSlimmingUsesTheInputAndTheOptions) {
    const stdfs::path input = deck("in/deck.final.pptx");
    ConvertArgs args;
    args.input = input;
    // No .htm or .html extension, so this is a folder, and the page lands in site/index.html.
    args.output = dir / "site";
    args.no_compress = true;
    args.video_format = VideoFormat::mp4;
    args.theme = PlayerTheme::cinema;
    args.scorm = true;
    args.watermark = "机密";
    args.disable_media_download = false;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(convert_to_html5(args), dir / "site" / "index.html");
    const auto lines = lines_of(::testing::internal::GetCapturedStdout());
    ASSERT_FALSE(lines.empty());
    // The heading keeps its number 2 of 2 although the first step is skipped and prints nothing.
    EXPECT_EQ(lines[0], "[2/2] Compiling XML skeleton via Nimbrel & assembling local HTML5...");
    EXPECT_TRUE(stdfs::is_regular_file(dir / "site" / "index.html"));

    const auto request = cloud.last_request();
    // The title loses only ".pptx": the inner dot of "deck.final" stays.
    EXPECT_EQ(request.field("title"), "deck.final");
    EXPECT_EQ(request.field("theme"), "cinema");
    EXPECT_EQ(request.field("scorm"), "1");
    EXPECT_EQ(request.field("disable_media_download"), "0");
    EXPECT_EQ(request.field("watermark"), "机密");
}

// An output without an .htm/.html extension is a folder for index.html,
// whether it is there or not: every run writes into it.
TEST_F(CommandsTest, ConvertWritesIntoAFolderOutputOnEveryRun) {
    ConvertArgs args;
    args.input = deck("talk.pptx");
    args.no_compress = true;
    // One folder sits directly in the test's folder, the other needs two missing parents as well.
    // The second run of each finds both the folder and an earlier page in place and must replace
    // that page without an error.
    for (const stdfs::path& output : {dir / "site", dir / "nested" / "deeper" / "site"}) {
        args.output = output;
        for (int run = 1; run <= 2; ++run) {
            ::testing::internal::CaptureStdout();
            EXPECT_EQ(convert_to_html5(args), output / "index.html") << output << " run " << run;
            ::testing::internal::GetCapturedStdout();
            EXPECT_TRUE(stdfs::is_regular_file(output / "index.html"));
        }
    }
}

// Only what cannot be written is refused, before anything is slimmed or sent.
TEST_F(CommandsTest, ConvertRefusesOnlyAnOutputThatCannotBeWritten) {
    // Three ways an output can be impossible: index.html inside the folder is itself a folder, the
    // folder to write in is a plain file, and the page's own path is an existing folder.
    stdfs::create_directories(dir / "taken" / "index.html");
    spit(dir / "file", "x");
    stdfs::create_directories(dir / "folder.html");
    const std::string d = dir.path().string();
    const std::pair<stdfs::path, std::string> rows[] = {
        {dir / "taken", "the output path " + d + "/taken/index.html is a folder"},
        {dir / "file", "cannot write in " + d + "/file: it is a file, not a folder"},
        {dir / "folder.html", "the output path " + d + "/folder.html is a folder"},
    };
    ConvertArgs args;
    args.input = deck("talk.pptx");
    for (const auto& [output, message] : rows) {
        args.output = output;
        try {
            convert_to_html5(args);
            ADD_FAILURE() << "no error for " << output;
        } catch (const Error& e) {
            // The message names the path that is in the way, so the first row reports
            // taken/index.html and not the folder that was asked for.
            EXPECT_EQ(e.message(), message);
        }
    }
    // No request and no slim deck: the output is checked before the two costly steps, and slimming
    // is left on here so that this can be seen.
    EXPECT_EQ(cloud.request_count(), 0u);
    EXPECT_FALSE(stdfs::exists(slim_deck_path()));
}

// A run that fails takes away the folders it made for its page, and only
// those: a folder that was there, or one that holds something else, stays.
TEST_F(CommandsTest, AFailedConvertRemovesTheFoldersItMade) {
    ConvertArgs args;
    args.input = deck("talk.pptx");
    args.no_compress = true;
    // Each call sets a fresh refuse_nth(1), because its counter has to start again for the next
    // run's first request to be refused.
    const auto fails = [&](const stdfs::path& output) {
        cloud.set_script(refuse_nth(1));
        args.output = output;
        ::testing::internal::CaptureStdout();
        EXPECT_THROW(convert_to_html5(args), Error) << output;
        ::testing::internal::GetCapturedStdout();
    };
    fails(dir / "site");
    EXPECT_FALSE(stdfs::exists(dir / "site"));
    // All three levels are new, so the topmost one must go too, not just the last folder.
    fails(dir / "new" / "deeper" / "site");
    EXPECT_FALSE(stdfs::exists(dir / "new"));
    stdfs::create_directories(dir / "there");
    // The parent was there before the run and stays; only the "site" made below it is removed.
    fails(dir / "there" / "site");
    EXPECT_TRUE(stdfs::is_directory(dir / "there"));
    EXPECT_FALSE(stdfs::exists(dir / "there" / "site"));
    stdfs::create_directories(dir / "kept");
    // Here the output folder itself was there before. It stays, and being empty it shows that no
    // half-written page was left in it.
    fails(dir / "kept");
    EXPECT_TRUE(stdfs::is_empty(dir / "kept"));

    // The retry after a failure succeeds.
    cloud.set_script(tevlo::testing::CloudDouble::echo);
    // The first output of this test again: the failed run must have left nothing that blocks it.
    args.output = dir / "site";
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(convert_to_html5(args), dir / "site" / "index.html");
    ::testing::internal::GetCapturedStdout();
}

// An interrupt while the page is compiled takes the slim deck along with the
// unfinished page; slim decks whose runs were killed go with the next
// conversion, those of a live process stay.
TEST(ConvertInterrupt, TakesTheSlimDeckAlong) {
    tevlo::testing::KeptScratchDir dir;  // the clean-up must not take the test's folder
    ScopedEnv tmpdir{"TMPDIR", dir.path().string()};
    // Gives a process id that no longer runs: the child ends at once and is reaped. Without the
    // wait it would stay a zombie, whose id still counts as existing. _exit keeps the child from
    // running the exit handlers and flushing the buffers it copied from the test process.
    const pid_t ended = [] {
        const pid_t pid = ::fork();
        if (pid == 0) ::_exit(0);
        ::waitpid(pid, nullptr, 0);
        return pid;
    }();
    // A slim deck carries the id of the process that made it, which is how a leftover is told from
    // one still in use.
    const stdfs::path left = dir / ("tevlo_thin_slim_" + std::to_string(ended) + ".pptx");
    const stdfs::path alive = dir / "tevlo_thin_slim_1.pptx";
    spit(left, "left by a killed run");
    spit(alive, "pid 1 lives");

    // Stays empty when the compile is never reached, so that this case is not mistaken for a slim
    // deck that was removed.
    std::optional<bool> slim_after_cleanup;
    // The script runs while the conversion waits for its answer, so the clean-up falls in the
    // middle of the compile, when both the slim deck and the unfinished page exist. The answer is
    // then a normal echo.
    tevlo::testing::CloudDouble cloud([&](const tevlo::testing::CloudRequest& r) {
        if (!slim_after_cleanup) {
            interrupt::run_cleanups();
            slim_after_cleanup = stdfs::exists(slim_deck_path());
        }
        return tevlo::testing::CloudDouble::echo(r);
    });
    tevlo::testing::UseCloudDouble use_cloud{cloud, 30};
    test::copy_deck("shp-picture.pptx", dir / "talk.pptx");
    ConvertArgs args;
    args.input = dir / "talk.pptx";
    ::testing::internal::CaptureStdout();
    // run_cleanups does not end the process here, so the conversion goes on after it and has to
    // fail when it looks for its page file.
    EXPECT_THROW(convert_to_html5(args), Error) << "the page's file was taken: it cannot be put in place";
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(slim_after_cleanup.has_value()) << "the page was never compiled";
    EXPECT_FALSE(*slim_after_cleanup);
    EXPECT_FALSE(stdfs::exists(left));
    EXPECT_TRUE(stdfs::exists(alive));
    // Removed by hand, since the conversion rightly left it. The listing below can then demand
    // that nothing but the deck remains.
    stdfs::remove(alive);
    EXPECT_EQ(tevlo::testing::names_in(dir.path()), std::vector<std::string>{"talk.pptx"});
}

TEST_F(CommandsTest, ConvertFailsWithTheServiceMessagesAndKeepsTheSlimDeck) {
    ConvertArgs args;
    args.input = deck("talk.pptx");

    cloud.set_script(tevlo::testing::CloudDouble::answer(422, R"({"code":"E_DECK","error":"deck rejected"})"));
    ::testing::internal::CaptureStdout();
    try {
        convert_to_html5(args);
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        // An answer with both "code" and "error" is reported as the two joined by a colon.
        EXPECT_EQ(e.message(), "E_DECK:deck rejected");
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, ::testing::Not(HasSubstr("DONE in")));
    // The opposite of a success: after a failed compile the slim deck stays in the temporary
    // folder, while no page appears.
    EXPECT_TRUE(stdfs::is_regular_file(slim_deck_path()));
    EXPECT_FALSE(stdfs::exists(dir / "talk.html"));

    // Nothing listens on port 1.
    convert::detail::set_cloud_endpoint_for_testing(convert::detail::CloudEndpoint{"http://127.0.0.1:1", 10});
    ::testing::internal::CaptureStdout();
    try {
        convert_to_html5(args);
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        // The message is a fixed text; what went wrong with the connection is in the causes.
        EXPECT_EQ(e.message(), "连接云端核心编译服务失败");
        EXPECT_FALSE(e.causes().empty());
    }
    ::testing::internal::GetCapturedStdout();

    // The endpoint still leads nowhere, so getting this message and not the connection error shows
    // that the input is checked before anything is sent.
    args.input = dir / "absent.pptx";
    try {
        convert_to_html5(args);
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "Input file not found: " + (dir / "absent.pptx").string());
    }
}

TEST_F(CommandsTest, WithoutACompileServiceEveryConversionEndsBeforeTheDeckIsRead) {
    const stdfs::path input = deck("talk.pptx");
    deck("in/a.pptx", "minimal.pptx");
    // Declared after the fixture's use_cloud and thus in force for the rest of the test: the
    // double is still there but must get no request.
    tevlo::testing::NoCompileService none;
    // The deck that is not there is the telling row: it must give the message about the service
    // and not "Input file not found", so the service is checked first. Each run builds its own
    // arguments, so the rows do not affect each other.
    const std::vector<std::pair<std::string, std::function<void()>>> runs = {
        {"convert", [&] { ConvertArgs a; a.input = input; convert_to_html5(a); }},
        {"convert of a deck that is not there", [&] { ConvertArgs a; a.input = dir / "absent.pptx"; convert_to_html5(a); }},
        {"pdf", [&] { Pdf p; p.input = input; run_pdf_command(p); }},
        {"pdf of a folder", [&] { Pdf p; p.input = dir / "in"; run_pdf_command(p); }},
        {"batch", [&] { Batch b; b.input_dir = dir / "in"; b.output_dir = dir / "out"; run_batch_command(b); }},
    };
    for (const auto& [what, run] : runs) {
        SCOPED_TRACE(what);
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        try {
            run();
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), convert::no_compile_service_message());
            EXPECT_TRUE(e.causes().empty());
        }
        // Nothing printed, nothing slimmed, no work folder, no page.
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    }
    // The message has to name the variable that sets the service, as it is all the user gets to
    // see.
    EXPECT_THAT(convert::no_compile_service_message(), HasSubstr("TEVLO_CLOUD_COMPILE_BASE_URL"));
    // Dropped decks are each shown and failed at once, with nothing slimmed.
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    try {
        run_drop_target({input, dir / "in" / "a.pptx"});
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        // When no service is set, the drop target ends with that reason itself and not with the
        // general "One or more PPTX conversions failed".
        EXPECT_EQ(e.message(), convert::no_compile_service_message());
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "\n=== [1/2] TevloPPT 直接转换: " + input.string() + " ===\n\n=== [2/2] TevloPPT 直接转换: " +
                  (dir / "in" / "a.pptx").string() + " ===\n");
    const std::string failed = "转换失败: " + convert::no_compile_service_message() + "\n";
    // Two decks give the same line twice: the first failure does not end the loop over the dropped
    // decks.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), failed + failed);
    EXPECT_FALSE(stdfs::exists(slim_deck_path()));
    EXPECT_TRUE(tevlo::testing::names_in(dir.path(), "tevlo_pdf_").empty());
    // The batch stopped before it made its output folder. With a service present the folder is
    // made even when the input folder cannot be listed.
    EXPECT_FALSE(stdfs::exists(dir / "out"));
    EXPECT_FALSE(stdfs::exists(dir / "talk.html"));
    EXPECT_FALSE(stdfs::exists(dir / "in" / "a.html"));
    EXPECT_EQ(cloud.request_count(), 0u);
}

TEST_F(CommandsTest, ConvertSkipsSlimmingWhenTheSlimDeckNameIsPlanted) {
    // Another user's link under the fixed name: it is neither followed nor
    // removed; the deck is converted without slimming.
    const stdfs::path victim = dir / "victim.txt";
    spit(victim, "precious");
    // The link stands exactly where this process would write its slim deck. Writing through it
    // would overwrite victim.txt, which the check of its content would show.
    stdfs::create_symlink(victim, slim_deck_path());
    ConvertArgs args;
    args.input = deck("talk.pptx");
    ::testing::internal::CaptureStdout();
    convert_to_html5(args);
    const auto lines = lines_of(::testing::internal::GetCapturedStdout());
    // The page is the unslimmed deck's, and one line says why.
    ASSERT_GE(lines.size(), 3u);
    // The warning comes after the heading of step 1, since slimming was started and then given up;
    // step 2 follows as usual.
    EXPECT_EQ(lines[1], "WARNING: the deck was converted as it was because its slimming failed: Refusing to use " +
                            slim_deck_path().string() + ": it is not a file or folder of this user");
    EXPECT_EQ(lines[2], "[2/2] Compiling XML skeleton via Nimbrel & assembling local HTML5...");
    EXPECT_EQ(slurp(victim), "precious");
    // The link must also outlast the clean-up that removes the slim deck after a success.
    EXPECT_TRUE(stdfs::is_symlink(slim_deck_path()));
    EXPECT_TRUE(skeleton_is_of(cloud.last_request(), args.input));  // the input itself went out
    EXPECT_EQ(cloud.last_request().field("title"), "talk");
    EXPECT_TRUE(stdfs::is_regular_file(dir / "talk.html"));
}

// The names are chosen so that the order shows: "B" comes before "a" because capitals have the
// smaller byte values (0x42 against 0x61). An order that ignored case would turn the two around.
TEST_F(CommandsTest, BatchConvertsInNameOrderIntoTheOutputFolder) {
    deck("in/B.pptx");
    deck("in/a.pptx", "minimal.pptx");
    // Not a deck, so it does not count: the heading says 2 files and the steps run to 2.
    spit(dir / "in" / "notes.txt", "x");
    Batch batch;
    batch.input_dir = dir / "in";
    batch.output_dir = dir / "out" / "nested";
    batch.no_compress = true;
    batch.theme = PlayerTheme::light;
    ::testing::internal::CaptureStdout();
    run_batch_command(batch);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const auto lines = lines_of(out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "Batch converting 2 PPTX files -> " + batch.output_dir.string());
    const auto first = out.find("\n=== [1/2] B ===\n");
    const auto second = out.find("\n=== [2/2] a ===\n");
    ASSERT_NE(first, std::string::npos) << out;
    ASSERT_NE(second, std::string::npos) << out;
    // Both headings being present is not enough; their positions prove the order.
    EXPECT_LT(first, second);
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(\n\nBATCH COMPLETE: 2/2 succeeded in \d+\.\d\ds\n$)"))) << out;
    EXPECT_TRUE(stdfs::is_regular_file(batch.output_dir / "B.html"));
    EXPECT_TRUE(stdfs::is_regular_file(batch.output_dir / "a.html"));
    const auto requests = cloud.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].field("title"), "B");
    // The second request belongs to "a", so the theme of the batch reaches the later decks as
    // well.
    EXPECT_EQ(requests[1].field("theme"), "light");
}

// Counts of one read in the singular.
TEST_F(CommandsTest, BatchOfOneDeckCountsInTheSingular) {
    // This sample has a single slide, so one run covers both singulars: "1 PPTX file" in the
    // heading and "1 slide" in the DONE line.
    deck("in/a.pptx", "test_slides.pptx");
    Batch batch;
    batch.input_dir = dir / "in";
    batch.output_dir = dir / "out";
    batch.no_compress = true;
    ::testing::internal::CaptureStdout();
    run_batch_command(batch);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, ::testing::StartsWith("Batch converting 1 PPTX file -> "));
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(\nDONE in \d+\.\d\ds -> .*/a\.html \(1 slide, )"))) << out;
}

// Nothing to convert is not an error: the run returns normally and its summary reads 0/0.
TEST_F(CommandsTest, BatchOfAnEmptyFolderSucceeds) {
    stdfs::create_directories(dir / "empty");
    Batch batch;
    batch.input_dir = dir / "empty";
    batch.output_dir = dir / "out";
    ::testing::internal::CaptureStdout();
    run_batch_command(batch);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, ::testing::StartsWith("Batch converting 0 PPTX files -> "));
    EXPECT_THAT(out, HasSubstr("\nBATCH COMPLETE: 0/0 succeeded in "));
}

TEST_F(CommandsTest, BatchStopsAtTheFirstFailure) {
    deck("in/a.pptx", "minimal.pptx");
    deck("in/b.pptx", "minimal.pptx");
    deck("in/c.pptx", "minimal.pptx");
    // By name the decks run a, b, c, so the refusal of the second request hits b: a is already
    // written, b ends the batch and c is never sent.
    cloud.set_script(refuse_nth(2));
    Batch batch;
    batch.input_dir = dir / "in";
    batch.output_dir = dir / "out";
    ::testing::internal::CaptureStdout();
    EXPECT_THROW(run_batch_command(batch), Error);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(stdfs::is_regular_file(dir / "out" / "a.html"));
    EXPECT_FALSE(stdfs::exists(dir / "out" / "c.html"));
    // Two requests and not three: c was not even tried.
    EXPECT_EQ(cloud.request_count(), 2u);
    EXPECT_THAT(out, ::testing::Not(HasSubstr("BATCH COMPLETE")));

    // A folder named like a deck is tried, and ends the batch.
    stdfs::create_directories(dir / "in2" / "x.pptx");
    // Batch picks decks by the name alone, so the folder x.pptx gets through and is refused only
    // when its conversion looks for a file.
    batch.input_dir = dir / "in2";
    ::testing::internal::CaptureStdout();
    try {
        run_batch_command(batch);
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "Input file not found: " + (dir / "in2" / "x.pptx").string());
    }
    ::testing::internal::GetCapturedStdout();

    // A folder that cannot be listed: the system's message, the output folder made anyway.
    batch.input_dir = dir / "absent";
    // A fresh name, so that its existence afterwards can only come from this run: the output
    // folder is made before the input folder is listed.
    batch.output_dir = dir / "made";
    try {
        run_batch_command(batch);
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "No such file or directory");
    }
    EXPECT_TRUE(stdfs::is_directory(dir / "made"));
}

TEST_F(CommandsTest, PdfPrintsThroughTheLocalBrowserAndCleansUp) {
    if (!convert::find_local_browser()) GTEST_SKIP() << "no local browser";
    Pdf pdf;
    pdf.input = deck("talk.pptx");
    pdf.watermark = "draft";
    ::testing::internal::CaptureStdout();
    run_pdf_command(pdf);
    const auto lines = lines_of(::testing::internal::GetCapturedStdout());

    const stdfs::path out = dir / "talk.pdf";
    EXPECT_THAT(slurp(out), ::testing::StartsWith("%PDF"));
    // The test's folder is both the temporary folder and the place of the output, so looking here
    // finds work folders left in either.
    EXPECT_TRUE(tevlo::testing::names_in(dir.path(), "tevlo_pdf_").empty());
    EXPECT_TRUE(tevlo::testing::names_in(dir.path(), ".pdf_work_").empty());
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "[1/2] Compiling XML skeleton via Nimbrel (zero media upload)...");
    EXPECT_THAT(lines[1], ::testing::EndsWith("s] 正在提取零媒体 XML 骨架（音视频与图片 100% 保留在本地）..."));
    for (std::size_t i = 1; i + 2 < lines.size(); ++i) EXPECT_TRUE(std::regex_match(lines[i], kPdfProgress)) << lines[i];
    EXPECT_EQ(lines[lines.size() - 2], "[2/2] Rendering vector PDF locally -> " + out.string());
    EXPECT_TRUE(std::regex_match(lines.back(), std::regex(R"(DONE in \d+\.\d\ds -> .*/talk\.pdf \(2 slides, \d+\.\d\d MB PDF\))")))
        << lines.back();
    const auto request = cloud.last_request();
    // No theme was set: a PDF defaults to light, where a converted page defaults to dark.
    EXPECT_EQ(request.field("theme"), "light");
    EXPECT_EQ(request.field("disable_media_download"), "1");
    EXPECT_EQ(request.field("watermark"), "draft");
}

// A pdf that fails, whether the compile or the print fails, leaves nothing
// in the temporary folder; a print that never ends is stopped at the limit
// and says why.
TEST_F(CommandsTest, PdfFailureLeavesNothing) {
    // The failing compile comes first because it never gets as far as the browser, so this half
    // also runs on machines without one.
    cloud.set_script(tevlo::testing::CloudDouble::answer(503, R"({"error":"busy"})"));
    Pdf pdf;
    pdf.input = deck("talk.pptx");
    ::testing::internal::CaptureStdout();
    try {
        run_pdf_command(pdf);
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        // This answer has no "code", so the message is the error text with the HTTP status added.
        EXPECT_EQ(e.message(), "busy (HTTP 503)");
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, ::testing::Not(HasSubstr("[2/2]")));
    // The whole folder is listed, not just known prefixes, so a leftover under any name would fail
    // the test.
    EXPECT_EQ(tevlo::testing::names_in(dir.path()), std::vector<std::string>{"talk.pptx"});

    if (!convert::find_local_browser()) GTEST_SKIP() << "no local browser";
    // A valid echo whose page script is swapped for an endless loop: the compile succeeds, and the
    // page then keeps the browser busy so that the print cannot finish.
    cloud.set_script([](const tevlo::testing::CloudRequest& request) {
        tevlo::testing::CloudReply r = tevlo::testing::CloudDouble::echo(request);
        auto j = nlohmann::json::parse(r.body);
        j["packed_script_tag"] = "<script>for (;;) {}</script>";
        r.body = j.dump();
        return r;
    });
    // Puts the time limit back in its destructor, so later tests get the normal one however this
    // test is left. Two seconds keep the wait short, and the expected cause below repeats that
    // number.
    struct ShortPrints {
        ShortPrints() { convert::detail::set_print_time_limit_for_testing(std::chrono::seconds(2)); }
        ~ShortPrints() { convert::detail::set_print_time_limit_for_testing(std::nullopt); }
    } short_prints;
    ::testing::internal::CaptureStdout();
    try {
        run_pdf_command(pdf);
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "本地浏览器 PDF 导出失败");
        EXPECT_THAT(e.causes(), ::testing::ElementsAre("the browser did not finish printing within 2 s and was stopped"));
    }
    // The second heading proves that the print was reached, so the error is not a failed compile.
    EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("[2/2]"));
    EXPECT_EQ(tevlo::testing::names_in(dir.path()), std::vector<std::string>{"talk.pptx"});
}

TEST_F(CommandsTest, InspectAlwaysFails) {
    try {
        run_inspect_command();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "Inspect subcommand is only available in internal server builds.");
    }
}

TEST_F(CommandsTest, DropTargetConvertsBesideEachDeckAndGoesOnAfterAFailure) {
    // The refused deck is the middle one, so there is a success before it and one after it. It
    // sits in a subfolder because pages go beside their decks, and the third has a capital
    // extension, which must be accepted.
    const std::vector<stdfs::path> decks = {deck("one.pptx", "minimal.pptx"), deck("sub/two.pptx", "minimal.pptx"),
                                            deck("three.PPTX", "minimal.pptx")};
    cloud.set_script(refuse_nth(2));
    // Unset over the fixture's value, so that a page is opened; the FakeOpener records the call.
    ScopedEnv open_on("TEVLO_NO_OPEN", std::nullopt);
    FakeOpener opener;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    try {
        run_drop_target(decks);
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        // The general message has no causes, because the reason for each deck has already gone to
        // stderr.
        EXPECT_EQ(e.message(), "One or more PPTX conversions failed");
        EXPECT_TRUE(e.causes().empty());
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(out, HasSubstr("\n=== [1/3] TevloPPT 直接转换: " + decks[0].string() + " ===\n"));
    EXPECT_THAT(out, HasSubstr("\n=== [3/3] TevloPPT 直接转换: " + decks[2].string() + " ===\n"));
    EXPECT_EQ(err, "转换失败: E_DECK:deck rejected\n");
    EXPECT_TRUE(stdfs::is_regular_file(dir / "one.html"));
    EXPECT_FALSE(stdfs::exists(dir / "sub" / "two.html"));
    EXPECT_TRUE(stdfs::is_regular_file(dir / "three.html"));
    // Only the last page made is opened.
    EXPECT_EQ(opener.calls(), (dir / "three.html").string() + "\n");
    // No prompt with TEVLO_NO_PAUSE.
    EXPECT_THAT(out, ::testing::Not(HasSubstr("按回车键关闭窗口")));
}

TEST_F(CommandsTest, DropTargetTakesTheAcceptedArgumentsInOrderAndPromptsAfterAFailure) {
    deck("deck.pptx", "minimal.pptx");
    deck("Upper.PPTX", "minimal.pptx");
    stdfs::create_directories(dir / "folder.pptx");
    spit(dir / "notes.txt", "x");
    // Dropped without an error: a file with another extension, a path that does not exist and a
    // folder named like a deck. The two real decks stay in the order given, whatever the case of
    // their extension.
    const auto decks = collect_pptx_arguments({(dir / "notes.txt").string(), (dir / "deck.pptx").string(),
                                               (dir / "missing.pptx").string(), (dir / "folder.pptx").string(),
                                               (dir / "Upper.PPTX").string()});
    EXPECT_EQ(decks, (std::vector<stdfs::path>{dir / "deck.pptx", dir / "Upper.PPTX"}));

    // Every conversion fails; without TEVLO_NO_PAUSE the prompt waits for a line.
    cloud.set_script(tevlo::testing::CloudDouble::answer(422, R"({"code":"E_DECK","error":"deck rejected"})"));
    ScopedEnv pause("TEVLO_NO_PAUSE", std::nullopt);
    // Stands in for the keyboard with exactly one line. The old buffer of std::cin must be put
    // back before this stream is destroyed, or std::cin would be left reading from a buffer that
    // is gone.
    std::istringstream enter("\n");
    std::streambuf* const stdin_buf = std::cin.rdbuf(enter.rdbuf());
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // EXPECT_THROW catches the error here, so the lines that fetch the output and restore std::cin
    // still run.
    EXPECT_THROW(run_drop_target(decks), Error);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    std::cin.rdbuf(stdin_buf);
    const auto first = out.find("\n=== [1/2] TevloPPT 直接转换: " + decks[0].string() + " ===\n");
    const auto second = out.find("\n=== [2/2] TevloPPT 直接转换: " + decks[1].string() + " ===\n");
    ASSERT_NE(first, std::string::npos) << out;
    ASSERT_NE(second, std::string::npos) << out;
    EXPECT_LT(first, second);
    EXPECT_EQ(err, "转换失败: E_DECK:deck rejected\n转换失败: E_DECK:deck rejected\n");
    // The prompt is the very last output and has no line break after it, so the user's Enter ends
    // the line.
    EXPECT_THAT(out, ::testing::EndsWith("\n按回车键关闭窗口..."));
    // Nothing left to read means the prompt really took the line and did not just print its text.
    EXPECT_EQ(enter.rdbuf()->in_avail(), 0) << "the line was read";
}

TEST_F(CommandsTest, DropTargetSuccessOpensNothingWithNoOpen) {
    const std::vector<stdfs::path> decks = {deck("one.pptx", "minimal.pptx"), deck("one.pptx", "minimal.pptx")};
    FakeOpener opener;
    ::testing::internal::CaptureStdout();
    run_drop_target(decks);  // the same deck twice: converted twice
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("=== [2/2] TevloPPT 直接转换: "));
    // Equal paths are not merged: two entries make two requests, the second run writing over the
    // page of the first.
    EXPECT_EQ(cloud.request_count(), 2u);
    // Waits half a second before it settles for no call, so that an opener started late would
    // still be noticed.
    EXPECT_EQ(opener.calls(std::chrono::milliseconds(500)), std::nullopt);
}

}  // namespace
}  // namespace tevlo::cli
