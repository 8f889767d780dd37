/*
 * Re-encodes one audio stream as AAC. Packets pass through a decoder, a resampler to planar float
 * and a sample FIFO, from which encoder-sized frames are cut; finished packets go to the caller's
 * write callback. open has to succeed first, then send takes the packets in order, and finish
 * empties every stage at the end. Output times start from the first usable decoded frame and then
 * count samples. Budgets on decoded and resampled sound make the calls fail when a stream exceeds
 * them.
 */
#include "media/native/aac_track.hpp"

#include <algorithm>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

namespace tevlo::media::native {

std::int64_t aac_bitrate_for(std::uint32_t requested_bps) { return requested_bps < 120000 ? 96000 : 128000; }

bool AacTrack::open(AVFormatContext* in, int stream_index, AVFormatContext* out, std::uint32_t audio_bitrate_bps) {
    if (stream_index < 0 || static_cast<unsigned>(stream_index) >= in->nb_streams) return false;
    const AVStream* st = in->streams[stream_index];
    decoder_ = open_decoder(st, 1);
    if (!decoder_) return false;
    const int src_channels = decoder_->ch_layout.nb_channels;
    const int src_rate = decoder_->sample_rate;
    if (!audio_stream_in_bounds(double(src_rate), src_channels > 0 ? std::uint64_t(src_channels) : 0, 0, 0))
        return false;
    max_samples_out_ = output_sample_budget(in);
    file_bytes_ = input_file_bytes(in);
    in_time_base_ = st->time_base;
    // Mono stays mono and everything else becomes stereo, so the resampler mixes six channels down
    // to two. Likewise 48000 Hz is kept and any other rate, 22050 for example, becomes 44100.
    const int channels = src_channels == 1 ? 1 : 2;
    const int rate = src_rate == 48000 ? 48000 : 44100;

    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    if (!codec) return false;
    encoder_.reset(avcodec_alloc_context3(codec));
    if (!encoder_) return false;
    av_channel_layout_default(&encoder_->ch_layout, channels);
    encoder_->sample_rate = rate;
    encoder_->sample_fmt = AV_SAMPLE_FMT_FLTP;
    encoder_->bit_rate = aac_bitrate_for(audio_bitrate_bps);
    encoder_->profile = FF_PROFILE_AAC_LOW;
    encoder_->time_base = AVRational{1, rate};
    // Such containers keep the codec setup in their header instead of the packets. The flag must
    // be set before avcodec_open2, which then produces the extradata copied into the stream below.
    if (out->oformat->flags & AVFMT_GLOBALHEADER) encoder_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(encoder_.get(), codec, nullptr) < 0) return false;

    AVChannelLayout in_layout{};
    // A decoder may know the number of channels but not their order; the resampler needs a real
    // layout, so the default for that number is used.
    if (decoder_->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
        av_channel_layout_default(&in_layout, src_channels);
    else
        av_channel_layout_copy(&in_layout, &decoder_->ch_layout);
    SwrContext* swr = nullptr;
    int rc = swr_alloc_set_opts2(&swr, &encoder_->ch_layout, AV_SAMPLE_FMT_FLTP, rate, &in_layout,
                                 decoder_->sample_fmt, src_rate, 0, nullptr);
    av_channel_layout_uninit(&in_layout);
    if (rc < 0 || !swr) return false;
    // Handed to its owner before swr_init, so a failure there does not leak it.
    resampler_.reset(swr);
    if (swr_init(swr) < 0) return false;
    // The input form the resampler was built for; drain_decoder compares each frame with it.
    in_rate_ = src_rate;
    in_format_ = decoder_->sample_fmt;
    in_channels_ = src_channels;

    fifo_.reset(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, channels, 4096));
    decoded_.reset(av_frame_alloc());
    if (!fifo_ || !decoded_) return false;

    AVStream* os = avformat_new_stream(out, nullptr);
    if (!os) return false;
    if (avcodec_parameters_from_context(os->codecpar, encoder_.get()) < 0) return false;
    os->time_base = encoder_->time_base;
    out_stream_ = os;
    in_index_ = stream_index;
    return true;
}

// A null frame starts the encoder's flush. Wanting more input (EAGAIN) and being fully drained
// (EOF) both count as success.
bool AacTrack::encode_frame(AVFrame* frame, const Writer& write) {
    if (avcodec_send_frame(encoder_.get(), frame) < 0) return false;
    PacketPtr pkt(av_packet_alloc());
    if (!pkt) return false;
    for (;;) {
        int rc = avcodec_receive_packet(encoder_.get(), pkt.get());
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
        if (rc < 0) return false;
        // The muxer may have changed the stream's time base since open, so times are converted for
        // each packet.
        av_packet_rescale_ts(pkt.get(), encoder_->time_base, out_stream_->time_base);
        pkt->stream_index = out_stream_->index;
        if (!write(pkt.get())) return false;
        ++packets_written_;
        av_packet_unref(pkt.get());
    }
}

