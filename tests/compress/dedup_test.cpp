/*
 * Checks that media parts with equal bytes are merged into one, and that pictures still look right
 * afterwards. build_media_items turns a map of paths and bytes into an ordered list of items, and
 * reports each dropped part twice: in `redirect`, which leads to the survivor, and in `removed`.
 * Optional layouts hold back cropped pictures from merging and carry the displayed size over to
 * the survivor. The summary line is checked from the same result, and a last test slims a real
 * deck and follows a slide's relationship to its picture.
 */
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

// Byte order decides which twin survives: capitals sort before small letters, "." before "0", and
// "image10" before "image2". So image10.png outlives image2.png, and Image1.png comes first of
// all.
TEST(BuildMediaItems, MergesIntoFirstInByteOrder) {
    MediaBytes media = {{"ppt/media/image2.png", "same"},
                 {"ppt/media/image10.png", "same"},
                 {"ppt/media/Image3.PNG", "other"},
                 {"ppt/media/Image1.png", "other"},
                 {"ppt/media/image1.jpeg", "third"},
                 {"ppt/media/image9.png", "third"}};
    Map redirect;
    // Starts with an entry from elsewhere, to show that the call adds to the set and does not
    // reset it.
    Set removed = {"ppt/fonts/font1.fntdata"};
    const auto r = build_media_items(media, true, redirect, removed);
    // The call uses up the input map; the bytes are found in the items afterwards.
    EXPECT_TRUE(media.empty());
    EXPECT_EQ(paths_of(r), (std::vector<std::string>{"ppt/media/Image1.png", "ppt/media/image1.jpeg",
                                                     "ppt/media/image10.png"}));
    // Keys are in lower case, so Image3.PNG is listed as image3.png, while the target keeps the
    // survivor's own spelling. A lookup must lower its path first.
    EXPECT_EQ(redirect, (Map{{"ppt/media/image2.png", "ppt/media/image10.png"},
                             {"ppt/media/image3.png", "ppt/media/Image1.png"},
                             {"ppt/media/image9.png", "ppt/media/image1.jpeg"}}));
    EXPECT_EQ(removed, (Set{"ppt/fonts/font1.fntdata", "ppt/media/image2.png", "ppt/media/image3.png",
                            "ppt/media/image9.png"}));
    EXPECT_EQ(r.duplicates_merged, 3u);
    // Each dropped copy counts its own length: "same" is 4 bytes, "other" and "third" 5 each.
    EXPECT_EQ(r.duplicate_bytes_saved, 4u + 5u + 5u);
    EXPECT_EQ(r.items[0].data, "other");
}

// No chains: c.png leads to a.png directly, not by way of b.png, so one lookup in `redirect` is
// enough. Parts of no bytes at all count as equal too.
TEST(BuildMediaItems, ThreeEqualPartsPointStraightAtTheFirst) {
    MediaBytes media = {{"ppt/media/c.png", ""}, {"ppt/media/a.png", ""}, {"ppt/media/b.png", ""}};
    Map redirect;
    Set removed;
    const auto r = build_media_items(media, true, redirect, removed);
    EXPECT_EQ(paths_of(r), std::vector<std::string>{"ppt/media/a.png"});
    EXPECT_EQ(redirect, (Map{{"ppt/media/b.png", "ppt/media/a.png"}, {"ppt/media/c.png", "ppt/media/a.png"}}));
    EXPECT_EQ(r.duplicates_merged, 2u);
    EXPECT_EQ(r.duplicate_bytes_saved, 0u);
    // The merge is mentioned because of its count, even though it saved 0 bytes.
    EXPECT_EQ(analysis_summary_line(3, 0, 0, r), "分析完成：3 页 · 合并 2 个重复媒体 (-0.0 MB)；待压缩 1 图 / 0 视频 / 0 音频");
}

TEST(BuildMediaItems, DeduplicateOffKeepsEveryPart) {
    MediaBytes media = {{"ppt/media/a.png", "x"}, {"ppt/media/b.png", "x"}};
    Map redirect;
    Set removed;
    const auto r = build_media_items(media, false, redirect, removed);
    EXPECT_EQ(r.items.size(), 2u);
    EXPECT_TRUE(redirect.empty());
    EXPECT_TRUE(removed.empty());
    EXPECT_EQ(r.duplicates_merged, 0u);
}

