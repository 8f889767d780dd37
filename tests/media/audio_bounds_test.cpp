// The bounds on sound that is decoded: rates, channel counts, and declared
// durations against what the file's bytes can hold.
#include <gtest/gtest.h>

#include <cmath>

#include "media/audio_bounds.hpp"
#include "media/ffmpeg.hpp"

namespace tevlo::media {
namespace {

TEST(AudioBounds, RatesChannelsAndDurations) {
    // 1000 bytes may give 128000 samples: 2.67 s at 48 kHz.
    const struct {
        double rate;
        std::uint64_t channels;
        double duration_s;
        std::uint64_t bytes;
        bool ok;
    } cases[] = {
        {8000, 1, 0, 0, true},        {7999.5, 1, 0, 0, false},    {1, 1, 0, 0, false},
        {384000, 8, 0, 0, true},      {384001, 2, 0, 0, false},    {44100, 0, 0, 0, false},
        {44100, 9, 0, 0, false},      {NAN, 2, 0, 0, false},       {44100, 2, 2.6, 1000, true},
        {44100, 2, 2.7, 1000, false}, {44100, 2, 1e9, 0, true},    {44100, 2, NAN, 1000, true},
        {44100, 2, 8000, 3'000'000, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(audio_stream_in_bounds(c.rate, c.channels, c.duration_s, c.bytes), c.ok)
            << c.rate << " Hz, " << c.channels << " ch, " << c.duration_s << " s, " << c.bytes << " bytes";
    }
    EXPECT_EQ(max_output_samples(1000), 128000u);
    EXPECT_EQ(max_output_samples(UINT64_MAX), UINT64_MAX);

    // From a probe: no audio is nothing to judge; a 1 Hz track is refused.
    FfprobeInfo info;
    EXPECT_TRUE(probed_audio_in_bounds(info, 1000));
    info.has_audio = true;
    info.sample_rate = 1;
    info.channels = 1;
    EXPECT_FALSE(probed_audio_in_bounds(info, 1000));
    info.sample_rate = 48000;
    EXPECT_TRUE(probed_audio_in_bounds(info, 1000));
}

}  // namespace
}  // namespace tevlo::media
