/*
 * Re-encodes a video file into an MP4 with x264 or x265, keeping the shown orientation and
 * limiting picture size and frame rate. The planning functions turn the source's size, rate and
 * quality into encoder settings; transcode_video_mf then reads packets in one loop, sending
 * pictures through decoder, PictureConverter and encoder, and sound through AacTrack, into one
 * muxer. Both paths share a time base that starts at the first timestamp seen, which keeps them in
 * step. At the end the decoder, the encoder and the sound track are flushed in that order, before
 * the trailer is written and the file closed.
 */
#include "media/native/video.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "core/interrupt.hpp"
#include "media/faststart.hpp"
#include "media/native/aac_track.hpp"
#include "media/native/input.hpp"
#include "media/native/runtime.hpp"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

namespace tevlo::media {

using namespace native;

namespace {

constexpr std::int64_t kHnsPerSecond = 10000000;
constexpr AVRational kHns{1, 10000000};
constexpr AVRational kVideoTimeBase{1, 90000};
// What an encode that broke off in its sound track says, when no write error
// came first.
constexpr std::string_view kSoundFailed = "the video's sound cannot be re-encoded";

// Half away from zero, as llround does; NaN gives 0.
std::int64_t round_half_away(double v) {
    // llround has no specified result for NaN, so NaN is caught first.
    if (std::isnan(v)) return 0;
    return std::llround(v);
}

// Owns the muxer context and, once `opened` is set, its file handle. The success path calls
// close() itself because buffered bytes may reach the disk only then, and a destructor could not
// report that error. Early returns leave the clean-up to the destructor.
struct OutputFile {
    AVFormatContext* ctx = nullptr;
    bool opened = false;
    ~OutputFile() {
        if (!ctx) return;
        // Freeing the context does not close the file, so the handle goes first, while ctx->pb can
        // still be reached.
        if (opened) avio_closep(&ctx->pb);
        avformat_free_context(ctx);
    }
    // 0, or the error of the last writes that closing brought out.
    int close() {
        if (!ctx || !opened) return 0;
        // Cleared before closing, so that the destructor does not close the handle a second time,
        // whatever the result.
        opened = false;
        return std::min(avio_closep(&ctx->pb), 0);
    }
};

// Rotates one 8-bit plane clockwise by 90, 180 or 270 degrees.
void rotate_plane(const std::uint8_t* src, int src_stride, int w, int h, std::uint8_t* dst, int dst_stride,
                  int degrees) {
    // w and h are the source plane's size, and the destination must have them swapped for 90 and
    // 270. For a plane 3 wide and 2 high turned by 90, output row 0 is the source's column 0 from
    // the bottom up, so the bottom-left sample lands at the top left.
    if (degrees == 90) {
        // New picture is h wide and w high; its row y is the source's column y
        // read from the bottom up.
        for (int y = 0; y < w; ++y) {
            std::uint8_t* d = dst + std::ptrdiff_t(y) * dst_stride;
            for (int x = 0; x < h; ++x) d[x] = src[std::ptrdiff_t(h - 1 - x) * src_stride + y];
        }
    } else if (degrees == 270) {
        // The mirror case of 90 degrees: output row y is source column w - 1 - y read from the top
        // down, so the top-right sample lands at the top left.
        for (int y = 0; y < w; ++y) {
            std::uint8_t* d = dst + std::ptrdiff_t(y) * dst_stride;
            for (int x = 0; x < h; ++x) d[x] = src[std::ptrdiff_t(x) * src_stride + (w - 1 - y)];
        }
    } else {  // 180
        for (int y = 0; y < h; ++y) {
            std::uint8_t* d = dst + std::ptrdiff_t(y) * dst_stride;
            const std::uint8_t* s = src + std::ptrdiff_t(h - 1 - y) * src_stride;
            for (int x = 0; x < w; ++x) d[x] = s[w - 1 - x];
        }
    }
}

// Turns decoded pictures into encoder input: upright (pixels rotated as the
// display matrix says, before any scaling, so that the picture is neither
// sideways nor stretched), then scaled to the output size in 8-bit 4:2:0.
class PictureConverter {
public:
    PictureConverter(int rotation, int out_w, int out_h) : rotation_(rotation), out_w_(out_w), out_h_(out_h) {}

