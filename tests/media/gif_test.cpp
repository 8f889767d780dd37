// Animated GIF slimming: frame selection and timing, sizes, palette sampling,
// changed-rectangle frames, transparency, damaged input and bounds.
#include <gtest/gtest.h>
#include <chrono>
#include <fstream>

#include "media/branches.hpp"
#include "media/gif_decode.hpp"
#include "media/gif_slim.hpp"
#include "media/image_branch.hpp"
#include "media/image_codec.hpp"
#include "picture_fixtures.hpp"

namespace tevlo::media {
namespace {

using namespace tevlo::testing::pics;

MediaItem gif_item(std::string data, const std::string& path = "ppt/media/image1.gif") {
    MediaItem it;
    it.path = path;
    it.label = path.substr(path.rfind('/') + 1);
    it.ext = "gif";
    it.data = std::move(data);
    it.kind = MediaKind::image;
    return it;
}

// Bytes after the trailer are never read: padding makes any input large
// enough for the byte floor and the acceptance share.
std::string padded(std::string gif, std::size_t to = 400000) {
    if (gif.size() < to) gif.append(to - gif.size(), '\0');
    return gif;
}

// An opaque animation on a w x h screen: every frame flat colour `index`
// (from the ramp table) with the given delays.
GifPlan flat_animation(std::uint32_t w, std::uint32_t h, const std::vector<int>& delays_cs) {
    GifPlan s{w, h, ramp_colors(), {}};
    for (std::size_t i = 0; i < delays_cs.size(); ++i)
        s.frames.push_back(full_frame(w, h, static_cast<std::uint8_t>(i * 40 % 256), delays_cs[i]));
    return s;
}

std::optional<MediaResult> slim(const std::string& bytes, CompressPreset preset = CompressPreset::balanced,
                                const MediaLayout* layout = nullptr) {
    CompressOptions o;
    o.preset = preset;
    return recompress_image(gif_item(bytes), layout, o);
}

std::vector<int> delays(const GifInfo& g) {
    std::vector<int> d;
    for (const auto& f : g.frames) d.push_back(f.delay_cs);
    return d;
}

TEST(GifSlimParams, PerPreset) {
    EXPECT_EQ(gif_slim_params(CompressPreset::hq).change_threshold, 12u);
    EXPECT_EQ(gif_slim_params(CompressPreset::hq).palette_colors, 192u);
    EXPECT_EQ(gif_slim_params(CompressPreset::balanced).min_frame_interval_ms, 95u);
    EXPECT_EQ(gif_slim_params(CompressPreset::balanced).max_long_side, 540u);
    EXPECT_EQ(gif_slim_params(CompressPreset::extreme).palette_colors, 96u);
    EXPECT_EQ(gif_slim_params(CompressPreset::extreme).min_frame_interval_ms, 125u);
}

TEST(GifSlim, FrameSelectionAndTiming) {
    struct Case {
        const char* name;
        CompressPreset preset;
        std::vector<int> in_cs;
        std::optional<std::vector<int>> out_cs;  // none: the GIF stays unchanged
    };
    const Case cases[] = {
        {"nine frames of 40 ms", CompressPreset::balanced, std::vector<int>(9, 4), std::vector<int>{12, 12, 12}},
        {"ten frames of 40 ms", CompressPreset::balanced, std::vector<int>(10, 4), std::vector<int>{12, 12, 12, 4}},
        {"100 ms then 50 ms", CompressPreset::balanced, {10, 5}, std::nullopt},
        {"delays 0 and 1 cs become 20 ms, 70 s becomes 5 s", CompressPreset::hq, {0, 1, 700}, std::vector<int>{4, 500}},
        {"single frame", CompressPreset::balanced, {10}, std::nullopt},
        {"all kept", CompressPreset::extreme, {13, 13, 20}, std::vector<int>{13, 13, 20}},
        {"trailing dropped time goes to the last kept frame", CompressPreset::extreme, {20, 20, 5, 5},
         std::vector<int>{20, 30}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = slim(padded(encode_gif(flat_animation(40, 30, c.in_cs))), c.preset);
        ASSERT_EQ(r.has_value(), c.out_cs.has_value());
        if (!r) continue;
        EXPECT_EQ(r->ext, "gif");
        EXPECT_EQ(r->new_path, "ppt/media/image1.gif");
        EXPECT_TRUE(r->changed);
        GifInfo g = read_gif(r->data);
        EXPECT_TRUE(g.loops_forever);
        EXPECT_EQ(delays(g), *c.out_cs);
    }
}

TEST(GifSlim, AtMost2000FramesAreRead) {
    GifPlan s = flat_animation(20, 20, {10});
    for (int i = 1; i < 2500; ++i) {
        GifFramePlan f;
        f.left = static_cast<std::uint32_t>(i % 20);
        f.top = static_cast<std::uint32_t>(i / 20 % 20);
        f.width = f.height = 1;
        f.indices = {static_cast<std::uint8_t>(i % 2 ? 200 : 10)};
        f.delay_cs = 10;
        s.frames.push_back(f);
    }
    auto r = slim(padded(encode_gif(s)));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(read_gif(r->data).frames.size(), 2000u);
}

TEST(GifSlim, DamagedFrameCutsTheAnimation) {
    GifPlan s{64, 64, ramp_colors(), {}};
    for (int i = 0; i < 8; ++i) {
        GifFramePlan f = full_frame(64, 64, 0, 10);
        f.indices = noise(64 * 64, i + 1);
        s.frames.push_back(f);
    }
    const std::string whole = encode_gif(s);
    // Cut in the middle of the sixth frame's data: five frames remain.
    const std::size_t cut = whole.size() * 11 / 16;
    auto r = slim(padded(whole.substr(0, cut)));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(read_gif(r->data).frames.size(), 5u);

    // No colour table at all: the global table's flag cleared and its bytes
    // removed; nothing is decoded.
    std::string none = encode_gif(flat_animation(40, 30, {10, 10, 10}));
    ASSERT_TRUE(static_cast<unsigned char>(none[10]) & 0x80);
    const std::size_t table_bytes = 3u << ((none[10] & 7) + 1);
    none[10] = static_cast<char>(none[10] & 0x7f);
    none.erase(13, table_bytes);
    EXPECT_FALSE(slim(padded(none)).has_value());
    EXPECT_FALSE(decode_picture(padded(none)).has_value());
    // Garbage and a header alone.
    EXPECT_FALSE(slim(padded("GIF89a")).has_value());
    EXPECT_FALSE(slim(std::string(300000, 'G')).has_value());
}

TEST(GifSlim, ByteFloorAndFirstFrameSize) {
    const std::string gif = encode_gif(flat_animation(40, 30, {10, 10}));
    EXPECT_TRUE(slim(padded(gif, 153600)).has_value());
    EXPECT_FALSE(slim(padded(gif, 153599)).has_value());
    struct Case {
        std::uint32_t w, h;
        bool ok;
    };
    for (const Case& c : {Case{15, 40, false}, Case{16, 16, true}, Case{40, 15, false}, Case{4097, 16, false},
                          Case{4096, 16, true}}) {
        EXPECT_EQ(slim(padded(encode_gif(flat_animation(c.w, c.h, {10, 10})))).has_value(), c.ok) << c.w << "x" << c.h;
    }
}

TEST(GifSlim, TargetSize) {
    struct Case {
        const char* name;
        std::uint32_t w, h;
        CompressPreset preset;
        std::optional<std::uint32_t> displayed;
        int tw, th;
    };
    const Case cases[] = {
        {"hq 800x600", 800, 600, CompressPreset::hq, {}, 720, 540},
        {"hq shown at 200", 800, 600, CompressPreset::hq, 200, 400, 300},
        {"extreme 4096x32", 4096, 32, CompressPreset::extreme, {}, 420, 16},
        {"small stays", 300, 200, CompressPreset::balanced, {}, 300, 200},
        {"rounding", 1000, 333, CompressPreset::balanced, {}, 540, 180},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MediaLayout layout;
        layout.displayed = c.displayed;
        auto r = slim(padded(encode_gif(flat_animation(c.w, c.h, {20, 20})), 2000000), c.preset,
                      c.displayed ? &layout : nullptr);
        ASSERT_TRUE(r.has_value());
        GifInfo g = read_gif(r->data);
        EXPECT_EQ(g.width, c.tw);
        EXPECT_EQ(g.height, c.th);
        EXPECT_EQ(g.frames[0].width, c.tw);
        EXPECT_EQ(g.frames[0].height, c.th);
    }
}

TEST(GifSlim, OpaqueAnimationWritesChangedRectangles) {
    // Frame 0: noise. Frame 1: the same. Frames 2..5: a 10 x 10 square at
    // (20, 30) alternating between two far-apart colours.
    const std::uint32_t w = 64, h = 64;
    GifPlan s{w, h, ramp_colors(), {}};
    GifFramePlan first = full_frame(w, h, 0, 10);
    first.indices = noise(w * h, 2);
    for (auto& v : first.indices) v = static_cast<std::uint8_t>(v % 64);  // keep away from the square's colours
    s.frames.push_back(first);
    s.frames.push_back(first);
    s.frames.back().delay_cs = 17;
    for (int i = 0; i < 4; ++i) {
        GifFramePlan sq;
        sq.left = 20;
        sq.top = 30;
        sq.width = sq.height = 10;
        sq.indices.assign(100, i % 2 ? 250 : 150);
        sq.delay_cs = 10;
        s.frames.push_back(sq);
    }
    auto r = slim(padded(encode_gif(s)), CompressPreset::hq);
    ASSERT_TRUE(r.has_value());
    GifInfo g = read_gif(r->data);
    ASSERT_EQ(g.frames.size(), 6u);
    const int ti = static_cast<int>(g.colors.size()) > 0 ? g.frames[1].transparent : -2;
    // First frame: full size, no transparency, do not dispose.
    EXPECT_EQ(g.frames[0].width, 64);
    EXPECT_EQ(g.frames[0].transparent, NO_TRANSPARENT_COLOR);
    EXPECT_EQ(g.frames[0].disposal, DISPOSE_DO_NOT);
    // Unchanged frame: 1 x 1 transparent, keeps its delay.
    EXPECT_EQ(g.frames[1].width, 1);
    EXPECT_EQ(g.frames[1].height, 1);
    EXPECT_EQ(g.frames[1].left, 0);
    EXPECT_EQ(g.frames[1].indices[0], ti);
    EXPECT_EQ(g.frames[1].delay_cs, 17);
    EXPECT_GE(ti, 0);
    for (std::size_t k = 2; k < 6; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(g.frames[k].left, 20);
        EXPECT_EQ(g.frames[k].top, 30);
        EXPECT_EQ(g.frames[k].width, 10);
        EXPECT_EQ(g.frames[k].height, 10);
        EXPECT_EQ(g.frames[k].disposal, DISPOSE_DO_NOT);
        EXPECT_EQ(g.frames[k].transparent, ti);
        EXPECT_NE(g.frames[k].indices[0], ti);
    }
}

TEST(GifSlim, TransparentFirstFrameWritesFullFrames) {
    GifPlan s = flat_animation(40, 30, {10, 10, 10});
    s.frames[0].indices[5] = 77;
    s.frames[0].transparent = 77;  // one transparent pixel
    auto r = slim(padded(encode_gif(s)));
    ASSERT_TRUE(r.has_value());
    GifInfo g = read_gif(r->data);
    ASSERT_EQ(g.frames.size(), 3u);
    const int ti = g.frames[0].transparent;
    ASSERT_NE(ti, NO_TRANSPARENT_COLOR);
    EXPECT_EQ(g.frames[0].indices[5], ti);
    EXPECT_NE(g.frames[0].indices[6], ti);
    for (const auto& f : g.frames) {
        EXPECT_EQ(f.width, 40);
        EXPECT_EQ(f.height, 30);
        EXPECT_EQ(f.disposal, DISPOSE_BACKGROUND);
        EXPECT_EQ(f.transparent, ti);
    }
}

// 30 kept frames, each a flat colour of its own: the palette holds the
// colours of frames 0, 2, ..., 28 and 29, and none of the others.
TEST(GifSlim, PaletteSamplesEveryStepAndTheLastFrame) {
    const std::uint32_t w = 32, h = 32;
    GifPlan s{w, h, {}, {}};
    std::vector<GifColorType> colors(256, GifColorType{0, 0, 0});
    for (int k = 0; k < 30; ++k) {
        // Colours far apart: a 4 x 4 x 2 grid of levels.
        colors[k] = GifColorType{static_cast<GifByteType>((k % 4) * 80), static_cast<GifByteType>((k / 4 % 4) * 80),
                                 static_cast<GifByteType>((k / 16) * 200)};
        s.frames.push_back(full_frame(w, h, static_cast<std::uint8_t>(k), 10));
    }
    s.colors = colors;
    auto r = slim(padded(encode_gif(s)));
    ASSERT_TRUE(r.has_value());
    GifInfo g = read_gif(r->data);
    auto nearest = [&](const GifColorType& c) {
        int best = 1 << 30;
        for (int i = 0; i < g.frames[1].transparent; ++i) {
            const auto& p = g.colors[i];
            int d = std::abs(p.Red - c.Red) + std::abs(p.Green - c.Green) + std::abs(p.Blue - c.Blue);
            best = std::min(best, d);
        }
        return best;
    };
    for (int k = 0; k < 30; ++k) {
        const bool sampled = k % 2 == 0 || k == 29;
        if (sampled) {
            EXPECT_LE(nearest(colors[k]), 6) << k;
        } else {
            EXPECT_GT(nearest(colors[k]), 40) << k;
        }
    }
}

TEST(GifSlim, AcceptanceBoundary) {
    // Noise in 64 colours, written again nearly as large: the output is
    // close to the input, so padding can put the input on either side.
    GifPlan s{400, 400, ramp_colors(), {}};
    GifFramePlan f = full_frame(400, 400, 0, 10);
    f.indices = noise(400 * 400, 21);
    for (auto& v : f.indices) v = static_cast<std::uint8_t>((v % 64) * 4);
    s.frames.push_back(f);
    s.frames.push_back(full_frame(1, 1, 0, 10));
    const std::string gif = encode_gif(s);
    auto probe = slim(padded(gif));
    ASSERT_TRUE(probe.has_value());
    const std::uint64_t m = probe->data.size();
    std::uint64_t reject_n = 0, accept_n = 0;
    for (std::uint64_t n = m; n < 2 * m; ++n) {
        if (n * 88 / 100 == m) reject_n = n;
        if (n * 88 / 100 == m + 1 && accept_n == 0) accept_n = n;
    }
    ASSERT_GT(reject_n, gif.size());
    ASSERT_GE(reject_n, 153600u);
    EXPECT_FALSE(slim(padded(gif, reject_n)).has_value());
    EXPECT_TRUE(slim(padded(gif, accept_n)).has_value());
}

// Frame composition: transparency, restore-to-background and
// restore-to-previous disposal, and frames reaching past the screen.
TEST(GifFrameReader, ComposesWithDisposal) {
    GifPlan s{8, 8, ramp_colors(), {}};
    s.frames.push_back(full_frame(8, 8, 10, 5));
    GifFramePlan a;  // 2x2 at (1,1), index 20 with one transparent pixel; restore previous
    a.left = a.top = 1;
    a.width = a.height = 2;
    a.indices = {20, 99, 20, 20};
    a.transparent = 99;
    a.disposal = DISPOSE_PREVIOUS;
    s.frames.push_back(a);
    GifFramePlan b;  // 2x2 at (6,6) reaching past the screen; restore to background
    b.left = b.top = 6;
    b.width = b.height = 4;
    b.indices.assign(16, 30);
    b.disposal = DISPOSE_BACKGROUND;
    b.interlace = true;
    s.frames.push_back(b);
    GifFramePlan c;  // 1x1 at (0,0)
    c.width = c.height = 1;
    c.indices = {40};
    s.frames.push_back(c);
    const std::string bytes = encode_gif(s);
    auto reader = GifFrameReader::open(bytes, 4096);
    ASSERT_TRUE(reader);
    auto px = [&](std::uint32_t x, std::uint32_t y) {
        const std::uint8_t* p = reader->canvas().data() + (y * 8 + x) * 4;
        return std::array<int, 4>{p[0], p[1], p[2], p[3]};
    };
    auto col = [](int i) { return std::array<int, 4>{i, 255 - i, (i * 7) & 255, 255}; };
    ASSERT_TRUE(reader->next_frame());
    EXPECT_EQ(px(3, 3), col(10));
    EXPECT_EQ(reader->delay_cs(), 5u);
    ASSERT_TRUE(reader->next_frame());
    EXPECT_EQ(px(1, 1), col(20));
    EXPECT_EQ(px(2, 1), col(10));  // transparent pixel shows what was there
    ASSERT_TRUE(reader->next_frame());
    EXPECT_EQ(px(1, 1), col(10));  // restored
    EXPECT_EQ(px(7, 7), col(30));
    EXPECT_EQ(px(5, 5), col(10));
    ASSERT_TRUE(reader->next_frame());
    EXPECT_EQ(px(7, 7), (std::array<int, 4>{0, 0, 0, 0}));  // cleared to transparent
    EXPECT_EQ(px(0, 0), col(40));
    EXPECT_FALSE(reader->next_frame());
}

// A few hundred kilobytes declaring 2000 frames on a 4096 x 4096 screen:
// slimmed frame by frame, never holding the full frames together.
TEST(GifSlim, FrameBombStaysBounded) {
    const std::uint32_t side = 4096;
    GifPlan s{side, side, ramp_colors(), {}};
    GifFramePlan first = full_frame(side, side, 3, 200);
    s.frames.push_back(first);
    for (int i = 1; i < 2000; ++i) {
        GifFramePlan f;
        f.left = static_cast<std::uint32_t>(i * 37 % side);
        f.top = static_cast<std::uint32_t>(i * 91 % side);
        f.width = f.height = 1;
        f.indices = {static_cast<std::uint8_t>(i % 2 ? 200 : 60)};
        f.delay_cs = 200;  // every frame stays
        s.frames.push_back(f);
    }
    const std::string bomb = encode_gif(s);
    EXPECT_LT(bomb.size(), 1u << 20);
    // Peak memory of this call alone: reset the process's high-water mark
    // (earlier tests may have gone higher), then read it afterwards.
    {
        std::ofstream clear("/proc/self/clear_refs");
        clear << "5";
    }
    const auto start = std::chrono::steady_clock::now();
    auto r = slim(padded(bomb, 1u << 20));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(read_gif(r->data).frames.size(), 2000u);
    std::ifstream status("/proc/self/status");
    std::string line;
    long hwm_kib = -1;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) hwm_kib = std::stol(line.substr(6));
    }
    ASSERT_GT(hwm_kib, 0);
    EXPECT_LT(hwm_kib, 1024L * 1024);  // under 1 GiB
    RecordProperty("bomb_peak_mib", std::to_string(hwm_kib / 1024));
    RecordProperty("bomb_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

}  // namespace
TEST(GifSlim, PixelBudget) {
    EXPECT_EQ(gif_pixel_budget(0), 256'000'000u);
    EXPECT_EQ(gif_pixel_budget(125'000), 256'000'000u);
    EXPECT_EQ(gif_pixel_budget(1'000'000), 2'048'000'000u);
    EXPECT_EQ(gif_pixel_budget(1'953'125), 4'000'000'000u);
    EXPECT_EQ(gif_pixel_budget(UINT64_MAX), 4'000'000'000u);

    // Ten full flat frames on a 4096 x 4096 screen: about 12 KB each, but
    // 16.7 million pixels to decode each, in every pass. Two frames are
    // encoded, the second copied eight times more.
    GifPlan plan{4096, 4096, ramp_colors(), {}};
    plan.frames = {full_frame(4096, 4096, 7, 10), full_frame(4096, 4096, 7, 10)};
    const std::string two = encode_gif(plan);
    const std::size_t prefix = 13 + 3 * 256;  // header, screen, global colour table
    const std::size_t block = (two.size() - 1 - prefix) / 2;
    ASSERT_EQ(two.compare(prefix, block, two, prefix + block, block), 0);
    std::string bomb = two.substr(0, prefix);
    for (int i = 0; i < 10; ++i) bomb += two.substr(prefix, block);
    bomb += ';';
    ASSERT_EQ(read_gif(bomb).frames.size(), 10u);
    EXPECT_FALSE(slim(padded(bomb, 153600)).has_value());

    // The budget is what keeps a GIF: a small animation that is slimmed with
    // the budget of its size is kept with a budget too small for its passes.
    const auto small = gif_item(padded(encode_gif(flat_animation(64, 64, {10, 10, 10, 10}))));
    EXPECT_TRUE(slim_animated_gif(small, CompressPreset::balanced, 1600).has_value());
    EXPECT_TRUE(slim_animated_gif(small, CompressPreset::balanced, 1600, 100000).has_value());
    EXPECT_FALSE(slim_animated_gif(small, CompressPreset::balanced, 1600, 4 * 64 * 64).has_value());
}

}  // namespace tevlo::media
