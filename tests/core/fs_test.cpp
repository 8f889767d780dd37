/*
 * Runs the temporary folders, file reading and writing, and environment lookups of tevlo::fs
 * against the real file system and process environment. Tests that change TMPDIR or USERPROFILE
 * put the former value back, as the environment is shared by the whole process. The sweep tests
 * stand in for a killed run with release(), which leaves a folder on disk that no object holds;
 * constructing a later TempDir is what sets off the sweep.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/interrupt.hpp"
#include "support/scratch.hpp"

namespace tf = tevlo::fs;
namespace stdfs = std::filesystem;

TEST(TempDir, UniquePrivateAndRemoved) {
    std::set<stdfs::path> seen;
    stdfs::path kept;
    {
        std::vector<tf::TempDir> dirs;
        for (int i = 0; i < 50; ++i) dirs.emplace_back("tevlo_test_");
        for (auto& d : dirs) {
            EXPECT_TRUE(seen.insert(d.path()).second) << "duplicate " << d.path();
            EXPECT_EQ(d.path().parent_path(), tf::temp_root());
            EXPECT_EQ(d.path().filename().string().rfind("tevlo_test_", 0), 0u);
            struct stat st {};
            ASSERT_EQ(::stat(d.path().c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            // 07777 takes in the setuid, setgid and sticky bits too, so 0755 and 01700 would both
            // fail.
            EXPECT_EQ(st.st_mode & 07777, 0700u);
        }
        // Content, including nested folders, goes with the folder.
        stdfs::create_directories(dirs[0].path() / "a" / "b");
        tf::write_file(dirs[0].path() / "a" / "b" / "f.txt", "x");
        tf::TempDir moved(std::move(dirs[1]));
        // Ownership went to `moved`, which is declared last and so destroyed before the vector
        // that still holds the emptied dirs[1].
        EXPECT_TRUE(dirs[1].path().empty());
        EXPECT_TRUE(stdfs::exists(moved.path()));
    }
    for (const auto& p : seen) EXPECT_FALSE(stdfs::exists(p)) << p;
    // Released: kept, though no longer held (a later sweep may take it, so it
    // is looked at at once).
    {
        tf::TempDir released("tevlo_test_");
        kept = released.release();
    }
    EXPECT_TRUE(stdfs::exists(kept));
    stdfs::remove_all(kept);
}

TEST(TempDir, HonoursTmpdirAndCreatePrivateDirIsExclusive) {
    tf::TempDir outer("tevlo_test_");
    const char* old = std::getenv("TMPDIR");
    // Copied before setenv(), which may invalidate the text getenv() points to; afterwards `old`
    // serves just to tell unset from empty.
    std::string saved = old ? old : "";
    ::setenv("TMPDIR", outer.path().c_str(), 1);
    {
        tf::TempDir inner("tevlo_x");
        EXPECT_EQ(inner.path().parent_path(), outer.path());
    }
    if (old) ::setenv("TMPDIR", saved.c_str(), 1);
    else ::unsetenv("TMPDIR");

    const auto p = outer.path() / "priv";
    tf::create_private_dir(p);
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // An existing folder is an error, not taken over, even with the right mode.
    EXPECT_THROW(tf::create_private_dir(p), tevlo::Error);
}

TEST(Files, ReadWriteRoundTripAndSystemErrors) {
    tf::TempDir dir("tevlo_test_");
    std::string bytes(300000, '\0');
    // 7 and 256 share no factor, so each run of 256 bytes has every byte value once, NUL and
    // newline included; i = 37 gives 259, stored as 3.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    tf::write_file(dir.path() / "b.bin", bytes);
    EXPECT_EQ(tf::read_file(dir.path() / "b.bin"), bytes);
    tf::write_file(dir.path() / "b.bin", "short");
    // The file held 300000 bytes before; a write that did not truncate would leave their tail
    // after "short".
    EXPECT_EQ(tf::read_file(dir.path() / "b.bin"), "short");

    try {
        tf::read_file(dir.path() / "missing.txt");
        FAIL() << "no error";
    } catch (const tevlo::Error& e) {
        EXPECT_NE(e.message().find("missing.txt"), std::string::npos);
        // The system's own text for ENOENT is kept apart from the message, which names the path.
        // ASSERT, since causes()[0] is read next.
        ASSERT_EQ(e.causes().size(), 1u);
        EXPECT_EQ(e.causes()[0], "No such file or directory");
    }
    EXPECT_THROW(tf::read_file(dir.path()), tevlo::Error);
    EXPECT_THROW(tf::write_file(dir.path() / "no" / "such" / "f", "x"), tevlo::Error);
}

TEST(Env, RawUtf8AndProfile) {
    ::setenv("TEVLO_TEST_VAR", "\xE4\xB8\xAD", 1);
    EXPECT_EQ(tf::env_utf8("TEVLO_TEST_VAR"), "\xE4\xB8\xAD");
    ::setenv("TEVLO_TEST_VAR", "\xFF", 1);
    EXPECT_EQ(tf::env_raw("TEVLO_TEST_VAR"), "\xFF");
    // 0xFF occurs nowhere in valid UTF-8: the raw lookup hands the byte on, this one yields no
    // value.
    EXPECT_FALSE(tf::env_utf8("TEVLO_TEST_VAR"));
    ::unsetenv("TEVLO_TEST_VAR");
    EXPECT_FALSE(tf::env_raw("TEVLO_TEST_VAR"));

    const char* up = std::getenv("USERPROFILE");
    std::string saved_up = up ? up : "";
    ::setenv("USERPROFILE", "/profile/here", 1);
    EXPECT_EQ(tf::user_profile_dir(), stdfs::path("/profile/here"));
    ::unsetenv("USERPROFILE");
    if (const char* home = std::getenv("HOME")) {
        EXPECT_EQ(tf::user_profile_dir(), stdfs::path(home));
    }
    if (up) ::setenv("USERPROFILE", saved_up.c_str(), 1);

    EXPECT_TRUE(stdfs::exists(tf::executable_dir() / "core_tests"));
    EXPECT_EQ(tf::current_pid(), static_cast<std::uint32_t>(::getpid()));
    // In milliseconds; a count in seconds would be a thousand times too small to pass.
    EXPECT_GT(tf::unix_millis(), 1600000000000ull);
}

// What a killed run left in the temporary folder goes with the next
// TempDir; a folder still in use, and anything that is not a leftover of
// ours, stays.
TEST(TempDir, SweepsLeftoversOfEndedRunsOnly) {
    tf::TempDir outer("tevlo_test_");
    const char* old = std::getenv("TMPDIR");
    const std::string saved = old ? old : "";
    ::setenv("TMPDIR", outer.path().c_str(), 1);
    {
        tf::TempDir live("tevlo_compress_1_2_");
        tevlo::fs::write_file(live.path() / "movie.mp4", "m");
        const stdfs::path stale = tf::TempDir("tevlo_pdf_").release();
        // Filled at once, as the very next TempDir may already sweep this folder.
        tevlo::fs::write_file(stale / "print.html", "p");
        const stdfs::path stale_other_prefix = tf::TempDir("x_").release();
        // Names and kinds that are no leftover of a TempDir.
        const stdfs::path kept[] = {outer.path() / "tevlo_compress_1_2_abcdefghijkl",  // an older version's
                                    outer.path() / "tevlo_mine_abcdefghijkl.tevlo",    // not private
                                    outer.path() / "tevlo_file_abcdefghijkl.tevlo",    // a file
                                    outer.path() / "tevlo_x_ABCDEFGHIJKL.tevlo"};
        // chmod() sets the modes exactly, whatever the umask, so kept[1] stays for its mode and
        // kept[2] for being a file.
        stdfs::create_directory(kept[0]);
        ::chmod(kept[0].c_str(), 0700);
        stdfs::create_directory(kept[1]);
        ::chmod(kept[1].c_str(), 0755);
        tevlo::fs::write_file(kept[2], "f");
        ::chmod(kept[2].c_str(), 0700);
        stdfs::create_directory(kept[3]);
        ::chmod(kept[3].c_str(), 0700);
        // A leftover of another user is theirs to clean.
        const stdfs::path theirs = tf::TempDir("tevlo_pdf_").release();
        // Giving a folder away takes privileges; without them `theirs` is an ordinary leftover and
        // its check is skipped.
        const bool other_user = ::geteuid() == 0 && ::chown(theirs.c_str(), 65534, 65534) == 0;

        tf::TempDir next("tevlo_compress_3_4_");
        EXPECT_FALSE(stdfs::exists(stale));
        // In the temporary root the prefix does not matter: `next` begins with
        // tevlo_compress_3_4_, yet x_ is cleared as well.
        EXPECT_FALSE(stdfs::exists(stale_other_prefix));
        EXPECT_TRUE(stdfs::exists(live.path() / "movie.mp4"));
        for (const auto& p : kept) EXPECT_TRUE(stdfs::exists(p)) << p;
        if (other_user) {
            EXPECT_TRUE(stdfs::exists(theirs));
        }
    }
    if (old) ::setenv("TMPDIR", saved.c_str(), 1);
    else ::unsetenv("TMPDIR");
}

// Made in a folder of the user's (beside an output), the sweep there takes
// only leftovers of the same prefix.
TEST(TempDir, InAFolderSweepsOnlyItsOwnPrefix) {
    tf::TempDir outer("tevlo_test_");
    const stdfs::path stale = tf::TempDir(outer.path(), ".pdf_work_").release();
    const stdfs::path other = tf::TempDir(outer.path(), "photos_").release();
    {
        tf::TempDir next(outer.path(), ".pdf_work_");
        EXPECT_EQ(next.path().parent_path(), outer.path());
        EXPECT_TRUE(next.path().filename().string().starts_with(".pdf_work_"));
        EXPECT_EQ(stdfs::status(next.path()).permissions() & stdfs::perms::all, stdfs::perms::owner_all);
        EXPECT_FALSE(stdfs::exists(stale));
        EXPECT_TRUE(stdfs::exists(other));
    }
    // `next` has removed itself by now and `stale` was swept, so just the folder with the other
    // prefix is left.
    EXPECT_EQ(tevlo::testing::names_in(outer.path()), std::vector<std::string>{other.filename().string()});
}

TEST(TempDir, RemovedOnAnInterrupt) {
    tf::TempDir dir("tevlo_compress_");
    tevlo::fs::write_file(dir.path() / "movie.mp4", "m");
    tevlo::interrupt::run_cleanups();
    // `dir` is still in scope, so it was the cleanup that took the folder, not the destructor.
    EXPECT_FALSE(stdfs::exists(dir.path()));
}
