// scripts/build with and without the desktop window.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/fs.hpp"
#include "core/process.hpp"
#include "support/recording_programs.hpp"

namespace {

namespace fs = std::filesystem;

// The build script in a tree of its own, with an install step that does
// nothing and cmake stood in for; each case gives its TEVLO_DESKTOP (none:
// unset) and arguments, and the value of TEVLO_DESKTOP that cmake gets last.
TEST(BuildScript, TevloDesktopChoosesTheDesktopWindow) {
    tevlo::fs::TempDir tree("tevlo_build_script_");
    fs::create_directories(tree.path() / "scripts");
    fs::copy_file(fs::path(TEVLO_SOURCE_DIR) / "scripts" / "build", tree.path() / "scripts" / "build");
    tevlo::fs::write_file(tree.path() / "scripts" / "install-deps", "exit 0\n");

    struct Case {
        std::optional<std::string> env;
        std::vector<std::string> args;
        std::string desktop;  // empty: the script refuses
    };
    const std::vector<Case> cases = {
        {std::nullopt, {}, "ON"},
        {"OFF", {}, "OFF"},
        {"off", {}, "OFF"},
        {"ON", {}, "ON"},
        {std::nullopt, {"-DTEVLO_DESKTOP=OFF"}, "OFF"},  // an argument given to cmake as well
        {"maybe", {}, ""},
        {"", {}, "ON"},  // empty counts as unset
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env.value_or("(unset)"));
        tevlo::testing::RecordingPrograms programs({"cmake"});
        tevlo::testing::ScopedEnv desktop("TEVLO_DESKTOP", c.env);
        std::vector<std::string> argv{"bash", (tree.path() / "scripts" / "build").string()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        tevlo::process::RunOptions options;
        options.capture_stderr = true;
        options.timeout = std::chrono::seconds(60);
        const auto r = tevlo::process::run(argv, options);
        const auto calls = programs.calls_now("cmake");
        if (c.desktop.empty()) {
            EXPECT_EQ(r.exit_code, 2);
            EXPECT_NE(r.err.find("TEVLO_DESKTOP must be ON or OFF"), std::string::npos) << r.err;
            EXPECT_TRUE(calls.empty());
            continue;
        }
        EXPECT_TRUE(r.ok()) << r.err;
        ASSERT_EQ(calls.size(), 2u);
        std::string last;
        for (const auto& a : calls[0])
            if (a.starts_with("-DTEVLO_DESKTOP=")) last = a.substr(16);
        EXPECT_EQ(last, c.desktop);
        EXPECT_EQ(calls[1].at(0), "--build");
    }
}

}  // namespace
