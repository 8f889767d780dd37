// The in-process video and audio back end, end to end through the media
// worker, on clips made by ffmpeg at run time.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/fs.hpp"
#include "core/process.hpp"
#include "media/native/audio.hpp"
#include "media/native/input.hpp"
#include "media/native/video.hpp"
#include "media/pipeline.hpp"
#include "support/small_disk.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace tevlo::media;

void run_ok(std::vector<std::string> argv) {
    tevlo::process::RunOptions opts;
    opts.capture_stderr = true;
    auto r = tevlo::process::run(argv, opts);
    ASSERT_TRUE(r.ok()) << argv[0] << ": " << r.err;
}

// Makes a clip with ffmpeg from lavfi sources.
void make_clip(const stdfs::path& out, std::vector<std::string> args) {
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y", "-nostdin"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(out.string());
    run_ok(argv);
}

nlohmann::json ffprobe(const stdfs::path& file) {
    tevlo::process::RunOptions opts;
    opts.capture_stdout = true;
    auto r = tevlo::process::run({"ffprobe", "-v", "error", "-show_streams", "-show_format", "-of", "json",
                                  file.string()},
                                 opts);
    if (!r.ok()) return {};
    return nlohmann::json::parse(r.out, nullptr, false);
}

const nlohmann::json* stream_of(const nlohmann::json& info, const std::string& type) {
    if (!info.contains("streams")) return nullptr;
    for (const auto& s : info["streams"])
        if (s.value("codec_type", "") == type) return &s;
    return nullptr;
}

// Decodes the whole file; the text is empty when nothing went wrong.
std::string decode_errors(const stdfs::path& file) {
    tevlo::process::RunOptions opts;
    opts.capture_stderr = true;
    auto r = tevlo::process::run({"ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-f", "null", "-"}, opts);
    return r.ok() ? r.err : "exit failed: " + r.err;
}

std::vector<std::string> top_level_types(const std::string& f) {
    std::vector<std::string> out;
    std::uint64_t off = 0;
    while (off + 8 <= f.size()) {
        std::uint64_t size = 0;
        for (int i = 0; i < 4; ++i) size = (size << 8) | std::uint8_t(f[off + i]);
        if (size == 1)
            for (int i = 0; i < 8; ++i) size = (size << 8) | std::uint8_t(f[off + 8 + i]);
        if (size < 8) break;
        out.push_back(f.substr(off + 4, 4));
        off += size;
    }
    return out;
}

bool moov_before_mdat(const std::string& bytes) {
    auto t = top_level_types(bytes);
    auto moov = std::find(t.begin(), t.end(), "moov"), mdat = std::find(t.begin(), t.end(), "mdat");
    return moov != t.end() && mdat != t.end() && moov < mdat;
}

MediaItem item_from(const stdfs::path& file, const std::string& label, MediaKind kind) {
    MediaItem item;
    item.label = label;
    item.path = "ppt/media/" + label;
    item.ext = label.substr(label.rfind('.') + 1);
    item.data = tevlo::fs::read_file(file);
    item.kind = kind;
    return item;
}

class NativeMedia : public ::testing::Test {
protected:
    void SetUp() override { unsetenv("TEVLO_FORCE_FFMPEG"); }

    // Runs the media worker as the pipeline does when no ffmpeg is in use.
    MediaResult recompress(const MediaItem& item, bool use_hevc = true,
                           CompressPreset preset = CompressPreset::balanced,
                           std::optional<stdfs::path> temp_dir = std::nullopt) {
        CompressOptions options;
        options.use_hevc = use_hevc;
        options.preset = preset;
        ItemProgressContext ctx{&progress, "0001"};
        return recompress_media(item, nullptr, 1, 1, temp_dir ? *temp_dir : work.path(), options, std::nullopt,
                                std::nullopt, ctx);
    }
    // Writes a result's bytes out for ffprobe.
    stdfs::path save(const MediaResult& r, const std::string& name) {
        auto p = clips.path() / name;
        tevlo::fs::write_file(p, r.data);
        return p;
    }

    MediaProgressState progress;
    tevlo::fs::TempDir clips{"tevlo_native_clips_"};
    tevlo::fs::TempDir work{"tevlo_native_work_"};
};

