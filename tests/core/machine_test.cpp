// The steady-clock durations and the machine's processor count.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/machine.hpp"
#include "core/timing.hpp"

using namespace std::chrono_literals;

TEST(Timing, SecondsSinceAnEarlierInstantAndNeverBelowZero) {
    const auto now = std::chrono::steady_clock::now();
    // `now` was read earlier, so the elapsed time can exceed 2.5 s but not fall short.
    EXPECT_GE(tevlo::timing::seconds_since(now - 2500ms), 2.5);
    EXPECT_EQ(tevlo::timing::seconds_since(now + 1h), 0.0) << "a start the clock has not reached yet";
}

TEST(Machine, LogicalCpusIsWhatTheSystemReportsAndAtLeastOne) {
    const unsigned reported = std::thread::hardware_concurrency();
    // hardware_concurrency() returns 0 when the count is unknown; logical_cpus() then gives 1.
    EXPECT_EQ(tevlo::machine::logical_cpus(), reported == 0 ? 1u : reported);
}
