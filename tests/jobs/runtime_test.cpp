// The runtime primitives: FIFO semaphore, shutdown signal, broadcast channel.
#include <atomic>
#include <future>
#include <memory>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "server/jobs/runtime.hpp"
#include "server/jobs/state.hpp"

namespace tevlo::server::jobs {
namespace {

using namespace std::chrono_literals;

// Runs the io_context on this thread until `done` or the limit passes.
template <typename Pred>
bool run_until(asio::io_context& io, Pred done, std::chrono::milliseconds limit = 20s) {
    // The steady clock keeps the limit true even if the wall clock is set while a test runs.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
        // An io_context that ran out of work is stopped, and run_for on a stopped context returns
        // at once without running a handler. Without the restart, a later pass would miss work
        // posted since, for example by another thread.
        io.restart();
        io.run_for(5ms);
    }
    // Asking once more counts a condition that came true in the last 5 ms slice, even if the
    // deadline passed meanwhile.
    return done();
}

TEST(AsyncSemaphore, ServesWaitersInTheOrderTheyBeganToWait) {
    asio::io_context io;
    AsyncSemaphore sem(1);
    // Taking the only permit first forces all 50 coroutines to queue, so that the order of service
    // can be seen.
    auto first = sem.try_acquire();
    ASSERT_TRUE(first);
    EXPECT_EQ(sem.free_count(), 0u);
    std::vector<int> order;
    std::vector<SemaphorePermit> held;
    for (int i = 0; i < 50; ++i) {
        // The index is captured by value because the coroutine body runs after the loop has moved
        // on.
        asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
            auto p = co_await sem.acquire();
            if (!p) co_return;
            order.push_back(i);
            // Each permit goes back at once: the next waiter may start.
        }, asio::detached);
    }
    // co_spawn only schedules the coroutines here. The context must run until all 50 are in the
    // queue, or the release below would race with their arrival.
    ASSERT_TRUE(run_until(io, [&] { return sem.waiting_count() == 50; }));
    EXPECT_EQ(sem.try_acquire(), std::nullopt) << "a newcomer must not overtake the queue";
    first->release();
    // The condition is read on the thread that runs the coroutines, between their steps. A
    // coroutine does not suspend after its push_back, so at 50 entries the last permit is already
    // back and the free count below is exact.
    ASSERT_TRUE(run_until(io, [&] { return order.size() == 50; }));
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
    EXPECT_EQ(sem.free_count(), 1u);
}

// Four bodies share two permits and all throw. If an exception kept a permit, the third and fourth
// would never be granted and the count would stop at 2.
TEST(AsyncSemaphore, PermitIsReleasedOnEveryPathIncludingAnException) {
    asio::io_context io;
    AsyncSemaphore sem(2);
    std::atomic<int> finished{0};
    for (int i = 0; i < 4; ++i) {
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            auto p = co_await sem.acquire();
            ++finished;
            // asio::detached drops the exception, so it ends this coroutine without coming out of
            // run_for.
            throw std::runtime_error("body failed");
        }, asio::detached);
    }
    ASSERT_TRUE(run_until(io, [&] { return finished == 4; }));
    EXPECT_EQ(sem.free_count(), 2u);
    SemaphorePermit moved;
    {
        auto p = sem.try_acquire();
        // The moved-from permit inside the optional is destroyed at the end of this block and must
        // give nothing back.
        moved = std::move(*p);
    }
    EXPECT_EQ(sem.free_count(), 1u) << "a moved permit is still held";
    // Assigning an empty permit over a held one releases the held one, which takes the free count
    // from 1 to 2.
    moved = SemaphorePermit{};
    EXPECT_EQ(sem.free_count(), 2u);
}

TEST(AsyncSemaphore, AWaiterDestroyedWhileQueuedLeavesTheQueue) {
    // The semaphore is declared outside the inner block so that it outlives the waiters, which
    // take themselves off its queue while being destroyed.
    AsyncSemaphore sem(1);
    auto held = sem.try_acquire();
    {
        asio::io_context doomed;
        for (int i = 0; i < 3; ++i) {
            asio::co_spawn(doomed, [&]() -> asio::awaitable<void> { auto p = co_await sem.acquire(); }, asio::detached);
        }
        // The coroutines must really be queued before the context goes; ones that had not started
        // would leave nothing to clean up.
        ASSERT_TRUE(run_until(doomed, [&] { return sem.waiting_count() == 3; }));
    }  // the io_context goes away with the three suspended coroutines
    EXPECT_EQ(sem.waiting_count(), 0u);
    held->release();
    EXPECT_EQ(sem.free_count(), 1u) << "the permit must not go to a destroyed waiter";
}

