// The built program run as a child: the routing of its arguments, exit codes,
// the error report, and the compress command over the real decks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "cli_test_util.hpp"
#include "convert/cloud.hpp"
#include "support/child_process.hpp"
#include "support/compound_file_builder.hpp"
#include "support/deck_builder.hpp"

namespace tevlo::cli {
namespace {

namespace stdfs = std::filesystem;
using test::lines_of;
using test::run_program;
using test::ScopedEnv;
using test::ScratchDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The program is built without a compile service (the default), so every
// conversion it is asked for ends at once with the same error; that is
// enough to see where the arguments were routed. Conversions themselves are
// tested in process against the compile double.
class ProgramTest : public ::testing::Test {
protected:
    // Must stay the first member: members are built in declaration order, and tmpdir below already
    // reads dir.path().
    ScratchDir dir;
    // Temporary files of the child land in the same folder as the decks, so a listing of dir also
    // shows work files left behind.
    ScopedEnv tmpdir{"TMPDIR", dir.path().string()};
    ScopedEnv no_open{"TEVLO_NO_OPEN", std::string()};
    ScopedEnv no_pause{"TEVLO_NO_PAUSE", std::string()};
    // Neither display variable gets a value, so a launch can't open a window on the machine
    // running the tests. Both are needed, as either one can name a display.
    ScopedEnv no_display{"DISPLAY", std::nullopt};
    ScopedEnv no_wayland{"WAYLAND_DISPLAY", std::nullopt};
    ScopedEnv gui{"TEVLO_NO_GUI", std::nullopt};

    void SetUp() override {
        test::copy_deck("minimal.pptx", dir / "deck.pptx");
        // The same deck under an upper-case extension, to show that a dropped file is recognised
        // whatever the case.
        test::copy_deck("minimal.pptx", dir / "Upper.PPTX");
        // A folder with a deck's name: a check of the extension or of mere existence would take it
        // for a deck.
        stdfs::create_directories(dir / "folder.pptx");
    }