    // A frame for the encoder, or null on failure. The returned frame stays
    // valid until the next call.
    AVFrame* convert(AVFrame* in) {
        AVFrame* src = in;
        if (rotation_ != 0) {
            // rotate handles three 8-bit planes with halved chroma, so other pixel formats are
            // first converted at their own size. Scaling straight to the output size here would
            // stretch a quarter-turned picture, since out_w_ and out_h_ describe the upright one.
            if (in->format != AV_PIX_FMT_YUV420P && in->format != AV_PIX_FMT_YUVJ420P) {
                if (!scale_into(in, pre_, in->width, in->height, pre_sws_)) return nullptr;
                src = pre_.get();
            }
            src = rotate(src);
            if (!src) return nullptr;
        }
        // A picture that already fits is passed on by reference, without copying pixels. The
        // separate AVFrame lets the caller set timestamp and picture type without changing the
        // decoder's frame. YUVJ420P does not match, so it goes through scale_into even at the
        // right size.
        if (src->format == AV_PIX_FMT_YUV420P && src->width == out_w_ && src->height == out_h_) {
            if (!pass_) pass_.reset(av_frame_alloc());
            if (!pass_) return nullptr;
            av_frame_unref(pass_.get());
            if (av_frame_ref(pass_.get(), src) < 0) return nullptr;
            return pass_.get();
        }
        if (!scale_into(src, out_, out_w_, out_h_, main_sws_)) return nullptr;
        return out_.get();
    }

private:
    static bool ensure_frame(FramePtr& f, int w, int h, AVPixelFormat fmt) {
        // The encoder may still hold a reference to the buffer of an earlier picture. Making the
        // frame writable gives it a buffer of its own in that case; without this, the next picture
        // would overwrite one that is still waiting to be encoded.
        if (f && f->width == w && f->height == h && f->format == fmt) return av_frame_make_writable(f.get()) >= 0;
        f.reset(av_frame_alloc());
        if (!f) return false;
        f->width = w;
        f->height = h;
        f->format = fmt;
        return av_frame_get_buffer(f.get(), 0) >= 0;
    }

