#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "media/branches.hpp"
#include "media/ffmpeg.hpp"
#include "media_test_util.hpp"

namespace tevlo::media {
namespace {

using tevlo::testing::media::ScopedEnv;
using tevlo::testing::media::FakeTool;
using tevlo::testing::media::files_in;
using tevlo::testing::media::make_item;
using tevlo::testing::media::make_with_ffmpeg;
using Args = std::vector<std::string>;
using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
// Expected value of -format_whitelist for sound and video. It is one element of the argument list,
// so the order of the names matters to the comparisons as much as the names do.
const std::string kAv = "mov,matroska,avi,asf,mpeg,mpegts,flv,wav,w64,mp3,aac,ogg,flac,aiff,caf";

// Text that is not wholly a number or one fraction gives 0: a second slash, a leading blank and a
// zero denominator all fail. A negative rate comes back as it is (-30/1 gives -30), so a range
// check is left to the caller.
TEST(ParseFrameRate, Table) {
    struct Case { const char* text; double fps; };
    const Case cases[] = {{"25", 25},          {"30/1", 30},   {"30/0", 0},    {"N/A", 0},  {"30/1/2", 0},
                          {"-30/1", -30},      {"0/0", 0},     {"", 0},        {" 25", 0},  {"24000/1001", 24000.0 / 1001},
                          {"x/1", 0},          {"2.5", 2.5}};
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(parse_frame_rate(c.text), c.fps) << c.text;
    // Compared bit for bit, unlike the table, which allows the few last-place units of
    // EXPECT_DOUBLE_EQ. Later tests use this same literal as the expected rate.
    EXPECT_EQ(parse_frame_rate("30000/1001"), 29.97002997002997);
}

// The body must end with a newline, because the closing tag is appended directly and would
// otherwise become part of the last value.
std::string stream(const std::string& body) { return "[STREAM]\n" + body + "[/STREAM]\n"; }
std::string format(const std::string& body) { return "[FORMAT]\n" + body + "[/FORMAT]\n"; }

// The container's duration wins over the stream's (4.5, not 3.0), and a second audio stream
// changes nothing. Without a video stream the frame rate stays 0; the default of 25 is given to
// video alone.
TEST(ParseFfprobeReport, AudioOnlyAndDurations) {
    const auto audio = parse_ffprobe_report(
        stream("index=0\ncodec_type=audio\nsample_rate=22050\nchannels=2\nduration=3.0\n") +
        stream("codec_type=audio\nsample_rate=1\nchannels=9\n") + format("duration=4.500000\n"));
    EXPECT_FALSE(audio.has_video);
    EXPECT_TRUE(audio.has_audio);
    EXPECT_EQ(audio.fps, 0);
    EXPECT_EQ(audio.width, 0u);
    EXPECT_EQ(audio.channels, 2u);
    EXPECT_EQ(audio.sample_rate, 22050u);  // the first audio stream's
    EXPECT_EQ(audio.duration_s, 4.5);

    // A container duration of N/A falls back to the stream's 7.25. When both are N/A the result is
    // 0, which stands for an unknown length.
    const auto na = parse_ffprobe_report(stream("codec_type=video\nduration=7.25\n") + format("duration=N/A\n"));
    EXPECT_EQ(na.duration_s, 7.25);
    const auto none = parse_ffprobe_report(stream("codec_type=video\nduration=N/A\n") + format("duration=N/A\n"));
    EXPECT_EQ(none.duration_s, 0);
    EXPECT_EQ(none.fps, 25);
}

// avg_frame_rate is preferred and r_frame_rate is the second choice; a rate of 0, below 1 or
// absurdly high is passed over, and 25 is used when neither will do. For example, 1000/1 with 24/1
// gives 24, 1000/1 with 500/1 gives 25, and 1/2 with 1/1 gives 1, so 1 itself is still accepted.
TEST(ParseFfprobeReport, FrameRateFallbacks) {
    struct Case { const char* avg; const char* r; double fps; };
    const Case cases[] = {{"0/0", "30/1", 30}, {"0/0", "0/0", 25}, {"1000/1", "24/1", 24},
                          {"1000/1", "500/1", 25}, {"30000/1001", "60/1", 29.97002997002997}, {"1/2", "1/1", 1}, {"1/2", "1/2", 25}};
    for (const auto& c : cases) {
        const auto info = parse_ffprobe_report(
            stream(std::string("codec_type=video\navg_frame_rate=") + c.avg + "\nr_frame_rate=" + c.r + "\n"));
        EXPECT_EQ(info.fps, c.fps) << c.avg << " " << c.r;
    }
}

// The report mixes what a line parser can trip over: CRLF ends, indentation, a second equals sign
// in a value and brackets that are not a section tag. The audio stream stands before the video,
// and later streams of either kind must not overwrite the first: width stays 640 rather than 3840,
// channels 6 rather than 1.
TEST(ParseFfprobeReport, NumbersOrderAndLineEnds) {
    const std::string report =
        "[STREAM]\r\n  codec_type=audio\r\nchannels=6\r\n[/STREAM]\r\n" +
        stream("codec_type=video\ncodec_name=h264\npix_fmt=yuv420p\nwidth=+640\nheight=360\n"
               "TAG:title=a=b\ncodec_tag_string=[0][0]\n") +
        stream("codec_type=video\ncodec_name=hevc\nwidth=3840\nheight=2160\n") +
        stream("codec_type=audio\nchannels=1\n") + format("duration=12.5\nfilename=x.mp4\n");
    const auto info = parse_ffprobe_report(report);
    EXPECT_TRUE(info.has_video);
    EXPECT_TRUE(info.has_audio);
    EXPECT_EQ(info.codec_name, "h264");
    EXPECT_EQ(info.pix_fmt, "yuv420p");
    EXPECT_EQ(info.width, 640u);
    EXPECT_EQ(info.height, 360u);
    EXPECT_EQ(info.channels, 6u);
    EXPECT_EQ(info.duration_s, 12.5);

    // A width that does not fit an unsigned 32-bit number or has stray characters is dropped
    // whole, not cut down: 12a gives 0, not 12, and 4294967296, one past the maximum, gives 0
    // rather than wrapping.
    for (const char* bad : {"-1", "99999999999", "4294967296", "12a", "", "+"}) {
        const auto b = parse_ffprobe_report(stream(std::string("codec_type=video\nwidth=") + bad + "\n"));
        EXPECT_EQ(b.width, 0u) << bad;
    }
    EXPECT_EQ(parse_ffprobe_report(stream("codec_type=video\nwidth=4294967295\n")).width, 4294967295u);
    // Keys outside any section are ignored.
    EXPECT_FALSE(parse_ffprobe_report("codec_type=video\nwidth=5\n").has_video);
}

TEST(PixFmtHasNoAlpha, ListedNamesOnly) {
    for (const char* f : {"gray", "rgb24", "bgr24", "rgb48be", "rgb48le", "yuv420p", "yuv422p", "yuv444p",
                          "gray16be", "gray16le", "yuvj420p", "yuvj422p", "yuvj444p"})
        EXPECT_TRUE(pix_fmt_has_no_alpha(f)) << f;
    // A false answer means "not known to lack alpha", so unknown, empty and differently cased
    // names all land here. Even rgb0, whose fourth byte is padding, counts as possibly having
    // alpha.
    for (const char* f : {"rgba", "ya8", "", "RGB24", "pal8", "rgb0"}) EXPECT_FALSE(pix_fmt_has_no_alpha(f)) << f;
}

// Codec name, pixel format and duration keep their defaults, as the argument lists tested below
// are compared without setting them.
FfprobeInfo video_info(std::uint32_t w, std::uint32_t h, double fps, bool audio = false) {
    FfprobeInfo i;
    i.has_video = true;
    i.width = w;
    i.height = h;
    i.fps = fps;
    i.has_audio = audio;
    return i;
}

// trunc(iw/2)*2 rounds each side down to an even number, 1921 to 1920 for instance, because
// yuv420p stores colour at half resolution and libx264 refuses odd sides for it.
const std::string kPlainFilter = "setparams=colorspace=unknown,scale=trunc(iw/2)*2:trunc(ih/2)*2";
// a and b are the largest width and height. min() keeps a smaller picture from being enlarged, and
// the quotes protect its comma, which would otherwise end the filter. Keeping the aspect ratio can
// give an odd side, so the rounding to even numbers comes last.
std::string scale_filter(int a, int b) {
    return "setparams=colorspace=unknown,scale='min(" + std::to_string(a) + ",iw)':'min(" + std::to_string(b) +
           ",ih)':force_original_aspect_ratio=decrease:flags=lanczos,scale=trunc(iw/2)*2:trunc(ih/2)*2";
}

TEST(VideoEncodeArguments, FullListsForBothCodecs) {
    const stdfs::path src = "/t/1_a_mov.src.mov", out = "/t/1_a_mov.out.mp4";
    // An empty FfprobeInfo is what a run without a probe has to work with: 25 frames per second,
    // no scaling, and -an because no audio was seen. The key frame distance is four seconds of
    // frames, 4 * 25 = 100.
    EXPECT_EQ(video_encode_arguments(FfprobeInfo{}, CompressPreset::balanced, false, src, out),
              (Args{"-hide_banner", "-loglevel", "error", "-nostats", "-progress", "pipe:1", "-y", "-protocol_whitelist", "file", "-format_whitelist", kAv, "-i",
                    src.string(), "-vf", kPlainFilter, "-r", "25.000", "-g", "100", "-c:v", "libx264", "-pix_fmt",
                    "yuv420p", "-preset", "medium", "-crf", "22", "-movflags", "+faststart", "-an", out.string()}));
    // 29.97 frames per second is written as 29.970, and 4 * 29.97 = 119.88 is rounded to a key
    // frame distance of 120. HEVC adds the hvc1 tag and the x265 log level, which silences the
    // encoder library itself, since -loglevel does not reach it.
    EXPECT_EQ(video_encode_arguments(video_info(1280, 720, 29.97002997002997, true), CompressPreset::hq, true, src,
                                     out),
              (Args{"-hide_banner", "-loglevel", "error", "-nostats", "-progress", "pipe:1", "-y", "-protocol_whitelist", "file", "-format_whitelist", kAv, "-i",
                    src.string(), "-vf", kPlainFilter, "-r", "29.970", "-g", "120", "-c:v", "libx265", "-tag:v",
                    "hvc1", "-pix_fmt", "yuv420p", "-preset", "medium", "-crf", "21", "-x265-params",
                    "log-level=error", "-movflags", "+faststart", "-c:a", "aac", "-b:a", "128k", out.string()}));
    const auto extreme = video_encode_arguments(video_info(640, 360, 25, true), CompressPreset::extreme, false, src, out);
    // Index 26 is the value after -crf in an H.264 list. The output path comes last, so size() - 2
    // is the audio bit rate, or -an without audio.
    EXPECT_EQ(extreme[26], "25");
    EXPECT_EQ(extreme[extreme.size() - 2], "64k");
    const auto balanced265 = video_encode_arguments(video_info(640, 360, 25), CompressPreset::balanced, true, src, out);
    // The HEVC list has -tag:v hvc1 ahead of -crf, which moves the quality value two places on,
    // from 26 to 28.
    EXPECT_EQ(balanced265[28], "24");
}

// The size limit turns with the picture: 2160x3840 is held to 1080x1920, and 1080x1920 passes
// untouched. One pixel too many, 1921x1080, is enough to bring in the scaling filter. A 2560x1440
// source is left alone by hq, while extreme reduces even 1920x1080 to 1280x720.
TEST(VideoEncodeArguments, FilterAndFramePlan) {
    struct Case { std::uint32_t w, h; double fps; CompressPreset preset; std::string filter, rate, gop; };
    const auto b = CompressPreset::balanced;
    // The key frame distance is four times the output rate, but at least 30: 5 frames per second
    // would give 20 and gets 30. A rate of 60 is lowered to 30 while 30.5 is let through, and 0.5
    // is replaced by 25. 7.625 gives 30.5, which must become 31, so neither truncation nor
    // rounding half to even would pass.
    const Case cases[] = {
        {3840, 2160, 25, b, scale_filter(1920, 1080), "25.000", "100"},
        {2160, 3840, 25, b, scale_filter(1080, 1920), "25.000", "100"},
        {1080, 1920, 25, b, kPlainFilter, "25.000", "100"},
        {1920, 1080, 25, CompressPreset::extreme, scale_filter(1280, 720), "25.000", "100"},
        {2560, 1440, 25, CompressPreset::hq, kPlainFilter, "25.000", "100"},
        {1921, 1080, 12, b, scale_filter(1920, 1080), "12.000", "48"},
        {640, 480, 5, b, kPlainFilter, "5.000", "30"},
        {640, 480, 60, b, kPlainFilter, "30.000", "120"},
        {640, 480, 30.5, b, kPlainFilter, "30.500", "122"},
        {640, 480, 0.5, b, kPlainFilter, "25.000", "100"},
        {640, 480, 7.625, b, kPlainFilter, "7.625", "31"},
    };
    for (const auto& c : cases) {
        const auto args = video_encode_arguments(video_info(c.w, c.h, c.fps), c.preset, false, "/s", "/o");
        // Positions 14, 16 and 18 are the values of -vf, -r and -g. They stand before the codec
        // arguments, so the choice of codec does not shift them.
        EXPECT_EQ(args[14], c.filter) << c.w << "x" << c.h;
        EXPECT_EQ(args[16], c.rate) << c.fps;
        EXPECT_EQ(args[18], c.gop) << c.fps;
    }
}

// Times are passed in rather than read from the clock, so the 350 ms spacing is tested without
// sleeping. The reader collects key=value lines and turns them into a visible line when a
// progress=continue line arrives.
TEST(VideoProgressReader, LinesThrottleSpeedAndSeconds) {
    MediaProgressState state;
    state.last_report = std::chrono::steady_clock::now() - 10s;
    const ItemProgressContext ctx{&state, "0001_v.mov"};
    // Copies the line out under the mutex and gives an empty string when there is none, so a
    // missing entry shows up as a failed comparison.
    auto line = [&] {
        std::lock_guard lock(state.active_lines_mutex);
        auto it = state.active_lines.find("0001_v.mov");
        return it == state.active_lines.end() ? std::string() : it->second;
    };
    const auto t0 = std::chrono::steady_clock::now();
    VideoProgressReader reader(ctx, 2, 3, 1.25, "H.264", 10.0, t0);
    // 2,500,000 microseconds of a 10-second video are 25 %. The carriage return after the speed
    // must not reach the line.
    reader.feed("frame=10\nout_time_us=2500000\nspeed=1.5x\r\nprogress=continue\n", t0);
    EXPECT_EQ(line(), "🎬 视频 #2/3 (1.2 MB · H.264 25% · 1.5x)");
    // Within 350 ms of the last line: the numbers move, the line does not.
    reader.feed("out_time_us=5000000\nspeed=N/A\nprogress=continue\n", t0 + 349ms);
    EXPECT_EQ(line(), "🎬 视频 #2/3 (1.2 MB · H.264 25% · 1.5x)");
    // Split across pieces of output; the speed N/A kept the earlier speed.
    reader.feed("out_time_us=N/A\nout_time_us=-5\nprogr", t0 + 700ms);
    // The word progress is cut between two feeds, so the reader has to keep the unfinished line.
    // N/A and -5 leave the earlier position alone: the 5 seconds taken in silently at 349 ms now
    // appear as 50 %.
    reader.feed("ess=continue\n", t0 + 700ms);
    EXPECT_EQ(line(), "🎬 视频 #2/3 (1.2 MB · H.264 50% · 1.5x)");
    // progress=end writes no line, although 1.3 seconds have passed since the last one. The new
    // position and speed are still remembered and surface in the next step.
    reader.feed("out_time_us=12000000\nspeed= 2.01x \nprogress=end\n", t0 + 2s);
    EXPECT_EQ(line(), "🎬 视频 #2/3 (1.2 MB · H.264 50% · 1.5x)");
    reader.feed("progress=continue", t0 + 3s);
    // The last piece has no newline, so it waits in the reader until finish() handles it. Position
    // 12 s of 10 s would be 120 % and is capped at 99 %, and the blanks around 2.01x are gone.
    reader.finish(t0 + 3s);
    EXPECT_EQ(line(), "🎬 视频 #2/3 (1.2 MB · H.264 99% · 2.01x)");

    // A very short (or unknown) duration shows seconds processed instead.
    VideoProgressReader short_reader(ctx, 1, 1, 0.5, "H.265", 0.1, t0);
    // This reader writes at t0 although the previous one last wrote at t0 + 3 s, so the spacing
    // must be kept per reader and not in the shared state. 3.6 seconds are shown as 4.
    short_reader.feed("out_time_us=3600000\nprogress=continue\n", t0);
    EXPECT_EQ(line(), "🎬 视频 #1/1 (0.5 MB · H.265 已处理 4s)");
}

// The last constructor argument is the first size that is too large: 949 passes and 950 throws.
// The exception comes from the total_size line itself, without waiting for a progress line. N/A is
// ignored, and without the argument there is no limit.
TEST(VideoProgressReader, StopsWhenTheOutputCanNoLongerBeAccepted) {
    MediaProgressState state;
    const ItemProgressContext ctx{&state, "k"};
    const auto t0 = std::chrono::steady_clock::now();
    VideoProgressReader reader(ctx, 1, 1, 1.0, "H.264", 10.0, t0, 950);
    EXPECT_NO_THROW(reader.feed("total_size=N/A\ntotal_size=949\nprogress=continue\n", t0));
    EXPECT_THROW(reader.feed("total_size=950\n", t0), OutputTooLarge);
    VideoProgressReader unlimited(ctx, 1, 1, 1.0, "H.264", 10.0, t0);
    EXPECT_NO_THROW(unlimited.feed("total_size=99999999\n", t0));
}

// ffmpeg branches driven through fake tools that record their arguments.
class FakeFfmpeg : public ::testing::Test {
protected:
    // The tools are given the parent directory and the media work goes into a subdirectory, so an
    // empty work_ proves that the source copies and outputs were deleted, whatever else lies
    // beside it.
    void SetUp() override {
        dir_ = std::make_unique<fs::TempDir>("tevlo_mworker_fake_");
        work_ = dir_->path() / "work";
        stdfs::create_directories(work_);
        ffmpeg_ = std::make_unique<FakeTool>(dir_->path(), "ffmpeg");
        ffprobe_ = std::make_unique<FakeTool>(dir_->path(), "ffprobe");
    }
    // The ordinal appears both in the temporary file names and in the progress line, where the
    // fixed total of 4 follows it, as in #1/4. with_probe set to false stands for a system without
    // ffprobe.
    MediaResult run(const MediaItem& item, CompressPreset preset, bool use_hevc, bool with_probe = true,
                    std::uint64_t ordinal = 1) {
        CompressOptions options;
        options.preset = preset;
        options.use_hevc = use_hevc;
        const std::optional<stdfs::path> ffmpeg = ffmpeg_->path();
        std::optional<stdfs::path> ffprobe;
        if (with_probe) ffprobe = ffprobe_->path();
        const ItemProgressContext ctx{&state_, "0000_item"};
        return recompress_media(item, nullptr, ordinal, 4, work_, options, ffmpeg, ffprobe, ctx);
    }
    // Temporary names are built from the ordinal, the stem and the extension: item 2, image2.bmp,
    // is copied to 2_image2_bmp.src.bmp. The ordinal keeps items with equal names in different
    // folders apart.
    std::string src(const std::string& name) const { return (work_ / name).string(); }
    MediaProgressState state_;
    // Declared before the tools, so it is destroyed after them: members go in reverse order, and
    // the directory outlives the objects that were given its path.
    std::unique_ptr<fs::TempDir> dir_;
    stdfs::path work_;
    std::unique_ptr<FakeTool> ffmpeg_, ffprobe_;
};

// The call numbers run on through the whole test. Call 1 converts the BMP, calls 2 and 3 test the
// alpha plane of the TIFF and then encode it, and calls 4 and 5 do the same for the translucent
// one.
TEST_F(FakeFfmpeg, PictureArgumentLists) {
    ffmpeg_->set_outsize(1000);
    // A BMP becomes a JPEG even without ffprobe.
    const auto bmp = make_item("ppt/media/image2.bmp", std::string(40000, 'b'));
    const auto r = run(bmp, CompressPreset::hq, false, false, 2);
    EXPECT_TRUE(r.changed);
    EXPECT_EQ(r.new_path, "ppt/media/image2.jpg");
    ASSERT_EQ(ffmpeg_->calls(), 1);
    EXPECT_EQ(ffmpeg_->args(1), (Args{"-hide_banner", "-loglevel", "error", "-y", "-protocol_whitelist", "file", "-format_whitelist", "bmp_pipe,tiff_pipe", "-i", src("2_image2_bmp.src.bmp"),
                                      "-vf", "scale='min(1920,iw)':-2", "-q:v", "3", "-frames:v", "1",
                                      src("2_image2_bmp.out.jpg")}));
    EXPECT_EQ(ffprobe_->calls(), 0);

    // An rgba TIFF of 61440 bytes with an opaque alpha plane becomes a JPEG.
    ffprobe_->set_stdout(stream("codec_type=video\npix_fmt=rgba\nwidth=2000\n"));
    // These bytes play the raw gray alpha plane that the alphaextract call writes to its standard
    // output. All 0xff means fully opaque, so nothing is lost by going to JPEG.
    ffmpeg_->set_stdout(std::string(64, '\xff'));
    const auto tif = make_item("ppt/media/image3.tif", std::string(61440, 't'));
    const auto r2 = run(tif, CompressPreset::extreme, false, true, 3);
    EXPECT_EQ(r2.ext, "jpg");
    ASSERT_EQ(ffprobe_->calls(), 1);
    EXPECT_EQ(ffprobe_->args(1), (Args{"-v", "error", "-protocol_whitelist", "file", "-format_whitelist", "bmp_pipe,tiff_pipe", "-show_streams", "-show_format",
                                       src("3_image3_tif.src.tif")}));
    ASSERT_EQ(ffmpeg_->calls(), 3);
    // The trailing dash sends the plane to standard output, so the alpha test leaves no extra file
    // to delete.
    EXPECT_EQ(ffmpeg_->args(2), (Args{"-hide_banner", "-loglevel", "error", "-protocol_whitelist", "file", "-format_whitelist", "bmp_pipe,tiff_pipe", "-i", src("3_image3_tif.src.tif"), "-vf",
                                      "alphaextract", "-f", "rawvideo", "-pix_fmt", "gray", "-frames:v", "1", "-"}));
    EXPECT_EQ(ffmpeg_->args(3), (Args{"-hide_banner", "-loglevel", "error", "-y", "-protocol_whitelist", "file", "-format_whitelist", "bmp_pipe,tiff_pipe", "-i", src("3_image3_tif.src.tif"),
                                      "-vf", "scale='min(1280,iw)':-2", "-q:v", "6", "-frames:v", "1",
                                      src("3_image3_tif.out.jpg")}));

    // One translucent sample: wider than the maximum width, so a PNG.
    ffmpeg_->set_stdout(std::string(63, '\xff') + '\xfe');
    // A single 0xfe among 64 samples already counts as translucent and rules out JPEG. The probed
    // width of 2000 exceeds the 1920 of hq, which is what makes a narrower PNG worth writing.
    const auto r3 = run(tif, CompressPreset::hq, false, true, 3);
    EXPECT_EQ(r3.ext, "png");
    EXPECT_EQ(r3.new_path, "ppt/media/image3.png");
    ASSERT_EQ(ffmpeg_->calls(), 5);
    EXPECT_EQ(ffmpeg_->args(5), (Args{"-hide_banner", "-loglevel", "error", "-y", "-protocol_whitelist", "file", "-format_whitelist", "bmp_pipe,tiff_pipe", "-i", src("3_image3_tif.src.tif"),
                                      "-vf", "scale='min(1920,iw)':-2", "-compression_level", "9", "-frames:v", "1",
                                      src("3_image3_tif.out.png")}));
    EXPECT_TRUE(files_in(work_).empty());
}

TEST_F(FakeFfmpeg, PictureKeptWithoutConversion) {
    ffmpeg_->set_outsize(1000);
    ffprobe_->set_stdout(stream("codec_type=video\npix_fmt=rgba\nwidth=1600\n"));
    ffmpeg_->set_stdout(std::string(64, '\xff'));
    // Just under the alpha-test floor, not wider than 1600, at most 256000 bytes: kept.
    EXPECT_FALSE(run(make_item("ppt/media/image3.tif", std::string(61439, 't')), CompressPreset::balanced, false).changed);
    EXPECT_EQ(ffmpeg_->calls(), 0);
    // A wdp without ffprobe and at most 256000 bytes: kept after its copy was written and deleted.
    EXPECT_FALSE(run(make_item("ppt/media/image4.wdp", std::string(256000, 'w')), CompressPreset::balanced, false,
                     false).changed);
    EXPECT_EQ(ffmpeg_->calls(), 0);
    EXPECT_TRUE(files_in(work_).empty());
    // One byte more and it becomes a PNG.
    EXPECT_EQ(run(make_item("ppt/media/image4.wdp", std::string(256001, 'w')), CompressPreset::balanced, false,
                  false).ext, "png");
}

// An MP3 result must be smaller than 90 % of the source. For 300000 bytes that is 270000, the
// number also given to -fs, so ffmpeg does not go on writing a result that could not be accepted.
TEST_F(FakeFfmpeg, AudioArgumentLists) {
    ffmpeg_->set_outsize(200000);
    const auto mp3 = make_item("ppt/media/media1.mp3", std::string(300000, 'a'));
    const auto r = run(mp3, CompressPreset::balanced, false);
    EXPECT_TRUE(r.changed);
    EXPECT_EQ(r.new_path, mp3.path);
    EXPECT_EQ(ffmpeg_->args(1), (Args{"-hide_banner", "-loglevel", "error", "-y", "-protocol_whitelist", "file", "-format_whitelist", kAv, "-i", src("1_media1_mp3.src.mp3"),
                                      "-vn", "-c:a", "libmp3lame", "-b:a", "96k", "-fs", "270000",
                                      src("1_media1_mp3.out.mp3")}));
    // The comparison is strict: 200000 bytes were accepted above, exactly 270000 are not. Index 14
    // below is the value of -b:a.
    ffmpeg_->set_outsize(270000);  // exactly 90 %: rejected
    EXPECT_FALSE(run(mp3, CompressPreset::hq, false).changed);
    EXPECT_EQ(ffmpeg_->args(2)[14], "128k");
    // The sound is probed first; without ffprobe it goes to ffmpeg as it is.
    EXPECT_EQ(ffprobe_->calls(), 2);
    EXPECT_EQ(ffprobe_->args(1), (Args{"-v", "error", "-protocol_whitelist", "file", "-format_whitelist", kAv,
                                       "-show_streams", "-show_format", src("1_media1_mp3.src.mp3")}));
    // The output size is still 270000, so the item stays unchanged; the call count is what shows
    // that ffmpeg ran without a probe.
    EXPECT_FALSE(run(mp3, CompressPreset::hq, false, false).changed);
    EXPECT_EQ(ffmpeg_->calls(), 3);
    EXPECT_TRUE(files_in(work_).empty());
}

TEST_F(FakeFfmpeg, VideoProbeKeepAndEncode) {
    ffmpeg_->set_outsize(100000);
    ffmpeg_->set_stdout("out_time_us=5000000\nspeed=1.5x\nprogress=continue\n");
    // A 10-second H.264 MP4 at 600,000 bit/s is efficient for "extreme": kept after the probe.
    ffprobe_->set_stdout(stream("codec_type=video\ncodec_name=h264\nwidth=1280\nheight=720\navg_frame_rate=30/1\n") +
                         format("duration=10.0\n"));
    // 750000 bytes are 6,000,000 bits, over 10 seconds 600,000 bit/s. The decision needs the
    // duration, so the probe runs even though ffmpeg never does.
    const auto mp4 = make_item("ppt/media/media1.mp4", std::string(750000, 'v'));
    EXPECT_FALSE(run(mp4, CompressPreset::extreme, false).changed);
    EXPECT_EQ(ffprobe_->calls(), 1);
    EXPECT_EQ(ffmpeg_->calls(), 0);
    EXPECT_TRUE(files_in(work_).empty());

    // The same file with "balanced" and HEVC as target is encoded.
    const auto r = run(mp4, CompressPreset::balanced, true);
    EXPECT_TRUE(r.changed);
    EXPECT_EQ(r.new_path, mp4.path);
    ASSERT_EQ(ffmpeg_->calls(), 1);
    EXPECT_EQ(ffmpeg_->args(1), (Args{"-hide_banner", "-loglevel", "error", "-nostats", "-progress", "pipe:1", "-y",
                                      "-protocol_whitelist", "file", "-format_whitelist", kAv,
                                      "-i", src("1_media1_mp4.src.mp4"), "-vf", kPlainFilter, "-r", "30.000", "-g",
                                      "120", "-c:v", "libx265", "-tag:v", "hvc1", "-pix_fmt", "yuv420p", "-preset",
                                      "medium", "-crf", "24", "-x265-params", "log-level=error", "-movflags",
                                      "+faststart", "-an", src("1_media1_mp4.out.mp4")}));
    {
        // The guard ends with this block because the next run may write progress to the same state
        // and must not find the mutex held by this thread.
        std::lock_guard lock(state_.active_lines_mutex);
        // The fake output reports 5 of 10 seconds, hence 50 %. The size fits binary megabytes:
        // 750000 / 1048576 is 0.715, shown as 0.7.
        EXPECT_EQ(state_.active_lines.at("0000_item"), "🎬 视频 #1/4 (0.7 MB · H.265 50% · 1.5x)");
    }

    // Small MP4s are re-encoded only with HEVC as target.
    const auto small = make_item("ppt/media/media2.mp4", std::string(400000, 'v'));
    EXPECT_FALSE(run(small, CompressPreset::balanced, false).changed);
    EXPECT_EQ(ffmpeg_->calls(), 1);
    EXPECT_TRUE(run(small, CompressPreset::balanced, true).changed);
    EXPECT_EQ(ffmpeg_->calls(), 2);

    // A MOV without ffprobe: no scaling, 25 frames, no audio; exactly 95 % is rejected.
    const auto mov = make_item("ppt/media/media3.mov", std::string(2000000, 'v'));
    // The video limit is 95 %, looser than the 90 % for sound: 2000000 bytes give 1900000, which
    // is refused, while 1899999 below is accepted. A MOV that is accepted also changes its path to
    // .mp4.
    ffmpeg_->set_outsize(1900000);
    EXPECT_FALSE(run(mov, CompressPreset::balanced, false, false).changed);
    const auto args = ffmpeg_->args(3);
    EXPECT_EQ(args[14], kPlainFilter);
    EXPECT_EQ(args[16], "25.000");
    EXPECT_EQ(args[18], "100");
    EXPECT_EQ(args[args.size() - 2], "-an");
    ffmpeg_->set_outsize(1899999);
    const auto accepted = run(mov, CompressPreset::balanced, false, false);
    EXPECT_TRUE(accepted.changed);
    EXPECT_EQ(accepted.new_path, "ppt/media/media3.mp4");
    EXPECT_EQ(accepted.ext, "mp4");
    EXPECT_TRUE(files_in(work_).empty());

    // ffmpeg reports more bytes written than the result may have: stopped and kept,
    // whatever it would have written at the end.
    ffmpeg_->set_stdout("total_size=1900000\nprogress=continue\n");
    EXPECT_FALSE(run(mov, CompressPreset::balanced, false, false).changed);
}

// The real ffmpeg and ffprobe of the system on tiny media.
class RealFfmpeg : public ::testing::Test {
protected:
    // Runs once for all tests of the fixture, since encoding the samples is slow. The samples are
    // kept in memory as strings, and each test writes what it needs.
    static void SetUpTestSuite() {
        ffmpeg_ = process::find_on_path("ffmpeg");
        ffprobe_ = process::find_on_path("ffprobe");
        if (!ffmpeg_ || !ffprobe_) return;
        dir_ = new fs::TempDir("tevlo_mworker_real_");
        const auto d = dir_->path();
        // Motion JPEG at high quality with uncompressed sound makes a file that is large for its
        // content, so the H.264 and HEVC results can stay under the size limit.
        video_ = make_with_ffmpeg(d, "v.mov", {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=1", "-f",
                                               "lavfi", "-i", "sine=frequency=440:duration=1", "-c:v", "mjpeg",
                                               "-q:v", "2", "-c:a", "pcm_s16le", "-shortest"});
        bmp_ = make_with_ffmpeg(d, "p.bmp", {"-f", "lavfi", "-i", "testsrc=size=200x150", "-frames:v", "1"});
        tiff_ = make_with_ffmpeg(d, "p.tif", {"-f", "lavfi", "-i", "testsrc=size=200x150", "-frames:v", "1",
                                              "-pix_fmt", "rgb24"});
        // testsrc has no transparency, so the rgba version carries an alpha plane that is opaque
        // throughout: the case that may become a JPEG.
        tiff_rgba_ = make_with_ffmpeg(d, "q.tif", {"-f", "lavfi", "-i", "testsrc=size=200x150", "-frames:v", "1",
                                                   "-pix_fmt", "rgba"});
        // format=rgba comes first so that there is an alpha channel for the mixer to halve. The
        // width of 2000 lies above the maximum, which the PNG branch needs.
        tiff_wide_ = make_with_ffmpeg(d, "w.tif", {"-f", "lavfi", "-i", "testsrc=size=2000x16", "-frames:v", "1",
                                                   "-vf", "format=rgba,colorchannelmixer=aa=0.5"});
        wav_ = make_with_ffmpeg(d, "s.wav", {"-f", "lavfi", "-i", "sine=frequency=440:duration=1"});
        // The work directory is this same directory, so leftovers from here would break the later
        // checks that it is empty.
        for (const char* f : {"v.mov", "p.bmp", "p.tif", "q.tif", "w.tif", "s.wav"}) stdfs::remove(d / f);
    }
    static void TearDownTestSuite() {
        // dir_ is still null when the tools were not found, and deleting a null pointer does
        // nothing.
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so the bodies may dereference the two
        // paths and dir_ without checking them.
        if (!ffmpeg_ || !ffprobe_) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
    }
    MediaResult run(const MediaItem& item, bool use_hevc = false) {
        CompressOptions options;
        options.use_hevc = use_hevc;
        const ItemProgressContext ctx{&state_, "k"};
        return recompress_media(item, nullptr, 1, 1, dir_->path(), options, ffmpeg_, ffprobe_, ctx);
    }
    MediaProgressState state_;
    static inline std::optional<stdfs::path> ffmpeg_, ffprobe_;
    static inline fs::TempDir* dir_ = nullptr;
    static inline std::string video_, bmp_, tiff_, tiff_rgba_, tiff_wide_, wav_;
};

TEST_F(RealFfmpeg, ProbeOfRealFiles) {
    const auto p = dir_->path() / "probe.mov";
    tevlo::testing::media::spit(p, video_);
    const auto info = probe_media(*ffprobe_, p);
    // Removed before the first ASSERT, which would leave the function on failure and let the file
    // disturb the other tests.
    stdfs::remove(p);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->has_video);
    EXPECT_TRUE(info->has_audio);
    EXPECT_EQ(info->codec_name, "mjpeg");
    EXPECT_EQ(info->width, 320u);
    EXPECT_EQ(info->height, 240u);
    EXPECT_EQ(info->fps, 25);
    EXPECT_EQ(info->channels, 1u);
    EXPECT_NEAR(info->duration_s, 1.0, 0.1);
    // A failed probe is an empty optional, distinct from a report in which nothing was found.
    EXPECT_FALSE(probe_media(*ffprobe_, dir_->path() / "missing.mov"));
}

TEST_F(RealFfmpeg, MediaAreReencodedAndAccepted) {
    ASSERT_FALSE(video_.empty());
    const auto v = run(make_item("ppt/media/media1.mov", video_));
    EXPECT_TRUE(v.changed);
    EXPECT_EQ(v.new_path, "ppt/media/media1.mp4");
    EXPECT_LT(v.data.size(), video_.size());
    {
        // ffmpeg's own progress output drove the item's line.
        std::lock_guard lock(state_.active_lines_mutex);
        // A missing entry is created empty by operator[], so the checks below fail with a readable
        // message instead of an exception.
        const std::string line = state_.active_lines["k"];
        EXPECT_EQ(line.rfind("🎬 视频 #1/1 (", 0), 0u) << line;
        EXPECT_NE(line.find(" MB · H.264 "), std::string::npos) << line;
        // A percent sign appears when the probe gave a usable duration; with an unknown or very
        // short one the line would show seconds. The exact numbers depend on the machine and are
        // not compared.
        EXPECT_NE(line.find("%"), std::string::npos) << line;
    }
    const auto v265 = run(make_item("ppt/media/media2.mov", video_), true);
    EXPECT_TRUE(v265.changed);

    const auto b = run(make_item("ppt/media/image1.bmp", bmp_));
    EXPECT_TRUE(b.changed);
    EXPECT_EQ(b.ext, "jpg");
    // ff d8 is the marker that opens every JPEG, so the content is checked and not just the
    // extension.
    EXPECT_EQ(b.data.substr(0, 2), "\xff\xd8");
    const auto t = run(make_item("ppt/media/image2.tif", tiff_));
    EXPECT_TRUE(t.changed);
    EXPECT_EQ(t.ext, "jpg");
    const auto ta = run(make_item("ppt/media/image3.tiff", tiff_rgba_));
    EXPECT_TRUE(ta.changed);  // opaque alpha plane
    EXPECT_EQ(ta.ext, "jpg");
    EXPECT_EQ(ta.new_path, "ppt/media/image3.jpg");
    // Translucent and wider than 1600 pixels: a PNG narrowed to 1600.
    const auto tw = run(make_item("ppt/media/image4.tif", tiff_wide_));
    EXPECT_TRUE(tw.changed);
    EXPECT_EQ(tw.ext, "png");
    // Keeps the fixed offsets below within the data; ASSERT stops the test here if the output is
    // too short.
    ASSERT_GT(tw.data.size(), 24u);
    EXPECT_EQ(tw.data.substr(1, 3), "PNG");
    // In a PNG the width follows the 8-byte signature and the length and type of the first chunk,
    // at bytes 16 to 19, highest byte first. 1600 is stored as 00 00 06 40, and 6 * 256 + 64 =
    // 1600. The cast to uint8_t comes first because a signed char of 0x80 or more would be widened
    // as a negative number.
    const auto width = (std::uint32_t(std::uint8_t(tw.data[16])) << 24) | (std::uint32_t(std::uint8_t(tw.data[17])) << 16) |
                       (std::uint32_t(std::uint8_t(tw.data[18])) << 8) | std::uint32_t(std::uint8_t(tw.data[19]));
    EXPECT_EQ(width, 1600u);

    const auto a = run(make_item("ppt/media/media3.wav", wav_));
    EXPECT_TRUE(a.changed);
    EXPECT_EQ(a.ext, "mp3");
    EXPECT_EQ(a.new_path, "ppt/media/media3.mp3");
    EXPECT_TRUE(files_in(dir_->path()).empty());
}

TEST_F(RealFfmpeg, AlphaPlaneTest) {
    const auto p = dir_->path() / "alpha.tif";
    tevlo::testing::media::spit(p, tiff_rgba_);
    EXPECT_TRUE(alpha_plane_is_opaque(*ffmpeg_, p));
    tevlo::testing::media::spit(p, tiff_);
    // Here the extraction has nothing to extract. False therefore covers both "translucent" and
    // "could not be determined", and a caller must not read it as proof of transparency.
    EXPECT_FALSE(alpha_plane_is_opaque(*ffmpeg_, p));  // no alpha plane at all
    stdfs::remove(p);
}

TEST_F(RealFfmpeg, PlaylistsCannotReadOtherFiles) {
    // A "video" that is an HLS playlist or a concat list naming a local file
    // the deck does not hold: neither tool may open that file, so the medium
    // stays exactly as it was and nothing of the file reaches the output.
    const fs::TempDir outside("tevlo_mworker_outside_");
    const auto secret = outside.path() / "secret.mp4";
    // The target is a real, playable video, so a tool that followed the list would succeed and the
    // test would notice. An unreadable target would make the refusal meaningless.
    tevlo::testing::media::spit(secret, video_);
    const std::string hls = "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:1,\nfile://" + secret.string() +
                            "\n#EXT-X-ENDLIST\n";
    const std::string concat = "ffconcat version 1.0\nfile 'file:" + secret.string() + "'\n";
    for (const auto& [path, list] : {std::pair{"ppt/media/media1.mp4", hls}, std::pair{"ppt/media/media2.mov", concat},
                                     std::pair{"ppt/media/media3.wav", hls}}) {
        SCOPED_TRACE(path);
        const ScopedEnv forced("TEVLO_FORCE_FFMPEG", "1");
        // The newlines bring the item to a size worth encoding and are blank lines to both list
        // formats, so the list itself stays valid.
        const auto r = run(make_item(path, list + std::string(600000, '\n')), true);
        EXPECT_FALSE(r.changed);
        EXPECT_EQ(r.data.substr(0, list.size()), list);
        // The 64 bytes come from the middle of the video, past the header, so a match would mean
        // actual content was carried over.
        EXPECT_EQ(r.data.find(video_.substr(video_.size() / 2, 64)), std::string::npos);
    }
    // The tools themselves refuse such a file.
    const auto p = dir_->path() / "list.mp4";
    tevlo::testing::media::spit(p, hls);
    EXPECT_FALSE(probe_media(*ffprobe_, p));
    stdfs::remove(p);
    EXPECT_TRUE(files_in(dir_->path()).empty());
}

// The extension promises a medium but the bytes are none, and the size is large enough for an
// attempt. A failing tool must end in the original data under the original path, not in an
// exception or a half-written result.
TEST_F(RealFfmpeg, UnreadableSourcesStayUnchanged) {
    const std::string junk(600000, 'j');
    for (const char* path : {"ppt/media/media1.mov", "ppt/media/image1.bmp", "ppt/media/media2.wav"}) {
        const auto item = make_item(path, junk);
        const auto r = run(item);
        EXPECT_FALSE(r.changed) << path;
        EXPECT_EQ(r.data, junk);
        EXPECT_EQ(r.new_path, item.path);
    }
    EXPECT_TRUE(files_in(dir_->path()).empty());
}

}  // namespace
}  // namespace tevlo::media
