/*
 * Turns the first sound stream of a file into an AAC-only MP4, and separately reports what a
 * file's first video and sound streams declare. The transcode reads packets from the input, hands
 * those of the chosen stream to an AacTrack, and receives encoded packets back through a write
 * callback that feeds the muxer. Header, packets, drain, trailer and close must follow in that
 * order. One EncodeFailure object spans the run and separates real failures from sources that are
 * better kept as they are.
 */
#include "media/native/audio.hpp"

#include <cmath>
#include <system_error>

#include "core/interrupt.hpp"
#include "media/audio_bounds.hpp"
#include "media/faststart.hpp"
#include "media/native/aac_track.hpp"
#include "media/native/input.hpp"
#include "media/native/runtime.hpp"
#include "media/native/video.hpp"

namespace tevlo::media {

using namespace native;

namespace {

constexpr std::string_view kSoundFailed = "the sound cannot be re-encoded";

}  // namespace

// A false result comes in two kinds: fail() with a cause leaves that text in `failure`, while
// kept() empties it to say that the source should stay as it is.
bool transcode_audio_aac(const std::filesystem::path& source, const std::filesystem::path& output,
                         std::uint32_t audio_bitrate_bps, std::string* failure) {
    EncodeFailure why(failure, "the AAC encode failed");
    // Balance is declared before the input and the muxer, so it is destroyed after them, and a COM
    // reference owed is given back on every return path.
    const bool owes = init_com_and_mf();
    struct Balance {
        bool owes;
        ~Balance() {
            if (owes) com_uninitialize();
        }
    } balance{owes};

    std::error_code ec;
    // A missing file is no error here: `ec` is overwritten later, before it is next tested.
    std::filesystem::remove(output, ec);
    InputPtr in = open_media_input(source);
    // open_media_input answers null both for an unreadable file and for declared audio frames out
    // of bounds, so the header is judged again to tell the two apart.
    if (!in) return declared_audio_frames_in_bounds(source) ? why.fail("the sound cannot be read") : why.kept();
    const int ai = first_audio_stream(in.get());
    if (ai < 0) return why.fail("the file holds no sound stream");
    // What the stream claims is judged before anything is decoded.
    if (!audio_stream_is_sane(in.get(), ai)) return why.kept();

    AVFormatContext* out = nullptr;
    if (avformat_alloc_output_context2(&out, nullptr, "mp4", nullptr) < 0 || !out) return false;
    bool opened = false;
    // The guard holds references, not copies, so it sees `opened` change later. The track is
    // declared after it and is therefore destroyed first, while the output stream it points to
    // still exists.
    struct OutGuard {
        AVFormatContext*& ctx;
        bool& opened;
        ~OutGuard() {
            if (opened) avio_closep(&ctx->pb);
            avformat_free_context(ctx);
        }
    } guard{out, opened};
    // Closes before removing, because Windows normally refuses to delete an open file. Clearing
    // `opened` keeps the guard from closing a second time.
    auto fail = [&](std::string_view cause = {}) {
        if (opened) {
            avio_closep(&out->pb);
            opened = false;
        }
        std::filesystem::remove(output, ec);
        return why.fail(cause);
    };

    AacTrack track;
    if (!track.open(in.get(), ai, out, audio_bitrate_bps)) return false;
    const std::string url = "file:" + output.string();
    if (const int rc = avio_open(&out->pb, url.c_str(), AVIO_FLAG_WRITE); rc < 0) return why.write_failed(output, rc);
    opened = true;
    if (const int rc = avformat_write_header(out, nullptr); rc < 0) {
        why.write_failed(output, rc);
        return fail();
    }

    // An output that grows past the source's size could never replace it:
    // the encode stops there, whatever the source claims to hold.
    const auto source_size = std::filesystem::file_size(source, ec);
    if (ec) return fail();
    // So does an encode that has taken more CPU time than a sound of this
    // size may.
    const double cpu_limit = thread_cpu_seconds() + audio_cpu_seconds(source_size);
    bool outgrown = false;
    // A failed write records its cause here, before the track passes the false upwards, so the
    // general kSoundFailed text given later cannot replace it. Reaching the source's size exactly
    // already counts as outgrown.
    const auto write = [&](AVPacket* p) {
        if (const int rc = av_interleaved_write_frame(out, p); rc < 0) return why.write_failed(output, rc);
        outgrown = std::uint64_t(avio_tell(out->pb)) >= source_size;
        return !outgrown;
    };
    // The sound is the whole output, so its first frame is placed at 0 whatever its timestamp in
    // the source.
    const auto first_time = [](const AVFrame*) -> std::int64_t { return 0; };
    PacketPtr pkt(av_packet_alloc());
    if (!pkt) return fail();
    for (;;) {
        if (interrupt::stop_requested()) return fail();  // the program is stopping
        int rc = av_read_frame(in.get(), pkt.get());
        if (rc == AVERROR_EOF) break;
        if (rc < 0) return fail("the sound cannot be read to its end: " + av_error_text(rc));
        // Counted before the stream is checked and before decoding, because bytes of every stream
        // add to what the decoded samples are measured against.
        track.count_read(pkt.get());
        bool ok = pkt->stream_index != ai || track.send(pkt.get(), first_time, write);
        // Released before the result is looked at, so the same packet can be reused by the next
        // read.
        av_packet_unref(pkt.get());
        if (!ok) {
            // Grown past the source, or more samples than its bytes may
            // give: it can only be kept as it is.
            if (outgrown || track.out_of_bounds()) why.kept();
            return fail(kSoundFailed);
        }
        if (thread_cpu_seconds() > cpu_limit) {
            why.kept();
            return fail();
        }
    }
    // The decoder, resampler and encoder still hold samples after the last packet; without this
    // drain the end of the sound would be lost. It must come before the trailer.
    if (!track.finish(first_time, write)) {
        if (outgrown || track.out_of_bounds()) why.kept();
        return fail(kSoundFailed);
    }
    if (track.frames_written() == 0) return fail("no sound could be decoded");
    // The trailer writes the MP4 index, without which the packets already in the file cannot be
    // played.
    if (const int rc = av_write_trailer(out); rc < 0) {
        why.write_failed(output, rc);
        return fail();
    }
    // Cleared before the close, so the guard leaves the handle alone even when closing fails.
    // Closing flushes the last buffered bytes, so a full disk may only show up here.
    opened = false;
    if (const int rc = avio_closep(&out->pb); rc < 0) {
        std::filesystem::remove(output, ec);
        return why.write_failed(output, rc);
    }
    // Works on the path, so the file has to be closed by now. The size is measured afterwards, on
    // the finished file.
    mp4_faststart(output);
    const auto size = std::filesystem::file_size(output, ec);
    if (ec || size == 0) return why.fail("the encode wrote nothing");
    why.succeeded();
    return true;
}

std::optional<VideoProbe> probe_video(const std::filesystem::path& path) {
    const bool owes = init_com_and_mf();
    struct Balance {
        bool owes;
        ~Balance() {
            if (owes) com_uninitialize();
        }
    } balance{owes};

    InputPtr in = open_media_input(path);
    if (!in) return std::nullopt;
    VideoProbe probe;
    probe.duration_s = probe_duration(in.get());
    const int vi = first_video_stream(in.get());
    const int ai = first_audio_stream(in.get());
    if (vi < 0 && ai < 0) return std::nullopt;
    if (vi >= 0) {
        const AVStream* st = in->streams[vi];
        const AVCodecParameters* par = st->codecpar;
        probe.has_video = true;
        probe.is_h264 = par->codec_id == AV_CODEC_ID_H264;
        probe.is_hevc = par->codec_id == AV_CODEC_ID_HEVC;
        // A size that is not positive leaves the probe's width and height at their defaults.
        if (par->width > 0 && par->height > 0) {
            const int rotation = display_rotation(st);
            // A picture stored as 1920x1080 with a 90 degree turn is reported as 1080x1920; a half
            // turn exchanges nothing.
            const bool swap = rotation == 90 || rotation == 270;
            probe.width = static_cast<std::uint32_t>(swap ? par->height : par->width);
            probe.height = static_cast<std::uint32_t>(swap ? par->width : par->height);
        }
        AVRational fr = st->avg_frame_rate;
        if (fr.num > 0 && fr.den > 0) probe.fps = double(fr.num) / double(fr.den);
        std::uint64_t bitrate = par->bit_rate > 0 ? std::uint64_t(par->bit_rate) : 0;
        // With no declared bit rate, the average over the whole file stands in, other streams
        // included: 10,000,000 bytes over 40 s give 2,000,000 bit/s. Durations of 0.25 s or less
        // are left out, as dividing by them would give inflated rates.
        if (bitrate == 0 && probe.duration_s > 0.25) {
            std::error_code ec;
            const auto size = std::filesystem::file_size(path, ec);
            if (!ec) {
                const double bps = std::round(double(size) * 8.0 / probe.duration_s);
                // Converting a double beyond the 64-bit range is undefined in C++, so the value
                // saturates first.
                bitrate = bps >= 18446744073709551615.0 ? UINT64_MAX : static_cast<std::uint64_t>(bps);
            }
        }
        probe.bitrate = bitrate;
    }
    if (ai >= 0) {
        const AVCodecParameters* par = in->streams[ai]->codecpar;
        probe.has_audio = true;
        // Judges the codec alone; the channel count is reported separately.
        probe.audio_ok = par->codec_id == AV_CODEC_ID_AAC;
        probe.channels = par->ch_layout.nb_channels > 0 ? std::uint32_t(par->ch_layout.nb_channels) : 0;
    }
    return probe;
}

}  // namespace tevlo::media
