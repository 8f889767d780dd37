// The Linux shell layer: free file names, opening targets, private
// fixed-name temporary entries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "cli_test_util.hpp"
#include "core/error.hpp"
#include "platform/os_text.hpp"
#include "platform/private_temp.hpp"
#include "platform/shell.hpp"

namespace tevlo::platform {
namespace {

using cli::test::FakeOpener;
using cli::test::ScopedEnv;
using cli::test::ScratchDir;
using cli::test::slurp;
using cli::test::spit;

TEST(UniqueSavePath, NumbersTakenNames) {
    ScratchDir dir;
    const auto& d = dir.path();
    EXPECT_EQ(unique_save_path(d, "report.pptx"), d / "report.pptx");
    spit(d / "report.pptx", "x");
    EXPECT_EQ(unique_save_path(d, "report.pptx"), d / "report (1).pptx");
    spit(d / "report (1).pptx", "x");
    EXPECT_EQ(unique_save_path(d, "report.pptx"), d / "report (2).pptx");

    // The number goes before the last extension only, and a leading dot starts a name, not an
    // extension.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"archive.tar.gz", "archive.tar (1).gz"},
        {"README", "README (1)"},
        {".profile", ".profile (1)"},
    };
    for (const auto& [name, expected] : cases) {
        spit(d / name, "x");
        EXPECT_EQ(unique_save_path(d, name), d / expected) << name;
    }
    // A dangling link still takes its name.
    std::filesystem::create_symlink(d / "nowhere", d / "link.txt");
    // An existence check that follows links would call this name free, and writing to it would
    // then create the link's target.
    EXPECT_EQ(unique_save_path(d, "link.txt"), d / "link (1).txt");
    // Names never lead out of the folder.
    EXPECT_EQ(unique_save_path(d, "../../etc/evil.sh"), d / "evil.sh");
    // Joining a folder with an absolute path drops the folder, so the name has to be cut to its
    // last component first.
    EXPECT_EQ(unique_save_path(d, "/etc/passwd"), d / "passwd");
    // No file called "output" exists here, so the (1) does not come from a taken name: a request
    // without a usable name gets its number straight away.
    EXPECT_EQ(unique_save_path(d, ".."), d / "output (1)");
    EXPECT_EQ(unique_save_path(d, ""), d / "output (1)");
    // A folder that does not exist gives the plain name.
    EXPECT_EQ(unique_save_path(d / "absent", "a.pdf"), d / "absent" / "a.pdf");
}

TEST(UniqueSavePath, NeverNamesAnExistingFileAfterTheNumbersRunOut) {
    ScratchDir dir;
    spit(dir / "a.txt", "");
    // Together with a.txt this takes all the plain numbered names. The name that follows depends
    // on the clock, so the checks below look at its properties and not at its exact text.
    for (int n = 1; n <= 999; ++n) spit(dir / ("a (" + std::to_string(n) + ").txt"), "");
    const auto p = unique_save_path(dir.path(), "a.txt");
    EXPECT_FALSE(std::filesystem::exists(p)) << p;
    EXPECT_EQ(p.parent_path(), dir.path());
    EXPECT_EQ(p.extension(), ".txt");
}

TEST(SaveNameCandidate, TheNameThenNumbersThenTheClock) {
    const SaveName deck = split_save_name("deck.pptx");
    const SaveName unnamed = split_save_name("..");
    struct Row {
        // A reference, so deck and unnamed have to outlive the rows.
        const SaveName& parts;
        std::uint64_t n;
        std::string expected;
    };
    // From 1000 on, the clock value and n - 1000 replace the plain number: with clock 42, n = 1003
    // gives "42-3". The suffix restarts at 0, as n = 1000 shows.
    const Row rows[] = {
        {deck, 0, "deck.pptx"},          {deck, 1, "deck (1).pptx"},     {deck, 999, "deck (999).pptx"},
        {deck, 1000, "deck (42-0).pptx"}, {deck, 1003, "deck (42-3).pptx"}, {unnamed, 1, "output (1)"},
    };
    for (const auto& row : rows) EXPECT_EQ(save_name_candidate(row.parts, row.n, 42), row.expected) << row.n;
}

TEST(OpenWithShell, PassesFilesAndWebAddressesAsOneArgument) {
    FakeOpener opener;
    // The name holds a space, shell operators, a command substitution and both kinds of quotes.
    // The opener writes one line per argument, so a name split or altered on the way would not
    // match the single line expected.
    const auto file = opener.dir() / "a b & c; $(touch pwned) 'q\".html";
    spit(file, "<html></html>");
    open_with_shell(file.string());
    EXPECT_EQ(opener.calls(), file.string() + "\n");
    EXPECT_FALSE(std::filesystem::exists(opener.dir() / "pwned"));

    // A relative path is handed over absolute, so it can never pass for an option.
    ScratchDir cwd_dir;
    spit(cwd_dir / "-rf.html", "x");
    const auto old = std::filesystem::current_path();
    // The current directory belongs to the whole process, so it is put back right after the call.
    // The expected path still lies in cwd_dir, which shows that the relative name is resolved
    // against the directory in force at the call.
    std::filesystem::current_path(cwd_dir.path());
    open_with_shell("-rf.html");
    std::filesystem::current_path(old);
    EXPECT_EQ(opener.calls(), (cwd_dir / "-rf.html").string() + "\n");

    open_with_shell("https://example.com/a?b=1&c=2");
    EXPECT_EQ(opener.calls(), "https://example.com/a?b=1&c=2\n");
}

TEST(OpenWithShell, RefusesEverythingElse) {
    FakeOpener opener;
    // Among these are other schemes, a missing file, an option, an address without a host, one
    // with a line break, and a device that exists but is neither a regular file nor a folder.
    for (const char* target : {"", "mailto:someone@example.com", "javascript:alert(1)", "file:///etc/passwd",
                               "smb://host/share", "/no/such/file.html", "--help", "http://", "http://a\nb",
                               "/dev/null"}) {
        open_with_shell(target);
    }
    // One wait after the loop covers all ten targets, since a single opener run would leave a
    // record.
    EXPECT_EQ(opener.calls(std::chrono::milliseconds(800)), std::nullopt);
}

// With a wait, the opener's real outcome comes back: its exit status, a
// failure to start it, or its still running when the wait is over (not yet
// known, never taken for opened).
TEST(OpenWithShell, ReportsWhatBecameOfTheOpener) {
    using namespace std::chrono_literals;
    FakeOpener opener;
    const auto file = opener.dir() / "deck.pdf";
    spit(file, "%PDF");
    const auto script = opener.dir() / "bin" / "xdg-open";
    // The shell writes its own process number and then execs sleep, which keeps that number, so
    // the kill below hits the sleeping process itself.
    const auto pid_file = opener.dir() / "opener.pid";
    using Outcome = OpenResult::Outcome;
    // In the case with the missing interpreter the script itself exists and is executable, so the
    // start fails with "No such file or directory" although the opener was found. An opener absent
    // from PATH has its own message, checked further down.
    const struct {
        std::string body;
        Outcome outcome;
        std::string error;
    } cases[] = {
        {"#!/bin/sh\nexit 0\n", Outcome::opened, ""},
        {"#!/bin/sh\nexit 4\n", Outcome::failed, "xdg-open exited with status 4"},
        {"#!/bin/sh\nkill -9 $$\n", Outcome::failed, "xdg-open ended abnormally"},
        {"#!/no/such/interpreter\n", Outcome::failed,
         "xdg-open could not be started: No such file or directory (os error 2)"},
        // Still running when the wait is over: still starting.
        {"#!/bin/sh\necho $$ > '" + pid_file.string() + "'\nexec sleep 60\n", Outcome::starting, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        spit(script, c.body);
        ::chmod(script.c_str(), 0755);
        const bool stays = c.body.find("sleep") != std::string::npos;
        // Only the sleeping opener is meant to outlast its wait. The others end by themselves, and
        // 30 s merely leaves room for a busy machine.
        const auto wait = stays ? 1500ms : 30s;
        const auto start = std::chrono::steady_clock::now();
        const OpenResult r = open_with_shell(file.string(), wait);
        EXPECT_EQ(r.outcome, c.outcome);
        EXPECT_EQ(r.error, c.error);
        // For the sleeping opener the limit is 6.5 s, far below its 60 s, so a call that waited
        // for it to end would fail here.
        EXPECT_LT(std::chrono::steady_clock::now() - start, wait + 5s);
        // Ends the sleeper so that it does not outlive the test. The file is missing if the script
        // had not got that far.
        if (stays && std::filesystem::exists(pid_file)) ::kill(std::stoi(slurp(pid_file)), SIGKILL);
    }

    // The file manager's folder fallback reports the same way.
    {
        // With neither variable set there is no session bus address to use, which leads
        // reveal_in_explorer to the xdg-open fallback.
        ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
        ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
        spit(script, "#!/bin/sh\nexit 3\n");
        const OpenResult r = reveal_in_explorer(file, 30s);
        EXPECT_EQ(r.outcome, Outcome::failed);
        EXPECT_EQ(r.error, "xdg-open exited with status 3");
    }

    ScopedEnv path("PATH", (opener.dir() / "nothing-here").string());
    OpenResult r = open_with_shell(file.string(), 30s);
    EXPECT_EQ(r.outcome, Outcome::failed);
    EXPECT_EQ(r.error, "xdg-open was not found on PATH");
    // PATH still leads nowhere, yet the error is about the path: the target is checked before the
    // opener is looked up.
    r = open_with_shell("/no/such/file.pdf", 30s);
    EXPECT_EQ(r.outcome, Outcome::failed);
    EXPECT_EQ(r.error, "there is no file or folder at this path");
}

TEST(RevealInExplorer, OpensTheFolderWithoutASessionBus) {
    FakeOpener opener;
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
    const auto file = opener.dir() / "saved.pdf";
    spit(file, "%PDF");
    reveal_in_explorer(file);
    // The fallback hands over the folder that holds the file, not the file.
    EXPECT_EQ(opener.calls(), opener.dir().path().string() + "\n");
    // Slashes stay as separators, while the space, comma and apostrophe are percent-encoded.
    EXPECT_EQ(file_uri("/a b/c,d'e.pdf"), "file:///a%20b/c%2Cd%27e.pdf");
}

TEST(RevealInExplorer, AsksTheFileManagerOverTheSessionBusThenFallsBack) {
    FakeOpener opener;
    // Nothing listens at this address and nothing needs to: the gdbus found first on PATH is the
    // script below, which never connects.
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::string("unix:path=/nonexistent"));
    const auto bin = opener.dir() / "bin";
    // The record doubles as the script's memory: once it exists, each later run exits with 1.
    const auto record = opener.dir() / "gdbus.args";
    // A gdbus that records its arguments and succeeds the first time only.
    spit(bin / "gdbus", "#!/bin/sh\nif [ -e '" + record.string() + "' ]; then exit 1; fi\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" +
                            record.string() + ".tmp'; done\nmv '" + record.string() + ".tmp' '" + record.string() + "'\n");
    ::chmod((bin / "gdbus").c_str(), 0755);
    const auto file = opener.dir() / "a b,'c.pdf";
    spit(file, "%PDF");

    reveal_in_explorer(file);
    // The call may return before gdbus has finished, so the record gets up to 150 × 20 ms = 3 s to
    // appear.
    for (int i = 0; i < 150 && !std::filesystem::exists(record); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(std::filesystem::exists(record));
    // The URI stands inside a quoted string of an array, so a raw apostrophe from the file name
    // would end that string early.
    EXPECT_THAT(slurp(record), ::testing::HasSubstr("org.freedesktop.FileManager1.ShowItems\n['" + file_uri(file) + "']\n"));
    // A successful request over the bus must not open the folder as well.
    EXPECT_EQ(opener.calls(std::chrono::milliseconds(500)), std::nullopt);

    // The call fails now: the folder is opened instead.
    reveal_in_explorer(file);
    EXPECT_EQ(opener.calls(), opener.dir().path().string() + "\n");
}

TEST(PrivateTemp, CreatesFreshEntriesAndReplacesOnlyOurOwnStaleOnes) {
    ScratchDir dir;
    const auto file = dir / "tevlo_thin_slim_1.pptx";
    create_private_file(file);
    struct stat st {};
    // lstat looks at the entry itself, so a link to a regular file would not pass for one.
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(std::filesystem::file_size(file), 0u);
    // A stale file of ours is replaced by an empty one.
    spit(file, "stale");
    create_private_file(file);
    EXPECT_EQ(std::filesystem::file_size(file), 0u);

    const auto folder = dir / "tevlo_pdf_1";
    // The nested folder and the file make the stale folder non-empty, so replacing it takes a
    // recursive removal.
    std::filesystem::create_directories(folder / "old");
    spit(folder / "print.html", "stale");
    create_private_folder(folder);
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(std::filesystem::is_empty(folder));
}

TEST(PrivateTemp, RefusesPlantedLinksAndSpecialFiles) {
    ScratchDir dir;
    const auto victim = dir / "victim.txt";
    spit(victim, "precious");
    std::filesystem::create_symlink(victim, dir / "slim.pptx");
    EXPECT_THROW(create_private_file(dir / "slim.pptx"), Error);
    std::filesystem::create_directory_symlink(dir.path(), dir / "pdf_dir");
    // The link leads to the test's own folder. Emptying what it points to would delete victim.txt,
    // which the check below would notice.
    EXPECT_THROW(create_private_folder(dir / "pdf_dir"), Error);
    // Opening a FIFO for writing normally blocks until a reader comes, so the refusal must not
    // depend on a plain open.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_THROW(create_private_file(dir / "fifo"), Error);
    EXPECT_EQ(slurp(victim), "precious");
    // The refused link is left in place, neither followed nor replaced.
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "slim.pptx"));
}

TEST(OsText, LossyReplacesIllFormedSequences) {
    EXPECT_EQ(lossy_utf8(std::string_view("ok 转换")), "ok 转换");
    // The literals are split because "b" is a hex digit and would otherwise be read as part of the
    // \xff escape.
    EXPECT_EQ(lossy_utf8(std::string_view("a\xff" "b")), "a\xEF\xBF\xBD" "b");
    // A truncated sequence is one replacement character.
    EXPECT_EQ(lossy_utf8(std::string_view("\xe8\xbd" "x")), "\xEF\xBF\xBD" "x");
    // These bytes would encode the surrogate U+D800. After ED only 80 to 9F may follow, so A0 does
    // not continue the sequence and each of the three bytes is replaced on its own.
    EXPECT_EQ(lossy_utf8(std::string_view("\xed\xa0\x80")), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace tevlo::platform
