// The desktop window module: which files the loader takes, the error that
// names a module it refuses, and the program finding its module beside its
// own file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "core/error.hpp"
#include "core/process.hpp"
#include "desktop/module_loader.hpp"
#include "support/http_client.hpp"
#include "desktop_test_util.hpp"

namespace tevlo::desktop {
namespace {

namespace stdfs = std::filesystem;
using namespace test;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A copy of `from` at `to` with the given mode.
void copy_with_mode(const stdfs::path& from, const stdfs::path& to, mode_t mode) {
    stdfs::copy_file(from, to, stdfs::copy_options::overwrite_existing);
    ASSERT_EQ(::chmod(to.c_str(), mode), 0);
}

TEST(DesktopModule, TheBuiltModuleLoadsAndOthersAreRefusedByName) {
    EXPECT_EQ(DesktopModule::load(DESKTOP_MODULE).path(), stdfs::path(DESKTOP_MODULE));

    ScratchDir scratch;
    stdfs::create_directories(scratch / "folder.so");
    copy_with_mode(DESKTOP_MODULE, scratch / "group-writable.so", 0775);
    copy_with_mode(DESKTOP_MODULE, scratch / "others-writable.so", 0757);
    spit(scratch / "text.so", std::string(200, 'x'));  // as long as a library's header, but none
    const struct {
        stdfs::path path;
        std::string why;
    } cases[] = {
        {scratch / "missing.so", "No such file or directory"},
        {scratch / "folder.so", "it is not a regular file"},
        {scratch / "group-writable.so", "users other than its owner may change it"},
        {scratch / "others-writable.so", "users other than its owner may change it"},
        {scratch / "text.so", "invalid ELF header"},
        {NEXT_VERSION_MODULE, "its interface is version 2; this program needs version 1"},
        {ENTRYLESS_MODULE, "it has no entry tevlo_desktop_module_entry"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            DesktopModule::load(c.path);
            ADD_FAILURE() << "loaded";
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), "Failed to create native desktop window");
            ASSERT_EQ(e.causes().size(), 2u);
            EXPECT_THAT(e.causes()[0], StartsWith("cannot load the desktop window module " + c.path.string() + ": "));
            EXPECT_THAT(e.causes()[0], HasSubstr(c.why));
            EXPECT_THAT(e.causes()[0], ::testing::Not(HasSubstr("/proc/self/fd")));
            EXPECT_THAT(e.causes()[1], HasSubstr("must stay there"));
            EXPECT_THAT(e.causes()[1], HasSubstr("`tevloppt ui --browser`"));
        }
    }
}

TEST(DesktopModule, AModuleOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
    ScratchDir scratch;
    copy_with_mode(DESKTOP_MODULE, scratch / "theirs.so", 0755);
    ASSERT_EQ(::chown((scratch / "theirs.so").c_str(), 4242, 4242), 0);
    try {
        DesktopModule::load(scratch / "theirs.so");
        ADD_FAILURE() << "loaded";
    } catch (const Error& e) {
        ASSERT_FALSE(e.causes().empty());
        EXPECT_THAT(e.causes()[0], HasSubstr("it belongs to another user (uid 4242)"));
    }
}

// A copy of the program elsewhere looks for the module beside its own file
// (links to the program resolved), nowhere else; without it, or with one it
// refuses, the start ends before any server starts.
TEST(DesktopModule, TheProgramLooksForItsModuleBesideItsOwnFile) {
    ScratchDir scratch;
    ScopedEnv no_x{"DISPLAY", std::nullopt};
    ScopedEnv no_wayland{"WAYLAND_DISPLAY", std::nullopt};
    ScopedEnv gui{"TEVLO_NO_GUI", std::nullopt};
    stdfs::create_directories(scratch / "bin");
    stdfs::create_directories(scratch / "elsewhere");
    copy_with_mode(TEVLO_EXE, scratch / "bin" / "tevloppt", 0755);
    stdfs::create_symlink(scratch / "bin" / "tevloppt", scratch / "elsewhere" / "tevloppt");
    const stdfs::path module = scratch / "bin" / std::string(module_file_name());
    const stdfs::path work = scratch / "jobs";
    const std::string port = std::to_string(tevlo::test::free_port());

    const auto start = [&](const stdfs::path& program) {
        process::RunOptions options;
        options.capture_stdout = true;
        options.capture_stderr = true;
        options.timeout = std::chrono::minutes(2);
        return process::run({program.string(), "ui", "--port", port, "--work-dir", work.string()}, options);
    };
    const struct {
        std::optional<mode_t> module_mode;  // none: no module
        stdfs::path program;
        std::string cause;
    } cases[] = {
        {std::nullopt, scratch / "bin" / "tevloppt",
         "cannot load the desktop window module " + module.string() + ": No such file or directory"},
        {std::nullopt, scratch / "elsewhere" / "tevloppt",
         "cannot load the desktop window module " + module.string() + ": No such file or directory"},
        {0666, scratch / "bin" / "tevloppt", "users other than its owner may change it"},
        // Found and loaded: what stops the start now is the missing display.
        {0755, scratch / "elsewhere" / "tevloppt", "no display"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cause);
        if (c.module_mode) copy_with_mode(DESKTOP_MODULE, module, *c.module_mode);
        const auto r = start(c.program);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_THAT(r.err, StartsWith("Error: Failed to create native desktop window\n"));
        EXPECT_THAT(r.err, HasSubstr(c.cause));
        EXPECT_FALSE(stdfs::exists(work)) << "a server was started";
    }
}

}  // namespace
}  // namespace tevlo::desktop