TEST(AsyncSemaphore, APermitGrantedToAWaiterThatNeverResumedIsPassedOn) {
    AsyncSemaphore sem(1);
    auto held = sem.try_acquire();
    // Two contexts let one waiter's executor die while the other's still runs.
    asio::io_context survivor;
    bool survivor_got = false;
    {
        asio::io_context doomed;
        asio::co_spawn(doomed, [&]() -> asio::awaitable<void> { auto p = co_await sem.acquire(); }, asio::detached);
        // The doomed waiter has to be in the queue before the second one is spawned. That puts it
        // at the front, where the release will find it.
        ASSERT_TRUE(run_until(doomed, [&] { return sem.waiting_count() == 1; }));
        asio::co_spawn(survivor, [&]() -> asio::awaitable<void> {
            auto p = co_await sem.acquire();
            survivor_got = static_cast<bool>(p);
        }, asio::detached);
        ASSERT_TRUE(run_until(survivor, [&] { return sem.waiting_count() == 2; }));
        held->release();  // granted to the doomed waiter, which never runs again
    }
    // The doomed context was destroyed with its grant unused, so the permit has to travel on to
    // the survivor. The survivor's coroutine then returns it on its way out, which gives the free
    // count of 1.
    ASSERT_TRUE(run_until(survivor, [&] { return survivor_got; }));
    EXPECT_EQ(sem.free_count(), 1u);
}

TEST(AsyncSemaphore, AWaiterThatLeavesTheQueueIsNeverGrantedAndTheOthersKeepTheirOrder) {
    asio::io_context io;
    AsyncSemaphore sem(1);
    auto held = sem.try_acquire();
    std::vector<std::shared_ptr<SemaphoreQueuePlace>> places;
    std::vector<int> got;
    int aborted = 0;
    for (int i = 0; i < 3; ++i) {
        // The test keeps a shared handle to each place, so it can take a waiter out of the queue
        // after the wait has begun.
        places.push_back(sem.queue_place());
        // Binding the handler to io makes it complete there, on the thread that calls run_until,
        // so the plain counters need no lock.
        sem.async_acquire(places.back(), asio::bind_executor(io, [&, i](boost::system::error_code ec, SemaphorePermit p) {
            if (ec || !p) {
                ++aborted;
                return;
            }
            got.push_back(i);  // the permit goes back at once
        }));
    }
    // Before it begins to wait, a place cannot be left.
    EXPECT_FALSE(sem.queue_place()->leave());
    ASSERT_TRUE(run_until(io, [&] { return sem.waiting_count() == 3; }));
    EXPECT_TRUE(places[1]->waiting());
    // Leaving takes the waiter off the queue at once: the count below is 2 before io has run the
    // aborted handler.
    EXPECT_TRUE(places[1]->leave());
    EXPECT_FALSE(places[1]->leave()) << "a place is left once";
    EXPECT_TRUE(places[1]->left());
    EXPECT_FALSE(places[1]->waiting());
    EXPECT_EQ(sem.waiting_count(), 2u);
    // The permit is still held here, so the waiter that left hears of it without any release.
    ASSERT_TRUE(run_until(io, [&] { return aborted == 1; }));
    EXPECT_TRUE(got.empty());

    held->release();
    // Waiter 0 gets the permit and returns it when its handler ends, which serves waiter 2. Waiter
    // 1 has left and is skipped.
    ASSERT_TRUE(run_until(io, [&] { return got.size() == 2; }));
    EXPECT_EQ(got, (std::vector<int>{0, 2}));
    EXPECT_EQ(aborted, 1);
    // Granted waiters no longer wait: they cannot leave.
    EXPECT_FALSE(places[0]->leave());
    EXPECT_FALSE(places[0]->left());
    EXPECT_EQ(sem.free_count(), 1u);
}

TEST(AsyncSemaphore, CloseFailsWaitersAndLaterAcquisitions) {
    asio::io_context io;
    AsyncSemaphore sem(1);
    auto held = sem.try_acquire();
    int failed = 0;
    // Both a wait cut short by close and an acquire made after it yield an empty permit, so one
    // body counts both cases.
    auto waiter = [&]() -> asio::awaitable<void> {
        auto p = co_await sem.acquire();
        if (!p) ++failed;
    };
    asio::co_spawn(io, waiter, asio::detached);
    asio::co_spawn(io, waiter, asio::detached);
    ASSERT_TRUE(run_until(io, [&] { return sem.waiting_count() == 2; }));
    // The permit stays held throughout, so the two waiters can only be ended by the close.
    sem.close();
    ASSERT_TRUE(run_until(io, [&] { return failed == 2; }));
    asio::co_spawn(io, waiter, asio::detached);
    ASSERT_TRUE(run_until(io, [&] { return failed == 3; }));
    EXPECT_TRUE(sem.closed());
}

