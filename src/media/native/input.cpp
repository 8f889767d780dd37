/*
 * Opens media files through FFmpeg under fixed limits and answers questions about their streams.
 * Opening has two stages: the header is read first, the audio frame sizes it declares are checked,
 * and only then does FFmpeg probe the streams, which can already decode frames. The stream
 * pickers, the sanity check and the decoder set-up work on the context this yields. EncodeFailure,
 * also here, keeps the first specific cause of a failed encode.
 */
#include "media/native/input.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "media/audio_bounds.hpp"

extern "C" {
#include <libavutil/display.h>
#include <libavutil/error.h>
}

namespace tevlo::media::native {

// Names are FFmpeg demuxer names, and a format not listed is refused at open. The mov entry also
// covers MP4 and M4A, which share that demuxer.
const char* const kDemuxerWhitelist = "mov,matroska,avi,asf,mpeg,mpegts,flv,wav,w64,mp3,aac,ogg,flac,aiff,caf";

namespace {
// Largest picture a decoder accepts (8K with room to spare); bigger claims are
// refused before any frame buffer is allocated.
constexpr std::int64_t kMaxPixels = 8192LL * 8192LL;

// Opens the file and reads its header: the streams' declared parameters and
// set-up data, with no frame decoded yet.
InputPtr open_media_header(const std::filesystem::path& path) {
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "protocol_whitelist", "file", 0);
    av_dict_set(&opts, "format_whitelist", kDemuxerWhitelist, 0);
    AVFormatContext* raw = avformat_alloc_context();
    if (!raw) {
        av_dict_free(&opts);
        return nullptr;
    }
    // The context owns these strings and releases them with av_free, so they must come from
    // av_strdup and not be literals.
    raw->protocol_whitelist = av_strdup("file");
    raw->format_whitelist = av_strdup(kDemuxerWhitelist);
    // "file:" keeps a name that looks like another protocol a plain file.
    const std::string url = "file:" + path.string();
    // FFmpeg removes the options it used and leaves the others in the dictionary, which has to be
    // freed whether or not the open succeeded.
    int rc = avformat_open_input(&raw, url.c_str(), nullptr, &opts);
    av_dict_free(&opts);
    if (rc < 0) return nullptr;  // raw is freed on failure
    return InputPtr(raw);
}

// The largest frame the stream declares, from the container (its frame
// size) and from the codec's set-up data, within the bounds.
bool declared_frame_in_bounds(const AVStream* st, std::uint64_t file_bytes) {
    const AVCodecParameters* par = st->codecpar;
    const DeclaredFrame declared = declared_frame(avcodec_get_name(par->codec_id), par->extradata,
                                                  par->extradata_size > 0 ? std::size_t(par->extradata_size) : 0);
    // The larger claim is judged: a container frame size of 1024 with set-up data saying 2048 is
    // checked as 2048. Unknown or negative values count as 0, so they never hide the other
    // source's claim.
    const std::uint64_t frame = std::max<std::uint64_t>(par->frame_size > 0 ? par->frame_size : 0, declared.samples);
    const std::uint64_t channels =
        std::max<std::uint64_t>(par->ch_layout.nb_channels > 0 ? par->ch_layout.nb_channels : 0, declared.channels);
    return audio_frame_in_bounds(frame, channels, double(par->sample_rate), file_bytes);
}

// Checks every audio stream, not just the one that will be used, since probing may decode frames
// of any of them.
bool audio_frames_in_bounds(const AVFormatContext* in) {
    const std::uint64_t bytes = input_file_bytes(in);
    for (unsigned i = 0; i < in->nb_streams; ++i) {
        const AVStream* st = in->streams[i];
        if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && !declared_frame_in_bounds(st, bytes)) return false;
    }
    return true;
}

}  // namespace

InputPtr open_media_input(const std::filesystem::path& path) {
    InputPtr input = open_media_header(path);
    if (!input) return nullptr;
    // Reading the stream information opens the decoders and decodes a few
    // frames: a sound that declares frames out of bounds is refused first.
    if (!audio_frames_in_bounds(input.get())) return nullptr;
    // Those decoders get the same picture-size bound as ours.
    const unsigned n = input->nb_streams;
    std::vector<AVDictionary*> stream_opts(n, nullptr);
    for (auto& d : stream_opts) av_dict_set_int(&d, "max_pixels", kMaxPixels, 0);
    const int rc = avformat_find_stream_info(input.get(), n ? stream_opts.data() : nullptr);
    // The call puts back dictionaries holding the options it did not use, so each one is freed
    // here, before the result is tested.
    for (auto& d : stream_opts) av_dict_free(&d);
    if (rc < 0) return nullptr;
    return input;
}

// Zero stands for an unknown size, either because there is no I/O context or because it cannot
// tell its length.
std::uint64_t input_file_bytes(const AVFormatContext* in) {
    if (!in->pb) return 0;
    const std::int64_t size = avio_size(in->pb);
    return size > 0 ? static_cast<std::uint64_t>(size) : 0;
}

// True also when the header cannot be opened, so false has one meaning: a readable header that
// declares audio frames out of bounds.
bool declared_audio_frames_in_bounds(const std::filesystem::path& path) {
    const InputPtr input = open_media_header(path);
    return !input || audio_frames_in_bounds(input.get());
}

