// The encode plan (frame rate, size, rates) and the three-slot encoder gate.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "media/native/runtime.hpp"
#include "media/native/video.hpp"

namespace {

using namespace tevlo::media;
using namespace std::chrono_literals;

TEST(NativePlan, FrameRatePlan) {
    struct Case {
        std::uint32_t num, den;
        FrameRatePlan expect;
    };
    const std::vector<Case> cases = {
        {25, 1, {25, 1, 100, 0}},
        {60, 1, {30, 1, 120, 327868}},         // every second frame of a steady 60 fps stream is dropped
        {240, 1, {30, 1, 120, 0}},             // outside 1..120: nothing dropped
        {7, 1, {7, 1, 30, 0}},                 // GOP 28 raised to 30
        {30000, 1001, {30000, 1001, 120, 0}},  // 29.97 keeps its rate
        {61, 2, {30, 1, 120, 327868}},         // 30.5 exactly is the last kept rate... 30.5 < f
        {0, 0, {30, 1, 120, 0}},
        {25, 0, {30, 1, 120, 0}},
    };
    for (const auto& c : cases) {
        const auto p = plan_frame_rate(c.num, c.den);
        const bool keep_30_5 = c.num == 61 && c.den == 2;
        const FrameRatePlan e = keep_30_5 ? FrameRatePlan{61, 2, 122, 0} : c.expect;
        EXPECT_EQ(p.rate_num, e.rate_num) << c.num << "/" << c.den;
        EXPECT_EQ(p.rate_den, e.rate_den) << c.num << "/" << c.den;
        EXPECT_EQ(p.gop, e.gop) << c.num << "/" << c.den;
        EXPECT_EQ(p.min_sample_spacing_hns, e.min_sample_spacing_hns) << c.num << "/" << c.den;
    }
    // 60 fps frames are 166667 units apart: one below the spacing, two above.
    EXPECT_LT(166667, plan_frame_rate(60, 1).min_sample_spacing_hns);
    EXPECT_GT(2 * 166667, plan_frame_rate(60, 1).min_sample_spacing_hns);
}

TEST(NativePlan, OutputSizeFitsTheBoxAndStaysEven) {
    struct Case {
        std::uint32_t w, h, max_height, ew, eh;
    };
    const std::vector<Case> cases = {
        {1920, 1080, 720, 1280, 720},
        {1280, 720, 1080, 1280, 720},    // never scaled up
        {1080, 1920, 1080, 1080, 1920},  // portrait fits the turned box
        {3840, 2160, 1440, 2560, 1440},
        {10, 10, 1080, 16, 16},
        {641, 361, 1080, 640, 360},
        {2560, 1080, 1080, 1920, 810},   // wide: the long side limits
    };
    for (const auto& c : cases) {
        const auto s = plan_output_size(c.w, c.h, c.max_height);
        EXPECT_EQ(s.width, c.ew) << c.w << "x" << c.h << " in " << c.max_height;
        EXPECT_EQ(s.height, c.eh) << c.w << "x" << c.h << " in " << c.max_height;
    }
}

TEST(NativePlan, RatesAndQuality) {
    EXPECT_EQ(clamp_video_bitrate(100000), 180000u);
    EXPECT_EQ(clamp_video_bitrate(20000000), 12000000u);
    EXPECT_EQ(clamp_video_bitrate(1632000), 1632000u);
    EXPECT_EQ(encoder_quality_level(0.70f, true), 70u);
    EXPECT_EQ(encoder_quality_level(0.30f, true), 35u);
    EXPECT_EQ(encoder_quality_level(0.95f, true), 92u);
    EXPECT_EQ(encoder_quality_level(0.0f, true), 0u);
    EXPECT_EQ(encoder_quality_level(0.70f, false), 0u);
}

TEST(EncoderGate, NeverAdmitsAFourthEncode) {
    EXPECT_EQ(encoder_slots_in_use(), 0u);
    release_encoder_slot();  // before any acquire, or with none held: stays at 0
    EXPECT_EQ(encoder_slots_in_use(), 0u);
    {
        std::vector<EncoderSlot> held;
        for (int i = 0; i < 3; ++i) held.push_back(acquire_encoder_slot());
        EXPECT_EQ(encoder_slots_in_use(), 3u);
        std::atomic<bool> fourth{false};
        std::thread waiter([&] {
            EncoderSlot s = acquire_encoder_slot();
            fourth = true;
        });
        std::this_thread::sleep_for(150ms);
        EXPECT_FALSE(fourth.load());
        held.pop_back();  // one encode ends
        waiter.join();
        EXPECT_TRUE(fourth.load());
    }
    EXPECT_EQ(encoder_slots_in_use(), 0u);

    // Many threads at once, some of them leaving by an exception: never more
    // than three inside, and every slot comes back.
    std::atomic<int> inside{0}, most{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 12; ++t) {
        threads.emplace_back([&, t] {
            try {
                EncoderSlot s = acquire_encoder_slot();
                const int now = ++inside;
                int seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                std::this_thread::sleep_for(10ms);
                --inside;
                if (t % 3 == 0) throw std::runtime_error("encode failed");
            } catch (const std::exception&) {
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_LE(most.load(), 3);
    EXPECT_GE(most.load(), 2);
    EXPECT_EQ(encoder_slots_in_use(), 0u);
}

TEST(NativeRuntime, StartUpRunsOnceAndOwesNothing) {
    std::vector<std::thread> threads;
    std::atomic<int> owed{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            mf_startup_once();
            if (init_com_and_mf()) ++owed;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(owed.load(), 0);
    EXPECT_GE(encoder_thread_budget(), 1);
}

TEST(NativeRuntime, ThreadShareFollowsTheEncodesThatRun) {
    const int n = logical_processors();
    EXPECT_EQ(n, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
    // Default and three or more encodes: a third; fewer: a larger share.
    EXPECT_EQ(encoder_thread_budget(), std::max(1, n / 3));
    EXPECT_EQ(encoder_thread_budget(7), std::max(1, n / 3));
    EXPECT_EQ(encoder_thread_budget(2), std::max(1, n / 2));
    EXPECT_EQ(encoder_thread_budget(1), n);
    EXPECT_EQ(encoder_thread_budget(0), n);

    // A deck's own videos, up to the gate; more when other slimmings hold slots.
    ASSERT_EQ(encoder_slots_in_use(), 0u);
    EXPECT_EQ(planned_encodes(0), 1u);
    EXPECT_EQ(planned_encodes(1), 1u);
    EXPECT_EQ(planned_encodes(2), 2u);
    EXPECT_EQ(planned_encodes(9), 3u);
    {
        EncoderSlot a = acquire_encoder_slot(), b = acquire_encoder_slot();
        EXPECT_EQ(planned_encodes(1), 2u);
    }
    EXPECT_EQ(planned_encodes(1), 1u);
}

}  // namespace