TEST(ShutdownSignal, WakesEveryCurrentWaiterAndStoresNothing) {
    asio::io_context io;
    ShutdownSignal signal;
    // A copy refers to the same signal: the waits below go through the copy while the fire goes
    // through the first object.
    ShutdownSignal copy = signal;
    int woken = 0;
    for (int i = 0; i < 5; ++i) {
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            co_await copy.wait();
            ++woken;
        }, asio::detached);
    }
    io.poll();  // every waiter is now waiting
    EXPECT_EQ(woken, 0);
    // The join ensures that fire has returned. The coroutines still resume on this thread through
    // io, so woken can be a plain int.
    std::thread([&] { signal.fire(); }).join();  // from another thread
    ASSERT_TRUE(run_until(io, [&] { return woken == 5; }));

    // A waiter that starts after the fire waits for the next one.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        co_await signal.wait();
        ++woken;
    }, asio::detached);
    // The context may have stopped when its work ran out, so it needs a restart before poll can
    // bring the new coroutine to its wait.
    io.restart();
    io.poll();
    EXPECT_EQ(woken, 5);
    signal.fire();
    ASSERT_TRUE(run_until(io, [&] { return woken == 6; }));
    EXPECT_EQ(signal.generation(), 2u);
}

TEST(ShutdownSignal, BlockingWaitersAndCallbacks) {
    ShutdownSignal signal;
    std::atomic<int> calls{0};
    // The returned registration must be kept, since dropping it removes the callback. The one in
    // the block below is gone before the fire, so the total is 1 and not 101.
    auto kept = signal.on_fire([&] { ++calls; });
    {
        auto dropped = signal.on_fire([&] { calls += 100; });
    }
    auto waiter = std::async(std::launch::async, [&] { signal.wait_blocking(); });
    // The timeout shows that the blocking wait does not return before a fire.
    EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
    signal.fire();
    EXPECT_EQ(waiter.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(calls, 1);
    signal.fire();
    EXPECT_EQ(calls, 1) << "a callback runs once";
}

TEST(ShutdownSignal, ARegistrationLeavesWhenDroppedReplacedOrMovedAndMayOutliveItsSignal) {
    // Each callback adds a different amount, so the sum tells which ones ran. After the first fire
    // it is 10 + 1000 = 1010.
    ShutdownSignal signal;
    std::atomic<int> calls{0};
    auto replaced = signal.on_fire([&] { calls += 1; });
    replaced = signal.on_fire([&] { calls += 10; });  // the first callback leaves
    auto source = signal.on_fire([&] { calls += 100; });
    auto moved = std::move(source);
    { auto gone = std::move(moved); }  // the callback leaves with its last holder
    auto kept = signal.on_fire([&] { calls += 1000; });
    auto held = std::move(kept);
    // A single registration left behind by this loop would add 100000 to the sum.
    for (int i = 0; i < 10000; ++i) {
        auto dropped = signal.on_fire([&] { calls += 100000; });
    }
    signal.fire();
    EXPECT_EQ(calls, 1010);

    // Made after the fire and dropped after the next one; the earlier ones
    // are dropped after their fire.
    auto late = signal.on_fire([&] { calls += 1; });
    // Only the late callback is still due, so the sum goes from 1010 to 1011.
    signal.fire();
    EXPECT_EQ(calls, 1011);
    late = ShutdownSignal::Registration{};
    replaced = ShutdownSignal::Registration{};

    ShutdownSignal::Registration outliving;
    {
        ShutdownSignal short_lived;
        // The signal dies at the end of this block, and the registration is destroyed only when
        // the test returns.
        outliving = short_lived.on_fire([&] { calls += 1; });
    }
    EXPECT_EQ(calls, 1011);
}

using IntChannel = BroadcastChannel<int>;

TEST(BroadcastChannel, SendWithoutReceiversFailsAndValuesAreSharedNotCopied) {
    auto tx = IntChannel::open(4);
    EXPECT_FALSE(tx.send(std::make_shared<const int>(1)));
    auto a = tx.subscribe();
    auto b = tx.subscribe();
    auto v = std::make_shared<const int>(7);
    EXPECT_TRUE(tx.send(v));
    auto ra = a.try_recv();
    auto rb = b.try_recv();
    ASSERT_TRUE(ra && rb);
    // Equal addresses show that both receivers got the very object that was sent.
    EXPECT_EQ(ra->value.get(), v.get());
    EXPECT_EQ(rb->value.get(), v.get());
    EXPECT_FALSE(a.try_recv()) << "nothing more yet";
}

TEST(BroadcastChannel, ALaggingReceiverSkipsToTheOldestHeldValue) {
    auto tx = IntChannel::open(3);
    auto rx = tx.subscribe();
    // Three slots take ten values, so 8, 9 and 10 remain. The receiver was due to read 1 next and
    // therefore skips 7.
    for (int i = 1; i <= 10; ++i) tx.send(std::make_shared<const int>(i));
    auto r = rx.try_recv();
    ASSERT_TRUE(r && r->value);
    EXPECT_EQ(*r->value, 8);
    EXPECT_EQ(r->skipped, 7u);
    EXPECT_EQ(*rx.try_recv()->value, 9);
    EXPECT_EQ(*rx.try_recv()->value, 10);
}

TEST(BroadcastChannel, ReceiversDrainThenSeeTheEndWhenTheLastSenderGoes) {
    asio::io_context io;
    // The optional lets the test destroy this sender with reset while its copy keeps the channel
    // open.
    auto tx = std::make_optional(IntChannel::open(8));
    auto second = *tx;
    auto rx = tx->subscribe();
    std::vector<int> got;
    bool ended = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        while (true) {
            auto r = co_await rx.recv();
            // An empty value marks the end of the channel, which comes only after the values still
            // held were read.
            if (!r.value) break;
            got.push_back(*r.value);
        }
        ended = true;
    }, asio::detached);
    // This brings the coroutine to its first recv, so the sends below have a suspended receiver to
    // wake.
    io.poll();
    tx->send(std::make_shared<const int>(1));
    std::thread([&] { tx->send(std::make_shared<const int>(2)); }).join();
    tx.reset();
    ASSERT_TRUE(run_until(io, [&] { return got.size() == 2; }));
    EXPECT_FALSE(ended) << "one sender is left";
    // Assigning an empty sender lets go of the last real one, and that ends the receive loop.
    second = IntChannel::Sender{};
    ASSERT_TRUE(run_until(io, [&] { return ended; }));
    EXPECT_EQ(got, (std::vector<int>{1, 2}));
}

