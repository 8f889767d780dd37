// Where `compress` writes: checked before any media work, named to fit the
// file system, and with the extension of the deck's own kind.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "cli_test_util.hpp"
#include "core/fs.hpp"
#include "core/zip.hpp"
#include "support/deck_builder.hpp"

namespace tevlo::cli {
namespace {

namespace stdfs = std::filesystem;
using test::ScopedEnv;
using test::ScratchDir;

constexpr const char* kMacroShow = "application/vnd.ms-powerpoint.presentation.macroEnabled.main+xml";
constexpr const char* kSlideShow = "application/vnd.openxmlformats-officedocument.presentationml.slideshow.main+xml";

std::string content_types_of(const stdfs::path& deck) {
    zip::ZipReader reader = zip::ZipReader::open(deck);
    const auto index = reader.find("[Content_Types].xml");
    return index ? reader.read(*index) : std::string();
}

// A deck with a movie, on the forced ffmpeg road with tools that note that
// they ran: any media work shows.
class OutputCheckTest : public ::testing::Test {
protected:
    ScratchDir dir;
    ScopedEnv tmpdir{"TMPDIR", (dir.path() / "tmp").string()};
    ScopedEnv forced{"TEVLO_FORCE_FFMPEG", std::string("1")};
    ScopedEnv tools{"TEVLO_FFMPEG_DIR", (dir.path() / "tools").string()};

