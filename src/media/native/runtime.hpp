#pragma once
// Process-wide services of the in-process encoder back end: a one-time
// start-up of the codec libraries and a gate that lets at most three video
// encodes run at once, however many pool threads ask.
#include <cstddef>

namespace tevlo::media {

// Runs the back end's one-time start-up (quietens the codec libraries' own
// logging) on the first call; later calls return at once, callers arriving
// during the first call wait for it.
void mf_startup_once();

// Prepares the calling thread for encoder work and runs mf_startup_once.
// Returns whether the thread owes a matching com_uninitialize(). The codec
// libraries need no per-thread set-up, so nothing is ever owed here: it
// always answers false.
bool init_com_and_mf();
// Counterpart of init_com_and_mf for a thread that owes it; nothing to undo
// with these libraries.
void com_uninitialize();

// How many video encodes may hold a slot at once.
inline constexpr std::size_t kEncoderSlots = 3;

// Holding one means holding one of the encoder slots; it gives the slot back
// exactly once when it goes out of scope (normal return, early return or
// unwinding alike).
class EncoderSlot {
public:
    EncoderSlot() = default;
    ~EncoderSlot();
    EncoderSlot(EncoderSlot&& other) noexcept : held_(other.held_) { other.held_ = false; }
    EncoderSlot& operator=(EncoderSlot&& other) noexcept;
    EncoderSlot(const EncoderSlot&) = delete;
    EncoderSlot& operator=(const EncoderSlot&) = delete;

private:
    friend EncoderSlot acquire_encoder_slot();
    explicit EncoderSlot(bool held) : held_(held) {}
    bool held_ = false;
};

// Waits, without a time limit, until fewer than three slots are held, then
// takes one.
[[nodiscard]] EncoderSlot acquire_encoder_slot();
// Gives one slot back and wakes one waiter; does nothing before the first
// acquire in the process, and a count of 0 stays 0.
void release_encoder_slot();
// Slots held right now (0 before the first acquire).
std::size_t encoder_slots_in_use();

// Threads one encoder (and its decoder) may use when `encodes` encodes run
// side by side (counted up to the gate's three), so that they share the
// machine instead of oversubscribing it: that share of the logical
// processors, at least 1.
int encoder_thread_budget(std::size_t encodes = kEncoderSlots);

// How many encodes a slimming with `videos` videos plans for once it holds a
// slot: as many of its videos as the gate lets run at once, or more when
// other slimmings hold slots too.
std::size_t planned_encodes(std::size_t videos);

// The number of logical processors (at least 1).
int logical_processors();

}  // namespace tevlo::media