TEST(BroadcastChannel, InterruptEndsAPendingReceive) {
    asio::io_context io;
    auto tx = IntChannel::open(8);
    auto rx = tx.subscribe();
    bool interrupted = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto r = co_await rx.recv();
        // An interrupt differs from a closed channel only by this flag, since the value is empty
        // in both cases.
        interrupted = r.interrupted && !r.value;
    }, asio::detached);
    io.poll();
    std::thread([&] { rx.interrupt(); }).join();
    ASSERT_TRUE(run_until(io, [&] { return interrupted; }));
}

TEST(Runtime, BlockingWorkRunsOnThePoolAndResultsComeBack) {
    Runtime rt(2, 2);
    rt.start();
    std::promise<std::pair<int, bool>> p;
    const auto caller = std::this_thread::get_id();
    asio::co_spawn(rt.executor(), [&]() -> asio::awaitable<void> {
        const auto worker = std::this_thread::get_id();
        int v = co_await run_blocking(rt.blocking_executor(), [&] {
            // 42 comes back only if the work ran on neither the coroutine's thread nor the test's
            // own.
            return std::this_thread::get_id() != worker && std::this_thread::get_id() != caller ? 42 : -1;
        });
        bool threw = false;
        try {
            // The exception crosses from the pool thread to the awaiting coroutine with its type
            // kept, so a handler for bad_alloc catches it.
            co_await run_blocking(rt.blocking_executor(), []() -> int { throw std::bad_alloc(); });
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        p.set_value({v, threw});
    }, asio::detached);
    auto f = p.get_future();
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    auto [v, threw] = f.get();
    EXPECT_EQ(v, 42);
    EXPECT_TRUE(threw);
}

TEST(Runtime, TheBlockingPoolGrowsToTheSlotsItServes) {
    Runtime rt(1, 2);
    rt.start();
    auto state = make_server_state(rt, "/nonexistent", 16);
    // The runtime began with 2 blocking threads; making a state with 16 slots raised the count.
    EXPECT_EQ(rt.blocking_thread_count(), 24u);
    // Sixteen bodies that wait for each other all run at once.
    std::atomic<int> inside{0};
    std::promise<void> all_in;
    auto all_in_future = all_in.get_future().share();
    for (int i = 0; i < 16; ++i) {
        asio::post(rt.blocking_pool(), [&] {
            // The atomic increment gives 16 to exactly one body. That matters because setting a
            // promise twice throws.
            if (++inside == 16) all_in.set_value();
            all_in_future.wait();
        });
    }
    EXPECT_EQ(all_in_future.wait_for(30s), std::future_status::ready);
    // The bodies refer to locals declared after the runtime, which are destroyed before it.
    // Joining here ends the pool's use of them first.
    rt.stop();
    rt.join();
}

}  // namespace
}  // namespace tevlo::server::jobs