    void SetUp() override {
        stdfs::create_directories(dir / "tmp");
        stdfs::create_directories(dir / "tools");
        for (const char* name : {"ffmpeg", "ffprobe"}) {
            test::spit(dir / "tools" / name, "#!/bin/sh\ncase \"$1\" in -version) echo \"$0 version 6\"; exit 0;; esac\n"
                                             ": > '" + (dir / "ran").string() + "'\nexit 1\n");
            ::chmod((dir / "tools" / name).c_str(), 0755);
        }
        test::write_movie_deck(dir / "movie.pptx", std::string(2u << 20, 'm'));
    }
};

TEST_F(OutputCheckTest, AnOutputThatCannotBeWrittenFailsBeforeAnyMediaWork) {
    stdfs::create_directories(dir / "folder");
    test::spit(dir / "file", "x");
    const std::string d = dir.path().string();
    const std::string long_name = std::string(252, 'n') + ".pptx";
    const std::pair<std::string, std::string> rows[] = {
        {d + "/folder", "Error: the output path " + d + "/folder is a folder\n"},
        {d + "/file/out.pptx", "Error: cannot write in " + d + "/file: it is a file, not a folder\n"},
        {d + "/" + long_name, "Error: the output file name is too long for the file system (257 bytes, at most 255): " +
                                  d + "/" + long_name + "\n"},
    };
    for (const auto& [output, error] : rows) {
        const auto r = test::run_program({"compress", (dir / "movie.pptx").string(), "-o", output});
        EXPECT_EQ(r.exit_code, 1) << output;
        EXPECT_EQ(r.err, error);
        // The header line and nothing of the slimming.
        EXPECT_EQ(test::lines_of(r.out).size(), 1u) << r.out;
        EXPECT_FALSE(stdfs::exists(dir / "ran")) << output;
    }
    EXPECT_TRUE(stdfs::is_empty(dir / "folder"));
    EXPECT_TRUE(stdfs::is_empty(dir / "tmp"));
}

// What another user's folders refuse is found before any work, and the
// message names the folder that is in the way: the current one by its path,
// a missing one by the first that cannot be made; a file of someone else in
// a sticky folder (as /tmp is) cannot be replaced, as the rename would find.
TEST_F(OutputCheckTest, AnotherUsersFoldersFailBeforeAnyMediaWork) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
    if (!process::find_on_path("setpriv")) GTEST_SKIP() << "needs setpriv";
    // Everything is readable by the other user; only root may write in
    // `theirs`, and anyone in `sticky`.
    ::chmod(dir.path().c_str(), 0755);
    ::chmod((dir / "movie.pptx").c_str(), 0644);
    ::chmod((dir / "tmp").c_str(), 0777);
    stdfs::create_directories(dir / "theirs");
    ::chmod((dir / "theirs").c_str(), 0755);
    stdfs::create_directories(dir / "sticky");
    ::chmod((dir / "sticky").c_str(), 01777);
    test::spit(dir / "sticky" / "x.pptx", "root's");
    ::chmod((dir / "sticky" / "x.pptx").c_str(), 0666);
    const std::string d = dir.path().string();
    struct Row {
        std::string output;
        std::optional<stdfs::path> cwd;
        std::string error;
    };
    const Row rows[] = {
        {d + "/theirs/out.pptx", std::nullopt, "cannot write in " + d + "/theirs: Permission denied"},
        {"out.pptx", dir / "theirs", "cannot write in " + d + "/theirs: Permission denied"},
        {d + "/theirs/a/b/out.pptx", std::nullopt, "cannot create the folder " + d + "/theirs/a: Permission denied"},
        {d + "/sticky/x.pptx", std::nullopt, "cannot write " + d + "/sticky/x.pptx: Operation not permitted"},
    };
    for (const auto& row : rows) {
        process::RunOptions options;
        options.capture_stdout = true;
        options.capture_stderr = true;
        options.timeout = std::chrono::minutes(5);
        options.working_dir = row.cwd;
        const auto r = process::run({"setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups", TEVLO_EXE,
                                     "compress", (dir / "movie.pptx").string(), "-o", row.output},
                                    options);
        ASSERT_TRUE(r.started);
        EXPECT_EQ(r.exit_code, 1) << row.output;
        EXPECT_EQ(r.err, "Error: " + row.error + "\n");
        EXPECT_EQ(test::lines_of(r.out).size(), 1u) << r.out;
        EXPECT_FALSE(stdfs::exists(dir / "ran")) << row.output;
    }
    EXPECT_TRUE(stdfs::is_empty(dir / "theirs"));
    EXPECT_EQ(testing::names_in(dir / "sticky"), std::vector<std::string>{"x.pptx"});
    EXPECT_EQ(test::slurp(dir / "sticky" / "x.pptx"), "root's");
}

// A new result takes the input's permissions under the umask: a private
// deck's slimmed copy is private too.
TEST(OutputMode, APrivateDecksResultIsPrivate) {
    ScratchDir dir;
    test::copy_deck("shp-picture.pptx", dir / "deck.pptx");
    ::chmod((dir / "deck.pptx").c_str(), 0600);
    const auto r = test::run_program({"compress", (dir / "deck.pptx").string()});
    ASSERT_TRUE(r.ok()) << r.err;
    struct stat st {};
    ASSERT_EQ(::stat((dir / "deck_压缩版.pptx").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(OutputNames, ALongDeckNameGetsAnOutputNameThatFits) {
    ScratchDir dir;
    std::string stem;
    for (int i = 0; i < 82; ++i) stem += "压";
    const stdfs::path input = dir / (stem + ".pptx");  // 251 bytes
    test::copy_deck("shp-picture.pptx", input);
    const auto r = test::run_program({"compress", input.string()});
    ASSERT_TRUE(r.ok()) << r.err;
    std::string want;
    for (int i = 0; i < 80; ++i) want += "压";
    want += "_压缩版.pptx";
    EXPECT_EQ(testing::names_in(dir.path()), (std::vector<std::string>{want, stem + ".pptx"}));
    EXPECT_EQ(test::slurp(dir / want).substr(0, 2), "PK");
}

TEST(OutputNames, TheDeckKindDecidesTheExtension) {
    ScratchDir dir;
    struct Row {
        std::string input;
        const char* main_type;
        std::string output;
    };
    // The main part's content type counts, not the input's extension.
    const Row rows[] = {
        {"Focus.pptm", kMacroShow, "Focus_压缩版.pptm"},
        {"Show.pptx", kSlideShow, "Show_压缩版.ppsx"},
    };
    for (const auto& row : rows) {
        testing::DeckBuilder deck;
        deck.set_content_type("ppt/presentation.xml", row.main_type);
        deck.add_slide();
        deck.write(dir / row.input);
        const auto r = test::run_program({"compress", (dir / row.input).string()});
        ASSERT_TRUE(r.ok()) << r.err;
        ASSERT_TRUE(stdfs::exists(dir / row.output)) << row.output;
        EXPECT_NE(content_types_of(dir / row.output).find(row.main_type), std::string::npos) << row.output;
    }
}

}  // namespace
}  // namespace tevlo::cli
