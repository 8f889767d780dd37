/*
 * Checks how the kind of a deck, and so the extension of its slimmed copy, is told from the
 * content types inside the package. Each package test writes a deck with DeckBuilder into a
 * scratch directory and passes its path to deck_kind_extension or slimmed_deck_path, and one test
 * goes on through compress_pptx. Three outcomes are kept apart: content types that name a kind
 * decide it, content types that cannot be read leave it to the file's name, and everything else is
 * a pptx. A last group bounds the memory of the reading and the length of the derived name.
 */
#include "compress/deck_kind.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "package_check.hpp"

#include "compress/compress.hpp"
#include "compress/content_types.hpp"
#include "core/zip.hpp"
#include "support/deck_builder.hpp"
#include "support/scratch.hpp"

namespace tevlo::compress {
namespace {

using tevlo::testing::ascii_as_utf16;

namespace stdfs = std::filesystem;
using testing::ScratchDir;

struct KindRow {
    const char* main_type;
    const char* ext;
};

// The tests below pick rows by position: 0 is pptx, 1 pptm, 4 potx and 5 potm. Reordering the
// table changes what they check. No main type is contained in another, so the substring search in
// main_type_of finds the same row in whatever order they stand.
constexpr KindRow kKinds[] = {
    {"application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml", "pptx"},
    {"application/vnd.ms-powerpoint.presentation.macroEnabled.main+xml", "pptm"},
    {"application/vnd.openxmlformats-officedocument.presentationml.slideshow.main+xml", "ppsx"},
    {"application/vnd.ms-powerpoint.slideshow.macroEnabled.main+xml", "ppsm"},
    {"application/vnd.openxmlformats-officedocument.presentationml.template.main+xml", "potx"},
    {"application/vnd.ms-powerpoint.template.macroEnabled.main+xml", "potm"},
};

// `n` empty elements of one letter: the shortest text a tag can have.
std::string tiny_tags(std::size_t n) {
    std::string s;
    // Each tag is exactly four bytes, a figure the memory test relies on when it divides a byte
    // budget by 4.
    s.reserve(n * 4);
    for (std::size_t i = 0; i < n; ++i) s += "<a/>";
    return s;
}

// Searches the raw text, so it only suits content types written plainly, without references or
// UTF-16. The deck must have the part. A deck that names no known kind gives an empty string,
// which equals no row's type and so fails the caller's comparison.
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
        // For the second row, a file called Focus.pptx must answer "pptm", and the path derived
        // next must end in Focus_slim.pptm.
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
    // Types compare without regard to letter case. A type that is no main type, such as a single
    // slide's, gives an empty string here; turning that into "pptx" is left to
    // deck_kind_extension.
    EXPECT_EQ(extension_for_main_content_type("APPLICATION/VND.MS-POWERPOINT.SLIDESHOW.MACROENABLED.MAIN+XML"), "ppsm");
    EXPECT_EQ(extension_for_main_content_type("application/vnd.openxmlformats-officedocument.presentationml.slide+xml"),
              "");