int first_video_stream(const AVFormatContext* fmt) {
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        const AVStream* st = fmt->streams[i];
        // Cover art appears as a video stream with the attached-picture flag; skipping it keeps a
        // song with a cover from passing as a movie.
        if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !(st->disposition & AV_DISPOSITION_ATTACHED_PIC))
            return static_cast<int>(i);
    }
    return -1;
}

int first_audio_stream(const AVFormatContext* fmt) {
    for (unsigned i = 0; i < fmt->nb_streams; ++i)
        if (fmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) return static_cast<int>(i);
    return -1;
}

bool audio_stream_is_sane(const AVFormatContext* in, int index) {
    if (index < 0 || static_cast<unsigned>(index) >= in->nb_streams) return false;
    const AVStream* st = in->streams[index];
    const AVCodecParameters* par = st->codecpar;
    double duration_s = 0;
    // The stream's own duration is preferred: 1,440,000 ticks at 1/48000 are 30 s. The container's
    // duration, counted in microseconds, is the fallback, and 0 is passed on when neither is
    // known.
    if (st->duration != AV_NOPTS_VALUE && st->duration > 0 && st->time_base.num > 0 && st->time_base.den > 0)
        duration_s = double(st->duration) * av_q2d(st->time_base);
    else if (in->duration != AV_NOPTS_VALUE && in->duration > 0)
        duration_s = double(in->duration) / double(AV_TIME_BASE);
    const int channels = par->ch_layout.nb_channels;
    const std::uint64_t bytes = input_file_bytes(in);
    return audio_stream_in_bounds(double(par->sample_rate), channels > 0 ? std::uint64_t(channels) : 0,
                                  duration_s, bytes) &&
           declared_frame_in_bounds(st, bytes);
}

std::uint64_t output_sample_budget(const AVFormatContext* in) {
    const std::uint64_t bytes = input_file_bytes(in);
    // An unknown file size gives no basis for a budget, so the output is then left unlimited.
    return bytes > 0 ? max_output_samples(bytes) : UINT64_MAX;
}

int display_rotation(const AVStream* stream) {
    size_t size = 0;
    const std::uint8_t* data = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
    // The matrix is nine 32-bit values, so fewer than 36 bytes would be read past their end.
    if (!data || size < 9 * sizeof(std::int32_t)) return 0;
    const double ccw = av_display_rotation_get(reinterpret_cast<const std::int32_t*>(data));
    // FFmpeg gives NaN for a matrix that has no rotation to extract; lround on it would have no
    // usable result.
    if (std::isnan(ccw)) return 0;
    // FFmpeg's angle is counterclockwise, so it is negated and brought into 0 to 359. An angle of
    // 90 becomes -90, then 270.
    long cw = std::lround(-ccw);
    cw = ((cw % 360) + 360) % 360;
    // Snap to the nearest quarter turn.
    const int quarter = static_cast<int>(((cw + 45) / 90) % 4);
    return quarter * 90;
}

CodecPtr open_decoder(const AVStream* stream, int threads) {
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec) return nullptr;
    CodecPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx) return nullptr;
    // Copies the stream's parameters in first; the settings below come after it and before
    // avcodec_open2, which reads them.
    if (avcodec_parameters_to_context(ctx.get(), stream->codecpar) < 0) return nullptr;
    ctx->pkt_timebase = stream->time_base;
    ctx->thread_count = threads;
    ctx->max_pixels = kMaxPixels;
    // Makes the decoder report damaged data as an error where it might otherwise carry on with
    // what it has.
    ctx->err_recognition |= AV_EF_EXPLODE;
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return nullptr;
    return ctx;
}

// Converts to 100 ns units, rounding to the nearest: 90000 ticks at 1/90000 become 10,000,000.
// AV_NOPTS_VALUE gets no special treatment, so `ts` must be a real timestamp.
std::int64_t to_hns(std::int64_t ts, AVRational time_base) {
    return av_rescale_q(ts, time_base, AVRational{1, 10000000});
}

std::string av_error_text(int error) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    if (av_strerror(error, text, sizeof text) < 0) return fmt::format("error {}", error);
    return text;
}

// The first cause given wins, and an empty one changes nothing, so outer callers may add a general
// text without hiding the detail. It returns false so that callers can return it directly.
bool EncodeFailure::fail(std::string_view cause) {
    if (out_ && !specific_ && !cause.empty()) {
        *out_ = std::string(cause);
        specific_ = true;
    }
    return false;
}

bool EncodeFailure::write_failed(const std::filesystem::path& file, int error) {
    // Set even when an earlier cause keeps its text, so a failed write stays known apart from the
    // message.
    output_failed_ = true;
    return fail(fmt::format("Cannot write {}: {}", file.string(), av_error_text(error)));
}

// Has to be called before a closing fail(): it empties the text and then blocks any later cause
// from filling it.
bool EncodeFailure::kept() {
    if (out_) out_->clear();
    specific_ = true;  // nothing later makes it a failure
    return false;
}

}  // namespace tevlo::media::native
