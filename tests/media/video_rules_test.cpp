/*
 * Tests two rules for video: whether a probed file may stay as it is, and which bitrate a new
 * encoding gets. A helper builds in memory a probe that passes the codec, frame rate and audio
 * checks, and the cases then alter the field they test. Limits are tried on both sides where the
 * exact number matters, so a changed constant or a comparison turned from inclusive to strict
 * shows up here.
 */
#include <gtest/gtest.h>

#include "media/video_rules.hpp"

namespace tevlo::media {
namespace {

VideoProbe h264(std::uint32_t w, std::uint32_t h, std::uint64_t bitrate) {
    VideoProbe p;
    p.duration_s = 10;
    p.fps = 30;
    p.bitrate = bitrate;
    p.width = w;
    p.height = h;
    p.channels = 2;
    p.has_video = true;
    p.is_h264 = true;
    return p;
}

TEST(IsVideoEfficient, BitrateLimitAndSmallPictureRatio) {
    const auto b = CompressPreset::balanced;
    EXPECT_TRUE(is_video_efficient(h264(1920, 1080, 2400000), 1080, false, b));
    // The limit is inclusive: 2,400,000 bit/s still passes for 1920x1080 at "balanced", one bit
    // more does not.
    EXPECT_FALSE(is_video_efficient(h264(1920, 1080, 2400001), 1080, false, b));
    // (1/9)^0.85 is below 0.18, so 0.18 * 2,400,000 = 432,000 is the limit.
    EXPECT_TRUE(is_video_efficient(h264(640, 360, 432000), 1080, false, b));
    EXPECT_FALSE(is_video_efficient(h264(640, 360, 432001), 1080, false, b));
    // 1280x720 at "extreme": 0.50193 * 1,300,000 ~ 652,511.
    EXPECT_TRUE(is_video_efficient(h264(1280, 720, 600000), 720, false, CompressPreset::extreme));
    // The ratio is taken against 1920x1080 although the height asked for is 720: (921,600 /
    // 2,073,600)^0.85 gives the 0.50193.
    EXPECT_FALSE(is_video_efficient(h264(1280, 720, 660000), 720, false, CompressPreset::extreme));
}

TEST(IsVideoEfficient, BoxFrameRateCodecAndAudio) {
    const auto b = CompressPreset::balanced;
    // The box turns with the picture, so 1080x1920 fits while 1920x1081 and 1922x1080 are too
    // large. The bitrates lie far under the limit, which leaves the size to decide.
    EXPECT_TRUE(is_video_efficient(h264(1080, 1920, 1000000), 1080, false, b));
    EXPECT_FALSE(is_video_efficient(h264(1920, 1081, 1000000), 1080, false, b));
    EXPECT_FALSE(is_video_efficient(h264(1922, 1080, 1000000), 1080, false, b));
    // Below 360 the box is not tested.
    EXPECT_TRUE(is_video_efficient(h264(1920, 1080, 100000), 200, false, b));

    auto fast = h264(1280, 720, 500000);
    fast.fps = 60;
    EXPECT_FALSE(is_video_efficient(fast, 1080, false, b));
    fast.fps = 31.5;
    EXPECT_TRUE(is_video_efficient(fast, 1080, false, b));

    // With true as the fourth argument HEVC passes and H.264 is refused; with false it is the
    // other way round.
    EXPECT_FALSE(is_video_efficient(h264(1280, 720, 500000), 1080, true, b));
    auto hevc = h264(1280, 720, 500000);
    hevc.is_h264 = false;
    hevc.is_hevc = true;
    EXPECT_TRUE(is_video_efficient(hevc, 1080, true, b));
    EXPECT_FALSE(is_video_efficient(hevc, 1080, false, b));

    auto audio = h264(1280, 720, 500000);
    audio.has_audio = true;
    EXPECT_FALSE(is_video_efficient(audio, 1080, false, b));
    audio.audio_ok = true;
    EXPECT_TRUE(is_video_efficient(audio, 1080, false, b));

    auto none = h264(1280, 720, 500000);
    none.has_video = false;
    EXPECT_FALSE(is_video_efficient(none, 1080, false, b));
    // A bitrate of zero is refused, although as a number it lies under the limit.
    EXPECT_FALSE(is_video_efficient(h264(1280, 720, 0), 1080, false, b));
    auto other = h264(1280, 720, 500000);
    other.is_h264 = false;
    EXPECT_FALSE(is_video_efficient(other, 1080, false, b));
}

TEST(TargetVideoBitrate, Examples) {
    const auto hq = CompressPreset::hq, b = CompressPreset::balanced, x = CompressPreset::extreme;
    EXPECT_EQ(target_video_bitrate(1920, 1080, 1080, 10000000, false, b), 2400000u);
    EXPECT_EQ(target_video_bitrate(1920, 1080, 1080, 10000000, true, b), 1632000u);
    // Scaled to 2560x1440 the picture has 16/9 of the area of 1920x1080: (16/9)^0.85 * 3,600,000 ~
    // 5,870,814.
    EXPECT_EQ(target_video_bitrate(3840, 2160, 1440, 20000000, false, hq), 5870814u);
    // The source caps the result: 0.82 * 2,000,000 = 1,640,000, less than the 2,400,000 that the
    // size alone gives.
    EXPECT_EQ(target_video_bitrate(1920, 1080, 1080, 2000000, false, b), 1640000u);
    // No cap from a source of 150,000 bit/s or less.
    EXPECT_EQ(target_video_bitrate(1920, 1080, 1080, 150000, false, b), 2400000u);
    EXPECT_EQ(target_video_bitrate(1920, 1080, 1080, 0, false, b), 2400000u);
    // The cap applies here, but 82% of 150,001 is only about 123,000, so the floor of 380,000
    // decides.
    EXPECT_EQ(target_video_bitrate(1920, 1080, 1080, 150001, false, b), 380000u);
    // Tiny sources count as 320x240 and end at the floor.
    EXPECT_EQ(target_video_bitrate(160, 120, 720, 0, false, x), 240000u);
    EXPECT_EQ(target_video_bitrate(160, 120, 720, 0, true, x), 220000u);
    EXPECT_EQ(target_video_bitrate(160, 120, 1080, 0, true, b), 273600u);
    EXPECT_EQ(target_video_bitrate(160, 120, 1440, 0, true, hq), 360000u);
    // Ceiling.
    EXPECT_EQ(target_video_bitrate(7680, 4320, 100, 0, false, hq), 6500000u);
}

}  // namespace
}  // namespace tevlo::media