TEST(BuildMediaItems, LabelsExtensionsKindsAndOrdinals) {
    MediaBytes media = {{"ppt/media/a.png", "1"},     {"ppt/media/b.mp4", "2"},   {"ppt/media/c.emf", "3"},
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
    // The extension is lowered and has no dot, while the label keeps the spelling of the file
    // name.
    EXPECT_EQ(r.items[0].ext, "jpg");
    EXPECT_EQ(r.items[0].kind, media::MediaKind::image);
    // A name without a dot and a name that ends in one both give an empty extension, and with it
    // no known kind.
    for (int k : {6, 7}) {
        EXPECT_EQ(r.items[k].ext, "");
        EXPECT_EQ(r.items[k].kind, media::MediaKind::other);
    }
    // Ordinals run from 1 within each kind, in the order of the items: the three pictures get 1, 2
    // and 3, the video and the audio 1 each. Items of another kind, the emf among them, get 0.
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
    // The total comes from the number of items, not from the sum of the kinds: 2 + 1 + 1 is 4, and
    // the fifth item is of no listed kind.
    EXPECT_EQ(analysis_summary_line(12, 0, 0, five), "分析完成：12 页 · 5 个媒体（2 图 / 1 视频 / 1 音频）");

    MediaItemsResult merged;
    merged.images_total = 4;
    merged.videos_total = 1;
    merged.duplicates_merged = 2;
    merged.duplicate_bytes_saved = 524288;
    // Once something was cleaned up or merged, the line names those steps and then what is left to
    // compress. A megabyte is 1048576 bytes here, so 3145728 reads 3.0 and 524288 reads 0.5.
    EXPECT_EQ(analysis_summary_line(12, 3, 3145728, merged),
              "分析完成：12 页 · 清理 3 个孤立垃圾媒体 (-3.0 MB)，合并 2 个重复媒体 (-0.5 MB)；待压缩 4 图 / 1 视频 / 0 音频");

    // The merge clause is left out when nothing was merged.
    EXPECT_EQ(analysis_summary_line(3, 2, 1048576, MediaItemsResult{}),
              "分析完成：3 页 · 清理 2 个孤立垃圾媒体 (-1.0 MB)；待压缩 0 图 / 0 视频 / 0 音频");
    EXPECT_EQ(analysis_summary_line(3, 0, 0, MediaItemsResult{}), "分析完成：3 页 · 0 个媒体（0 图 / 0 视频 / 0 音频）");
}

// A cropped picture's medium may have its pixels cut to the crop; its twins
// must not be pointed at those pixels.
TEST(BuildMediaItems, CroppedMediaAreNotMerged) {
    MediaBytes media = {{"ppt/media/a.png", "same"}, {"ppt/media/b.png", "same"}, {"ppt/media/c.png", "same"}};
    MediaLayouts layouts;
    layouts["ppt/media/a.png"].crop = media::PictureCrop{"ppt/slides/slide1.xml", "rId2", 20000, 0, 0, 0};
    layouts["ppt/media/a.png"].displayed = 50;
    layouts["ppt/media/b.png"].displayed = 100;
    layouts["ppt/media/c.png"].displayed = 300;
    Map redirect;
    Set removed;
    // The layouts are both read and changed: the crop keeps a.png out of the group, so b.png
    // becomes the first of the remaining twins and takes c.png in.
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
    MediaBytes media = {{"ppt/media/a.png", "same"}, {"ppt/media/b.png", "same"}, {"ppt/media/x.png", "x"},
                 {"ppt/media/y.png", "x"}};
    MediaLayouts layouts;
    layouts["ppt/media/a.png"].displayed = 100;
    // The bare subscript does something: it creates an entry without a size. Such an entry makes
    // the size of the whole group unknown, whereas a part with no entry, like x.png, is passed
    // over and simply takes the 80 of y.png.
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

// ---- The same through a whole slimming ----

#include <optional>

#include "compress/compress.hpp"
#include "compress/rels.hpp"
#include "core/fs.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "core/zip.hpp"
#include "support/deck_builder.hpp"

namespace tevlo::compress {
namespace {

// Width and height from a PNG or JPEG header.
std::optional<std::pair<int, int>> picture_size(const std::string& b) {
    // Goes through unsigned char because a plain char may be signed, and a byte from 0x80 up would
    // then spoil the shifts below.
    auto u8 = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
    // A PNG has its width at offset 16 and its height at 20, four bytes each, highest byte first.
    if (b.size() > 24 && b.compare(1, 3, "PNG") == 0)
        return std::make_pair((u8(16) << 24) | (u8(17) << 16) | (u8(18) << 8) | u8(19),
                              (u8(20) << 24) | (u8(21) << 16) | (u8(22) << 8) | u8(23));
    // Walks the JPEG segments from behind the two-byte start marker. The bound keeps the furthest
    // read, at i + 8, inside the data.
    for (std::size_t i = 2; i + 9 < b.size();) {
        if (u8(i) != 0xFF) return std::nullopt;
        const int marker = u8(i + 1);
        const std::size_t len = (u8(i + 2) << 8) | u8(i + 3);
        // The frame headers lie in C0 to CF, but C4, C8 and CC in that range are other segments. A
        // frame header stores the height before the width, so the two are swapped on return.
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC)
            return std::make_pair((u8(i + 7) << 8) | u8(i + 8), (u8(i + 5) << 8) | u8(i + 6));
        // The length counts its own two bytes but not the two of the marker: a first segment of
        // length 16 at offset 2 leads to offset 20.
        i += 2 + len;
    }
    return std::nullopt;
}

TEST(DedupPackage, CroppedTwinDoesNotReplaceAnUncroppedPicture) {
    fs::TempDir dir("dedup_package_");
    const auto png = dir.path() / "pic.png";
    const auto made = process::run({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                    "testsrc=size=800x600:rate=1", "-vf", "noise=alls=40:allf=u", "-frames:v", "1",
                                    png.string()});
    ASSERT_TRUE(made.ok()) << "ffmpeg is needed for this test";
    const std::string bytes = fs::read_file(png);

    testing::DeckBuilder deck;
    // Both parts get the same bytes, so nothing but the crop on the first slide keeps them from
    // being merged. Pointing image2 at image1 would show the cropped pixels on the second slide.
    deck.add_media("ppt/media/image1.png", bytes);
    deck.add_media("ppt/media/image2.png", bytes);
    testing::SlidePicture cropped{"ppt/media/image1.png", 800 * 9525, 600 * 9525, testing::SrcRect{20000, 0, 20000, 0}};
    testing::SlidePicture whole{"ppt/media/image2.png", 800 * 9525, 600 * 9525};
    deck.add_slide({cropped});
    const std::string slide2 = deck.add_slide({whole});
    deck.write(dir.path() / "in.pptx");

    const auto report = compress_pptx(dir.path() / "in.pptx", dir.path() / "out.pptx", {}, {});
    EXPECT_EQ(report.duplicates_merged, 0u);
    EXPECT_EQ(report.images_compressed, 2u);  // the crop was baked into image1

    auto reader = zip::ZipReader::open(dir.path() / "out.pptx");
    std::unordered_map<std::string, std::string> entries;
    // Names are lowered on the way in, so each lookup below has to lower its key as well.
    for (std::uint64_t i = 0; i < reader.size(); ++i) entries[text::ascii_lower(reader.entry(i).name)] = reader.read(i);
    // The picture of the second slide shows the whole 4:3 image.
    const auto slash = slide2.rfind('/');
    // For ppt/slides/slide2.xml this gives ppt/slides/_rels/slide2.xml.rels; the second substr
    // keeps the slash.
    const std::string rels_name = slide2.substr(0, slash) + "/_rels" + slide2.substr(slash) + ".rels";
    ASSERT_TRUE(entries.count(text::ascii_lower(rels_name)));
    // The medium is found through the slide's relationships, not by its old name, so the check
    // still holds if slimming stored the picture under another one. Targets outside a media
    // folder, such as a layout, are skipped.
    std::optional<std::string> medium;
    for (const auto& target : list_internal_targets(entries.at(text::ascii_lower(rels_name)))) {
        const auto path = resolve_rel_target(rels_name, target);
        if (path && path->find("media/") != std::string::npos) medium = text::ascii_lower(*path);
    }
    ASSERT_TRUE(medium);
    ASSERT_TRUE(entries.count(*medium)) << *medium;
    const auto size = picture_size(entries.at(*medium));
    ASSERT_TRUE(size);
    // Multiplying crosswise tests for 4:3 without a division, and holds at a reduced size too:
    // 800x600 gives 2400 on both sides, 400x300 gives 1200. A picture with only its width cut
    // would fail.
    EXPECT_EQ(size->first * 3, size->second * 4) << size->first << "x" << size->second;
}

}  // namespace
}  // namespace tevlo::compress
