#pragma once
// The asynchronous runtime of the server and the small primitives its tasks
// share: a FIFO semaphore with RAII permits, a wake-all shutdown signal and a
// bounded broadcast channel whose lagging receivers skip ahead.
//
// Every suspended wait is parked on a steady_timer of the waiter's own
// executor. So a coroutine destroyed while it waits (its io_context torn
// down) destroys its parked handler, and the handler's destructor takes the
// waiter out of the queue; a permit granted to a waiter that never resumed is
// passed on.
#include <utility>  // before Asio (coroutines)

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <type_traits>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tevlo::server::jobs {

namespace asio = boost::asio;

// --- Runtime ----------------------------------------------------------------

// One io_context run by N worker threads plus one thread pool for blocking
// work (job bodies, file and child-process calls).
class Runtime {
public:
    // 0 worker threads: one per logical CPU. 0 blocking threads: twice the
    // logical CPUs, at least 8.
    explicit Runtime(std::size_t worker_threads = 0, std::size_t blocking_threads = 0);
    ~Runtime();  // stop() and join()
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& io() noexcept { return io_; }
    asio::any_io_executor executor() noexcept { return io_.get_executor(); }
    asio::thread_pool& blocking_pool() noexcept { return blocking_; }
    asio::thread_pool::executor_type blocking_executor() noexcept { return blocking_.get_executor(); }
    std::size_t blocking_thread_count() const;
    // Grows the blocking pool to at least `n` threads (it never shrinks).
    void reserve_blocking_threads(std::size_t n);

    // Starts the worker threads (once; later calls do nothing).
    void start();
    // Stops the io_context: workers return from run() as soon as they can.
    void stop();
    // Waits for the worker threads, then for the blocking pool.
    void join();

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    // Declared before the pool it sizes; grown under mutex_ afterwards.
    std::size_t blocking_threads_;
    asio::thread_pool blocking_;
    std::size_t workers_wanted_;
    mutable std::mutex mutex_;
    std::vector<std::thread> workers_;
    std::vector<std::thread> extra_blocking_;
    bool started_ = false;
};

// Runs `f` on `pool` and resumes the calling coroutine with its result (or
// its exception) on the coroutine's own executor. The result type must be
// default-constructible.
template <typename Executor, typename F>
auto run_blocking(Executor pool, F f) {
    using R = decltype(f());
    static_assert(!std::is_void_v<R>, "return a value");
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, R)>(
        [pool](auto handler, F fn) mutable {
            auto target = asio::get_associated_executor(handler, asio::system_executor());
            asio::post(pool, [h = std::move(handler), fn = std::move(fn), target]() mutable {
                std::exception_ptr error;
                R result{};
                try {
                    result = fn();
                } catch (...) {
                    error = std::current_exception();
                }
                asio::post(target, [h = std::move(h), error, result = std::move(result)]() mutable {
                    h(error, std::move(result));
                });
            });
        },
        asio::use_awaitable, std::move(f));
}