// Without flush a remainder shorter than a frame stays in the FIFO: of 2500 samples at frame size
// 1024, two frames are encoded and 452 wait. With flush those 452 go out as a short last frame.
bool AacTrack::encode_ready(bool flush, const Writer& write) {
    const int frame_size = encoder_->frame_size > 0 ? encoder_->frame_size : 1024;
    while (av_audio_fifo_size(fifo_.get()) >= frame_size || (flush && av_audio_fifo_size(fifo_.get()) > 0)) {
        const int n = std::min(frame_size, av_audio_fifo_size(fifo_.get()));
        FramePtr frame(av_frame_alloc());
        if (!frame) return false;
        frame->nb_samples = n;
        frame->format = AV_SAMPLE_FMT_FLTP;
        frame->sample_rate = encoder_->sample_rate;
        if (av_channel_layout_copy(&frame->ch_layout, &encoder_->ch_layout) < 0) return false;
        if (av_frame_get_buffer(frame.get(), 0) < 0) return false;
        if (av_audio_fifo_read(fifo_.get(), reinterpret_cast<void**>(frame->data), n) != n) return false;
        frame->pts = next_pts_;
        // The encoder's time base is 1 / rate, so a timestamp is simply a sample count.
        next_pts_ += n;
        if (!encode_frame(frame.get(), write)) return false;
    }
    return true;
}

bool AacTrack::resample(const std::uint8_t** samples, int count) {
    // An upper bound that includes samples the resampler has held back; swr_convert may return
    // fewer, and only those are counted.
    const int out_max = swr_get_out_samples(resampler_.get(), count);
    if (out_max < 0) return false;
    if (out_max == 0) return true;
    // More sound than the file can hold: the encode is given up before the
    // samples are even made.
    if (std::uint64_t(out_max) > max_samples_out_ - std::min(samples_out_, max_samples_out_)) return false;
    std::uint8_t** data = nullptr;
    if (av_samples_alloc_array_and_samples(&data, nullptr, encoder_->ch_layout.nb_channels, out_max, AV_SAMPLE_FMT_FLTP,
                                           0) < 0)
        return false;
    const int got = swr_convert(resampler_.get(), data, out_max, samples, count);
    const bool ok =
        got >= 0 && (got == 0 || av_audio_fifo_write(fifo_.get(), reinterpret_cast<void**>(data), got) == got);
    // All channel planes share the block at data[0]; the array of pointers is a separate
    // allocation.
    av_freep(&data[0]);
    av_freep(&data);
    if (ok) samples_out_ += std::uint64_t(got);
    return ok;
}

bool AacTrack::drain_decoder(const FirstTime& first_time, const Writer& write) {
    for (;;) {
        int rc = avcodec_receive_frame(decoder_.get(), decoded_.get());
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
        if (rc < 0) return false;
        AVFrame* f = decoded_.get();
        // Every decoded sample counts, those left out below included.
        if (!meter_.add_samples(f->nb_samples > 0 ? std::uint64_t(f->nb_samples) : 0, double(f->sample_rate))) {
            av_frame_unref(f);
            return false;
        }
        if (f->sample_rate != in_rate_ || f->format != in_format_ || f->ch_layout.nb_channels != in_channels_) {
            // A mid-stream format change: those samples cannot go through the
            // resampler as set up; they are left out.
            av_frame_unref(f);
            continue;
        }
        // Only the first usable frame sets the clock, in units of 100 ns: 10000000 is one second,
        // or 44100 ticks at 44.1 kHz. Negative times become 0. Later frame times are not
        // consulted.
        if (!started_) {
            started_ = true;
            const std::int64_t t = std::max<std::int64_t>(0, first_time(f));
            next_pts_ = av_rescale_q(t, AVRational{1, 10000000}, encoder_->time_base);
        }
        // extended_data lists every plane, while data has room for only eight.
        const bool ok = resample(const_cast<const std::uint8_t**>(f->extended_data), f->nb_samples);
        av_frame_unref(f);
        if (!ok) return false;
        if (!encode_ready(false, write)) return false;
    }
}

void AacTrack::count_read(const AVPacket* packet) {
    meter_.add_bytes(packet->size > 0 ? std::uint64_t(packet->size) : 0);
}

bool AacTrack::send(const AVPacket* packet, const FirstTime& first_time, const Writer& write) {
    // A packet that says it lasts longer than a frame may is not decoded.
    if (packet->duration > 0 && in_time_base_.num > 0 && in_time_base_.den > 0) {
        // (A length past the 64-bit range comes back negative.)
        const std::int64_t samples = av_rescale_q(packet->duration, in_time_base_, AVRational{1, in_rate_});
        if (samples < 0 ||
            !audio_frame_in_bounds(std::uint64_t(samples), std::uint64_t(in_channels_), double(in_rate_), file_bytes_))
            return false;
    }
    int rc = avcodec_send_packet(decoder_.get(), packet);
    if (rc < 0 && rc != AVERROR(EAGAIN)) return false;
    return drain_decoder(first_time, write);
}

// Empties the stages in the order of the data flow: decoder, resampler, FIFO, encoder. Any other
// order would lose the samples a former stage still passes on.
bool AacTrack::finish(const FirstTime& first_time, const Writer& write) {
    avcodec_send_packet(decoder_.get(), nullptr);
    if (!drain_decoder(first_time, write)) return false;
    // Whatever the resampler still holds.
    if (started_ && !resample(nullptr, 0)) return false;
    if (!encode_ready(true, write)) return false;
    return encode_frame(nullptr, write);
}

}  // namespace tevlo::media::native
