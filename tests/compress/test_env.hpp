#pragma once
// A fixture that gives each test its own work folder and its own system
// temporary folder (TMPDIR), so that leftovers of a run can be seen.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace tevlo::testing {

class SlimmingTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tevlo_slimtest_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        work_ = root_ / "work";
        tmp_ = root_ / "tmp";
        std::filesystem::create_directories(work_);
        std::filesystem::create_directories(tmp_);
        if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
        ::setenv("TMPDIR", tmp_.c_str(), 1);
        ::unsetenv("TEVLO_FORCE_FFMPEG");
    }
    void TearDown() override {
        if (old_tmpdir_)
            ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    // Names left in the private temporary folder.
    std::vector<std::string> temp_leftovers() const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(tmp_)) out.push_back(e.path().filename().string());
        return out;
    }

    std::filesystem::path root_, work_, tmp_;
    std::optional<std::string> old_tmpdir_;
};

}  // namespace tevlo::testing