namespace detail {

// One parked waiter; guarded by its owner's mutex.
struct WaitNode {
    explicit WaitNode(const asio::any_io_executor& ex) : timer(ex) {
        timer.expires_at(asio::steady_timer::time_point::max());
    }
    asio::steady_timer timer;
    bool queued = false;   // in the owner's list (epoch below)
    bool woken = false;    // its timer was cancelled by a wake-up
    bool granted = false;  // a semaphore permit was handed to it
    std::uint64_t epoch = 0;
    std::list<std::shared_ptr<WaitNode>>::iterator pos;
};

// A FIFO list of parked waiters. Not thread-safe: the owner calls every
// member under its own mutex.
class WaitList {
public:
    std::shared_ptr<WaitNode> park(const asio::any_io_executor& ex);
    // Takes the oldest waiter out and wakes it; none when the list is empty.
    std::shared_ptr<WaitNode> wake_one();
    // Takes every waiter out and wakes it.
    void wake_all();
    // Takes every waiter out without waking them, in constant time; the
    // caller wakes them later (under the same mutex) with wake().
    std::list<std::shared_ptr<WaitNode>> take_all();
    static void wake(WaitNode& node);
    // Takes a waiter out if it is still in the list; false otherwise.
    bool remove(WaitNode& node);
    bool empty() const noexcept { return list_.empty(); }
    std::size_t size() const noexcept { return list_.size(); }

private:
    std::list<std::shared_ptr<WaitNode>> list_;
    std::uint64_t epoch_ = 0;
};

// How a wait without a result completes: (error_code) only.
struct PlainWakeup {
    template <typename Handler>
    static void aborted(Handler handler) {
        handler(boost::system::error_code(asio::error::operation_aborted));
    }
    template <typename Handler>
    void complete(WaitNode&, Handler handler) {
        handler(boost::system::error_code{});
    }
};

// The handler parked on a WaitNode's timer. `Owner` is the shared core of the
// primitive; it provides complete(node, handler) and abandon(node).
template <typename Owner, typename Handler>
class Parked {
public:
    Parked(std::shared_ptr<WaitNode> node, std::weak_ptr<Owner> owner, Handler handler)
        : node_(std::move(node)), owner_(std::move(owner)), handler_(std::move(handler)) {}
    Parked(Parked&& other) noexcept
        : node_(std::move(other.node_)), owner_(std::move(other.owner_)), handler_(std::move(other.handler_)) {}
    Parked& operator=(Parked&&) = delete;
    Parked(const Parked&) = delete;
    ~Parked() {
        if (!node_) return;
        if (auto owner = owner_.lock()) owner->abandon(*node_);
    }
    void operator()(boost::system::error_code) {
        auto node = std::move(node_);
        auto owner = owner_.lock();
        if (owner) {
            owner->complete(*node, std::move(handler_));
        } else {
            Owner::aborted(std::move(handler_));
        }
    }

private:
    std::shared_ptr<WaitNode> node_;
    std::weak_ptr<Owner> owner_;
    Handler handler_;
};

}  // namespace detail

// --- AsyncSemaphore -----------------------------------------------------------

class AsyncSemaphore;

// One permit of an AsyncSemaphore; released on destruction (every path).
class SemaphorePermit {
public:
    SemaphorePermit() = default;
    SemaphorePermit(SemaphorePermit&& other) noexcept : core_(std::move(other.core_)) {}
    SemaphorePermit& operator=(SemaphorePermit&& other) noexcept {
        if (this != &other) {
            release();
            core_ = std::move(other.core_);
        }
        return *this;
    }
    SemaphorePermit(const SemaphorePermit&) = delete;
    SemaphorePermit& operator=(const SemaphorePermit&) = delete;
    ~SemaphorePermit() { release(); }

    explicit operator bool() const noexcept { return static_cast<bool>(core_); }
    // Gives the permit back now (idempotent).
    void release() noexcept;

    struct Core;

private:
    friend class AsyncSemaphore;
    explicit SemaphorePermit(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    std::shared_ptr<Core> core_;
};

// The place of one acquisition in an AsyncSemaphore's queue, which its
// owner may give up before a permit reaches it. Made by the semaphore's
// queue_place() and handed to async_acquire(); thread-safe.
class SemaphoreQueuePlace {
public:
    // Takes the acquisition out of the queue: it completes with
    // operation_aborted, is never granted a permit, and the waiters behind it
    // keep their order. False when it does not wait (any more): a permit
    // reached it (or was free at once), the semaphore was closed, or it has
    // not begun.
    bool leave();
    // Whether the acquisition waits in the queue now.
    bool waiting() const;
    // Whether leave() took the acquisition out of the queue.
    bool left() const;

private:
    friend class AsyncSemaphore;
    explicit SemaphoreQueuePlace(std::weak_ptr<SemaphorePermit::Core> core) : core_(std::move(core)) {}
    const std::weak_ptr<SemaphorePermit::Core> core_;
    std::weak_ptr<detail::WaitNode> node_;  // guarded by the core's mutex
    std::atomic<bool> left_{false};
};

// A counting semaphore whose waiters are served first come, first served.
// A shared handle: copies share one semaphore.
class AsyncSemaphore {
public:
    explicit AsyncSemaphore(std::size_t permits);

    // Completes with (error_code, SemaphorePermit); operation_aborted when the
    // semaphore is or becomes closed.
    template <typename Token>
    auto async_acquire(Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code, SemaphorePermit)>(
            [core = core_](auto handler) { initiate(core, std::move(handler), nullptr); }, token);
    }
    // The same from `place` (one of this semaphore's), whose owner may take
    // the acquisition out of the queue while it waits (then it completes
    // with operation_aborted).
    template <typename Token>
    auto async_acquire(const std::shared_ptr<SemaphoreQueuePlace>& place, Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code, SemaphorePermit)>(
            [core = core_, place](auto handler) { initiate(core, std::move(handler), place.get()); }, token);
    }
    // A new place for one acquisition.
    std::shared_ptr<SemaphoreQueuePlace> queue_place() const;
    // The permit, or none when the semaphore is closed.
    asio::awaitable<std::optional<SemaphorePermit>> acquire();

    // A permit now if one is free and nobody waits; none otherwise.
    std::optional<SemaphorePermit> try_acquire();

    // Fails every waiter and every later acquisition.
    void close();
    bool closed() const;
    // Permits not held at this moment.
    std::size_t free_count() const;
    std::size_t waiting_count() const;
    std::size_t capacity() const noexcept;