    // "Error: " and the no-service text, as every conversion of this build ends.
    static std::string no_service_report() { return "Error: " + convert::no_compile_service_message() + "\n"; }
    // With a base URL built in, conversions would no longer end in the fixed error that the
    // expectations here are made of, so the tests relying on it skip themselves.
    static bool built_with_service() { return !convert::cloud_compile_base_url().empty(); }
};

// The place where an argument list is expected to end up, judged by the output the child leaves on
// its two streams.
enum class Route { drop, parser_help, parser_convert, usage_error, launch };

// The exit code is kept beside the route because it doesn't identify one: drop, parser_convert and
// launch all end with 1 here.
struct RouteCase {
    std::vector<std::string> args;
    Route route;
    int exit_code;
};

// The first argument weighs most: an option or an exact subcommand name goes to the parser even if
// a deck follows. Otherwise one existing deck file anywhere in the list is enough for the drop
// target, so "Convert deck.pptx" is a drop, because Convert with a capital is no subcommand. A
// missing file or a folder doesn't count as a deck.
TEST_F(ProgramTest, RoutesArgumentsToTheDropTargetOrTheParser) {
    if (built_with_service()) GTEST_SKIP() << "this build names a compile service";
    const std::vector<RouteCase> cases = {
        {{"Upper.PPTX"}, Route::drop, 1},
        {{"deck.pptx", "--help"}, Route::drop, 1},
        {{"Convert", "deck.pptx"}, Route::drop, 1},
        {{"notes.txt", "missing.pptx", "deck.pptx"}, Route::drop, 1},
        {{"--help", "deck.pptx"}, Route::parser_help, 0},
        {{"-h"}, Route::parser_help, 0},
        {{"help", "deck.pptx"}, Route::usage_error, 2},
        {{"convert", "deck.pptx"}, Route::parser_convert, 1},
        {{"missing.pptx"}, Route::usage_error, 2},
        {{"folder.pptx"}, Route::usage_error, 2},
        {{"-x", "deck.pptx"}, Route::usage_error, 2},
        {{}, Route::launch, 1},
        {{"ui"}, Route::launch, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        // The child runs inside the scratch folder, so the bare names in the table resolve to the
        // decks made in SetUp.
        const auto r = run_program(c.args, dir.path());
        ASSERT_TRUE(r.started);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
        switch (c.route) {
            case Route::drop:
                // The parser would refuse these (exit 2) or print help (exit
                // 0); the drop target shows each deck and fails it at once.
                EXPECT_THAT(r.out, StartsWith("\n=== [1/1] TevloPPT 直接转换: "));
                // Two lines are due: the failure of the single deck, then the closing report of
                // the whole run.
                EXPECT_EQ(r.err, "转换失败: " + convert::no_compile_service_message() + "\n" + no_service_report());
                break;
            case Route::parser_convert:
                // A conversion ends with exit 1 before any deck is read.
                EXPECT_EQ(r.out, "");
                EXPECT_EQ(r.err, no_service_report());
                break;
            case Route::parser_help:
                EXPECT_THAT(r.out, HasSubstr("Usage: tevloppt [COMMAND]"));
                EXPECT_EQ(r.err, "");
                break;
            case Route::usage_error:
                EXPECT_EQ(r.out, "");
                EXPECT_THAT(r.err, StartsWith("error: "));
                // The message must name the argument at fault. For "help deck.pptx" that is index
                // 1, since help itself is known; for "-x deck.pptx" and for a single argument it
                // is index 0.
                EXPECT_THAT(r.err, HasSubstr(c.args[c.args.size() == 2 && c.args[0] == "help" ? 1 : 0]));
                break;
            case Route::launch:
                // Without a display (or without the window in this build) the
                // default start and `ui` stop before any server starts.
#ifdef TEVLO_HAVE_DESKTOP
                EXPECT_THAT(r.err, StartsWith("Error: Failed to create native desktop window\n"));
#else
                EXPECT_THAT(r.err, StartsWith("Error: this build has no desktop window"));
#endif
                break;
        }
    }
}

TEST_F(ProgramTest, WithoutACompileServiceConversionsEndAtOnceBeforeReadingTheDeck) {
    if (built_with_service()) GTEST_SKIP() << "this build names a compile service";
    stdfs::create_directories(dir / "in");
    test::copy_deck("minimal.pptx", dir / "in" / "a.pptx");
    // Present and missing inputs stand side by side and must give the same report: an error about
    // the file would mean that it was looked at before the service check.
    const std::vector<std::vector<std::string>> cases = {
        {"convert", "deck.pptx"},
        {"convert", "missing.pptx"},
        {"convert", "folder.pptx", "--no-compress"},
        {"pdf", "deck.pptx"},
        {"pdf", "missing.pptx", "-o", "out.pdf"},
        {"batch", "in", "-o", "out"},
    };
    // Unsets the variable for the rest of the test, so the pause prompt may appear. The
    // subcommands must still print nothing to standard output, which shows that the prompt belongs
    // to dropped decks alone.
    ScopedEnv pause("TEVLO_NO_PAUSE", std::nullopt);
    for (const auto& args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const auto r = run_program(args, dir.path());
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, no_service_report());
    }
    EXPECT_THAT(no_service_report(), HasSubstr("TEVLO_CLOUD_COMPILE_BASE_URL"));
    // Dropped decks: each one's header and failure at once, then the prompt
    // (standard input is empty here, so the read returns at once).
    const std::string failed = "转换失败: " + convert::no_compile_service_message() + "\n";
    // Arguments, then the decks expected to be taken from them. notes.txt and missing.pptx are
    // left out without a message and don't count, so the second row runs as [1/2] deck.pptx and
    // [2/2] Upper.PPTX.
    const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> drops = {
        {{"deck.pptx"}, {"deck.pptx"}},
        {{"notes.txt", "deck.pptx", "missing.pptx", "Upper.PPTX"}, {"deck.pptx", "Upper.PPTX"}},
    };
    for (const auto& [args, decks] : drops) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const auto r = run_program(args, dir.path());
        EXPECT_EQ(r.exit_code, 1);
        std::string out, err;
        // A failed deck doesn't stop the run: each one adds its own header and failure line.
        for (std::size_t i = 0; i < decks.size(); ++i) {
            out += "\n=== [" + std::to_string(i + 1) + "/" + std::to_string(decks.size()) + "] TevloPPT 直接转换: " +
                   decks[i] + " ===\n";
            err += failed;
        }
        // The prompt and the closing report come once, after the last deck, however many decks
        // failed.
        EXPECT_EQ(r.out, out + "\n按回车键关闭窗口...");
        EXPECT_EQ(r.err, err + no_service_report());
    }
    // No slimmed copy, no work folder, no output of any kind.
    std::vector<std::string> names;
    for (const auto& e : stdfs::recursive_directory_iterator(dir.path())) names.push_back(e.path().lexically_relative(dir.path()).string());
    // Directory iteration has no fixed order. Sorting by bytes puts the capital U first, as in the
    // expected list. A folder named out would show here if batch had created it.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Upper.PPTX", "deck.pptx", "folder.pptx", "in", "in/a.pptx"}));
}

TEST_F(ProgramTest, DroppedDecksThatFailWaitForAKeyBeforeTheConsoleCloses) {
    if (built_with_service()) GTEST_SKIP() << "this build names a compile service";
    // Standard input is an open pipe with nothing in it, so the read behind the prompt blocks.
    // With an empty input it would return at once and the waiting couldn't be observed.
    tevlo::testing::ChildProcess child({{TEVLO_EXE, "deck.pptx"},
                                        {{"TEVLO_NO_PAUSE", std::nullopt}, {"TEVLO_NO_OPEN", ""}},
                                        dir.path(),
                                        /*stdin_pipe=*/true});
    const std::string prompt = "\n按回车键关闭窗口...";
    // Waits for the end of the output rather than a fixed time; the prompt is the last thing
    // written before the program blocks. ASSERT stops the test here, since the steps below need a
    // child that is waiting.
    ASSERT_TRUE(child.wait_for([&](const std::string& out, const std::string&) { return out.ends_with(prompt); },
                               std::chrono::seconds(60)))
        << child.out() << child.err();
    EXPECT_EQ(child.out(), "\n=== [1/1] TevloPPT 直接转换: deck.pptx ===\n" + prompt);
    // So far only the deck's own failure is out; the line starting with "Error:" has to wait for
    // the key.
    EXPECT_EQ(child.err(), "转换失败: " + convert::no_compile_service_message() + "\n");
    // It waits for the key: no report yet, still running.
    EXPECT_FALSE(child.wait_for([](const std::string&, const std::string& err) { return err.find("Error:") != std::string::npos; },
                                std::chrono::milliseconds(300)));
    EXPECT_TRUE(child.running());
    // The newline stands for the Enter key and lets the blocked read return.
    child.write_stdin("\n");
    const auto end = child.wait(std::chrono::seconds(60));
    EXPECT_EQ(end.exit_code, 1);
    // err() holds everything since the start, so the earlier failure line is expected again in
    // front of the report.
    EXPECT_EQ(child.err(), "转换失败: " + convert::no_compile_service_message() + "\n" + no_service_report());
}

TEST_F(ProgramTest, CommandErrorsPrintTheReportAndExitOne) {
    // compress treats a folder like a missing file. inspect gives one answer for a present and a
    // missing deck, so it refuses before looking at its input. Standard output stays empty in each
    // case: the header of compress is printed only after its input check.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"compress", "missing.pptx"}, "Error: Input file not found: missing.pptx\n"},
        {{"compress", "folder.pptx"}, "Error: Input file not found: folder.pptx\n"},
        {{"inspect", "deck.pptx"}, "Error: Inspect subcommand is only available in internal server builds.\n"},
        {{"inspect", "missing.pptx"}, "Error: Inspect subcommand is only available in internal server builds.\n"},
    };
    for (const auto& [args, expected] : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const auto r = run_program(args, dir.path());
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, expected);
    }
}

