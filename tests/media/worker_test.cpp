/*
 * Tests the recompression of single media items, from the small rules (kind by extension, preset
 * names, temporary names, size acceptance, result records) up to the dispatch that ties them
 * together. The dispatch runs with fake ffmpeg and ffprobe programs that count their calls and
 * give output of a chosen size or exit status, so a test can tell whether a tool ran at all as
 * well as what came back. The tools lie in a folder of their own, which lets the tests demand an
 * empty work folder after a run.
 */
#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "media/branches.hpp"
#include "media_test_util.hpp"

namespace tevlo::media {
namespace {

using tevlo::testing::media::ScopedEnv;
using tevlo::testing::media::FakeTool;
using tevlo::testing::media::files_in;
using tevlo::testing::media::make_item;

// The lookup does not fold case: "JPG" is no picture here, though "jpg" is. The less common JPEG
// endings "jpe" and "jfif" count as other too.
TEST(ClassifyMediaKind, ExactLowerCaseExtensions) {
    struct Case { const char* ext; MediaKind kind; };
    const Case cases[] = {
        {"png", MediaKind::image}, {"jpg", MediaKind::image}, {"wdp", MediaKind::image}, {"jxr", MediaKind::image},
        {"tiff", MediaKind::image}, {"webm", MediaKind::video}, {"mpeg", MediaKind::video},
        {"m4a", MediaKind::audio}, {"flac", MediaKind::audio}, {"aif", MediaKind::audio},
        {"JPG", MediaKind::other}, {"jpe", MediaKind::other}, {"jfif", MediaKind::other},
        {"svg", MediaKind::other}, {"emf", MediaKind::other}, {"wmf", MediaKind::other}, {"", MediaKind::other},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_media_kind(c.ext), c.kind) << c.ext;
}

// Blanks are trimmed at both ends, the ideographic space U+3000 and the no-break space U+00A0
// included, but not inside: "h q" is an unknown name. Unknown, empty and malformed names fall back
// to balanced instead of failing.
TEST(ParsePreset, NamesTrimmingAndCase) {
    struct Case { const char* name; CompressPreset preset; };
    const Case cases[] = {
        {"hq", CompressPreset::hq}, {"  HQ \t", CompressPreset::hq}, {"High", CompressPreset::hq},
        {"quality", CompressPreset::hq}, {"\u3000hq\u00a0", CompressPreset::hq},
        {"max", CompressPreset::extreme}, {"SMALL", CompressPreset::extreme},
        {"wechat", CompressPreset::extreme}, {"Extreme", CompressPreset::extreme},
        {"", CompressPreset::balanced}, {"balanced", CompressPreset::balanced},
        {"ultra", CompressPreset::balanced}, {"h q", CompressPreset::balanced},
        // Only A-Z are lowercased: a dotted capital I does not make "hıgh" match.
        {"H\u0130GH", CompressPreset::balanced}, {"\xff", CompressPreset::balanced},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_preset(c.name), c.preset) << c.name;
}

// The cut is made at the last dot of the whole path, even when it stands in a folder name:
// "ppt/me.dia/image3" loses "dia/image3". Without a dot the extension is appended.
TEST(ReplaceExtension, LastDotAnywhere) {
    EXPECT_EQ(replace_extension("ppt/media/image3.tif", "jpg"), "ppt/media/image3.jpg");
    EXPECT_EQ(replace_extension("ppt/media/image3", "jpg"), "ppt/media/image3.jpg");
    EXPECT_EQ(replace_extension("ppt/me.dia/image3", "png"), "ppt/me.png");
    EXPECT_EQ(replace_extension("a.b.wav", "mp3"), "a.b.mp3");
}

// Characters are counted, not bytes: the two Chinese letters take six bytes in UTF-8 but give two
// underscores. With the separator after the index and the one for the space, that makes four
// before the "1". Slashes and dots are replaced as well, so a label such as "../x.wav" cannot lead
// out of the temporary folder.
TEST(TempBaseName, NonAlphanumericsBecomeOneUnderscoreEach) {
    EXPECT_EQ(temp_base_name(3, "Clip 1.mov"), "3_Clip_1_mov");
    EXPECT_EQ(temp_base_name(7, "视频 1.mp4"), "7____1_mp4");
    EXPECT_EQ(temp_base_name(0, "a-b.c😀"), "0_a_b_c_");
    EXPECT_EQ(temp_base_name(12, "../x.wav"), "12____x_wav");
}

TEST(BranchInputPaths, SourceAndOutputNames) {
    const auto item = make_item("ppt/media/Clip 1.mov", "x");
    const std::filesystem::path dir = "/tmp/somewhere";
    const CompressOptions options;
    const std::optional<std::filesystem::path> none;
    const ItemProgressContext ctx;
    const BranchInput in{item, 3, 1, dir, options, none, none, ctx, temp_base_name(3, item.label)};
    // The ".src" and ".out" parts keep input and output apart when both have the same extension,
    // as when an mp3 is encoded to mp3 again.
    EXPECT_EQ(in.source_path(), dir / "3_Clip_1_mov.src.mov");
    EXPECT_EQ(in.output_path("mp4"), dir / "3_Clip_1_mov.out.mp4");
}

// The new size must be strictly below the share of the old one, rounded down. For 94: 123,457 * 94
// / 100 is 116,049.58, so the limit is 116,049; that size is refused and 116,048 taken. Comparing
// with the unrounded share would let 116,049 through. An empty output is refused however small the
// share.
TEST(AcceptSize, BoundaryOfEachShare) {
    for (std::uint64_t share : {94u, 98u, 88u, 95u, 90u}) {
        const std::uint64_t old_size = 123457;
        const std::uint64_t limit = old_size * share / 100;
        EXPECT_FALSE(accept_size(limit, old_size, share)) << share;
        EXPECT_TRUE(accept_size(limit - 1, old_size, share)) << share;
        EXPECT_FALSE(accept_size(0, old_size, share)) << share;
    }
    // With an old size of zero nothing can be smaller, so the item is kept.
    EXPECT_FALSE(accept_size(0, 0, 95));
    // No overflow for huge sizes.
    EXPECT_TRUE(accept_size(1, ~std::uint64_t{0}, 95));
}

TEST(ResultRecords, UnchangedAndChangedPaths) {
    const auto wav = make_item("ppt/media/media1.wav", "RIFF....");
    const auto same = unchanged_result(wav);
    EXPECT_EQ(same.orig_path, wav.path);
    EXPECT_EQ(same.new_path, wav.path);
    EXPECT_EQ(same.ext, "wav");
    EXPECT_EQ(same.data, wav.data);
    EXPECT_FALSE(same.changed);
    EXPECT_FALSE(same.cropped_picture);
    EXPECT_EQ(same.kind, MediaKind::audio);

    const auto to_mp3 = changed_result(wav, "ID3", "mp3");
    EXPECT_EQ(to_mp3.new_path, "ppt/media/media1.mp3");
    EXPECT_EQ(to_mp3.ext, "mp3");
    EXPECT_TRUE(to_mp3.changed);
    EXPECT_EQ(to_mp3.kind, MediaKind::audio);
    // When the extension stays the same, the path does too, so a changed result does not always
    // mean a renamed one.
    const auto m4a = make_item("ppt/media/media2.m4a", "x");
    EXPECT_EQ(changed_result(m4a, "y", "m4a").new_path, m4a.path);
}

TEST(ResultRecords, AFailuresCauseIsOneShortLineOfText) {
    const auto wav = make_item("ppt/media/media1.wav", "RIFF....");
    std::string long_cause;
    for (int i = 0; i < 300; ++i) long_cause += "\u00e9";  // 600 bytes
    // Strings are split after "\x07" and "\x9B" because a hex escape takes in every hex digit that
    // follows: "\x07b" would be a single escape. Only the control characters are dropped, so the
    // rest of a terminal sequence, such as "[2J", stays as plain text. The long cause is cut to
    // 480 bytes, which is 240 whole two-byte letters, before the ellipsis is added.
    const struct {
        std::string cause, shown;
    } cases[] = {
        {"", "its recompression failed"},
        {" \t\n", "its recompression failed"},
        {"  ffmpeg: disk full\n", "ffmpeg: disk full"},
        {"a\x1b[2J\x07" "b", "a[2Jb"},               // no terminal controls
        {"csi \xC2\x9B" "31m red", "csi 31m red"},    // the 8-bit ones included
        {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},  // repaired
        {long_cause, long_cause.substr(0, 480) + "\u2026"},
    };
    for (const auto& c : cases) {
        const auto r = failed_result(wav, c.cause);
        // Holds for the empty and the blank cause too, since these get a default text.
        EXPECT_TRUE(r.failed());
        EXPECT_FALSE(r.changed);
        EXPECT_EQ(r.failure, c.shown) << c.cause;
    }
}

// The dispatch, observed through fake tools that record every call.
class Dispatch : public ::testing::Test {
protected:
    // The fake ffprobe describes a 100x100 picture without an alpha channel, whatever file it is
    // asked about. Tests choose the fake ffmpeg's output size themselves.
    void SetUp() override {
        tools_ = std::make_unique<fs::TempDir>("tevlo_mworker_tools_");
        work_ = std::make_unique<fs::TempDir>("tevlo_mworker_work_");
        ffmpeg_ = std::make_unique<FakeTool>(tools_->path(), "ffmpeg");
        ffprobe_ = std::make_unique<FakeTool>(tools_->path(), "ffprobe");
        ffprobe_->set_stdout("[STREAM]\ncodec_type=video\npix_fmt=rgb24\nwidth=100\nheight=100\n[/STREAM]\n");
    }
    // Runs one item through the dispatch with fresh progress state. Without ffmpeg both tool paths
    // stay empty, as if neither program had been found. The item has index 1, which also begins
    // the names of its temporary files.
    MediaResult run(const MediaItem& item, bool with_ffmpeg, CompressPreset preset = CompressPreset::balanced) {
        CompressOptions options;
        options.preset = preset;
        options.use_hevc = false;
        std::optional<std::filesystem::path> ffmpeg, ffprobe;
        if (with_ffmpeg) {
            ffmpeg = ffmpeg_->path();
            ffprobe = ffprobe_->path();
        }
        MediaProgressState state;
        const ItemProgressContext ctx{&state, "0000_x"};
        return recompress_media(item, nullptr, 1, 1, work_->path(), options, ffmpeg, ffprobe, ctx);
    }
    // Members are destroyed in reverse order, so the fake tools go before the folder that holds
    // them.
    std::unique_ptr<fs::TempDir> tools_, work_;
    std::unique_ptr<FakeTool> ffmpeg_, ffprobe_;
};

// Even the forcing variable does not send these formats to the tools. The data is 40,000 bytes of
// filler, above the 30,720-byte floor used for TIFF below, and no decodable picture, so each item
// must come back as it was.
TEST_F(Dispatch, InMemoryPicturesNeverReachFfmpeg) {
    ScopedEnv force("TEVLO_FORCE_FFMPEG", "1");
    for (const char* name : {"a.png", "b.jpg", "c.jpeg", "d.gif"}) {
        const auto item = make_item(std::string("ppt/media/") + name, std::string(40000, 'z'));
        for (bool with : {true, false}) {
            const auto r = run(item, with);
            EXPECT_FALSE(r.changed) << name;
            EXPECT_EQ(r.data, item.data);
        }
    }
    EXPECT_EQ(ffmpeg_->calls(), 0);
    EXPECT_EQ(ffprobe_->calls(), 0);
    EXPECT_TRUE(files_in(work_->path()).empty());
}

TEST_F(Dispatch, PictureByteFloorAndNoFfmpeg) {
    ScopedEnv force("TEVLO_FORCE_FFMPEG", std::nullopt);
    ffmpeg_->set_outsize(100);
    // One byte under the floor of 30 * 1024 = 30,720. The item is turned away before even ffprobe
    // is started.
    const auto small = make_item("ppt/media/image1.tif", std::string(30719, 'z'));
    EXPECT_FALSE(run(small, true).changed);
    EXPECT_EQ(ffprobe_->calls(), 0);
    EXPECT_EQ(ffmpeg_->calls(), 0);

    const auto big = make_item("ppt/media/image1.tif", std::string(30720, 'z'));
    EXPECT_FALSE(run(big, false).changed);
    EXPECT_EQ(ffmpeg_->calls(), 0);
    EXPECT_TRUE(files_in(work_->path()).empty());

    // The same item at the floor is now worked on: 100 bytes of output replace 30,720, and the
    // path takes the extension of the new format.
    const auto r = run(big, true);
    EXPECT_TRUE(r.changed);
    EXPECT_EQ(r.new_path, "ppt/media/image1.jpg");
    EXPECT_EQ(r.ext, "jpg");
    EXPECT_EQ(r.data.size(), 100u);
    EXPECT_EQ(ffmpeg_->calls(), 1);
    EXPECT_TRUE(files_in(work_->path()).empty());
}

TEST_F(Dispatch, VideoAudioAndOtherWithFfmpeg) {
    ffmpeg_->set_outsize(10);
    // One byte under the floor of 512,000 for mp4; the mp3 and m4a below are one byte under the
    // 256,000 for audio. The output size of 10 would be accepted, so only these floors keep the
    // items unchanged.
    const auto small_mp4 = make_item("ppt/media/media1.mp4", std::string(511999, 'v'));
    EXPECT_FALSE(run(small_mp4, true).changed);
    const auto small_mp3 = make_item("ppt/media/media2.mp3", std::string(255999, 'a'));
    EXPECT_FALSE(run(small_mp3, true).changed);
    const auto small_m4a = make_item("ppt/media/media3.m4a", std::string(255999, 'a'));
    EXPECT_FALSE(run(small_m4a, true).changed);
    const auto other = make_item("ppt/media/image9.emf", std::string(300000, 'o'));
    EXPECT_FALSE(run(other, true).changed);
    EXPECT_EQ(ffmpeg_->calls(), 0);
    EXPECT_TRUE(files_in(work_->path()).empty());

    const auto mp3 = make_item("ppt/media/media2.mp3", std::string(256000, 'a'));
    const auto r_mp3 = run(mp3, true);
    EXPECT_TRUE(r_mp3.changed);
    EXPECT_EQ(r_mp3.new_path, mp3.path);
    // Neither wav nor mov is held back by these floors: both are converted to another format at
    // only 1,000 bytes.
    const auto wav = make_item("ppt/media/media4.wav", std::string(1000, 'a'));
    const auto r_wav = run(wav, true);
    EXPECT_TRUE(r_wav.changed);
    EXPECT_EQ(r_wav.new_path, "ppt/media/media4.mp3");
    const auto mov = make_item("ppt/media/media5.mov", std::string(1000, 'v'));
    const auto r_mov = run(mov, true);
    EXPECT_TRUE(r_mov.changed);
    EXPECT_EQ(r_mov.new_path, "ppt/media/media5.mp4");
    EXPECT_EQ(r_mov.ext, "mp4");
    EXPECT_EQ(r_mov.kind, MediaKind::video);
    // One call each for the mp3, the wav and the mov; a second attempt or pass would show here.
    EXPECT_EQ(ffmpeg_->calls(), 3);
    EXPECT_TRUE(files_in(work_->path()).empty());
}

TEST_F(Dispatch, AcceptanceBoundaryAndToolFailure) {
    const auto wav = make_item("ppt/media/media4.wav", std::string(1000, 'a'));  // limit 900
    // A tool that fails is a failure with its cause; output that is not
    // small enough only keeps the medium.
    struct Case { std::uint64_t out; int exit; bool changed; std::string failure; };
    // The two failing cases write 10 bytes, a size that would be accepted, so they show that the
    // exit status outweighs the output. An empty output with status 0 is no failure; the item is
    // just kept.
    const Case cases[] = {{900, 0, false, ""},
                          {899, 0, true, ""},
                          {0, 0, false, ""},
                          {10, 1, false, "ffmpeg exited with status 1"},
                          {10, 3, false, "ffmpeg exited with status 3"}};
    for (const auto& c : cases) {
        ffmpeg_->set_outsize(c.out);
        ffmpeg_->set_exit(c.exit);
        const auto r = run(wav, true);
        EXPECT_EQ(r.changed, c.changed) << c.out << " " << c.exit;
        EXPECT_EQ(r.failure, c.failure) << c.out << " " << c.exit;
        // A kept item must hand back all of its 1,000 bytes, not the rejected output.
        EXPECT_EQ(r.data.size(), c.changed ? c.out : 1000u);
        EXPECT_TRUE(files_in(work_->path()).empty());
    }
}

TEST_F(Dispatch, MissingTempFolderKeepsTheItemAsAFailure) {
    ffmpeg_->set_outsize(10);
    const auto wav = make_item("ppt/media/media4.wav", std::string(1000, 'a'));
    CompressOptions options;
    MediaProgressState state;
    const ItemProgressContext ctx{&state, "k"};
    const std::optional<std::filesystem::path> ffmpeg = ffmpeg_->path();
    // The source file has to be written before ffmpeg can read it. As its folder is missing, that
    // step fails, ffmpeg is never started, and the error becomes the result's failure text instead
    // of an exception.
    const auto r = recompress_media(wav, nullptr, 1, 1, work_->path() / "missing", options, ffmpeg, std::nullopt, ctx);
    EXPECT_FALSE(r.changed);
    EXPECT_EQ(ffmpeg_->calls(), 0);
    // Kept because its work failed, and why.
    EXPECT_EQ(r.failure, "Cannot create " + (work_->path() / "missing" / "1_media4_wav.src.wav").string() +
                             ": No such file or directory");
}

TEST_F(Dispatch, ForcedWithoutFfmpegKeepsVideoAndAudio) {
    // Something the in-process back end could shrink: a second of PCM.
    const std::string wav_bytes =
        tevlo::testing::media::make_with_ffmpeg(work_->path(), "tone.wav", {"-f", "lavfi", "-i",
                                                "sine=frequency=440:duration=1", "-ac", "1"});
    ASSERT_FALSE(wav_bytes.empty());
    // The sample was made inside the work folder; left there, it would break the check further
    // down that the folder is empty.
    std::filesystem::remove(work_->path() / "tone.wav");
    const auto wav = make_item("ppt/media/media1.wav", wav_bytes);
    const auto mov = make_item("ppt/media/media2.mov", std::string(600000, 'v'));

    {
        // Kept, each as a failure that names the missing tool.
        ScopedEnv force("TEVLO_FORCE_FFMPEG", "1");
        for (const auto* item : {&wav, &mov}) {
            const auto r = run(*item, false);
            EXPECT_FALSE(r.changed);
            EXPECT_EQ(r.failure, "ffmpeg was not found (TEVLO_FORCE_FFMPEG=1 asks for it)") << item->path;
        }
        EXPECT_TRUE(files_in(work_->path()).empty());
    }
    // Any other value (or none) hands them to the in-process back end.
    const std::optional<std::string> values[] = {std::nullopt, "true", "0", " 1", "1 ", "01", "", "\xff"};
    for (const auto& v : values) {
        ScopedEnv force("TEVLO_FORCE_FFMPEG", v);
        CompressOptions options;
        MediaProgressState state;
        const ItemProgressContext ctx{&state, "k"};
        const std::optional<std::filesystem::path> none;
        const BranchInput in{wav, 1, 1, work_->path(), options, none, none, ctx, temp_base_name(1, wav.label)};
        // The expected result comes from calling the native branch directly, so the test checks
        // where the dispatch leads and needs no fixed size for the encoded sound.
        const auto expected = native_audio_branch(in);
        const auto got = run(wav, false);
        EXPECT_EQ(got.changed, expected.changed) << v.value_or("(unset)");
        EXPECT_EQ(got.new_path, expected.new_path);
        EXPECT_EQ(got.data.size(), expected.data.size());
    }
}

}  // namespace
}  // namespace tevlo::media