private:
    template <typename Handler>
    static void initiate(const std::shared_ptr<SemaphorePermit::Core>& core, Handler handler,
                         SemaphoreQueuePlace* place);
    std::shared_ptr<SemaphorePermit::Core> core_;
};

struct SemaphorePermit::Core : std::enable_shared_from_this<SemaphorePermit::Core> {
    explicit Core(std::size_t n) : capacity(n), free(n) {}
    mutable std::mutex mutex;
    const std::size_t capacity;
    std::size_t free;
    bool closed = false;
    detail::WaitList waiters;

    // Hands the permit to the oldest waiter, or counts it free.
    void release_one();
    // A parked handler destroyed unrun: leave the queue, or pass on the
    // permit it was granted.
    void abandon(detail::WaitNode& node);
    template <typename Handler>
    static void aborted(Handler handler) {
        handler(boost::system::error_code(asio::error::operation_aborted), SemaphorePermit{});
    }
    template <typename Handler>
    void complete(detail::WaitNode& node, Handler handler) {
        bool granted;
        {
            std::lock_guard lock(mutex);
            granted = node.granted;
            node.granted = false;
        }
        if (granted) {
            handler(boost::system::error_code{}, SemaphorePermit(shared_from_this()));
        } else {
            handler(boost::system::error_code(asio::error::operation_aborted), SemaphorePermit{});
        }
    }
};

template <typename Handler>
void AsyncSemaphore::initiate(const std::shared_ptr<SemaphorePermit::Core>& core, Handler handler,
                              SemaphoreQueuePlace* place) {
    auto ex = asio::get_associated_executor(handler, asio::system_executor());
    asio::any_io_executor io_ex(ex);
    std::unique_lock lock(core->mutex);
    if (core->closed) {
        lock.unlock();
        asio::post(ex, [h = std::move(handler)]() mutable { h(boost::system::error_code(asio::error::operation_aborted), SemaphorePermit{}); });
        return;
    }
    if (core->free > 0 && core->waiters.empty()) {
        --core->free;
        lock.unlock();
        asio::post(ex, [h = std::move(handler), c = core]() mutable {
            h(boost::system::error_code{}, SemaphorePermit(std::move(c)));
        });
        return;
    }
    auto node = core->waiters.park(io_ex);
    if (place && place->core_.lock() == core) place->node_ = node;
    node->timer.async_wait(detail::Parked<SemaphorePermit::Core, Handler>(node, core, std::move(handler)));
}

// --- ShutdownSignal -----------------------------------------------------------

// A wake-all notification: fire() (from any thread) wakes every waiter
// waiting at that moment and stores nothing for later waiters. A shared
// handle: copies share one signal.
class ShutdownSignal {
public:
    ShutdownSignal();

    void fire();
    // Number of times fire() was called.
    std::uint64_t generation() const;

    // Completes (with no error) at the next fire().
    template <typename Token>
    auto async_wait(Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code)>(
            [core = core_](auto handler) { initiate(core, std::move(handler)); }, token);
    }
    asio::awaitable<void> wait();
    // Blocks the calling thread until the next fire().
    void wait_blocking();

    struct Core;

    // Calls `fn` (on the firing thread, no lock held) at the next fire()
    // unless the returned registration was destroyed (or assigned over)
    // first. A registration takes its own entry out of the signal's list in
    // constant time.
    class Registration {
    public:
        Registration() = default;
        Registration(Registration&& other) noexcept;
        Registration& operator=(Registration&& other) noexcept;
        ~Registration();
        struct Entry;

    private:
        friend class ShutdownSignal;
        void reset() noexcept;
        std::shared_ptr<Entry> entry_;
        std::weak_ptr<Core> core_;
        // The entry's place in the core's list while the core's generation
        // is still `generation_` (a fire takes the whole list).
        std::list<std::shared_ptr<Entry>>::iterator pos_;
        std::uint64_t generation_ = 0;
    };
    [[nodiscard]] Registration on_fire(std::function<void()> fn);

