/*
 * Runs the server's worker and blocking threads and does the queueing behind its semaphore and
 * shutdown signal. A waiter is a node in a WaitList whose timer is set never to expire: waking it
 * means cancelling the timer, and flags set under the owner's mutex tell the handler how the wait
 * ended. The semaphore hands a released permit straight to the oldest waiter, while the signal
 * counts its fires in a generation number that waiting threads and registrations compare. A
 * started runtime has to be stopped before it is joined, or its workers go on running.
 */
#include "server/jobs/runtime.hpp"

#include <algorithm>

#include "core/machine.hpp"

namespace tevlo::server::jobs {

// --- Runtime -------------------------------------------------------------------

Runtime::Runtime(std::size_t worker_threads, std::size_t blocking_threads)
    : io_(),
      guard_(io_.get_executor()),
      blocking_threads_(blocking_threads ? blocking_threads : std::max<std::size_t>(8, 2 * machine::logical_cpus())),
      blocking_(blocking_threads_),
      workers_wanted_(worker_threads ? worker_threads : machine::logical_cpus()) {}

std::size_t Runtime::blocking_thread_count() const {
    std::lock_guard lock(mutex_);
    return blocking_threads_;
}

void Runtime::reserve_blocking_threads(std::size_t n) {
    std::lock_guard lock(mutex_);
    while (blocking_threads_ < n) {
        // The new thread serves the pool until the pool is stopped. With 8 threads, asking for 12
        // adds four and asking for 6 adds none.
        extra_blocking_.emplace_back([this] { blocking_.attach(); });
        ++blocking_threads_;
    }
}

Runtime::~Runtime() {
    stop();
    join();
}

void Runtime::start() {
    std::lock_guard lock(mutex_);
    // The flag is not cleared by stop() or join(), so a runtime cannot be started a second time.
    if (started_) return;
    started_ = true;
    workers_.reserve(workers_wanted_);
    for (std::size_t i = 0; i < workers_wanted_; ++i) workers_.emplace_back([this] { io_.run(); });
}

void Runtime::stop() {
    guard_.reset();
    // Dropping the guard alone would let the workers finish all outstanding work first; this makes
    // them return without it. The blocking pool is stopped later, in join().
    io_.stop();
}

void Runtime::join() {
    std::vector<std::thread> workers;
    std::vector<std::thread> extra;
    {
        std::lock_guard lock(mutex_);
        // Swapped out so that the mutex is not held while waiting and a second join() finds no
        // threads left.
        workers.swap(workers_);
        extra.swap(extra_blocking_);
    }
    auto join_all = [](std::vector<std::thread>& threads) {
        for (auto& t : threads) {
            if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
            else if (t.joinable()) t.detach();
        }
    };
    join_all(workers);
    // The attached threads return only once the pool is stopped, so this comes before joining
    // them. Pool work that has not begun by now is dropped.
    blocking_.stop();
    join_all(extra);
    blocking_.join();
}

// --- WaitList --------------------------------------------------------------------

namespace detail {

// The caller must start the timer's wait before it releases the mutex, because cancelling a timer
// with no pending wait wakes nobody.
std::shared_ptr<WaitNode> WaitList::park(const asio::any_io_executor& ex) {
    auto node = std::make_shared<WaitNode>(ex);
    node->queued = true;
    node->epoch = epoch_;
    list_.push_back(node);
    node->pos = std::prev(list_.end());
    return node;
}

void WaitList::wake(WaitNode& node) {
    node.queued = false;
    node.woken = true;
    node.timer.cancel();
}

std::shared_ptr<WaitNode> WaitList::wake_one() {
    if (list_.empty()) return nullptr;
    auto node = std::move(list_.front());
    list_.pop_front();
    wake(*node);
    return node;
}

void WaitList::wake_all() {
    auto all = take_all();
    for (auto& n : all) wake(*n);
}

std::list<std::shared_ptr<WaitNode>> WaitList::take_all() {
    std::list<std::shared_ptr<WaitNode>> out;
    out.swap(list_);
    ++epoch_;  // nodes of earlier epochs are no longer in list_
    return out;
}

bool WaitList::remove(WaitNode& node) {
    // After take_all() the node's iterator belongs to another list, and erasing it here would
    // corrupt both. A node parked in epoch 3 is refused once the epoch is 4, though it is still
    // marked as queued.
    if (!node.queued || node.epoch != epoch_) return false;
    node.queued = false;
    list_.erase(node.pos);
    return true;
}

}  // namespace detail

// --- AsyncSemaphore ----------------------------------------------------------------

void SemaphorePermit::release() noexcept {
    if (!core_) return;
    // Emptying the member first makes a second release do nothing; the local pointer keeps the
    // core alive through the call.
    auto core = std::move(core_);
    core->release_one();
}

void SemaphorePermit::Core::release_one() {
    std::lock_guard lock(mutex);
    if (!closed) {
        if (auto node = waiters.wake_one()) {
            // The permit passes on without being counted free, so no newcomer can take it in
            // between. With two waiters and `free` at 0, the first is granted and `free` stays 0.
            node->granted = true;
            return;
        }
    }
    ++free;
}

void SemaphorePermit::Core::abandon(detail::WaitNode& node) {
    std::unique_lock lock(mutex);
    if (waiters.remove(node)) return;
    if (node.granted) {
        node.granted = false;
        // release_one() locks the same mutex, which is not recursive. A node neither queued nor
        // granted was woken by close() or leave() and holds nothing to pass on.
        lock.unlock();
        release_one();
    }
}

bool SemaphoreQueuePlace::leave() {
    const auto core = core_.lock();
    if (!core) return false;
    std::lock_guard lock(core->mutex);
    const auto node = node_.lock();
    if (!node || !core->waiters.remove(*node)) return false;
    // Its parked handler now runs with nothing granted.
    detail::WaitList::wake(*node);
    // Set while the mutex is still held. The woken handler takes that mutex before it completes,
    // so left() is already true when the acquirer learns of the abort.
    left_.store(true);
    return true;
}

bool SemaphoreQueuePlace::waiting() const {
    const auto core = core_.lock();
    if (!core) return false;
    std::lock_guard lock(core->mutex);
    const auto node = node_.lock();
    return node && node->queued;
}

bool SemaphoreQueuePlace::left() const { return left_.load(); }

std::shared_ptr<SemaphoreQueuePlace> AsyncSemaphore::queue_place() const {
    return std::shared_ptr<SemaphoreQueuePlace>(new SemaphoreQueuePlace(core_));
}

AsyncSemaphore::AsyncSemaphore(std::size_t permits) : core_(std::make_shared<SemaphorePermit::Core>(permits)) {}

asio::awaitable<std::optional<SemaphorePermit>> AsyncSemaphore::acquire() {
    boost::system::error_code ec;
    SemaphorePermit permit = co_await async_acquire(asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !permit) co_return std::nullopt;
    co_return std::optional<SemaphorePermit>(std::move(permit));
}

std::optional<SemaphorePermit> AsyncSemaphore::try_acquire() {
    std::lock_guard lock(core_->mutex);
    // A newcomer must not overtake those already waiting, so an empty queue is required as well as
    // a free permit.
    if (core_->closed || core_->free == 0 || !core_->waiters.empty()) return std::nullopt;
    --core_->free;
    return SemaphorePermit(core_);
}

void AsyncSemaphore::close() {
    std::lock_guard lock(core_->mutex);
    core_->closed = true;
    // These waiters have no grant and complete with operation_aborted. One granted a permit just
    // before still gets it, and permits in use are counted free when released.
    core_->waiters.wake_all();
}

bool AsyncSemaphore::closed() const {
    std::lock_guard lock(core_->mutex);
    return core_->closed;
}

std::size_t AsyncSemaphore::free_count() const {
    std::lock_guard lock(core_->mutex);
    return core_->free;
}

std::size_t AsyncSemaphore::waiting_count() const {
    std::lock_guard lock(core_->mutex);
    return core_->waiters.size();
}

std::size_t AsyncSemaphore::capacity() const noexcept { return core_->capacity; }

// --- ShutdownSignal ------------------------------------------------------------------

struct ShutdownSignal::Registration::Entry {
    // Held by fire() during the call and by reset(), so a callback is either finished or prevented
    // once its registration is gone.
    std::mutex mutex;
    std::function<void()> fn;
    bool active = true;
};

ShutdownSignal::Registration::Registration(Registration&& other) noexcept
    : entry_(std::move(other.entry_)),
      core_(std::move(other.core_)),
      pos_(other.pos_),
      generation_(other.generation_) {}

ShutdownSignal::Registration& ShutdownSignal::Registration::operator=(Registration&& other) noexcept {
    if (this != &other) {
        reset();
        entry_ = std::move(other.entry_);
        core_ = std::move(other.core_);
        pos_ = other.pos_;
        generation_ = other.generation_;
    }
    return *this;
}

ShutdownSignal::Registration::~Registration() { reset(); }

// Must not be reached from the registration's own callback: fire() holds the entry's mutex during
// the call, and the thread would wait for itself.
void ShutdownSignal::Registration::reset() noexcept {
    if (!entry_) return;
    auto entry = std::move(entry_);
    if (auto core = core_.lock()) {
        std::lock_guard lock(core->mutex);
        // Still in the list unless a fire has taken it since.
        if (core->generation == generation_) core->callbacks.erase(pos_);
    }
    core_.reset();
    // Waits for a call in progress on another thread to finish.
    std::lock_guard lock(entry->mutex);
    entry->active = false;
    entry->fn = nullptr;
}

ShutdownSignal::ShutdownSignal() : core_(std::make_shared<Core>()) {}

void ShutdownSignal::Core::abandon(detail::WaitNode& node) {
    std::lock_guard lock(mutex);
    waiters.remove(node);
}

void ShutdownSignal::fire() {
    std::list<std::shared_ptr<Registration::Entry>> callbacks;
    {
        std::lock_guard lock(core_->mutex);
        ++core_->generation;
        core_->waiters.wake_all();
        // Taking the whole list lets the callbacks run without the core's mutex, so they may use
        // the signal themselves. One registered from now on waits for the next fire.
        callbacks.swap(core_->callbacks);
    }
    core_->cv.notify_all();
    for (auto& entry : callbacks) {
        std::lock_guard lock(entry->mutex);
        if (entry->active && entry->fn) {
            entry->active = false;
            auto fn = std::move(entry->fn);
            fn();
        }
    }
}

std::uint64_t ShutdownSignal::generation() const {
    std::lock_guard lock(core_->mutex);
    return core_->generation;
}

asio::awaitable<void> ShutdownSignal::wait() {
    boost::system::error_code ec;
    co_await async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

void ShutdownSignal::wait_blocking() {
    std::unique_lock lock(core_->mutex);
    // Only a fire after this point ends the wait; the comparison also sends spurious wake-ups back
    // to sleep.
    const std::uint64_t seen = core_->generation;
    core_->cv.wait(lock, [&] { return core_->generation != seen; });
}

ShutdownSignal::Registration ShutdownSignal::on_fire(std::function<void()> fn) {
    Registration reg;
    reg.entry_ = std::make_shared<Registration::Entry>();
    reg.entry_->fn = std::move(fn);
    reg.core_ = core_;
    std::lock_guard lock(core_->mutex);
    // Position and generation are taken under one lock, so reset() can tell whether the position
    // still lies in the core's list.
    reg.pos_ = core_->callbacks.insert(core_->callbacks.end(), reg.entry_);
    reg.generation_ = core_->generation;
    return reg;
}

}  // namespace tevlo::server::jobs
