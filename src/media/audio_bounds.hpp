#pragma once
// Bounds on the sound that is decoded and re-encoded, on both roads. A stream
// that claims a sample rate, a channel count or a duration outside them is
// no real sound: a header that says one sample per second turns a few
// kilobytes into hours of resampled output. Such a medium is kept as it is.
#include <cstdint>

namespace tevlo::media {

inline constexpr double kMinSampleRate = 8000;
inline constexpr double kMaxSampleRate = 384000;
inline constexpr std::uint64_t kMaxChannels = 8;
// Output samples per channel that one byte of the file may give. Speech
// codecs at a few kbit/s give about 75 at 44.1 kHz; PCM gives at most 6.
inline constexpr std::uint64_t kMaxOutputSamplesPerByte = 128;
// The output rate at which a declared duration is counted.
inline constexpr double kBoundOutputRate = 48000;

// Output samples per channel that a file of `file_bytes` may give.
std::uint64_t max_output_samples(std::uint64_t file_bytes);

// Whether a stream with this sample rate and channel count, declared to last
// `duration_s` seconds (0 or less: not declared), may be decoded from a file
// of `file_bytes` (0: unknown, no duration test).
bool audio_stream_in_bounds(double sample_rate, std::uint64_t channels, double duration_s,
                            std::uint64_t file_bytes);

}  // namespace tevlo::media