private:
    template <typename Handler>
    static void initiate(const std::shared_ptr<Core>& core, Handler handler);
    std::shared_ptr<Core> core_;
};

struct ShutdownSignal::Core : detail::PlainWakeup {
    mutable std::mutex mutex;
    std::uint64_t generation = 0;
    detail::WaitList waiters;
    // The callbacks registered since the last fire().
    std::list<std::shared_ptr<Registration::Entry>> callbacks;
    std::condition_variable_any cv;

    void abandon(detail::WaitNode& node);
};

template <typename Handler>
void ShutdownSignal::initiate(const std::shared_ptr<Core>& core, Handler handler) {
    auto ex = asio::get_associated_executor(handler, asio::system_executor());
    std::lock_guard lock(core->mutex);
    auto node = core->waiters.park(asio::any_io_executor(ex));
    node->timer.async_wait(detail::Parked<Core, Handler>(node, core, std::move(handler)));
}

// --- BroadcastChannel -----------------------------------------------------------

// A bounded multi-receiver channel. Each value is stored once and shared by
// every receiver. A send never waits: with no receiver it fails and the
// value is dropped; on a full ring the oldest value is overwritten and a
// receiver that had not read it skips ahead. The channel closes when its
// last sender is dropped; receivers then drain what is left and see the end.
template <typename T>
class BroadcastChannel {
public:
    struct Core;
    class Receiver;

    class Sender {
    public:
        Sender() = default;
        Sender(const Sender& other) : core_(other.core_) {
            if (core_) core_->add_sender();
        }
        Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
        Sender& operator=(Sender other) noexcept {
            std::swap(core_, other.core_);
            return *this;
        }
        ~Sender() {
            if (core_) core_->drop_sender();
        }
        explicit operator bool() const noexcept { return static_cast<bool>(core_); }

        // False when nobody receives (the value is dropped).
        bool send(std::shared_ptr<const T> value) const { return core_ && core_->send(std::move(value)); }
        Receiver subscribe() const { return Receiver(core_); }
        std::size_t receiver_count() const { return core_ ? core_->receiver_count() : 0; }
        std::size_t capacity() const noexcept { return core_ ? core_->capacity : 0; }

    private:
        friend class BroadcastChannel;
        explicit Sender(std::shared_ptr<Core> core) : core_(std::move(core)) {}
        std::shared_ptr<Core> core_;
    };

    // What a receive ends with.
    struct Received {
        std::shared_ptr<const T> value;  // null: closed or interrupted
        std::uint64_t skipped = 0;       // values overwritten before this one was read
        bool interrupted = false;        // ended by interrupt(), channel still open
    };

    class Receiver {
    public:
        Receiver() = default;
        Receiver(Receiver&& other) noexcept : core_(std::move(other.core_)), next_(other.next_) {}
        Receiver& operator=(Receiver&& other) noexcept {
            if (this != &other) {
                reset();
                core_ = std::move(other.core_);
                next_ = other.next_;
            }
            return *this;
        }
        Receiver(const Receiver&) = delete;
        Receiver& operator=(const Receiver&) = delete;
        ~Receiver() { reset(); }
        explicit operator bool() const noexcept { return static_cast<bool>(core_); }

        // The next value without waiting; none when nothing is ready (check
        // closed() to tell the end apart).
        std::optional<Received> try_recv() {
            if (!core_) return Received{};
            std::lock_guard lock(core_->ring_mutex);
            return core_->take(next_);
        }
        // Waits for the next value, the end of the channel or interrupt().
        asio::awaitable<Received> recv() {
            while (true) {
                if (!core_) co_return Received{};
                if (auto r = try_recv()) co_return std::move(*r);
                boost::system::error_code ec;
                co_await async_wait_ready(asio::redirect_error(asio::use_awaitable, ec));
                const std::uint64_t interrupts = core_->interrupts.load();
                if (interrupts > seen_interrupts_) {
                    seen_interrupts_ = interrupts;
                    if (auto r = try_recv()) co_return std::move(*r);
                    Received out;
                    out.interrupted = true;
                    co_return out;
                }
            }
        }
        // Ends the pending (or next) recv() of every receiver of this channel
        // with `interrupted` (thread-safe).
        void interrupt() const {
            if (core_) core_->interrupt();
        }
        bool closed() const { return !core_ || core_->senders.load() == 0; }