// Each says what it is, as the compound file's own texts put it.
TEST_F(ProgramTest, ADeckThatIsNoPackageSaysWhatToDo) {
    for (const auto& sample : tevlo::testing::compound_samples()) {
        SCOPED_TRACE(sample.stem);
        // The bytes get a .pptx name, so the extension and the file check pass and only the
        // content can give the kind away.
        test::spit(dir / (sample.stem + ".pptx"), sample.bytes);
        const auto r = run_program({"compress", sample.stem + ".pptx"}, dir.path());
        EXPECT_EQ(r.exit_code, 1);
        // The expected text is taken from the library's own error for this kind, so the test
        // follows a change of wording but still catches a wrong kind.
        EXPECT_EQ(r.err, "Error: " + tevlo::office::unreadable_deck(sample.kind).message() + "\n");
        EXPECT_FALSE(stdfs::exists(dir / (sample.stem + "_压缩版.pptx")));
    }
}

TEST_F(ProgramTest, HelpAndVersionGoToStandardOutput) {
    const auto v = run_program({"--version"});
    EXPECT_EQ(v.exit_code, 0);
    EXPECT_EQ(v.out, "TevloPPT 0.1.0\n");
    const auto h = run_program({"help", "convert"});
    EXPECT_EQ(h.exit_code, 0);
    EXPECT_EQ(h.out, run_program({"convert", "--help"}).out);
    // 65536 is one above the highest port. Usage errors go to standard error with exit code 2,
    // which keeps them apart from the 1 of a failed command.
    const auto bad = run_program({"ui", "--port", "65536"});
    EXPECT_EQ(bad.exit_code, 2);
    EXPECT_EQ(bad.out, "");
    EXPECT_THAT(bad.err, HasSubstr("65536"));
}

