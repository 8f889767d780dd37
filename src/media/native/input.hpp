#pragma once
// Opening outside media files in process, and the small RAII wrappers the
// back end shares. Media files come from decks, so they are outside input:
// they are opened through the file protocol only and with a fixed list of
// container demuxers, so that no playlist, concat list or reference inside a
// file can make the libraries open anything else.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
#include <libavutil/audio_fifo.h>
}

namespace tevlo::media::native {

struct FormatInputDeleter {
    void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct CodecContextDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwsDeleter {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};
struct SwrDeleter {
    void operator()(SwrContext* s) const { swr_free(&s); }
};
struct FifoDeleter {
    void operator()(AVAudioFifo* f) const { av_audio_fifo_free(f); }
};

using InputPtr = std::unique_ptr<AVFormatContext, FormatInputDeleter>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using SwsPtr = std::unique_ptr<SwsContext, SwsDeleter>;
using SwrPtr = std::unique_ptr<SwrContext, SwrDeleter>;
using FifoPtr = std::unique_ptr<AVAudioFifo, FifoDeleter>;

// The container demuxers an outside media file may be read with.
extern const char* const kDemuxerWhitelist;

// Opens a media file for reading and reads its stream information; none when
// it cannot be opened, is not in a listed container, its streams cannot be
// read, or a sound stream declares frames out of the bounds of
// media/audio_bounds.hpp (judged from the header, before any decoder opens).
InputPtr open_media_input(const std::filesystem::path& path);

// Whether every sound stream of the file declares frames (in its header and
// its codec's set-up data) within the bounds of media/audio_bounds.hpp for
// the file's size. Only the header is read; nothing is decoded. A file that
// cannot be opened has nothing to judge: true.
bool declared_audio_frames_in_bounds(const std::filesystem::path& path);

// Index of the first video stream (cover pictures excluded) or audio stream;
// -1 when there is none.
int first_video_stream(const AVFormatContext* fmt);
int first_audio_stream(const AVFormatContext* fmt);

// Whether audio stream `index` of `in` may be decoded: its declared sample
// rate, channel count, duration (the stream's, else the file's) and frame
// length within the bounds of media/audio_bounds.hpp for the file's size.
bool audio_stream_is_sane(const AVFormatContext* in, int index);

// The size of the opened file in bytes; 0 when it is not known.
std::uint64_t input_file_bytes(const AVFormatContext* in);

// Output samples per channel that a decode of `in` may give (the bound of
// media/audio_bounds.hpp for the file's size; no bound when it is unknown).
std::uint64_t output_sample_budget(const AVFormatContext* in);

// Clockwise rotation, 0, 90, 180 or 270 degrees, that shows the stream's
// stored pictures upright (from its display matrix; 0 when it has none).
int display_rotation(const AVStream* stream);

// A decoder for one stream, with bounded threads and picture size; none when
// the codec is unknown or cannot be opened. Damaged data makes it report an
// error instead of concealing it.
CodecPtr open_decoder(const AVStream* stream, int threads);

// Converts a stream timestamp to units of 100 ns.
std::int64_t to_hns(std::int64_t ts, AVRational time_base);

// The codec libraries' text for an error code ("No space left on device").
std::string av_error_text(int error);

// Why an encode failed, kept in the caller's text (when it gave one) as the
// encode learns it. Until a step says more it holds the general cause given
// at the start; the first specific cause stays (the write error deep inside
// a step, not the step that then gave up). Each call answers false, so that
// a failing step reads `return why.fail(...)`.
class EncodeFailure {
public:
    EncodeFailure(std::string* out, std::string general) : out_(out) {
        if (out_) *out_ = std::move(general);
    }
    bool fail(std::string_view cause);
    // Writing `file` failed with a codec library error code.
    bool write_failed(const std::filesystem::path& file, int error);
    // Whether a write failed (a full disk): the place the encode writes to
    // takes no more, whatever else is tried there.
    bool output_failed() const { return output_failed_; }
    // The encode gave up because the medium is better kept as it is: no
    // failure at all.
    bool kept();
    void succeeded() {
        if (out_) out_->clear();
    }

private:
    std::string* out_;
    bool specific_ = false;
    bool output_failed_ = false;
};

}  // namespace tevlo::media::native