    private:
        friend class BroadcastChannel;
        explicit Receiver(std::shared_ptr<Core> core) : core_(std::move(core)) {
            if (core_) {
                ++core_->receivers;
                std::lock_guard lock(core_->ring_mutex);
                next_ = core_->tail.load();
                seen_interrupts_ = core_->interrupts.load();
            }
        }
        void reset() {
            if (!core_) return;
            core_->drop_receiver();
            core_.reset();
        }
        template <typename Token>
        auto async_wait_ready(Token&& token) {
            return asio::async_initiate<Token, void(boost::system::error_code)>(
                [this](auto handler) {
                    auto ex = asio::get_associated_executor(handler, asio::system_executor());
                    std::unique_lock lock(core_->wait_mutex);
                    const bool ready = next_ < core_->tail.load() || core_->senders.load() == 0 ||
                                       core_->interrupts.load() > seen_interrupts_;
                    if (ready) {
                        lock.unlock();
                        asio::post(ex, [h = std::move(handler)]() mutable { h(boost::system::error_code{}); });
                        return;
                    }
                    // Registered under the mutex: a sender takes the node
                    // out only after its wait is in place.
                    auto node = core_->waiters.park(asio::any_io_executor(ex));
                    node->timer.async_wait(
                        detail::Parked<Core, decltype(handler)>(node, core_, std::move(handler)));
                },
                token);
        }
        std::shared_ptr<Core> core_;
        std::uint64_t next_ = 0;
        std::uint64_t seen_interrupts_ = 0;
    };

    // The ring's mutex is held for a copy of one pointer at a time; the
    // parked receivers have a mutex of their own, and a send wakes them on an
    // executor, so a sender (which may hold a lock of its own) never waits
    // for many receivers.
    struct Core : detail::PlainWakeup {
        explicit Core(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
        const std::size_t capacity;
        mutable std::mutex ring_mutex;
        std::deque<std::shared_ptr<const T>> ring;  // values tail-ring.size() .. tail-1
        std::atomic<std::uint64_t> tail{0};          // sequence of the next value
        std::atomic<std::size_t> senders{1};
        std::atomic<std::size_t> receivers{0};
        std::atomic<std::uint64_t> interrupts{0};
        std::mutex wait_mutex;
        detail::WaitList waiters;

        void add_sender() { ++senders; }
        void drop_sender() {
            if (--senders == 0) {
                std::lock_guard lock(wait_mutex);
                waiters.wake_all();
            }
        }
        void drop_receiver() {
            if (--receivers == 0) {
                std::lock_guard lock(ring_mutex);
                ring.clear();  // nobody left to read them
            }
        }
        std::size_t receiver_count() const { return receivers.load(); }
        void interrupt() {
            ++interrupts;
            std::lock_guard lock(wait_mutex);
            waiters.wake_all();
        }
        bool send(std::shared_ptr<const T> value) {
            if (receivers.load() == 0) return false;
            {
                std::lock_guard lock(ring_mutex);
                ring.push_back(std::move(value));
                if (ring.size() > capacity) ring.pop_front();
                tail.fetch_add(1);
            }
            std::list<std::shared_ptr<detail::WaitNode>> to_wake;
            {
                std::lock_guard lock(wait_mutex);
                if (waiters.empty()) return true;
                to_wake = waiters.take_all();
            }
            auto ex = to_wake.front()->timer.get_executor();
            asio::post(ex, [nodes = std::move(to_wake)]() mutable {
                // Each wait was registered before its node left the list;
                // nothing else touches these timers now.
                for (auto& n : nodes) n->timer.cancel();
            });
            return true;
        }
        // Under the ring's mutex.
        std::optional<Received> take(std::uint64_t& next) const {
            const std::uint64_t end = tail.load();
            const std::uint64_t head = end - ring.size();
            Received out;
            if (next < head) {
                out.skipped = head - next;
                next = head;
            }
            if (next < end) {
                out.value = ring[static_cast<std::size_t>(next - head)];
                ++next;
                return out;
            }
            if (senders.load() == 0) return Received{};
            return std::nullopt;
        }
        void abandon(detail::WaitNode& node) {
            std::lock_guard lock(wait_mutex);
            waiters.remove(node);
        }
    };

    // A new channel with its first sender (and no receiver yet).
    static Sender open(std::size_t capacity) {
        return Sender(std::make_shared<Core>(capacity));
    }
};


}  // namespace tevlo::server::jobs