// Checks the shape of a successful compress run: a header with the input, one or more progress
// lines, and the closing line with output, sizes and saving. Times and sizes vary, so they are
// matched by pattern.
void expect_compress_lines(const std::string& out, const std::string& input, const std::string& output) {
    const auto lines = lines_of(out);
    // Three lines are the least a run can have, and the accesses by index below rely on it.
    ASSERT_GE(lines.size(), 3u) << out;
    EXPECT_EQ(lines.front(), "TevloPPT — Compressing PPTX (zero PowerPoint): " + input);
    // The first progress line must already stand at 5%, for example "      [  0.1s]   5% "
    // followed by its text.
    EXPECT_THAT(lines[1], ::testing::MatchesRegex(R"(      \[ *[0-9]+\.[0-9]s\]   5% .*)"));
    const std::regex progress(R"(      \[ *\d+\.\ds\] .+)");
    // Starts after the header and stops before the closing line, which has its own pattern.
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) EXPECT_TRUE(std::regex_match(lines[i], progress)) << lines[i];
    // Never a negative saving, never "-0.00".
    EXPECT_THAT(lines.back(), ::testing::Not(HasSubstr("-0.00")));
    // The path goes into a pattern, so its special characters are escaped first: out.pptx becomes
    // out\.pptx and the dot matches only a dot. The saving is either a percentage with a negative
    // amount in MB or bytes, or exactly "0.0% / 0 bytes", with or without the note that the deck
    // was written unchanged.
    const std::regex done("DONE in \\d+\\.\\d\\ds -> " + std::regex_replace(output, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                          R"( \(\d+\.\d\d MB → \d+\.\d\d MB, saved (\d+\.\d% / -(\d+\.\d\d MB|\d+ bytes))"
                          R"(|0\.0% / 0 bytes(: already as small as it gets, written unchanged)?)\))");
    EXPECT_TRUE(std::regex_match(lines.back(), done)) << lines.back();
}

TEST_F(ProgramTest, CompressSlimsEveryRealDeck) {
    for (const auto& entry : stdfs::directory_iterator(TEVLO_TESTDATA_DIR)) {
        if (entry.path().extension() != ".pptx") continue;
        SCOPED_TRACE(entry.path().string());
        // An explicit output in the scratch folder keeps the test data untouched; by default the
        // copy would be written beside the input.
        const stdfs::path out = dir / ("slim_" + entry.path().filename().string());
        const auto r = run_program({"compress", entry.path().string(), "-o", out.string()});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        expect_compress_lines(r.out, entry.path().string(), out.string());
        EXPECT_TRUE(stdfs::is_regular_file(out));
    }
}

TEST_F(ProgramTest, CompressOutputDefaultsBesideTheInput) {
    // A bare name: the output goes to "." with the stem and the suffix.
    test::copy_deck("shp-picture.pptx", dir / "talk.pptx");
    auto r = run_program({"compress", "talk.pptx", "--preset", "hq", "--video-format", "mp4"}, dir.path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    expect_compress_lines(r.out, "talk.pptx", "./talk_压缩版.pptx");
    EXPECT_TRUE(stdfs::is_regular_file(dir / "talk_压缩版.pptx"));

    // Only the last extension is cut off: archive.final.pptx keeps "archive.final" in front of the
    // suffix.
    test::copy_deck("shp-picture.pptx", dir / "archive.final.pptx");
    r = run_program({"compress", (dir / "archive.final.pptx").string(), "--no-prune-orphans", "--no-deduplicate"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    expect_compress_lines(r.out, (dir / "archive.final.pptx").string(), (dir / "archive.final_压缩版.pptx").string());

    // An output with another extension is used as it is.
    r = run_program({"compress", "talk.pptx", "-o", "out/result.zip"}, dir.path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The folder out didn't exist before the run, so compress has to create the missing parent
    // itself.
    EXPECT_TRUE(stdfs::is_regular_file(dir / "out" / "result.zip"));
}

TEST_F(ProgramTest, CompressOfADeckWithNothingToSlimWritesItUnchanged) {
    const std::string input = tevlo::testing::deck_with_nothing_to_slim();
    test::spit(dir / "plain.pptx", input);
    const auto r = run_program({"compress", "plain.pptx", "-o", "out.pptx"}, dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Compared byte for byte: a repacked archive with the same content would fail.
    EXPECT_EQ(test::slurp(dir / "out.pptx"), input);
    expect_compress_lines(r.out, "plain.pptx", "out.pptx");
    const auto lines = lines_of(r.out);
    EXPECT_THAT(lines.back(), ::testing::EndsWith(", saved 0.0% / 0 bytes: already as small as it gets, written unchanged)"));
    // The log line of the last progress event says it too.
    EXPECT_THAT(lines[lines.size() - 2], HasSubstr("已是最小体积，原样保留"));
}

TEST_F(ProgramTest, CompressReportsPipelineFailures) {
    // The file exists, so the input check passes and the failure comes from reading it. That is
    // why the header is expected here, unlike for a missing input, but no closing line.
    test::spit(dir / "broken.pptx", "not a zip at all");
    const auto r = run_program({"compress", "broken.pptx"}, dir.path());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.out, StartsWith("TevloPPT — Compressing PPTX (zero PowerPoint): broken.pptx\n"));
    EXPECT_THAT(r.err, StartsWith("Error: "));
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("DONE in")));
}

}  // namespace
}  // namespace tevlo::cli