TEST_F(NativeMedia, FullHdMovBecomesHevcMp4WithAacAndIndexInFront) {
    const auto src = clips.path() / "talk.mov";
    make_clip(src, {"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25:duration=1", "-f", "lavfi", "-i",
                    "sine=frequency=440:sample_rate=48000:duration=1", "-c:v", "libx264", "-preset", "ultrafast",
                    "-b:v", "12M", "-c:a", "pcm_s16le", "-ac", "2"});
    const auto item = item_from(src, "talk.mov", MediaKind::video);
    const auto r = recompress(item);
    ASSERT_TRUE(r.changed);
    EXPECT_EQ(r.ext, "mp4");
    EXPECT_EQ(r.new_path, "ppt/media/talk.mp4");
    EXPECT_LT(r.data.size(), item.data.size() * 95 / 100);
    EXPECT_TRUE(moov_before_mdat(r.data));
    const auto out = save(r, "talk.mp4");
    const auto info = ffprobe(out);
    const auto* v = stream_of(info, "video");
    const auto* a = stream_of(info, "audio");
    ASSERT_TRUE(v && a);
    EXPECT_EQ((*v)["codec_name"], "hevc");
    EXPECT_EQ((*v)["codec_tag_string"], "hvc1");
    EXPECT_EQ((*v)["width"], 1920);
    EXPECT_EQ((*v)["height"], 1080);
    EXPECT_EQ((*v)["avg_frame_rate"], "25/1");
    EXPECT_EQ(v->value("color_primaries", ""), "bt709");
    EXPECT_EQ((*a)["codec_name"], "aac");
    EXPECT_EQ((*a)["channels"], 2);
    EXPECT_EQ((*a)["sample_rate"], "48000");
    EXPECT_EQ(decode_errors(out), "");
    // The progress line was left on the item's key by the encode.
    std::lock_guard lock(progress.active_lines_mutex);
    ASSERT_EQ(progress.active_lines.count("0001"), 1u);
    EXPECT_NE(progress.active_lines["0001"].find("H.265 软件 99%"), std::string::npos) << progress.active_lines["0001"];
}

TEST_F(NativeMedia, SixtyFpsSourceIsHalvedToThirtyAndStartsAtZero) {
    // The source's first frame is stamped 2 s.
    const auto src = clips.path() / "fast.mkv";
    make_clip(src, {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=60:duration=2", "-c:v", "libx264", "-preset",
                    "ultrafast", "-b:v", "5M", "-output_ts_offset", "2"});
    const auto r = recompress(item_from(src, "fast.mkv", MediaKind::video), /*use_hevc=*/false);
    ASSERT_TRUE(r.changed);
    const auto out = save(r, "fast.mp4");
    const auto info = ffprobe(out);
    const auto* v = stream_of(info, "video");
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)["codec_name"], "h264");
    EXPECT_EQ((*v)["profile"], "High");
    const std::string rate = (*v)["avg_frame_rate"];
    EXPECT_NEAR(std::stod(rate.substr(0, rate.find('/'))) / std::stod(rate.substr(rate.find('/') + 1)), 30.0, 0.1);
    const int frames = std::stoi(v->value("nb_frames", "0"));
    EXPECT_GE(frames, 59);
    EXPECT_LE(frames, 61);
    EXPECT_EQ(v->value("color_primaries", "unknown"), "unknown");  // small pictures carry no colour tags
    EXPECT_NEAR(std::stod(info["format"].value("start_time", "9")), 0.0, 0.01);
    EXPECT_NEAR(std::stod(info["format"].value("duration", "0")), 2.0, 0.1);
    EXPECT_TRUE(moov_before_mdat(r.data));
    EXPECT_EQ(decode_errors(out), "");
}

// First frame as 8-bit grey, as a player shows it (ffmpeg applies the
// display matrix of the file, if any).
std::string shown_grey_frame(const stdfs::path& file) {
    tevlo::process::RunOptions opts;
    opts.capture_stdout = true;
    auto raw = tevlo::process::run({"ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-frames:v", "1", "-f",
                                    "rawvideo", "-pix_fmt", "gray", "-"},
                                   opts);
    return raw.ok() ? raw.out : std::string();
}

