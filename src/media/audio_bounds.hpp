#pragma once
// Bounds on the sound that is decoded and re-encoded, on both roads. A stream
// that claims a sample rate, a channel count or a duration outside them is
// no real sound: a header that says one sample per second turns a few
// kilobytes into hours of resampled output. Such a medium is kept as it is.
//
// The bounds act before the decoder runs (what the stream declares: its rate,
// channels, duration and frame length) and while it runs (the samples it
// gives against the bytes it was fed, and the CPU time the medium takes),
// so that neither memory nor work can outgrow the input's size.
#include <cstddef>
#include <cstdint>
#include <string_view>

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

// ---------------------------------------------------------------- frames

// What a decoder allocates for one frame is channels x frame length x the
// bytes of a decoded sample (32 bits in the widest integer and float
// layouts). The largest frames of real sound, FLAC's 65535 samples in eight
// channels, take 2 MiB; a frame that would take more than this is refused
// before the decoder is opened.
inline constexpr std::uint64_t kDecodedSampleBytes = 4;
inline constexpr std::uint64_t kMaxDecodedFrameBytes = 16ull << 20;

// Whether one frame of `frame_samples` samples per channel (0: not declared)
// in `channels` channels (0 or more than kMaxChannels counts as
// kMaxChannels) at `sample_rate` (0: unknown) may be decoded from a file of
// `file_bytes` (0: unknown): within kMaxDecodedFrameBytes, and no more
// samples than the whole file may give.
bool audio_frame_in_bounds(std::uint64_t frame_samples, std::uint64_t channels, double sample_rate,
                           std::uint64_t file_bytes);

// The frame a codec's set-up data declares.
struct DeclaredFrame {
    std::uint64_t samples = 0;   // per channel; 0: none declared
    std::uint64_t channels = 0;  // 0: none declared
};

// The largest frame that the set-up data (`extradata`) of the codec named
// `codec` (as the codec libraries and ffprobe name it) lets its decoder
// produce: ALAC's magic cookie (frame length and channels), FLAC's
// STREAMINFO (maximum block size and channels). Nothing for other codecs
// and for data too short to hold a value.
DeclaredFrame declared_frame(std::string_view codec, const std::uint8_t* extradata, std::size_t size);

// ---------------------------------------------------------------- work

// Decoded samples per channel, counted at kBoundOutputRate, that a decode
// may give before the bytes read must account for them: a minute of sound,
// so that a real file that opens with a long silence (a few bytes per frame)
// goes through.
inline constexpr std::uint64_t kDecodeHeadroomSamples = 60 * 48000;

// Counts the bytes read from a medium (the packets of every stream, so that
// the picture of a movie counts as much as its sound) and the samples its
// sound decodes to. However long the stream says it is (or does not say), the
// samples may not pass kMaxOutputSamplesPerByte per byte read by more than
// the headroom: no real codec gives more, while a stream of tiny frames that
// each decode to the codec's largest frame of silence would give hours from
// a few bytes.
class DecodeMeter {
public:
    void add_bytes(std::uint64_t bytes);
    // Adds `samples` per channel decoded at `sample_rate`; false (from then
    // on) once the samples are past the bound.
    bool add_samples(std::uint64_t samples, double sample_rate);
    bool within() const { return within_; }

private:
    double bytes_ = 0;
    double samples_ = 0;
    bool within_ = true;
};

// CPU seconds that the decode and encode of one sound medium of `file_bytes`
// may take: 30 s, and 40 s more per MiB. The slowest real sound (speech at
// 6 kbit/s, with the most samples per byte) takes about a third of that.
double audio_cpu_seconds(std::uint64_t file_bytes);

// The CPU time the calling thread has used so far, in seconds.
double thread_cpu_seconds();

}  // namespace tevlo::media