    testing::spit(dir / "junk.pptm", "not a zip");
    // Neither path leads to a package, and then the name's own "pptm" is not used. That differs
    // from a package that opens but whose content types cannot be read, where the name does
    // decide.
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

// The content types are read by XML's rules: what a comment, CDATA or
// processing instruction holds is no declaration, and spacing, quoting,
// references and the part's encoding do not hide one.
TEST(DeckKind, ContentTypesAreReadByXmlRules) {
    // The three types play different parts in the cases: pptm is the real declaration in an
    // unusual spelling that must still be found, potm is a decoy where no declaration may be seen,
    // and pptx is the real one next to a decoy. An answer of "potx" or "potm" therefore points to
    // a wrong reading.
    const std::string pptm = kKinds[1].main_type, potm = kKinds[5].main_type, pptx = kKinds[0].main_type;
    // Kept apart from the root element because the document type case has to insert its DOCTYPE
    // between the two, and cuts this prefix off by its length.
    const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n";
    const auto types = [&](const std::string& body) {
        return decl +
               "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
               "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
               "<Default Extension=\"xml\" ContentType=\"application/xml\"/>" +
               body + "</Types>";
    };
    const auto main = [](const std::string& type) {
        return "<Override PartName=\"/ppt/presentation.xml\" ContentType=\"" + type + "\"/>";
    };
    const std::string plain = types(main(pptm));
    // Drops the four characters "+xml". The cases put the plus back as &#43; or &#x2B;, which are
    // the same character, since hexadecimal 2B is 43.
    const std::string macro_plus = pptm.substr(0, pptm.size() - 4);  // up to "main"
    // The filling alone is as long as the limit and the delimiters add seven bytes, so the part is
    // too large whatever follows, though its XML is well-formed.
    const std::string big_comment = "<!--" + std::string(kContentTypesLimit, ' ') + "-->";
    // Where the name has to decide, it disagrees with the declaration inside: the oversized part
    // declares pptx in a file named .pptm and must give "pptm". Focus.bin names no kind and falls
    // back to "pptx", even with pptm declared. Focus.PPSX shows that the extension is lowered. The
    // lone surrogate is D800 in little-endian order, appended with no partner after otherwise good
    // text.
    const struct {
        const char* what;
        std::string content_types;
        const char* input;
        const char* kind;
    } cases[] = {
        {"spaces around =", types("<Override PartName = \"/ppt/presentation.xml\"\n\tContentType =\t'" + pptm + "' />"),
         "Focus.pptx", "pptm"},
        {"decimal reference", types(main(macro_plus + "&#43;xml")), "Focus.pptx", "pptm"},
        {"hexadecimal reference", types(main(macro_plus + "&#x2B;xml")), "Focus.pptx", "pptm"},
        {"part name with references", types("<Override PartName=\"/ppt/presentation&#46;xml\" ContentType=\"" + pptm +
                                            "\"/>"),
         "Focus.pptx", "pptm"},
        {"an attribute that ends like ContentType",
         types("<Override xContentType=\"" + potm + "\" PartName=\"/ppt/presentation.xml\" ContentType=\"" + pptm +
               "\"/>"),
         "Focus.pptx", "pptm"},
        {"'>' in an attribute value",
         types("<Override Note=\"a>b\" PartName=\"/ppt/presentation.xml\" ContentType=\"" + pptm + "\"/>"),
         "Focus.pptx", "pptm"},
        {"an element with an end tag", types("<Override PartName=\"/ppt/presentation.xml\" ContentType=\"" + pptm +
                                             "\"></Override>"),
         "Focus.pptx", "pptm"},
        {"UTF-8 with a byte-order mark", "\xEF\xBB\xBF" + plain, "Focus.pptx", "pptm"},
        {"UTF-16 LE", ascii_as_utf16(plain, false), "Focus.pptx", "pptm"},
        {"UTF-16 BE", ascii_as_utf16(plain, true), "Focus.pptx", "pptm"},
        {"Override in a comment", types("<!-- " + main(potm) + " -->" + main(pptx)), "Focus.pptx", "pptx"},
        {"Override in CDATA", types("<![CDATA[" + main(potm) + "]]>" + main(pptx)), "Focus.pptx", "pptx"},
        {"Override in a processing instruction", types("<?note " + main(potm) + " ?>" + main(pptx)), "Focus.pptx",
         "pptx"},
        {"Override in the document type",
         decl + "<!DOCTYPE Types [<!ENTITY x '" + main(potm) + "'>]>" + types(main(pptx)).substr(decl.size()),
         "Focus.pptx", "pptx"},
        {"Override in another element", types("<Extra>" + main(potm) + "</Extra>" + main(pptx)), "Focus.pptx", "pptx"},
        // Content types that cannot be read: the input's name tells the kind.
        {"too large to read", types(big_comment + main(pptx)), "Focus.pptm", "pptm"},
        {"too large, named as no kind", types(big_comment + main(pptm)), "Focus.bin", "pptx"},
        {"not well-formed", types("<!-- " + main(pptx)), "Focus.potx", "potx"},
        {"UTF-16 with a lone surrogate", ascii_as_utf16(plain, false) + std::string("\x00\xD8", 2), "Focus.PPSX", "ppsx"},
        {"more tags than declarations take", types(main(pptx) + tiny_tags(kContentTypesMaxItems)), "Focus.pptm",
         "pptm"},
        // Read, and naming no kind: a presentation, whatever the name.
        {"no main part", types(""), "Focus.pptm", "pptx"},
    };
    ScratchDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::DeckBuilder deck;
        // The test supplies the whole part itself, so that the reader meets the exact bytes of the
        // case, byte-order marks and broken markup included.
        deck.add_part("[Content_Types].xml", c.content_types);
        deck.write(dir / c.input);
        EXPECT_EQ(deck_kind_extension(dir / c.input), c.kind);
    }
}

// The second field of statm is the resident size in pages, hence the multiplication. If the file
// cannot be read the result is 0, which makes the caller count the child's whole peak as growth.
std::uint64_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Content types as large as are read, all of the shortest tags: reading
// them takes a small multiple of the part, not a record for every tag. The
// reading is measured in a child, by its peak as wait4 gives it.
TEST(DeckKind, ContentTypesOfTinyTagsAreReadInBoundedMemory) {
    // The 64 bytes held back leave room for the 15 of the root's two tags, so the part ends at
    // least 49 bytes under the limit and is not turned away for its size.
    const std::string part = "<Types>" + tiny_tags((kContentTypesLimit - 64) / 4) + "</Types>";
    // Taken after the part is built and right before the fork: the child starts with the parent's
    // pages, and these must not count as memory used by the reading.
    const std::uint64_t start = resident_bytes();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // _exit ends the child without running exit handlers or flushing stdio buffers copied from the
    // parent, so the test framework does not finish twice. Status 0 means that no content types
    // came back.
    if (pid == 0) ::_exit(read_content_types(part) ? 1 : 0);
    int status = 0;
    rusage ru{};
    // A signal can interrupt the wait before the child has ended; only then is it repeated.
    while (::wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "read as content types";
    // Linux gives ru_maxrss in KiB.
    const std::uint64_t peak = static_cast<std::uint64_t>(ru.ru_maxrss) * 1024;
    // The min keeps the unsigned subtraction from wrapping when the child's peak is below the
    // parent's size: a start of 50 MiB and a peak of 48 count as no growth.
    EXPECT_LT(peak - std::min(peak, start), 8 * part.size()) << "bytes of growth for " << part.size();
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
    // The 82 characters of the stem take 246 bytes, and the suffix (10) with ".pptm" (5) would
    // make 261, past the usual limit of 255 for a file name. Cutting to 80 characters gives 240 +
    // 15 = 255; 81 would give 258.
    EXPECT_EQ(name.size(), 80u * 3 + 15);
    // The cut must fall between characters, never inside the three bytes of one, and must spare
    // the suffix and the extension.
    EXPECT_TRUE(name.ends_with("压_压缩版.pptm")) << name;
}

}  // namespace
}  // namespace tevlo::compress