TEST_F(NativeMedia, RotatedPhoneVideoComesOutUprightAtItsDisplayedSize) {
    // Stored 320x240 with the left half white, tagged to be shown turned by a
    // quarter turn either way: the output is 240x320 and looks as the source
    // is shown, with no rotation left for a player to apply.
    const auto plain = clips.path() / "plain.mov";
    make_clip(plain, {"-f", "lavfi", "-i", "color=c=black:size=320x240:rate=25:duration=1", "-vf",
                      "drawbox=x=0:y=0:w=160:h=240:color=white:t=fill", "-c:v", "libx264", "-preset", "ultrafast",
                      "-qp", "0"});
    for (const std::string angle : {"90", "270"}) {
        SCOPED_TRACE(angle);
        const auto src = clips.path() / ("phone" + angle + ".mov");
        make_clip(src, {"-i", plain.string(), "-c", "copy", "-metadata:s:v:0", "rotate=" + angle});
        const auto probe = probe_video(src);
        ASSERT_TRUE(probe);
        EXPECT_EQ(probe->width, 240u);
        EXPECT_EQ(probe->height, 320u);
        EXPECT_TRUE(probe->is_h264);
        EXPECT_FALSE(probe->has_audio);

        const auto r = recompress(item_from(src, "phone.mov", MediaKind::video), /*use_hevc=*/false);
        ASSERT_TRUE(r.changed);
        const auto out = save(r, "phone" + angle + ".mp4");
        const auto info = ffprobe(out);
        const auto* v = stream_of(info, "video");
        ASSERT_TRUE(v);
        EXPECT_EQ((*v)["width"], 240);
        EXPECT_EQ((*v)["height"], 320);
        EXPECT_FALSE(v->contains("side_data_list"));
        EXPECT_EQ(decode_errors(out), "");

        const std::string expected = shown_grey_frame(src), got = shown_grey_frame(out);
        ASSERT_EQ(expected.size(), 240u * 320u);
        ASSERT_EQ(got.size(), 240u * 320u);
        auto mean = [](const std::string& f, int y0, int y1) {
            double sum = 0;
            for (int y = y0; y < y1; ++y)
                for (int x = 0; x < 240; ++x) sum += std::uint8_t(f[std::size_t(y) * 240 + x]);
            return sum / double((y1 - y0) * 240);
        };
        // One half white, the other black, the same way round as the source.
        EXPECT_NEAR(mean(got, 10, 150), mean(expected, 10, 150), 30);
        EXPECT_NEAR(mean(got, 170, 310), mean(expected, 170, 310), 30);
        EXPECT_GT(std::abs(mean(got, 10, 150) - mean(got, 170, 310)), 150);
    }
}

TEST_F(NativeMedia, MonoWavBecomesOneChannelAacM4a) {
    const auto src = clips.path() / "voice.wav";
    make_clip(src, {"-f", "lavfi", "-i", "sine=frequency=300:sample_rate=22050:duration=2", "-ac", "1"});
    const auto item = item_from(src, "voice.wav", MediaKind::audio);
    const auto r = recompress(item);
    ASSERT_TRUE(r.changed);
    EXPECT_EQ(r.ext, "m4a");
    EXPECT_EQ(r.new_path, "ppt/media/voice.m4a");
    EXPECT_LT(r.data.size(), item.data.size() * 90 / 100);
    EXPECT_TRUE(moov_before_mdat(r.data));
    const auto out = save(r, "voice.m4a");
    const auto info = ffprobe(out);
    const auto* a = stream_of(info, "audio");
    ASSERT_TRUE(a);
    EXPECT_EQ(stream_of(info, "video"), nullptr);
    EXPECT_EQ((*a)["codec_name"], "aac");
    EXPECT_EQ((*a)["channels"], 1);
    EXPECT_EQ((*a)["sample_rate"], "44100");
    EXPECT_NEAR(std::stod(info["format"].value("duration", "0")), 2.0, 0.1);
    EXPECT_EQ(decode_errors(out), "");

    // An audio-only file probes as such.
    const auto probe = probe_video(src);
    ASSERT_TRUE(probe);
    EXPECT_FALSE(probe->has_video);
    EXPECT_TRUE(probe->has_audio);
    EXPECT_EQ(probe->channels, 1u);
    EXPECT_EQ(probe->width, 0u);
    EXPECT_EQ(probe->bitrate, 0u);
}

