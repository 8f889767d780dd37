// The shared memory budget of picture decoding.
#include "media/memory_budget.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "media/branches.hpp"
#include "picture_fixtures.hpp"

namespace tevlo::media {
namespace {

// Walks one budget of 100 bytes through refusal, waiting and release. A request above the whole
// capacity returns empty at once, since no release could ever make room for it.
TEST(MemoryBudget, WaitsForRoomAndRefusesWhatCanNeverFit) {
    MemoryBudget budget(100);
    EXPECT_FALSE(budget.acquire(101).has_value());
    auto a = budget.acquire(60);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(budget.in_use(), 60u);

    std::atomic<bool> b_granted{false};
    std::thread b([&] {
        // 60 + 50 = 110 exceeds 100, so this call blocks until the first lease is given back.
        auto lease = budget.acquire(50);
        b_granted = lease.has_value();
    });
    // B cannot be served while A holds 60 of 100.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(b_granted.load());
    // Must come before the join: B waits for these 60 bytes, and joining first would hang the
    // test.
    a.reset();
    b.join();
    EXPECT_TRUE(b_granted.load());
    // B's lease is local to its lambda, so its 50 bytes are back before join returns.
    EXPECT_EQ(budget.in_use(), 0u);

    // A request that fits right away is not held up.
    auto c = budget.acquire(100);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->bytes(), 100u);
}

TEST(MemoryBudget, DefaultIsAQuarterOfMemoryAtMost2GiB) {
    const std::uint64_t phys =
        static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES)) * static_cast<std::uint64_t>(::sysconf(_SC_PAGE_SIZE));
    const std::uint64_t d = default_picture_memory_budget();
    EXPECT_LE(d, 2ull << 30);
    // Rounded down to a multiple of 4096, then capped: 6 GiB of memory gives 1.5 GiB, 16 GiB gives
    // 2 GiB.
    EXPECT_EQ(d, std::min<std::uint64_t>(phys / 4 / 4096 * 4096, 2ull << 30));
    EXPECT_EQ(picture_memory_budget().capacity(), d);
}

TEST(MemoryBudget, PictureLargerThanTheBudgetStaysAsItIs) {
    using namespace tevlo::testing::pics;
    const std::string png = noise_png(1000, 800) + std::string(100000, '\0');
    const auto item = tevlo::testing::pics::item("ppt/media/image1.png", png);
    MemoryBudget& shared = picture_memory_budget();
    // The budget is shared by the whole process, so its capacity is put back below; the
    // default-size test compares against it.
    const std::uint64_t before = shared.capacity();
    // 1000 x 800 needs 4 bytes a pixel to decode and 4 for its working copy.
    shared.set_capacity(1000 * 800 * 8 - 1);
    EXPECT_FALSE(recompress_image(item, nullptr, {}).has_value());
    // Exactly 6400000 bytes: one more than before, and an exact fit is admitted.
    shared.set_capacity(1000 * 800 * 8);
    EXPECT_TRUE(recompress_image(item, nullptr, {}).has_value());
    shared.set_capacity(before);
    EXPECT_EQ(shared.in_use(), 0u);
}

}  // namespace
}  // namespace tevlo::media
