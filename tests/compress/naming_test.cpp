/*
 * Checks how media get their final names after compression, so that references in the deck still
 * reach the right content. Most tests build MediaResult values by hand, pass them with a map of
 * merged duplicates to name_media_results, and compare the names, the rename map and the counts.
 * Rename map keys are lowercased input paths, while the values keep their case. The last test
 * builds a real deck, runs compress_pptx on it and follows the relationships of each slide to the
 * bytes it now shows.
 */
#include "compress/naming.hpp"

#include <gtest/gtest.h>

#include "core/text.hpp"

#include <map>

namespace tevlo::compress {
namespace {

using Map = std::unordered_map<std::string, std::string>;

// A medium that keeps its path. Tests that need a changed one with the same name set changed
// afterwards.
MediaResult kept(std::string path, std::string data = "kept") {
    MediaResult r;
    r.orig_path = path;
    r.new_path = std::move(path);
    r.ext = "png";
    r.data = std::move(data);
    r.kind = media::MediaKind::image;
    return r;
}

// new_path is the name the medium would like to have; name_media_results may give it another. It
// is computed before ext is moved from.
MediaResult reencoded(std::string path, std::string ext, std::string data = "new") {
    MediaResult r;
    r.orig_path = path;
    r.new_path = media::replace_extension(path, ext);
    r.ext = std::move(ext);
    r.data = std::move(data);
    r.changed = true;
    r.kind = media::MediaKind::image;
    return r;
}

std::vector<std::string> names_of(const NamedMedia& n) {
    std::vector<std::string> out;
    for (const auto& m : n.media) out.push_back(m.name);
    return out;
}

TEST(NameMediaResults, NoResults) {
    const auto n = name_media_results({}, {});
    EXPECT_TRUE(n.media.empty());
    EXPECT_TRUE(n.rename_map.empty());
    EXPECT_TRUE(n.new_extensions.empty());
    EXPECT_TRUE(n.crop_map.empty());
    EXPECT_EQ(n.total_media_after, 0u);
}

TEST(NameMediaResults, FinalNames) {
    struct Case {
        const char* what;
        std::vector<MediaResult> results;
        std::vector<std::string> names;
        Map rename_map;
    };
    // The wanted name differs from the input path in case alone. The original spelling must win
    // and no rename entry may appear, although changed is set.
    MediaResult case_only = kept("ppt/media/Image7.png");
    case_only.new_path = "ppt/media/image7.PNG";
    case_only.changed = true;
    // In the third case image1.png wants image1.jpg, which is taken, as is image1_opt1.jpg, so it
    // ends as image1_opt2.jpg. Kept media hold their names even when they come later in the list.
    // When two results want the same new name, the earlier one gets it. In the a.gif case a.png is
    // on its way to a.jpg, yet its old path still counts as taken, so a.gif becomes a_opt1.png.
    const Case cases[] = {
        {"kept name, even with a case-only difference", {case_only}, {"ppt/media/Image7.png"}, {}},
        {"plain new name",
         {reencoded("ppt/media/image1.png", "jpg")},
         {"ppt/media/image1.jpg"},
         {{"ppt/media/image1.png", "ppt/media/image1.jpg"}}},
        {"taken by another medium, then by its _opt1",
         {reencoded("ppt/media/image1.png", "jpg"), kept("ppt/media/image1.jpg"), kept("ppt/media/image1_opt1.jpg")},
         {"ppt/media/image1_opt2.jpg", "ppt/media/image1.jpg", "ppt/media/image1_opt1.jpg"},
         {{"ppt/media/image1.png", "ppt/media/image1_opt2.jpg"}}},
        {"taken test ignores case; stem keeps its case",
         {reencoded("ppt/media/Image1.png", "jpg"), kept("ppt/media/IMAGE1.JPG")},
         {"ppt/media/Image1_opt1.jpg", "ppt/media/IMAGE1.JPG"},
         {{"ppt/media/image1.png", "ppt/media/Image1_opt1.jpg"}}},
        {"stem cut at the last dot",
         {reencoded("ppt/media/photo.final.png", "jpg"), kept("ppt/media/photo.final.jpg")},
         {"ppt/media/photo.final_opt1.jpg", "ppt/media/photo.final.jpg"},
         {{"ppt/media/photo.final.png", "ppt/media/photo.final_opt1.jpg"}}},
        {"two results want the same name",
         {reencoded("ppt/media/x.png", "jpg"), reencoded("ppt/media/x.bmp", "jpg")},
         {"ppt/media/x.jpg", "ppt/media/x_opt1.jpg"},
         {{"ppt/media/x.png", "ppt/media/x.jpg"}, {"ppt/media/x.bmp", "ppt/media/x_opt1.jpg"}}},
        {"input paths stay taken when their medium moves",
         {reencoded("ppt/media/a.gif", "png"), reencoded("ppt/media/a.png", "jpg")},
         {"ppt/media/a_opt1.png", "ppt/media/a.jpg"},
         {{"ppt/media/a.gif", "ppt/media/a_opt1.png"}, {"ppt/media/a.png", "ppt/media/a.jpg"}}},
        {"numbered names stay in the medium's sub-folder",
         {reencoded("ppt/media/sub/pic.png", "jpg"), kept("ppt/media/sub/pic.jpg")},
         {"ppt/media/sub/pic_opt1.jpg", "ppt/media/sub/pic.jpg"},
         {{"ppt/media/sub/pic.png", "ppt/media/sub/pic_opt1.jpg"}}},
    };
    for (const auto& c : cases) {
        const auto n = name_media_results(c.results, {});
        EXPECT_EQ(names_of(n), c.names) << c.what;
        EXPECT_EQ(n.rename_map, c.rename_map) << c.what;
        EXPECT_EQ(n.total_media_after, c.results.size()) << c.what;
    }
}

TEST(NameMediaResults, MergedDuplicatesFollowTheirSurvivor) {
    // dup2.png was merged into Moved.png, which itself becomes Moved.jpg. The rename map must lead
    // from dup2.png straight to Moved.jpg, not to a name that is no longer written.
    const Map redirect = {{"ppt/media/dup1.png", "ppt/media/keep.png"}, {"ppt/media/dup2.png", "ppt/media/Moved.png"}};
    const auto n = name_media_results({kept("ppt/media/keep.png"), reencoded("ppt/media/Moved.png", "jpg")}, redirect);
    EXPECT_EQ(n.rename_map, (Map{{"ppt/media/dup1.png", "ppt/media/keep.png"},
                                 {"ppt/media/dup2.png", "ppt/media/Moved.jpg"},
                                 {"ppt/media/moved.png", "ppt/media/Moved.jpg"}}));
    // png is not listed, because the medium that stayed PNG brings no new extension.
    EXPECT_EQ(n.new_extensions, std::unordered_set<std::string>{"jpg"});
}

// Every reference must reach a written medium with the content it referred
// to, also when a new name would equal a merged duplicate's path.
TEST(NameMediaResults, NewNameNeverTakesAMergedDuplicatesPath) {
    struct Case {
        const char* what;
        std::vector<MediaResult> results;
        Map redirect;
    };
    // In the first case a.jpg leads to a.png while a.png wants to become a.jpg; taking that name
    // would make the two entries point at each other. The distinct data strings show which medium
    // a reference ends at.
    const Case cases[] = {
        // a.png's twin a.jpg was merged into a.png, which becomes JPEG.
        {"cycle through the medium's own duplicate", {reencoded("ppt/media/a.png", "jpg", "A")},
         {{"ppt/media/a.jpg", "ppt/media/a.png"}}},
        // b.jpg was a twin of c.png; b.png becomes JPEG.
        {"name of another group's duplicate",
         {reencoded("ppt/media/b.png", "jpg", "B"), kept("ppt/media/c.png", "C")},
         {{"ppt/media/b.jpg", "ppt/media/c.png"}}},
        {"_opt candidate equal to a duplicate",
         {reencoded("ppt/media/d.png", "jpg", "D"), kept("ppt/media/d.jpg", "DJ"), kept("ppt/media/e.png", "E")},
         {{"ppt/media/d_opt1.jpg", "ppt/media/e.png"}}},
    };
    for (const auto& c : cases) {
        // What each reference (by lowercased input path) must show.
        std::unordered_map<std::string, std::string> expected;
        for (const auto& r : c.results) expected[text::ascii_lower(r.orig_path)] = r.data;
        // This has to follow the loop above, since at() throws unless the survivor's own content
        // is already recorded.
        for (const auto& [dup, survivor] : c.redirect) expected[dup] = expected.at(text::ascii_lower(survivor));

        const auto n = name_media_results(c.results, c.redirect);
        std::unordered_map<std::string, std::string> written;
        // emplace reports false if two media get names that are equal without regard to case,
        // which would make them collide in the package.
        for (const auto& m : n.media) ASSERT_TRUE(written.emplace(text::ascii_lower(m.name), m.data).second) << c.what;
        for (const auto& [ref, content] : expected) {
            const auto renamed = n.rename_map.find(ref);
            // A path without a rename entry is a reference left as it was, so a medium must still
            // be written under that same path.
            const std::string target = renamed == n.rename_map.end() ? ref : text::ascii_lower(renamed->second);
            ASSERT_TRUE(written.count(target)) << c.what << ": " << ref << " -> " << target;
            EXPECT_EQ(written.at(target), content) << c.what << ": " << ref;
        }
    }
}

TEST(NameMediaResults, CountsAndCropMap) {
    std::vector<MediaResult> results;
    results.push_back(reencoded("ppt/media/a.png", "jpg"));
    results.back().cropped_picture = std::make_pair("ppt/slides/slide2.xml", "rId3");
    auto video = kept("ppt/media/v.mp4");
    video.kind = media::MediaKind::video;
    video.changed = true;
    results.push_back(video);
    auto other = kept("ppt/media/o.emf");
    other.kind = media::MediaKind::other;
    other.changed = true;
    results.push_back(other);
    auto b = kept("ppt/media/b.png");
    b.cropped_picture = std::make_pair("ppt/slides/slide2.xml", "rId1");
    b.changed = true;
    results.push_back(b);
    results.push_back(kept("ppt/media/c.png"));

    const auto n = name_media_results(results, {});
    // The two are a.png and b.png. c.png is unchanged, and the changed o.emf has kind other, which
    // none of these three counters includes.
    EXPECT_EQ(n.images_compressed, 2u);
    EXPECT_EQ(n.videos_compressed, 1u);
    EXPECT_EQ(n.audios_compressed, 0u);
    // The ids stand in the order of the results, not sorted.
    EXPECT_EQ(n.crop_map.at("ppt/slides/slide2.xml"), (std::vector<std::string>{"rId3", "rId1"}));
    EXPECT_EQ(n.rename_map.size(), 1u);  // changed media that kept their format get no entry
    EXPECT_EQ(n.total_media_after, 5u);
}

TEST(ResolveRenameChains, StopsAfterFourFurtherLookups) {
    // From a the first value is B, and four further lookups give C, D, E and F, so the entry for f
    // is not reached. From c three further lookups reach G, where the chain ends. Values are
    // lowercased to be looked up as keys, but the result keeps its case.
    const Map chain = {{"a", "B"}, {"b", "C"}, {"c", "D"}, {"d", "E"}, {"e", "F"}, {"f", "G"}};
    const auto out = resolve_rename_chains(chain);
    EXPECT_EQ(out.at("a"), "F");
    EXPECT_EQ(out.at("c"), "G");
    EXPECT_EQ(out.at("f"), "G");
}

}  // namespace
}  // namespace tevlo::compress