    bool scale_into(const AVFrame* src, FramePtr& dst, int w, int h, SwsContext*& sws) {
        if (!ensure_frame(dst, w, h, AV_PIX_FMT_YUV420P)) return false;
        // Reuses the context while size and format stay the same and replaces it when they change
        // in mid-stream. The old context may be freed by this call, so the result must go back
        // into the caller's pointer, which is why sws is a reference.
        sws = sws_getCachedContext(sws, src->width, src->height, static_cast<AVPixelFormat>(src->format), w, h,
                                   AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
        if (!sws) return false;
        return sws_scale(sws, src->data, src->linesize, 0, src->height, dst->data, dst->linesize) == h;
    }

    AVFrame* rotate(const AVFrame* src) {
        const bool swap = rotation_ == 90 || rotation_ == 270;
        const int w = swap ? src->height : src->width;
        const int h = swap ? src->width : src->height;
        if (!ensure_frame(rot_, w, h, static_cast<AVPixelFormat>(src->format))) return nullptr;
        for (int plane = 0; plane < 3; ++plane) {
            // Chroma sizes round up, so an odd luma width of 5 has 3 chroma samples per row;
            // rounding down would lose the last column or row.
            const int pw = plane == 0 ? src->width : (src->width + 1) / 2;
            const int ph = plane == 0 ? src->height : (src->height + 1) / 2;
            rotate_plane(src->data[plane], src->linesize[plane], pw, ph, rot_->data[plane], rot_->linesize[plane],
                         rotation_);
        }
        return rot_.get();
    }

public:
    ~PictureConverter() {
        sws_freeContext(pre_sws_);
        sws_freeContext(main_sws_);
    }
    PictureConverter(const PictureConverter&) = delete;
    PictureConverter& operator=(const PictureConverter&) = delete;

private:
    int rotation_;
    int out_w_, out_h_;
    SwsContext* pre_sws_ = nullptr;
    SwsContext* main_sws_ = nullptr;
    FramePtr pre_, rot_, out_, pass_;
};

}  // namespace

// Plans rate and keyframe distance. A zero part or a rate outside 1 to 120 returns the defaults of
// FrameRatePlan. Up to 30.5 the source rate is kept with a keyframe distance of about four
// seconds, but at least 30 frames: 25/1 gives 100, 5/1 gives 30 instead of 20.
FrameRatePlan plan_frame_rate(std::uint32_t num, std::uint32_t den) {
    FrameRatePlan plan;
    if (num == 0 || den == 0) return plan;
    const double f = double(num) / double(den);
    if (!(f >= 1.0 && f <= 120.0)) return plan;
    if (f > 30.5) {
        // Just under 1/30.5 of a second in units of 100 ns. The rate fields and the keyframe
        // distance stay at their defaults, and transcode_video_mf drops pictures that follow the
        // last kept one more closely than this.
        plan.min_sample_spacing_hns = 327868;
        return plan;
    }
    plan.rate_num = num;
    plan.rate_den = den;
    const double g = std::clamp(std::round(4.0 * f), 0.0, 4294967295.0);
    plan.gop = std::max<std::uint32_t>(static_cast<std::uint32_t>(g), 30);
    return plan;
}

// Fits the picture into a 16:9 box of max_height, turned to suit portrait or landscape, and never
// scales by more than 1. With max_height 1080 the box is 1920 long: 3840x2160 is halved to
// 1920x1080, while 2560x1080 passes the height test but is too long, so s becomes 0.75 and gives
// 1920x810.
OutputSize plan_output_size(std::uint32_t displayed_width, std::uint32_t displayed_height, std::uint32_t max_height) {
    const double shorter = std::min(displayed_width, displayed_height);
    const double longer = std::max(displayed_width, displayed_height);
    const double box_long = double(max_height) * 16.0 / 9.0;
    double s = 1.0;
    if (shorter > max_height) s = double(max_height) / shorter;
    if (longer > box_long) s = std::min(s, box_long / longer);
    auto side = [&](std::uint32_t v) {
        std::int64_t r = round_half_away(double(v) * s);
        // Each side is at least 16 and then made even by clearing the lowest bit, because 4:2:0
        // chroma covers two pixels each way. An unscaled width of 853 becomes 852.
        r = std::clamp<std::int64_t>(r, 16, 0xFFFFFFFFLL);
        return static_cast<std::uint32_t>(r) & ~1u;
    };
    return OutputSize{side(displayed_width), side(displayed_height)};
}

std::uint64_t clamp_video_bitrate(std::uint64_t bitrate_bps) {
    return std::clamp<std::uint64_t>(bitrate_bps, 180000, 12000000);
}

std::uint32_t encoder_quality_level(float quality, bool hevc) {
    // 0 means that no quality level applies and the bit rate stays in charge; this covers H.264,
    // values outside the range and NaN, which fails both comparisons. Otherwise 0.62 gives 62, 0.2
    // is raised to 35 and 1.0 is lowered to 92.
    if (!hevc || !(quality > 0.05f && quality <= 1.0f)) return 0;
    const float q = std::round(quality * 100.0f);
    return static_cast<std::uint32_t>(std::clamp(q, 35.0f, 92.0f));
}

void tune_video_encoder(AVCodecContext* encoder, AVDictionary** options, std::uint32_t gop, float quality, bool hevc) {
    if (!encoder) return;
    // Must run before avcodec_open2, which reads these settings. The upper limit is there because
    // gop_size is a signed int.
    encoder->gop_size = static_cast<int>(std::min<std::uint32_t>(std::max<std::uint32_t>(gop, 30), INT32_MAX));
    const std::uint32_t level = encoder_quality_level(quality, hevc);
    if (level == 0 || !options) return;
    // Quality level 35..92 (higher is better) onto the encoder's constant rate
    // factor (lower is better): 92 gives 14.2, 62 gives 26.2, 35 gives 37.
    const double crf = 51.0 - 0.4 * double(level);
    char text[16];
    std::snprintf(text, sizeof text, "%.1f", crf);
    av_dict_set(options, "crf", text, 0);
    // Clears the bit rate the caller has set, so that the constant rate factor is the one rate
    // setting left.
    encoder->bit_rate = 0;
}

// 0 stands for an unknown length; transcode_video_mf then reports no progress until the end.
double probe_duration(const AVFormatContext* input) {
    if (!input || input->duration == AV_NOPTS_VALUE || input->duration <= 0) return 0;
    const double s = double(input->duration) / double(AV_TIME_BASE);
    return std::isfinite(s) && s > 0 ? s : 0;
}

std::string native_codec_label(bool hevc) { return hevc ? "H.265 软件" : "H.264 软件"; }

// Returns true only once the output is closed and found not empty. Any file already at `output` is
// removed at the start, even if the source then turns out unreadable, so the two paths must
// differ. Blocks until the encode ends or a program stop is noticed.
bool transcode_video_mf(const std::filesystem::path& source, const std::filesystem::path& output,
                        const VideoTarget& target, const VideoProgressLine& progress, std::string* failure,
                        bool* write_failed) {
    const std::string_view codec_name = target.hevc ? "H.265" : "H.264";
    EncodeFailure why(failure, fmt::format("the {} encode failed", codec_name));
    // Fills the caller's write_failed flag on every way out, early returns included. Declared
    // after `why`, so it is destroyed first and still reads a live object.
    struct TellWriteFailure {
        const EncodeFailure& why;
        bool* out;
        ~TellWriteFailure() {
            if (out) *out = why.output_failed();
        }
    } tell_write_failure{why, write_failed};
    std::error_code ec;
    std::filesystem::remove(output, ec);
    mf_startup_once();

    InputPtr in = open_media_input(source);
    // A null input can mean an unreadable file or sound frames out of bounds. The second check
    // tells them apart, so that the latter counts as a video kept as it is.
    if (!in) return declared_audio_frames_in_bounds(source) ? why.fail("the video cannot be read") : why.kept();
    const double duration = probe_duration(in.get());
    const int vi = first_video_stream(in.get());
    if (vi < 0) return why.fail("the file holds no video stream");
    // A sound track outside the bounds keeps the whole video as it is: it is
    // neither decoded nor silently dropped.
    const int ai = first_audio_stream(in.get());
    if (ai >= 0 && !audio_stream_is_sane(in.get(), ai)) return why.kept();
    AVStream* vst = in->streams[vi];
    const int stored_w = vst->codecpar->width;
    const int stored_h = vst->codecpar->height;
    if (stored_w < 2 || stored_h < 2) return why.fail("the video has no picture size");
    const int rotation = display_rotation(vst);
    const bool swap = rotation == 90 || rotation == 270;
    // A quarter turn exchanges the sides, so the size limits apply to the picture as shown: stored
    // 1920x1080 with a rotation of 90 is planned as 1080x1920.
    const std::uint32_t disp_w = swap ? stored_h : stored_w;
    const std::uint32_t disp_h = swap ? stored_w : stored_h;
    const OutputSize size = plan_output_size(disp_w, disp_h, target.max_height);
    AVRational fr = vst->avg_frame_rate;
    if (fr.num <= 0 || fr.den <= 0) fr = vst->r_frame_rate;
    const FrameRatePlan plan =
        plan_frame_rate(fr.num > 0 ? std::uint32_t(fr.num) : 0, fr.den > 0 ? std::uint32_t(fr.den) : 0);

    const int budget = target.threads > 0 ? target.threads : encoder_thread_budget();
    // A budget that covers all processors is passed on as 0, and the x265 pool limit is then left
    // out too.
    const bool whole_machine = budget >= logical_processors();
    const int threads = whole_machine ? 0 : budget;  // 0: the library's own choice
    CodecPtr decoder = open_decoder(vst, threads);
    if (!decoder) return why.fail("the video's codec cannot be decoded");

    // For failures once the output file exists: removes the partial file, then records the cause.
    // Steps that have already recorded their own cause call it without one.
    auto fail = [&](std::string_view cause = {}) {
        std::filesystem::remove(output, ec);
        return why.fail(cause);
    };

    OutputFile out;
    if (avformat_alloc_output_context2(&out.ctx, nullptr, "mp4", nullptr) < 0 || !out.ctx) return false;

    const AVCodec* codec = avcodec_find_encoder_by_name(target.hevc ? "libx265" : "libx264");
    if (!codec) return why.fail(fmt::format("this build has no {} encoder", codec_name));
    CodecPtr encoder(avcodec_alloc_context3(codec));
    if (!encoder) return false;
    encoder->width = static_cast<int>(size.width);
    encoder->height = static_cast<int>(size.height);
    encoder->pix_fmt = AV_PIX_FMT_YUV420P;
    encoder->time_base = kVideoTimeBase;
    encoder->framerate = AVRational{int(plan.rate_num), int(plan.rate_den)};
    encoder->sample_aspect_ratio = AVRational{1, 1};
    encoder->bit_rate = static_cast<std::int64_t>(clamp_video_bitrate(target.bitrate_bps));
    encoder->thread_count = threads;
    // Either side can qualify: 1280x534 is tagged BT.709 by its longer side, while 854x480 stays
    // untagged.
    if (std::max(size.width, size.height) >= 1280 || std::min(size.width, size.height) >= 720) {
        encoder->color_primaries = AVCOL_PRI_BT709;
        encoder->color_trc = AVCOL_TRC_BT709;
        encoder->colorspace = AVCOL_SPC_BT709;
    }
    // MP4 stores the codec's parameter sets in its header rather than in the packets. The flag has
    // to be set before the encoder opens, because opening produces the extradata that is copied
    // into the output stream below.
    if (out.ctx->oformat->flags & AVFMT_GLOBALHEADER) encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary* enc_opts = nullptr;
    if (target.hevc) {
        av_dict_set(&enc_opts, "preset", "fast", 0);
        // x265 runs its own thread pools, so the thread share is passed to it as `pools` as well.
        const std::string params =
            whole_machine ? std::string("log-level=none") : "log-level=none:pools=" + std::to_string(threads);
        av_dict_set(&enc_opts, "x265-params", params.c_str(), 0);
    } else {
        av_dict_set(&enc_opts, "preset", "fast", 0);
        av_dict_set(&enc_opts, "profile", "high", 0);
    }
    tune_video_encoder(encoder.get(), &enc_opts, plan.gop, target.quality, target.hevc);
    const int open_rc = avcodec_open2(encoder.get(), codec, &enc_opts);
    // avcodec_open2 leaves the options it did not use in the dictionary, so it is freed whether or
    // not opening worked.
    av_dict_free(&enc_opts);
    if (open_rc < 0)
        return why.fail(fmt::format("the {} encoder cannot be opened: {}", codec_name, av_error_text(open_rc)));

    AVStream* ovst = avformat_new_stream(out.ctx, nullptr);
    if (!ovst || avcodec_parameters_from_context(ovst->codecpar, encoder.get()) < 0) return false;
    ovst->time_base = encoder->time_base;
    ovst->avg_frame_rate = encoder->framerate;
    // Without this tag the muxer would mark HEVC as hev1; hvc1 says that the parameter sets are in
    // the file header.
    if (target.hevc) ovst->codecpar->codec_tag = MKTAG('h', 'v', 'c', '1');

    // Audio is best effort: when its set-up fails the file is written without it.
    AacTrack audio;
    bool audio_on = false;
    if (ai >= 0) {
        const int streams_before = static_cast<int>(out.ctx->nb_streams);
        audio_on = audio.open(in.get(), ai, out.ctx, target.audio_bitrate_bps);
        // A set-up that fails after adding its stream cannot be ignored: the header would announce
        // a sound track that never gets data, and a stream cannot be taken out again here.
        if (!audio_on && static_cast<int>(out.ctx->nb_streams) != streams_before) return false;
    }

    // The explicit protocol prefix keeps a path with a colon in it from being read as the name of
    // another protocol.
    const std::string out_url = "file:" + output.string();
    if (const int rc = avio_open(&out.ctx->pb, out_url.c_str(), AVIO_FLAG_WRITE); rc < 0)
        return why.write_failed(output, rc);
    out.opened = true;
    if (const int rc = avformat_write_header(out.ctx, nullptr); rc < 0) {
        why.write_failed(output, rc);
        return fail();
    }

    // Shared by the picture and sound paths. The muxer takes over the packet's data and may hold
    // it back to order both streams by time, so an error can stem from an earlier packet.
    auto write_packet = [&](AVPacket* pkt) {
        const int rc = av_interleaved_write_frame(out.ctx, pkt);
        return rc >= 0 || why.write_failed(output, rc);
    };

    bool have_base = false;
    std::int64_t base = 0;
    // The first timestamp from either stream becomes the common zero, and earlier ones are raised
    // to 0. If the first picture is at 5000000 and the first sound at 5200000, the sound starts at
    // 200000 and the offset between them survives. A negative first timestamp sets the base to 0.
    auto relative_time = [&](std::int64_t ts_hns) {
        if (!have_base) {
            have_base = true;
            base = ts_hns < 0 ? 0 : ts_hns;
        }
        return std::max<std::int64_t>(0, ts_hns - base);
    };
    AVStream* ast = ai >= 0 ? in->streams[ai] : nullptr;
    const AacTrack::FirstTime audio_first_time = [&](const AVFrame* f) -> std::int64_t {
        const std::int64_t ts = f->best_effort_timestamp;
        return relative_time(ts == AV_NOPTS_VALUE ? 0 : to_hns(ts, ast->time_base));
    };

    PictureConverter converter(rotation, static_cast<int>(size.width), static_cast<int>(size.height));
    PacketPtr enc_pkt(av_packet_alloc());
    FramePtr decoded(av_frame_alloc());
    PacketPtr pkt(av_packet_alloc());
    if (!enc_pkt || !decoded || !pkt) return fail();

    std::uint64_t frames_written = 0;
    std::int64_t last_written_t = -1;
    std::int64_t last_pts = AV_NOPTS_VALUE;
    std::int64_t last_in_hns = AV_NOPTS_VALUE;
    auto last_report = std::chrono::steady_clock::now();
    // Stands in for the picture distance when a timestamp is missing; a planned rate of 25/1 gives
    // 400000. The inner max avoids a division by zero.
    const std::int64_t nominal_frame_hns =
        std::max<std::int64_t>(1, std::int64_t(plan.rate_den) * kHnsPerSecond / std::max<std::uint32_t>(1, plan.rate_num));

    auto encoder_failed = [&](int rc) {
        return why.fail(fmt::format("the {} encoder failed: {}", codec_name, av_error_text(rc)));
    };
    auto decode_failed = [&](int rc) {
        return why.fail(fmt::format("the video cannot be decoded: {}", av_error_text(rc)));
    };
    auto drain_encoder = [&]() {
        for (;;) {
            // A stopping program ends the encode here, its flush included.
            if (interrupt::stop_requested()) return false;
            int rc = avcodec_receive_packet(encoder.get(), enc_pkt.get());
            // EAGAIN means the encoder wants more pictures, EOF that its flush is complete; both
            // end the drain successfully.
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
            if (rc < 0) return encoder_failed(rc);
            // Writing the header may have changed the stream's time base, so packets are converted
            // from the encoder's.
            av_packet_rescale_ts(enc_pkt.get(), encoder->time_base, ovst->time_base);
            enc_pkt->stream_index = ovst->index;
            if (!write_packet(enc_pkt.get())) return false;
            av_packet_unref(enc_pkt.get());
        }
    };

    auto take_video_frame = [&](AVFrame* f) {
        std::int64_t ts_hns;
        if (f->best_effort_timestamp != AV_NOPTS_VALUE)
            ts_hns = to_hns(f->best_effort_timestamp, vst->time_base);
        else
            ts_hns = last_in_hns == AV_NOPTS_VALUE ? 0 : last_in_hns + nominal_frame_hns;
        // Set before the drop test, so that a missing timestamp is counted on from the last
        // decoded picture, even a dropped one.
        last_in_hns = ts_hns;
        const std::int64_t t = relative_time(ts_hns);
        // At 60 pictures a second the times are about 0, 166667 and 333333: the second is under
        // 327868 and dropped, the third is kept. The first picture always passes, since nothing
        // has been written yet.
        if (plan.min_sample_spacing_hns > 0 && frames_written > 0 && t - last_written_t < plan.min_sample_spacing_hns)
            return true;  // dropped to hold the frame rate at 30
        AVFrame* picture = converter.convert(f);
        if (!picture) return false;
        std::int64_t pts = av_rescale_q(t, kHns, kVideoTimeBase);
        // The encoder needs strictly rising timestamps, but times raised to 0 or rounded to
        // 1/90000 s can repeat; such a picture moves one tick past the previous one.
        if (last_pts != AV_NOPTS_VALUE && pts <= last_pts) pts = last_pts + 1;
        last_pts = pts;
        picture->pts = pts;
        // A passed-through frame carries the source's picture type, which the encoder would take
        // as a demand. NONE leaves the choice to the encoder.
        picture->pict_type = AV_PICTURE_TYPE_NONE;
        picture->key_frame = 0;
        picture->sample_aspect_ratio = AVRational{1, 1};
        // Nothing rides along with the frame: the HEVC wrapper of the codec
        // library allocates a copy of a non-zero value per frame and loses
        // the copies of frames still inside the encoder when an encode is
        // given up (a full disk, say).
        picture->reordered_opaque = 0;
        if (const int rc = avcodec_send_frame(encoder.get(), picture); rc < 0) return encoder_failed(rc);
        // Emptying the encoder after each picture keeps it ready to accept the next one.
        if (!drain_encoder()) return false;
        ++frames_written;
        if (duration > 0.1) {
            const auto now = std::chrono::steady_clock::now();
            // At most four reports a second, held to 0.99 because the header's duration may be too
            // short; 1.0 is reported only after the file is closed.
            if (now - last_report >= std::chrono::milliseconds(250)) {
                last_report = now;
                if (progress.item_progress)
                    report_video_percent(progress, std::min(double(t) / double(kHnsPerSecond) / duration, 0.99));
            }
        }
        last_written_t = t;
        return true;
    };

    // One packet can yield no picture or several, so this loops until the decoder asks for more
    // input or has been flushed.
    auto drain_decoder = [&]() {
        for (;;) {
            int rc = avcodec_receive_frame(decoder.get(), decoded.get());
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
            if (rc < 0) return decode_failed(rc);
            const bool ok = take_video_frame(decoded.get());
            av_frame_unref(decoded.get());
            if (!ok) return false;
        }
    };

    for (;;) {
        if (interrupt::stop_requested()) return fail();
        int rc = av_read_frame(in.get(), pkt.get());
        if (rc == AVERROR_EOF) break;
        // Only a clean end of file leaves the loop. A read error fails the encode, so that a
        // damaged source does not give a shortened video.
        if (rc < 0) return fail("the video cannot be read to its end: " + av_error_text(rc));  // damaged or cut short
        if (audio_on) audio.count_read(pkt.get());
        bool ok = true;
        std::string_view cause;
        if (pkt->stream_index == vi) {
            rc = avcodec_send_packet(decoder.get(), pkt.get());
            ok = (rc >= 0 || decode_failed(rc)) && drain_decoder();
        } else if (audio_on && pkt->stream_index == ai) {
            ok = audio.send(pkt.get(), audio_first_time, write_packet);
            cause = kSoundFailed;
        }
        av_packet_unref(pkt.get());
        // Sound may prove out of bounds only while it is decoded. That is recorded as a kept video
        // before fail runs, which still removes the partial output.
        if (!ok && audio_on && audio.out_of_bounds()) why.kept();
        if (!ok) return fail(cause);
    }
    // The null packet makes the decoder give out pictures it holds back for reordering. This must
    // come before the encoder's null frame, after which the encoder accepts no more pictures.
    if (const int rc = avcodec_send_packet(decoder.get(), nullptr); rc < 0) {
        decode_failed(rc);
        return fail();
    }
    if (!drain_decoder()) return fail();
    if (frames_written == 0) return fail("no picture of the video could be decoded");
    if (const int rc = avcodec_send_frame(encoder.get(), nullptr); rc < 0) {
        encoder_failed(rc);
        return fail();
    }
    if (!drain_encoder()) return fail();
    // Sound still held in the track has to reach the muxer before the trailer, which completes the
    // file's index.
    if (audio_on && !audio.finish(audio_first_time, write_packet)) {
        if (audio.out_of_bounds()) why.kept();
        return fail(kSoundFailed);
    }
    if (const int rc = av_write_trailer(out.ctx); rc < 0) {
        why.write_failed(output, rc);
        return fail();
    }
    // A full disk may show up only when the last buffered bytes are written, so the result counts
    // as a write error. The handle must be closed before mp4_faststart works on the path.
    if (const int rc = out.close(); rc < 0) {
        why.write_failed(output, rc);
        return fail();
    }

    mp4_faststart(output);
    if (progress.item_progress) report_video_percent(progress, 1.0);
    const auto written = std::filesystem::file_size(output, ec);
    if (ec || written == 0) return fail("the encode wrote nothing");
    why.succeeded();
    return true;
}

}  // namespace tevlo::media
