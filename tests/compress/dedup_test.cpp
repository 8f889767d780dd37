#include "compress/dedup.hpp"

#include <gtest/gtest.h>

namespace tevlo::compress {
namespace {

using Map = std::unordered_map<std::string, std::string>;
using Set = std::unordered_set<std::string>;

std::vector<std::string> paths_of(const MediaItemsResult& r) {
    std::vector<std::string> out;
    for (const auto& item : r.items) out.push_back(item.path);
    return out;
}

TEST(BuildMediaItems, MergesIntoFirstInByteOrder) {
    Map media = {{"ppt/media/image2.png", "same"},
                 {"ppt/media/image10.png", "same"},
                 {"ppt/media/Image3.PNG", "other"},
                 {"ppt/media/Image1.png", "other"},
                 {"ppt/media/image1.jpeg", "third"},
                 {"ppt/media/image9.png", "third"}};
    Map redirect;
    Set removed = {"ppt/fonts/font1.fntdata"};
    const auto r = build_media_items(media, true, redirect, removed);
    EXPECT_TRUE(media.empty());
    EXPECT_EQ(paths_of(r), (std::vector<std::string>{"ppt/media/Image1.png", "ppt/media/image1.jpeg",
                                                     "ppt/media/image10.png"}));
    EXPECT_EQ(redirect, (Map{{"ppt/media/image2.png", "ppt/media/image10.png"},
                             {"ppt/media/image3.png", "ppt/media/Image1.png"},
                             {"ppt/media/image9.png", "ppt/media/image1.jpeg"}}));
    EXPECT_EQ(removed, (Set{"ppt/fonts/font1.fntdata", "ppt/media/image2.png", "ppt/media/image3.png",
                            "ppt/media/image9.png"}));
    EXPECT_EQ(r.duplicates_merged, 3u);
    EXPECT_EQ(r.duplicate_bytes_saved, 4u + 5u + 5u);
    EXPECT_EQ(r.items[0].data, "other");
}

TEST(BuildMediaItems, ThreeEqualPartsPointStraightAtTheFirst) {
    Map media = {{"ppt/media/c.png", ""}, {"ppt/media/a.png", ""}, {"ppt/media/b.png", ""}};
    Map redirect;
    Set removed;
    const auto r = build_media_items(media, true, redirect, removed);
    EXPECT_EQ(paths_of(r), std::vector<std::string>{"ppt/media/a.png"});
    EXPECT_EQ(redirect, (Map{{"ppt/media/b.png", "ppt/media/a.png"}, {"ppt/media/c.png", "ppt/media/a.png"}}));
    EXPECT_EQ(r.duplicates_merged, 2u);
    EXPECT_EQ(r.duplicate_bytes_saved, 0u);
    EXPECT_EQ(analysis_summary_line(3, 0, 0, r), "分析完成：3 页 · 合并 2 个重复媒体 (-0.0 MB)；待压缩 1 图 / 0 视频 / 0 音频");
}

TEST(BuildMediaItems, DeduplicateOffKeepsEveryPart) {
    Map media = {{"ppt/media/a.png", "x"}, {"ppt/media/b.png", "x"}};
    Map redirect;
    Set removed;
    const auto r = build_media_items(media, false, redirect, removed);
    EXPECT_EQ(r.items.size(), 2u);
    EXPECT_TRUE(redirect.empty());
    EXPECT_TRUE(removed.empty());
    EXPECT_EQ(r.duplicates_merged, 0u);
}

TEST(BuildMediaItems, LabelsExtensionsKindsAndOrdinals) {
    Map media = {{"ppt/media/a.png", "1"},     {"ppt/media/b.mp4", "2"},   {"ppt/media/c.emf", "3"},
                 {"ppt/media/d.png", "4"},     {"ppt/media/e.mp3", "5"},   {"ppt/media/image", "6"},
                 {"ppt/media/image.", "7"},    {"ppt/media/IMAGE1.JPG", "8"}};
    Map redirect;
    Set removed;
    const auto r = build_media_items(media, true, redirect, removed);
    ASSERT_EQ(r.items.size(), 8u);
    EXPECT_EQ(paths_of(r), (std::vector<std::string>{"ppt/media/IMAGE1.JPG", "ppt/media/a.png", "ppt/media/b.mp4",
                                                     "ppt/media/c.emf", "ppt/media/d.png", "ppt/media/e.mp3",
                                                     "ppt/media/image", "ppt/media/image."}));
    EXPECT_EQ(r.items[0].label, "IMAGE1.JPG");
    EXPECT_EQ(r.items[0].ext, "jpg");
    EXPECT_EQ(r.items[0].kind, media::MediaKind::image);
    for (int k : {6, 7}) {
        EXPECT_EQ(r.items[k].ext, "");
        EXPECT_EQ(r.items[k].kind, media::MediaKind::other);
    }
    EXPECT_EQ(r.kind_ordinals, (std::vector<std::uint64_t>{1, 2, 1, 0, 3, 1, 0, 0}));
    EXPECT_EQ(r.images_total, 3u);
    EXPECT_EQ(r.videos_total, 1u);
    EXPECT_EQ(r.audios_total, 1u);
}

TEST(AnalysisSummaryLine, Forms) {
    MediaItemsResult five;
    five.items.resize(5);
    five.images_total = 2;
    five.videos_total = 1;
    five.audios_total = 1;
    EXPECT_EQ(analysis_summary_line(12, 0, 0, five), "分析完成：12 页 · 5 个媒体（2 图 / 1 视频 / 1 音频）");

    MediaItemsResult merged;
    merged.images_total = 4;
    merged.videos_total = 1;
    merged.duplicates_merged = 2;
    merged.duplicate_bytes_saved = 524288;
    EXPECT_EQ(analysis_summary_line(12, 3, 3145728, merged),
              "分析完成：12 页 · 清理 3 个孤立垃圾媒体 (-3.0 MB)，合并 2 个重复媒体 (-0.5 MB)；待压缩 4 图 / 1 视频 / 0 音频");

    EXPECT_EQ(analysis_summary_line(3, 2, 1048576, MediaItemsResult{}),
              "分析完成：3 页 · 清理 2 个孤立垃圾媒体 (-1.0 MB)；待压缩 0 图 / 0 视频 / 0 音频");
    EXPECT_EQ(analysis_summary_line(3, 0, 0, MediaItemsResult{}), "分析完成：3 页 · 0 个媒体（0 图 / 0 视频 / 0 音频）");
}

// A cropped picture's medium may have its pixels cut to the crop; its twins
// must not be pointed at those pixels.
TEST(BuildMediaItems, CroppedMediaAreNotMerged) {
    Map media = {{"ppt/media/a.png", "same"}, {"ppt/media/b.png", "same"}, {"ppt/media/c.png", "same"}};
    MediaLayouts layouts;
    layouts["ppt/media/a.png"].crop = media::PictureCrop{"ppt/slides/slide1.xml", "rId2", 20000, 0, 0, 0};
    layouts["ppt/media/a.png"].displayed = 50;
    layouts["ppt/media/b.png"].displayed = 100;
    layouts["ppt/media/c.png"].displayed = 300;
    Map redirect;
    Set removed;
    const auto r = build_media_items(media, true, redirect, removed, &layouts);
    EXPECT_EQ(paths_of(r), (std::vector<std::string>{"ppt/media/a.png", "ppt/media/b.png"}));
    EXPECT_EQ(redirect, (Map{{"ppt/media/c.png", "ppt/media/b.png"}}));
    // The cropped medium keeps its own layout; the survivor is shown as large
    // as the largest picture of its group.
    EXPECT_TRUE(layouts.at("ppt/media/a.png").crop);
    EXPECT_EQ(layouts.at("ppt/media/a.png").displayed, 50u);
    EXPECT_EQ(layouts.at("ppt/media/b.png").displayed, 300u);
    EXPECT_FALSE(layouts.at("ppt/media/b.png").crop);
}

TEST(BuildMediaItems, GroupSizeUnknownWhenAnyMemberIsUnmeasured) {
    Map media = {{"ppt/media/a.png", "same"}, {"ppt/media/b.png", "same"}, {"ppt/media/x.png", "x"},
                 {"ppt/media/y.png", "x"}};
    MediaLayouts layouts;
    layouts["ppt/media/a.png"].displayed = 100;
    layouts["ppt/media/b.png"];  // used by a layout or unmeasured: no size
    layouts["ppt/media/y.png"].displayed = 80;  // x.png is targeted by nothing
    Map redirect;
    Set removed;
    build_media_items(media, true, redirect, removed, &layouts);
    EXPECT_FALSE(layouts.at("ppt/media/a.png").displayed);
    EXPECT_EQ(layouts.at("ppt/media/x.png").displayed, 80u);
}

}  // namespace
}  // namespace tevlo::compress