TEST_F(NativeMedia, AlreadyEfficientMp4IsKept) {
    const auto src = clips.path() / "lean.mp4";
    make_clip(src, {"-f", "lavfi", "-i", "testsrc=size=640x360:rate=25:duration=2", "-f", "lavfi", "-i",
                    "sine=duration=2", "-c:v", "libx265", "-preset", "ultrafast", "-b:v", "150k", "-x265-params",
                    "log-level=none", "-tag:v", "hvc1", "-c:a", "aac", "-b:a", "64k"});
    const auto item = item_from(src, "lean.mp4", MediaKind::video);
    const auto probe = probe_video(src);
    ASSERT_TRUE(probe);
    EXPECT_TRUE(probe->is_hevc && probe->audio_ok);
    const auto r = recompress(item, /*use_hevc=*/true);
    EXPECT_FALSE(r.changed);
    EXPECT_FALSE(r.failed()) << r.failure;
    EXPECT_TRUE(r.data == item.data);
    EXPECT_EQ(r.new_path, item.path);
}

TEST_F(NativeMedia, DamagedFilesComeBackUnchanged) {
    const auto good = clips.path() / "good.mp4";
    make_clip(good, {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=2", "-f", "lavfi", "-i",
                     "sine=duration=2", "-c:v", "libx264", "-preset", "ultrafast", "-b:v", "4M", "-c:a", "aac",
                     "-movflags", "+faststart"});
    const std::string bytes = tevlo::fs::read_file(good);
    std::string corrupt = bytes;
    std::uint32_t x = 12345;
    for (std::size_t i = bytes.size() / 3; i < bytes.size() * 2 / 3; i += 7) {
        x = x * 1103515245u + 12345u;
        corrupt[i] = char(x >> 24);
    }
    std::string garbage(300000, '\0');
    for (auto& c : garbage) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 24);
    }
    const auto wav = clips.path() / "tone.wav";
    make_clip(wav, {"-f", "lavfi", "-i", "sine=duration=3", "-ac", "2"});
    std::string bad_wav = tevlo::fs::read_file(wav);
    bad_wav.replace(0, 12, "RIFX\xff\xff\xff\xffJUNK");

    // Those too small to gain enough are kept before any work; the others
    // are failures with a cause.
    struct Case {
        std::string name, label, data;
        MediaKind kind;
        bool failed;
    };
    const std::vector<Case> cases = {
        {"cut in half", "cut.mp4", bytes.substr(0, bytes.size() / 2), MediaKind::video, false},
        {"scrambled middle", "scrambled.mp4", corrupt, MediaKind::video, false},
        {"random bytes", "noise.mov", garbage, MediaKind::video, true},
        {"empty", "empty.avi", "", MediaKind::video, true},
        {"broken wav header", "tone.wav", bad_wav, MediaKind::audio, true},
        {"cut m4a", "cut.m4a", bytes.substr(0, bytes.size() / 2), MediaKind::audio, false},
    };
    for (const auto& c : cases) {
        MediaItem item;
        item.label = c.label;
        item.path = "ppt/media/" + c.label;
        item.ext = c.label.substr(c.label.rfind('.') + 1);
        item.data = c.data;
        item.kind = c.kind;
        const auto r = recompress(item, /*use_hevc=*/false);
        EXPECT_FALSE(r.changed) << c.name;
        EXPECT_EQ(r.failed(), c.failed) << c.name << ": " << r.failure;
        EXPECT_TRUE(r.data == c.data) << c.name;
    }
    // Nothing is left behind in the work folder.
    EXPECT_TRUE(stdfs::is_empty(work.path()));
}

