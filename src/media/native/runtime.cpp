/*
 * Quiets the codec libraries' logging once per process and limits how many video encodes run
 * together. acquire_encoder_slot blocks on a condition variable until the shared count is below
 * kEncoderSlots, then returns a move-only EncoderSlot whose destructor gives the slot back. The
 * planning functions combine that count with the processor number to divide threads among encodes.
 */
#include "media/native/runtime.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

extern "C" {
#include <libavutil/log.h>
}

#include "core/machine.hpp"

namespace tevlo::media {

namespace {

std::once_flag g_startup;

struct EncoderSlotGate {
    std::mutex mutex;
    std::condition_variable cv;
    std::size_t active = 0;
};

std::mutex g_gate_create;
// Never deleted, so its mutex and condition variable outlive static destruction.
EncoderSlotGate* g_gate = nullptr;  // created on first acquire, lives until exit

EncoderSlotGate* existing_gate() {
    std::lock_guard lock(g_gate_create);
    return g_gate;
}

EncoderSlotGate& gate() {
    std::lock_guard lock(g_gate_create);
    if (!g_gate) g_gate = new EncoderSlotGate();
    return *g_gate;
}

}  // namespace

void mf_startup_once() {
    std::call_once(g_startup, [] {
        // Outside files are decoded in process; damaged input must not flood
        // the console with library diagnostics.
        av_log_set_level(AV_LOG_QUIET);
    });
}

bool init_com_and_mf() {
    mf_startup_once();
    return false;
}

void com_uninitialize() {}

EncoderSlot::~EncoderSlot() {
    if (held_) release_encoder_slot();
}

EncoderSlot& EncoderSlot::operator=(EncoderSlot&& other) noexcept {
    if (this != &other) {
        // The slot already held goes back first; overwriting held_ alone would leave the count one
        // too high for good.
        if (held_) release_encoder_slot();
        held_ = other.held_;
        other.held_ = false;
    }
    return *this;
}

EncoderSlot acquire_encoder_slot() {
    auto& g = gate();
    std::unique_lock lock(g.mutex);
    g.cv.wait(lock, [&] { return g.active < kEncoderSlots; });
    ++g.active;
    return EncoderSlot(true);
}

void release_encoder_slot() {
    auto* g = existing_gate();
    if (!g) return;
    {
        std::lock_guard lock(g->mutex);
        if (g->active > 0) --g->active;
    }
    // One slot was freed, so one waiter is enough; the lock is already released, so that waiter
    // can take it at once.
    g->cv.notify_one();
}

std::size_t encoder_slots_in_use() {
    auto* g = existing_gate();
    if (!g) return 0;
    std::lock_guard lock(g->mutex);
    return g->active;
}

int logical_processors() { return static_cast<int>(machine::logical_cpus()); }

int encoder_thread_budget(std::size_t encodes) {
    // With 8 logical processors, 3 encodes get 2 threads each; 0 encodes count as 1 and get all 8.
    const auto share = static_cast<int>(std::clamp<std::size_t>(encodes, 1, kEncoderSlots));
    return std::max(1, logical_processors() / share);
}

std::size_t planned_encodes(std::size_t videos) {
    return std::max(encoder_slots_in_use(), std::clamp<std::size_t>(videos, 1, kEncoderSlots));
}

}  // namespace tevlo::media
