#include "core/result_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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
    testing::KeptScratchDir dir;
    ResultFile file(dir / "out.pdf");
    ASSERT_TRUE(stdfs::exists(file.temp_path()));
    ResultFile nested(dir / "new" / "deeper" / "out.pdf");
    interrupt::run_cleanups();
    EXPECT_TRUE(names_in(dir.path()).empty());
}

// Folders made on the way to a result that is not made go with it, as far
// as they hold nothing else; a folder that was there stays.
TEST(ResultFile, FoldersItMadeGoWithAResultNotMade) {
    ScratchDir dir;
    { ResultFile file(dir / "a" / "b" / "out.pptx"); }
    EXPECT_TRUE(names_in(dir.path()).empty());
    {
        ResultFile file(dir / "a" / "b" / "out.pptx");
        testing::spit(dir / "a" / "other", "x");  // put there meanwhile
    }
    EXPECT_EQ(names_in(dir.path() / "a"), std::vector<std::string>{"other"});
    stdfs::remove(dir / "a" / "other");
    { ResultFile file(dir / "a" / "b" / "out.pptx"); }
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"a"}) << "made by someone else: stays";
    {
        ResultFile file(dir / "c" / "out.pptx");
        file.commit();
    }
    EXPECT_TRUE(stdfs::is_regular_file(dir / "c" / "out.pptx"));
}

// A result whose folder is moved away, replaced, or reached through a link
// that now points elsewhere, is put nowhere: the commit fails and says why.
// However the result ends, its temporary file goes from the folder it was
// made in, wherever that folder is now, and the files at either place stay.
TEST(ResultFile, AFolderMovedAwayTakesNoResultAndKeepsNoTemporaryFile) {
    enum class End { commit, drop, interrupt };
    struct Row {
        std::string name;
        std::string output;  // under the scratch folder
        std::function<void(const stdfs::path&)> move;
    };
    const Row rows[] = {
        {"moved", "a/out.pptx", [](const stdfs::path& d) { stdfs::rename(d / "a", d / "moved"); }},
        {"replaced", "a/out.pptx",
         [](const stdfs::path& d) {
             stdfs::rename(d / "a", d / "moved");
             stdfs::create_directory(d / "a");
         }},
        {"relinked", "link/out.pptx",
         [](const stdfs::path& d) {
             stdfs::remove(d / "link");
             stdfs::create_directory_symlink("b", d / "link");
         }},
    };
    for (const auto& row : rows) {
        for (const End end : {End::commit, End::drop, End::interrupt}) {
            SCOPED_TRACE(row.name + " " + std::to_string(static_cast<int>(end)));
            testing::KeptScratchDir dir;
            stdfs::create_directories(dir / "a");
            stdfs::create_directories(dir / "b");
            stdfs::create_directory_symlink("a", dir / "link");
            testing::spit(dir / "a" / "out.pptx", "earlier a");
            testing::spit(dir / "b" / "out.pptx", "earlier b");
            const stdfs::path out = dir / row.output;
            std::string failure = "no error";
            {
                ResultFile file(out);
                put(file.fd(), "new result");
                row.move(dir.path());
                if (end == End::commit) failure = message_of([&] { file.commit(); });
                if (end == End::interrupt) interrupt::run_cleanups();
            }
            if (end == End::commit) {
                EXPECT_EQ(failure, "cannot write " + out.string() + ": its folder " + out.parent_path().string() +
                                       " was moved or replaced while the result was made");
            }
            std::vector<std::string> left;
            for (const auto& e : stdfs::recursive_directory_iterator(dir.path()))
                if (e.is_regular_file()) left.push_back(stdfs::relative(e.path(), dir.path()).string());
            std::sort(left.begin(), left.end());
            const std::string first = row.name == "relinked" ? "a/out.pptx" : "moved/out.pptx";
            std::vector<std::string> want = {first, "b/out.pptx"};
            std::sort(want.begin(), want.end());
            EXPECT_EQ(left, want);
            EXPECT_EQ(testing::slurp(dir / first), "earlier a");
            EXPECT_EQ(testing::slurp(dir / "b" / "out.pptx"), "earlier b");
        }
    }
}

// The temporary file of a result that a killed run left goes when the next
// result is made in that folder; one still being written stays.
TEST(ResultFile, SweepsTemporaryFilesOfEndedRunsOnly) {
    ScratchDir dir;
    ResultFile live(dir / "a.pptx");
    put(live.fd(), "half");
    const std::string stale = ".tevlo-abcdefghij12.part";
    testing::spit(dir / stale, "left by a killed run");
    // Not ours to take: another name, an older version's shorter one, a folder.
    const std::vector<std::string> kept = {".tevlo-abcdefghij.part", "x.tevlo-abcdefghij12.part", ".tevlo-ABCDEFGHIJ12.part"};
    for (const auto& name : kept) testing::spit(dir / name, "x");
    stdfs::create_directory(dir / ".tevlo-folder000000.part");

    ResultFile next(dir / "b.pptx");
    EXPECT_FALSE(stdfs::exists(dir / stale));
    EXPECT_TRUE(stdfs::exists(live.temp_path()));
    for (const auto& name : kept) EXPECT_TRUE(stdfs::exists(dir / name)) << name;
    EXPECT_TRUE(stdfs::exists(dir / ".tevlo-folder000000.part"));
    live.commit();
    EXPECT_EQ(testing::slurp(dir / "a.pptx"), "half");
}

// A new result takes the mode it is given (the input's) under the umask, as
// cp does; a result that replaces a file keeps that file's mode. While it is
// written its owner may read and write it.
TEST(ResultFile, ModeOfTheResult) {
    struct Row {
        unsigned mode;
        mode_t umask;
        std::optional<unsigned> existing;
        unsigned want;
    };
    const Row rows[] = {
        {0600, 022, std::nullopt, 0600}, {0644, 022, std::nullopt, 0644}, {0666, 002, std::nullopt, 0664},
        {0664, 077, std::nullopt, 0600}, {0444, 022, std::nullopt, 0444}, {0600, 022, 0640, 0640},
        {0644, 022, 0600, 0600},
    };
    ScratchDir dir;
    const mode_t before = ::umask(022);
    int n = 0;
    for (const auto& row : rows) {
        const stdfs::path out = dir / ("out" + std::to_string(n++) + ".pptx");
        if (row.existing) {
            testing::spit(out, "earlier");
            ::chmod(out.c_str(), *row.existing);
        }
        ::umask(row.umask);
        ResultFile file(out, row.mode);
        ::umask(022);
        struct stat st {};
        ASSERT_EQ(::fstat(file.fd(), &st), 0);
        EXPECT_EQ(st.st_mode & 0600, 0600u) << "writable while it is made";
        put(file.fd(), "new");
        file.commit();
        ASSERT_EQ(::stat(out.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, row.want) << std::oct << row.mode << " " << row.umask;
    }
    ::umask(before);

    testing::spit(dir / "deck.pptx", "d");
    ::chmod((dir / "deck.pptx").c_str(), 0640);
    EXPECT_EQ(permissions_of(dir / "deck.pptx"), 0640u);
    EXPECT_EQ(permissions_of(dir / "missing.pptx", 0666), 0666u);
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
    EXPECT_EQ(message_of([&] { ResultFile f(dir / "file" / "sub" / "out.pptx"); }),
              "cannot write in " + d + "/file: it is a file, not a folder");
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