TEST_F(NativeMedia, AnAlacCookieIsJudgedFromTheHeaderAlone) {
    // An ordinary 8-channel ALAC passes; the same file whose cookie declares
    // the codec's largest frame is refused before anything is decoded, also
    // where only the header is read (as before ffprobe runs).
    const auto good = clips.path() / "eight.m4a";
    make_clip(good, {"-f", "lavfi", "-i", "sine=duration=1", "-ac", "8", "-c:a", "alac"});
    EXPECT_TRUE(native::declared_audio_frames_in_bounds(good));
    EXPECT_TRUE(native::open_media_input(good));
    std::string bytes = tevlo::fs::read_file(good);
    const auto cookie = bytes.find(std::string("\0\0\0\x24" "alac", 8));  // the 36-byte 'alac' atom
    ASSERT_NE(cookie, std::string::npos);
    bytes.replace(cookie + 12, 4, std::string("\x01\0\0\0", 4));  // frame length 16777216
    const auto bad = clips.path() / "largest.m4a";
    tevlo::fs::write_file(bad, bytes);
    EXPECT_FALSE(native::declared_audio_frames_in_bounds(bad));
    EXPECT_FALSE(native::open_media_input(bad));
}

// A disk that fills while a medium is worked on keeps the medium as a
// failure that names the cause, whether the copy of the source or the
// encode's output does not fit. A failed write ends the work on the video:
// no H.264 encode follows the HEVC one into the full disk.
TEST_F(NativeMedia, AFullDiskIsAFailureWithItsCause) {
    const auto src = clips.path() / "talk.mov";
    // Noise: whatever the encoder makes of it is far larger than the room
    // left beside the source copy.
    make_clip(src, {"-f", "lavfi", "-i", "nullsrc=s=640x360:r=25:d=1,geq=random(1)*255:128:128", "-c:v", "mpeg4",
                    "-q:v", "2"});
    const auto item = item_from(src, "talk.mov", MediaKind::video);
    const std::uint64_t source_pages = (item.data.size() + 4095) / 4096 * 4096;
    const struct {
        std::uint64_t disk;
        std::string file;
    } cases[] = {
        {source_pages / 2, "1_talk_mov.src.mov"},     // the source copy does not fit
        {source_pages + 65536, "1_talk_mov.out.mp4"},  // the encode's output does not
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        tevlo::testing::SmallDisk disk(c.disk);
        if (!disk.mounted()) GTEST_SKIP() << disk.reason();
        const auto r = recompress(item, /*use_hevc=*/true, CompressPreset::balanced, disk.path());
        EXPECT_FALSE(r.changed);
        EXPECT_TRUE(r.data == item.data);
        EXPECT_EQ(r.failure, "Cannot write " + (disk.path() / c.file).string() + ": No space left on device");
        EXPECT_TRUE(stdfs::is_empty(disk.path()));
    }
    // The last encode was the HEVC one, and its line named it.
    std::lock_guard lock(progress.active_lines_mutex);
    EXPECT_NE(progress.active_lines["0001"].find("H.265 软件"), std::string::npos) << progress.active_lines["0001"];
}

TEST_F(NativeMedia, PlaylistsAndListsCannotPullInOtherFiles) {
    // A deck's "video" that is really a list naming another file (here one
    // beside it in the work folder, as another medium's copy would be) must
    // not be read as that file.
    for (const std::string name : {"other.mp4", "other.ts"})
        make_clip(work.path() / name, {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=1", "-c:v",
                                       "libx264", "-preset", "ultrafast", "-b:v", "4M"});
    const std::string pad(600000, '\n');
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"list.mov", "ffconcat version 1.0\nfile 'other.mp4'\n" + pad},
        {"live.mp4", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:1.0,\nother.ts\n#EXT-X-ENDLIST\n" + pad},
        {"sub.wav", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:1.0,\nother.ts\n#EXT-X-ENDLIST\n" + pad},
    };
    for (const auto& [label, text] : cases) {
        MediaItem item;
        item.label = label;
        item.path = "ppt/media/" + label;
        item.ext = label.substr(label.rfind('.') + 1);
        item.data = text;
        item.kind = item.ext == "wav" ? MediaKind::audio : MediaKind::video;
        const auto r = recompress(item, /*use_hevc=*/false);
        EXPECT_FALSE(r.changed) << label;
        EXPECT_TRUE(r.data == text) << label;
    }
}

}  // namespace
