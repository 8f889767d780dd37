#include "compress/deck_kind.hpp"

#include <gtest/gtest.h>

#include "compress/compress.hpp"
#include "core/zip.hpp"
#include "support/deck_builder.hpp"
#include "support/scratch.hpp"

namespace tevlo::compress {
namespace {

namespace stdfs = std::filesystem;
using testing::ScratchDir;

struct KindRow {
    const char* main_type;
    const char* ext;
};

constexpr KindRow kKinds[] = {
    {"application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml", "pptx"},
    {"application/vnd.ms-powerpoint.presentation.macroEnabled.main+xml", "pptm"},
    {"application/vnd.openxmlformats-officedocument.presentationml.slideshow.main+xml", "ppsx"},
    {"application/vnd.ms-powerpoint.slideshow.macroEnabled.main+xml", "ppsm"},
    {"application/vnd.openxmlformats-officedocument.presentationml.template.main+xml", "potx"},
    {"application/vnd.ms-powerpoint.template.macroEnabled.main+xml", "potm"},
};

std::string main_type_of(const stdfs::path& deck) {
    zip::ZipReader reader = zip::ZipReader::open(deck);
    const std::string types = reader.read(*reader.find("[Content_Types].xml"));
    for (const auto& k : kKinds)
        if (types.find(k.main_type) != std::string::npos) return k.main_type;
    return {};
}

TEST(DeckKind, EachKindKeepsItsExtensionThroughSlimming) {
    ScratchDir dir;
    for (const auto& kind : kKinds) {
        testing::DeckBuilder deck;
        deck.set_content_type("ppt/presentation.xml", kind.main_type);
        deck.add_slide();
        // Named .pptx whatever its kind: the name does not count.
        const stdfs::path input = dir / "Focus.pptx";
        deck.write(input);
        EXPECT_EQ(deck_kind_extension(input), kind.ext);
        const stdfs::path output = slimmed_deck_path(dir.path(), "Focus", "_slim", input);
        EXPECT_EQ(output, dir / (std::string("Focus_slim.") + kind.ext));
        compress_pptx(input, output, CompressOptions{}, nullptr);
        EXPECT_EQ(main_type_of(output), kind.main_type) << "nothing is converted between kinds";
        stdfs::remove(output);
    }
}

TEST(DeckKind, WhatCannotBeToldIsAPresentation) {
    ScratchDir dir;
    EXPECT_EQ(extension_for_main_content_type("APPLICATION/VND.MS-POWERPOINT.SLIDESHOW.MACROENABLED.MAIN+XML"), "ppsm");
    EXPECT_EQ(extension_for_main_content_type("application/vnd.openxmlformats-officedocument.presentationml.slide+xml"),
              "");

    testing::spit(dir / "junk.pptm", "not a zip");
    EXPECT_EQ(deck_kind_extension(dir / "junk.pptm"), "pptx");
    EXPECT_EQ(deck_kind_extension(dir / "absent.pptm"), "pptx");

    // Another main part than ppt/presentation.xml still tells the kind; the
    // presentation part's own Override wins over it.
    testing::DeckBuilder other;
    other.add_part("ppt/other.xml", "<x/>", kKinds[4].main_type);
    other.write(dir / "other.pptx");
    EXPECT_EQ(deck_kind_extension(dir / "other.pptx"), "pptx");
    testing::DeckBuilder only;
    only.set_content_type("ppt/presentation.xml", "application/xml");
    only.add_part("ppt/other.xml", "<x/>", kKinds[4].main_type);
    only.write(dir / "only.pptx");
    EXPECT_EQ(deck_kind_extension(dir / "only.pptx"), "potx");
}

TEST(DeckKind, TheDerivedNameFitsTheFileSystem) {
    ScratchDir dir;
    testing::DeckBuilder deck;
    deck.set_content_type("ppt/presentation.xml", kKinds[1].main_type);
    deck.write(dir / "d.pptm");
    std::string stem;
    for (int i = 0; i < 82; ++i) stem += "压";
    const stdfs::path p = slimmed_deck_path(dir.path(), stem, "_压缩版", dir / "d.pptm");
    const std::string name = p.filename().string();
    EXPECT_EQ(name.size(), 80u * 3 + 15);
    EXPECT_TRUE(name.ends_with("压_压缩版.pptm")) << name;
}

}  // namespace
}  // namespace tevlo::compress
