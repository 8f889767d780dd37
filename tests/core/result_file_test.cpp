#include "core/result_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "support/scratch.hpp"

namespace tevlo::fs {
namespace {

namespace stdfs = std::filesystem;
using testing::names_in;
using testing::ScratchDir;

void put(int fd, const std::string& bytes) { ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size())); }

std::string message_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.message();
    }
    return "no error";
}

// A name of `n` copies of a three-byte character.
std::string chinese(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += "\xE5\x8E\x8B";  // 压
    return out;
}

TEST(FitName, CutsTheStemAtACharacterBoundary) {
    struct Row {
        std::string stem, tail;
        std::size_t limit;
        std::string want;
    };
    const std::string tail = "_\xE5\x8E\x8B\xE7\xBC\xA9\xE7\x89\x88.pptx";  // _压缩版.pptx, 15 bytes
    const Row rows[] = {
        {"deck", ".pdf", 255, "deck.pdf"},
        {std::string(251, 'a'), ".pdf", 255, std::string(251, 'a') + ".pdf"},
        {std::string(252, 'a'), ".pdf", 255, std::string(251, 'a') + ".pdf"},
        // 82 characters (246 bytes): 80 whole characters are kept, never a
        // piece of one.
        {chinese(82), tail, 255, chinese(80) + tail},
        {chinese(82), ".html", 250, chinese(81) + ".html"},
        {chinese(82), ".html", 249, chinese(81) + ".html"},
        {chinese(82), ".html", 248, chinese(81) + ".html"},
        {chinese(82), ".html", 247, chinese(80) + ".html"},
        {"ab" + chinese(3), ".x", 8, "ab" + chinese(1) + ".x"},
        {"deck", ".pptx", 3, ".pptx"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(fit_name(r.stem, r.tail, r.limit), r.want) << r.stem.size() << " " << r.limit;
        EXPECT_LE(fit_name(r.stem, r.tail, r.limit).size(), std::max(r.limit, r.tail.size()));
    }
}

TEST(FitName, DerivedPathAsksTheFolderThatWillHoldIt) {
    ScratchDir dir;
    EXPECT_EQ(name_limit(dir.path()), 255u);
    // A folder that does not exist yet is judged by the nearest one that does.
    EXPECT_EQ(name_limit(dir / "a" / "b"), 255u);
    const stdfs::path p = derived_path(dir / "new", chinese(82), "_slim.pptx");
    EXPECT_EQ(p.parent_path(), dir / "new");
    EXPECT_LE(p.filename().string().size(), 255u);
}

TEST(ResultFile, AnEarlierFileStaysUntilTheResultIsWhole) {
    ScratchDir dir;
    const stdfs::path out = dir / "out.pptx";
    testing::spit(out, "earlier");
    ::chmod(out.c_str(), 0640);
    {
        ResultFile file(out);
        EXPECT_EQ(file.temp_path().parent_path(), dir.path());
        EXPECT_LT(file.temp_path().filename().string().size(), 32u);
        put(file.fd(), "new result");
        EXPECT_EQ(testing::slurp(out), "earlier");
        EXPECT_EQ(file.size(), 10u);
        file.commit();
        EXPECT_EQ(file.fd(), -1);
    }
    EXPECT_EQ(testing::slurp(out), "new result");
    struct stat st {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << "the result takes the mode of the file it replaces";
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out.pptx"});

    // Not committed (a failure, an exception): the temporary file goes, the
    // earlier file stays.
    {
        ResultFile file(out);
        put(file.fd(), "half");
    }
    EXPECT_EQ(testing::slurp(out), "new result");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out.pptx"});
}

TEST(ResultFile, RemovedOnAnInterrupt) {
    ScratchDir dir;
    ResultFile file(dir / "out.pdf");
    ASSERT_TRUE(stdfs::exists(file.temp_path()));
    interrupt::run_cleanups();
    EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(ResultFile, WhereTheResultCannotGoFailsInPlainWords) {
    ScratchDir dir;
    stdfs::create_directories(dir / "folder");
    testing::spit(dir / "file", "x");
    const std::string d = dir.path().string();
    EXPECT_EQ(message_of([&] { ResultFile f(dir / "folder"); }), "the output path " + d + "/folder is a folder");
    EXPECT_EQ(message_of([&] { ResultFile f(d + "/folder/"); }), "the output path " + d + "/folder/ is a folder");
    EXPECT_EQ(message_of([&] { ResultFile f(d + "/new/"); }),
              "the output path " + d + "/new/ names a folder, not a file");
    EXPECT_EQ(message_of([&] { ResultFile f("/dev/null"); }), "the output path /dev/null is not a regular file");
    EXPECT_EQ(message_of([&] { ResultFile f(dir / "file" / "out.pptx"); }),
              "cannot write in " + d + "/file: it is a file, not a folder");
    EXPECT_EQ(message_of([&] { ResultFile f(dir / "file" / "sub" / "out.pptx"); }).rfind("cannot write in " + d + "/file/sub: ", 0),
              0u);
    const std::string long_name = chinese(82) + "_\xE5\x8E\x8B\xE7\xBC\xA9\xE7\x89\x88.pptx";
    EXPECT_EQ(message_of([&] { ResultFile f(dir / long_name); }),
              "the output file name is too long for the file system (261 bytes, at most 255): " + d + "/" + long_name);
    // Nothing was left behind, and nothing was made for the refused paths.
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"file", "folder"}));
    EXPECT_TRUE(stdfs::is_empty(dir / "folder"));

    // A missing folder is made.
    ResultFile made(dir / "a" / "b" / "deck.pptx");
    EXPECT_TRUE(stdfs::is_directory(dir / "a" / "b"));
}

}  // namespace
}  // namespace tevlo::fs
