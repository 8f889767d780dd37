// The error report of a failed run and the one-line form of the drop target.
#include <gtest/gtest.h>

#include <stdexcept>

#include "cli/report.hpp"
#include "core/error.hpp"

namespace tevlo::cli {
namespace {

TEST(CliReport, CauseBlockForNoneOneAndSeveralCauses) {
    EXPECT_EQ(error_report(Error("A")), "Error: A\n");
    EXPECT_EQ(error_report(Error("A", {"B"})), "Error: A\n\nCaused by:\n    B\n");
    EXPECT_EQ(error_report(Error("A", {"B", "C"})), "Error: A\n\nCaused by:\n    0: B\n    1: C\n");
    // Positions are right-aligned in five columns.
    std::vector<std::string> many;
    for (int i = 0; i < 11; ++i) many.push_back("c" + std::to_string(i));
    const std::string report = error_report(Error("top", many));
    EXPECT_NE(report.find("\n    9: c9\n   10: c10\n"), std::string::npos) << report;
    // Messages over several lines continue indented.
    EXPECT_EQ(error_report(Error("A", {"B1\nB2"})), "Error: A\n\nCaused by:\n    B1\n    B2\n");
    EXPECT_EQ(error_report(Error("A", {"B1\nB2", "C"})), "Error: A\n\nCaused by:\n    0: B1\n       B2\n    1: C\n");
    // Errors from elsewhere show their text.
    EXPECT_EQ(error_report(std::runtime_error("boom")), "Error: boom\n");
}

TEST(CliReport, OneLineFormJoinsCauses) {
    EXPECT_EQ(one_line_error(Error("A")), "A");
    EXPECT_EQ(one_line_error(Error::wrap("连接云端核心编译服务失败", Error("Connection refused", {"os error 111"}))),
              "连接云端核心编译服务失败: Connection refused: os error 111");
}

}  // namespace
}  // namespace tevlo::cli
