#pragma once
// One audio stream decoded, resampled and encoded to AAC into an MP4 muxer:
// mono stays mono and everything else becomes stereo; 48 kHz stays and every
// other rate becomes 44.1 kHz.
#include <cstdint>
#include <functional>

#include "media/audio_bounds.hpp"
#include "media/native/input.hpp"

namespace tevlo::media::native {

// AAC bit rate for a requested one: 96 kbit/s below 120000, else 128 kbit/s.
std::int64_t aac_bitrate_for(std::uint32_t requested_bps);

class AacTrack {
public:
    // Writes one encoded packet (already in the output stream's time base);
    // false stops the encode.
    using Writer = std::function<bool(AVPacket*)>;
    // The start time, in 100 ns units relative to the start of the output, of
    // the first decoded audio frame.
    using FirstTime = std::function<std::int64_t(const AVFrame*)>;

    // Opens the decoder for `stream_index` of `in`, the resampler and the AAC
    // encoder, and adds the output stream to `out` (before its header is
    // written). False when any of it fails, and for a decoded rate or channel
    // count outside the bounds of media/audio_bounds.hpp; nothing is then
    // added. What the stream declares is the caller's to judge first
    // (audio_stream_is_sane). The track refuses to give more output samples
    // than the file's size allows, to decode a packet whose duration makes a
    // frame out of bounds, and to go on once the decoded samples pass what
    // the bytes read so far may give (DecodeMeter, fed by count_read).
    bool open(AVFormatContext* in, int stream_index, AVFormatContext* out, std::uint32_t audio_bitrate_bps);

    int output_index() const { return out_stream_ ? out_stream_->index : -1; }
    int input_index() const { return in_index_; }
    std::uint64_t frames_written() const { return packets_written_; }

    // Counts a packet read from the file, of any stream: the bytes that the
    // decoded samples are measured against.
    void count_read(const AVPacket* packet);
    // Decodes one packet of the input stream and encodes what is ready. False
    // on damaged data, a failed write, or sound out of bounds.
    bool send(const AVPacket* packet, const FirstTime& first_time, const Writer& write);
    // Drains the decoder, the resampler and the encoder.
    bool finish(const FirstTime& first_time, const Writer& write);

private:
    bool drain_decoder(const FirstTime& first_time, const Writer& write);
    bool encode_ready(bool flush, const Writer& write);
    bool encode_frame(AVFrame* frame, const Writer& write);
    // Resamples `samples` input samples (none: what the resampler holds)
    // into the FIFO, within the output budget.
    bool resample(const std::uint8_t** samples, int count);

    int in_index_ = -1;
    AVStream* out_stream_ = nullptr;
    CodecPtr decoder_;
    CodecPtr encoder_;
    SwrPtr resampler_;
    FifoPtr fifo_;
    FramePtr decoded_;
    DecodeMeter meter_;
    AVRational in_time_base_{0, 1};
    std::uint64_t file_bytes_ = 0;
    int in_rate_ = 0;
    int in_format_ = -1;
    int in_channels_ = 0;
    bool started_ = false;
    std::uint64_t samples_out_ = 0;
    std::uint64_t max_samples_out_ = 0;
    std::int64_t next_pts_ = 0;
    std::uint64_t packets_written_ = 0;
};

}  // namespace tevlo::media::native