// ---- Through a whole slimming ----

#include "compress/compress.hpp"
#include "compress/rels.hpp"
#include "core/fs.hpp"
#include "core/process.hpp"
#include "package_check.hpp"
#include "support/deck_builder.hpp"

namespace tevlo::compress {
namespace {

// Returns an empty string if no slide shows the medium. The test below gives each medium one
// slide, so the first match is the only one.
std::string shown_slide(const std::map<std::string, std::string>& shown, const std::string& medium) {
    for (const auto& [slide, m] : shown)
        if (m == medium) return slide;
    return {};
}

// Every picture keeps showing what it showed: media that become JPEG under a
// taken name, in a sub-folder of the media folder, or whose new name is the
// path of a merged duplicate; media whose names relationship targets write
// with entities or percent escapes (R&amp;D.png, a%20b.png) are kept and
// repointed, the new names written escaped.
TEST(NamingPackage, EveryReferenceReachesItsMedium) {
    fs::TempDir dir("naming_package_");
    // Makes a one-frame 640 x 480 picture full of noise. Noise packs badly in PNG, which leaves
    // JPEG room to be smaller. The check uses EXPECT because ASSERT returns without a value, which
    // a lambda returning a string does not allow.
    auto noisy_png = [&](const std::string& name, const std::string& colour) {
        const auto path = dir.path() / name;
        const auto made = process::run({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                        "color=c=" + colour + ":size=640x480:rate=1", "-vf", "noise=alls=40:allf=u",
                                        "-frames:v", "1", path.string()});
        EXPECT_TRUE(made.ok()) << "ffmpeg is needed for this test";
        return fs::read_file(path);
    };
    const std::string red = noisy_png("red.png", "red");
    const std::string blue = noisy_png("blue.png", "blue");
    const std::string green = noisy_png("green.png", "green");
    const std::string yellow = noisy_png("yellow.png", "yellow");
    // The digit added to this text decides what is a duplicate: 1 occurs once, 2 is shared by two
    // media and 3 by three.
    const std::string other = "opaque bytes that no decoder takes";

    testing::DeckBuilder deck;
    // sub/pic.png becomes JPEG while sub/pic.jpg is taken.
    deck.add_media("ppt/media/sub/pic.png", red);
    deck.add_media("ppt/media/sub/pic.jpg", other + "1");
    // a.png becomes JPEG, while a.jpg is a merged twin of c.bin.
    deck.add_media("ppt/media/a.png", blue);
    deck.add_media("ppt/media/a.jpg", other + "2");
    deck.add_media("ppt/media/c.bin", other + "2");
    // Names that a Target writes escaped; M&M 'x'.bin survives its twins
    // z.bin and sub/twin.bin (another folder).
    deck.add_media("ppt/media/R&D.png", green);
    deck.add_media("ppt/media/a b.png", yellow);
    deck.add_media("ppt/media/M&M 'x'.bin", other + "3");
    deck.add_media("ppt/media/z.bin", other + "3");
    deck.add_media("ppt/media/sub/twin.bin", other + "3");
    std::map<std::string, std::string> shown;  // slide part -> medium it shows
    // Each medium gets its own slide, so no medium is an orphan. The pictures are placed at 640 x
    // 480 px, the pixel size of the PNGs.
    for (const char* media : {"ppt/media/sub/pic.png", "ppt/media/sub/pic.jpg", "ppt/media/a.png", "ppt/media/a.jpg",
                              "ppt/media/c.bin", "ppt/media/R&D.png", "ppt/media/a b.png", "ppt/media/M&M 'x'.bin",
                              "ppt/media/z.bin", "ppt/media/sub/twin.bin"})
        shown[deck.add_slide({{media, 640 * 9525, 480 * 9525}})] = media;
    deck.write(dir.path() / "in.pptx");
    std::map<std::string, std::string> original;  // medium -> its input bytes
    for (const auto& e : testing::read_package_entries(dir.path() / "in.pptx")) original[e.name] = e.data;

    std::map<std::string, std::string> in_rels;  // slide part -> its relationship part as written
    for (const auto& [slide, medium] : shown) {
        const auto slash = slide.rfind('/');
        // ppt/slides/slide1.xml, for example, gives ppt/slides/_rels/slide1.xml.rels.
        in_rels[slide] = original.at(slide.substr(0, slash) + "/_rels" + slide.substr(slash) + ".rels");
    }
    // The input must really hold the escaped spellings. Otherwise the replacements at the end
    // would find nothing to replace and would no longer test the escaping.
    ASSERT_NE(in_rels.at(shown_slide(shown, "ppt/media/R&D.png")).find("Target=\"../media/R&amp;D.png\""),
              std::string::npos);
    ASSERT_NE(in_rels.at(shown_slide(shown, "ppt/media/a b.png")).find("Target=\"../media/a%20b.png\""),
              std::string::npos);

    CompressOptions options;
    // The counts below depend on both of these being on by default.
    ASSERT_TRUE(options.prune_orphans);
    ASSERT_TRUE(options.deduplicate);
    const auto report = compress_pptx(dir.path() / "in.pptx", dir.path() / "out.pptx", options, {});
    // The four are the noisy PNGs. Of the opaque media, the pair loses one and the group of three
    // loses two, which makes three merged.
    EXPECT_EQ(report.images_compressed, 4u);
    EXPECT_EQ(report.duplicates_merged, 3u);
    EXPECT_EQ(report.orphans_removed, 0u);

    const auto entries = testing::read_package_entries(dir.path() / "out.pptx");
    EXPECT_EQ(testing::package_problems(entries), std::vector<std::string>{});
    std::map<std::string, std::string> out;
    // Keys are lowercased because part names are compared without regard to case; the lookups
    // below lowercase their side as well.
    for (const auto& e : entries) out[text::ascii_lower(e.name)] = e.data;
    for (const auto& [slide, medium] : shown) {
        const auto slash = slide.rfind('/');
        const std::string rels = slide.substr(0, slash) + "/_rels" + slide.substr(slash) + ".rels";
        std::optional<std::string> target;
        // A slide may have relationships to parts that are not media, so the resolved path is
        // filtered by its folder.
        for (const auto& t : list_internal_targets(out.at(text::ascii_lower(rels))))
            if (auto p = resolve_rel_target(rels, t); p && p->find("media/") != std::string::npos) target = *p;
        ASSERT_TRUE(target) << slide;
        ASSERT_TRUE(out.count(text::ascii_lower(*target))) << *target;
        const std::string& bytes = out.at(text::ascii_lower(*target));
        // A JPEG begins with the bytes FF D8, so this checks the content and not just the new
        // extension.
        if (medium.ends_with(".png")) {
            // Re-encoded: a JPEG in the medium's own folder.
            EXPECT_EQ(bytes.substr(0, 2), "\xFF\xD8") << medium << " -> " << *target;
            EXPECT_EQ(target->substr(0, target->rfind('/')), medium.substr(0, medium.rfind('/'))) << *target;
        } else {
            // For a merged duplicate the target is the survivor, whose bytes must equal those of
            // the medium the slide showed before.
            EXPECT_EQ(bytes, original.at(medium)) << medium << " -> " << *target;
        }
    }
    // pic.jpg is held by another medium. a.jpg is the path of a merged duplicate, which blocks the
    // name just as well.
    EXPECT_TRUE(out.count("ppt/media/sub/pic_opt1.jpg"));
    EXPECT_TRUE(out.count("ppt/media/a_opt1.jpg"));
    // New names are written escaped for the attribute; nothing else changes.
    auto out_rels = [&](const std::string& medium) {
        const std::string slide = shown_slide(shown, medium);
        const auto slash = slide.rfind('/');
        return out.at(text::ascii_lower(slide.substr(0, slash) + "/_rels" + slide.substr(slash) + ".rels"));
    };
    // The expected text is the whole input part with one name replaced, so a change anywhere else
    // in the part fails too.
    EXPECT_EQ(out_rels("ppt/media/R&D.png"),
              text::replace_all(in_rels.at(shown_slide(shown, "ppt/media/R&D.png")), "R&amp;D.png", "R&amp;D.jpg"));
    // The new name is escaped for XML only: the space is written as it is, although the input had
    // %20.
    EXPECT_EQ(out_rels("ppt/media/a b.png"),
              text::replace_all(in_rels.at(shown_slide(shown, "ppt/media/a b.png")), "a%20b.png", "a b.jpg"));
    EXPECT_EQ(out_rels("ppt/media/z.bin"), text::replace_all(in_rels.at(shown_slide(shown, "ppt/media/z.bin")),
                                                             "z.bin", "M&amp;M &apos;x&apos;.bin"));
    // The survivor lies in another folder than this twin, so the target is written as an absolute
    // path from the package root. For z.bin, in the survivor's own folder, changing the file name
    // was enough.
    EXPECT_EQ(out_rels("ppt/media/sub/twin.bin"),
              text::replace_all(in_rels.at(shown_slide(shown, "ppt/media/sub/twin.bin")), "../media/sub/twin.bin",
                                "/ppt/media/M&amp;M &apos;x&apos;.bin"));
}

}  // namespace
}  // namespace tevlo::compress
