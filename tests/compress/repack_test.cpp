/*
 * Runs repack_package on small hand-made packages and checks the archive it writes. A test fills a
 * RepackInput with pointers to its own lists of parts and media, which must therefore outlive the
 * call, and then reads the result back in two ways. The zip reader gives names and contents, while
 * a separate walk over the local headers gives methods, time stamps and the zip64 mark. Further
 * tests cover output errors, a failure while workers wait for room, and media that come from files
 * or from the input package.
 */
#include "compress/repack.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <thread>

#include <tbb/task_arena.h>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/zip.hpp"

namespace tevlo::compress {
namespace {

// What a local file header says about its entry.
struct LocalHeader {
    std::string name;
    std::uint16_t version = 0;
    // 0 means stored and 8 means Deflate.
    std::uint16_t method = 0;
    std::uint16_t time = 0;
    std::uint16_t date = 0;
    // True when the zip64 extra field is present, whatever size the entry has.
    bool zip64 = false;
};

// Little-endian read; bytes at and at + 1 must exist. The casts matter: a plain char may be
// signed, and 0xFF would then widen to -1 and fill the high bits.
std::uint16_t get16(const std::string& s, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) | (static_cast<unsigned char>(s[at + 1]) << 8));
}
// The bytes 50 4B 03 04 give 0x4B50 and 0x0403, together 0x04034B50. The upper half is widened
// before the shift so that no bits are lost.
std::uint32_t get32(const std::string& s, std::size_t at) { return get16(s, at) | (std::uint32_t{get16(s, at + 2)} << 16); }
std::uint64_t get64(const std::string& s, std::size_t at) { return get32(s, at) | (std::uint64_t{get32(s, at + 4)} << 32); }

// Walks the local headers from the start of the file, seeking past the data.
std::vector<LocalHeader> local_headers(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<LocalHeader> out;
    std::uint64_t at = 0;
    for (;;) {
        std::string z(30, '\0');
        in.seekg(static_cast<std::streamoff>(at));
        // The central directory has another signature, so the walk ends at the first record that
        // is not a local header, or at a short read.
        if (!in.read(z.data(), 30) || get32(z, 0) != 0x04034b50) break;
        LocalHeader h;
        h.version = get16(z, 4);
        h.method = get16(z, 8);
        h.time = get16(z, 10);
        h.date = get16(z, 12);
        // The walk depends on the size standing in the header. An entry that gave its size only
        // after its data would say 0 here and end the walk early.
        std::uint64_t csize = get32(z, 18);
        const std::uint16_t nlen = get16(z, 26), xlen = get16(z, 28);
        std::string rest(nlen + xlen, '\0');
        if (!in.read(rest.data(), static_cast<std::streamsize>(rest.size()))) break;
        h.name = rest.substr(0, nlen);
        // The extra data is a row of fields, each with a 2-byte id, a 2-byte length and then its
        // content. The bound makes sure that the 4-byte head can be read.
        for (std::size_t x = nlen; x + 4 <= rest.size();) {
            const std::uint16_t id = get16(rest, x), len = get16(rest, x + 2);
            if (id == 0x0001) {
                h.zip64 = true;
                // The content starts at x + 4 with the 8-byte original size, so the compressed
                // size lies at x + 12. It is used only when the 32-bit size is the marker
                // 0xFFFFFFFF and the field is long enough to hold both.
                if (csize == 0xFFFFFFFFu && len >= 16) csize = get64(rest, x + 12);
            }
            x += 4 + len;
        }
        // A 5-byte name, no extra data and 3 bytes of content put the next header 30 + 5 + 3 = 38
        // bytes further on.
        at += 30 + rest.size() + csize;
        out.push_back(std::move(h));
    }
    return out;
}

// Returns the uncompressed contents in the order of the archive's index, so tests can address
// entries by position.
std::vector<std::pair<std::string, std::string>> read_back(const std::filesystem::path& file) {
    auto reader = zip::ZipReader::open(file);
    std::vector<std::pair<std::string, std::string>> out;
    for (std::uint64_t i = 0; i < reader.size(); ++i) out.emplace_back(reader.entry(i).name, reader.read(i));
    return out;
}

struct Events {
    std::vector<media::CompressProgress> list;
    media::ProgressCallback callback() {
        // The callback holds a pointer to this object, so the object must stay in place until the
        // repack ends. The list has no lock and must not be filled from two threads at once.
        return [this](media::CompressProgress p) { list.push_back(std::move(p)); };
    }
};

class RepackTest : public ::testing::Test {
protected:
    // The fixture is built anew for each test, so each one gets its own folder.
    fs::TempDir dir{"repack_test_"};
};

TEST_F(RepackTest, EntryOrderMethodsTimeAndRewrites) {
    const std::string slide =
        R"(<p:sld><p:pic><a:blip r:embed="rId2"/><a:srcRect l="20000"/></p:pic></p:sld>)";
    // Parts keep the order given here. Two rows must come through unchanged: the content types
    // file below docProps, because only the one at the root counts, and slide2, whose leading 0xFF
    // makes it invalid UTF-8 although the crop map names it.
    std::vector<PackagePart> parts = {
        {"[Content_Types].XML", R"(<Types><Override PartName="/ppt/media/image3.png" ContentType="image/png"/></Types>)"},
        {"docProps/[Content_Types].xml", R"(<Types><Override PartName="/ppt/media/image3.png"/></Types>)"},
        {"ppt/slides/slide1.xml", slide},
        {"ppt/slides/slide2.xml", "\xff" + slide},
        {"ppt/slides/_rels/slide1.xml.rels", R"(<Relationship Id="rId2" Target="../media/image3.png"/>)"},
        {"a.zip", "zip"},
        {"b.aac", "aac"},
        {"png", "whole name"},
        {"ppt/a.b/c", "c"},
    };
    // Given out of order on purpose, since media are sorted by name on writing. The renamed
    // picture already carries its new name, image3.jpg.
    std::vector<PackagePart> media = {
        {"ppt/media/image2.png", "2"}, {"ppt/media/image10.png", "10"}, {"ppt/media/IMAGE1.PNG", "1"},
        {"ppt/media/x.aac", "x"},      {"ppt/media/y.zip", "y"},        {"ppt/media/image1", "plain"},
        {"ppt/media/image3.jpg", "3"},
    };
    // Maps old names to new ones. It drives the rewrite of relationship targets and drops the
    // Override for the old name.
    const std::unordered_map<std::string, std::string> renames = {{"ppt/media/image3.png", "ppt/media/image3.jpg"}};
    // An extension the package did not have before needs a Default entry in the content types.
    const std::unordered_set<std::string> exts = {"jpg"};
    const std::unordered_set<std::string> removed;
    // For each slide, the relationship ids of the pictures whose crop rectangle is to be emptied.
    const std::unordered_map<std::string, std::vector<std::string>> crops = {
        {"ppt/slides/slide1.xml", {"rId2"}}, {"ppt/slides/slide2.xml", {"rId2"}}};
    Events events;
    RepackInput in;
    in.output = dir.path() / "out.pptx";
    in.package_parts = &parts;
    in.media = &media;
    in.rename_map = &renames;
    in.new_extensions = &exts;
    in.removed_parts = &removed;
    in.crop_map = &crops;
    in.media_before_bytes = 3 * 1048576;
    in.assets_total = 7;
    in.images_total = 5;
    in.callback = events.callback();
    // The result is the sum of the media bytes, here 12; package parts are not counted.
    EXPECT_EQ(repack_package(in), 1u + 1 + 2 + 1 + 1 + 5 + 1);

    const auto headers = local_headers(in.output);
    struct Want {
        std::string name;
        std::uint16_t method;
    };
    // The nine parts come first, then the media in byte order: upper case before lower, image1
    // before image10.png, and image10.png before image2.png. The zip and aac rows show that the
    // stored extensions differ between parts and media. A name without a dot, such as png, is
    // matched as a whole.
    const std::vector<Want> want = {
        {"[Content_Types].XML", 8}, {"docProps/[Content_Types].xml", 8}, {"ppt/slides/slide1.xml", 8},
        {"ppt/slides/slide2.xml", 8}, {"ppt/slides/_rels/slide1.xml.rels", 8}, {"a.zip", 0},
        {"b.aac", 8}, {"png", 0}, {"ppt/a.b/c", 8},
        {"ppt/media/IMAGE1.PNG", 0}, {"ppt/media/image1", 8}, {"ppt/media/image10.png", 0},
        {"ppt/media/image2.png", 0}, {"ppt/media/image3.jpg", 0}, {"ppt/media/x.aac", 0}, {"ppt/media/y.zip", 8},
    };
    ASSERT_EQ(headers.size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) {
        EXPECT_EQ(headers[k].name, want[k].name);
        EXPECT_EQ(headers[k].method, want[k].method) << want[k].name;
        // 0x0021 is the DOS date 1 January 1980: year offset 0, month 1, day 1. A fixed stamp
        // keeps the output independent of the clock.
        EXPECT_EQ(headers[k].date, 0x0021) << want[k].name;
        EXPECT_EQ(headers[k].time, 0) << want[k].name;
        EXPECT_FALSE(headers[k].zip64) << want[k].name;
    }

    const auto entries = read_back(in.output);
    EXPECT_EQ(entries[0].second, R"(<Types><Default Extension="jpg" ContentType="image/jpeg"/></Types>)");
    EXPECT_EQ(entries[1].second, R"(<Types><Override PartName="/ppt/media/image3.png"/></Types>)");
    EXPECT_EQ(entries[2].second, R"(<p:sld><p:pic><a:blip r:embed="rId2"/><a:srcRect/></p:pic></p:sld>)");
    EXPECT_EQ(entries[3].second, "\xff" + slide);
    EXPECT_EQ(entries[4].second, R"(<Relationship Id="rId2" Target="../media/image3.jpg"/>)");
    // Entry 9 is the first medium after the nine parts, at 0 to 8.
    EXPECT_EQ(entries[9].second, "1");

    // A quick repack sends only its opening event.
    ASSERT_EQ(events.list.size(), 1u);
    const auto& e = events.list[0];
    EXPECT_EQ(e.stage, "repack");
    EXPECT_EQ(e.message, "正在重写引用关系并重新打包 PPTX...");
    // The first figure is media_before_bytes, 3 * 1048576 bytes or 3.0 MB; the 12 bytes of media
    // round to 0.0 MB.
    EXPECT_EQ(e.detail, "媒体体积 3.0 MB → 0.0 MB · 保持 100% 原始版式与动画");
    EXPECT_EQ(e.percent, 88);
    // The event reports all assets as done, because the work on the media is over when repacking
    // starts.
    EXPECT_EQ(e.assets_done, 7u);
    EXPECT_EQ(e.assets_total, 7u);
    EXPECT_EQ(e.images_done, 5u);
    EXPECT_EQ(e.videos_total, 0u);
    EXPECT_TRUE(e.active_tasks.empty());
    EXPECT_FALSE(e.log_line);
}

// The other lists are left unset, so the call must manage without them, and the relationships must
// come back byte for byte.
TEST_F(RepackTest, RelationshipPartsCopiedWhileNothingIsRenamed) {
    const std::string rels = R"(<Relationship Id="a" Target="../media/image1.png"/>)";
    std::vector<PackagePart> parts = {{"ppt/slides/_rels/slide1.xml.rels", rels}};
    RepackInput in;
    in.output = dir.path() / "deep" / "er" / "out.pptx";  // missing folders are created
    in.package_parts = &parts;
    repack_package(in);
    const auto entries = read_back(in.output);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].second, rels);
}

// Neither parts nor media are set. The result must still be an archive that opens, and the opening
// event is still sent.
TEST_F(RepackTest, EmptyPackage) {
    Events events;
    RepackInput in;
    in.output = dir.path() / "empty.pptx";
    in.callback = events.callback();
    EXPECT_EQ(repack_package(in), 0u);
    EXPECT_TRUE(read_back(in.output).empty());
    EXPECT_EQ(events.list.size(), 1u);
}

TEST_F(RepackTest, LargeFileFlagAbove64MiB) {
    // The first part is exactly 64 MiB and the second one byte more, so the flag must change
    // between them. The png extension keeps both stored.
    std::vector<PackagePart> parts = {{"ppt/embeddings/a.png", std::string(67'108'864, 'a')},
                                      {"ppt/embeddings/b.png", std::string(67'108'865, 'b')}};
    RepackInput in;
    in.output = dir.path() / "big.pptx";
    in.package_parts = &parts;
    repack_package(in);
    const auto headers = local_headers(in.output);
    ASSERT_EQ(headers.size(), 2u);
    EXPECT_FALSE(headers[0].zip64);
    EXPECT_TRUE(headers[1].zip64);
    EXPECT_EQ(zip::ZipReader::open(in.output).entry(1).size, 67'108'865u);
}

TEST_F(RepackTest, OutputErrors) {
    // The output names a folder: the file cannot be created.
    RepackInput in;
    in.output = dir.path();
    try {
        repack_package(in);
        FAIL() << "no error";
    } catch (const Error& e) {
        // The message is compared in full, so changing its wording means changing this line.
        EXPECT_EQ(e.message(), "the output path " + dir.path().string() + " is a folder");
    }
    // A file stands where a folder is needed.
    fs::write_file(dir.path() / "file", "x");
    // The parent of the output is a plain file, so the folder cannot be created.
    in.output = dir.path() / "file" / "out.pptx";
    EXPECT_THROW(repack_package(in), Error);
}

// The first medium fails while the media after it, prepared ahead, hold
// more bytes than may wait: the workers waiting for room are let go and the
// failure comes back instead of a hang.
TEST_F(RepackTest, FailureWhileMediaWaitAheadIsReported) {
    std::vector<PackagePart> media;
    PackagePart broken;
    // Sorts before all the m names, so the broken medium is the first to be written and the others
    // can only wait behind it.
    broken.name = "ppt/media/a.png";
    broken.input_entry = 0;
    broken.stream_size = 1000;
    media.push_back(std::move(broken));
    // Twelve media read whole from one 16 MiB file: more than the room
    // ahead holds, so the workers that prepare them end up waiting.
    const auto medium = dir.path() / "medium.bin";
    fs::write_file(medium, std::string(kWholeEntryBytes, 'm'));
    // Twelve times 16 MiB is 192 MiB once read, but all entries share one file, so the disk holds
    // only 16 MiB.
    for (int i = 10; i < 22; ++i) {
        PackagePart m;
        m.name = "ppt/media/m" + std::to_string(i) + ".png";
        m.file = medium;
        m.stream_size = kWholeEntryBytes;
        media.push_back(std::move(m));
    }
    RepackInput in;
    in.output = dir.path() / "out.pptx";
    in.media = &media;
    in.read_entry = [](std::uint64_t, const std::function<void(std::string_view)>&) {
        // Long enough for the other workers to fill the room ahead.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        throw Error("the input entry is damaged");
    };
    // Four slots let one thread sit in the failing read while others prepare media. A lost wake-up
    // would show as a test that never ends.
    tbb::task_arena arena(4);
    arena.execute([&] { EXPECT_THROW(repack_package(in), Error); });
}

// Zip is stored only as a part and aac only as a medium. Case does not matter, and a medium
// without an extension is deflated.
TEST(StoredExtensions, PartsAndMediaDifferInOneMember) {
    EXPECT_TRUE(stored_as_part("a.zip"));
    EXPECT_FALSE(stored_as_medium("a.zip"));
    EXPECT_FALSE(stored_as_part("a.aac"));
    EXPECT_TRUE(stored_as_medium("a.aac"));
    EXPECT_TRUE(stored_as_medium("ppt/media/IMAGE1.PNG"));
    EXPECT_FALSE(stored_as_medium("ppt/media/image1"));
}

TEST(SortPartsByName, ByteOrderAndStable) {
    std::vector<PackagePart> parts = {{"b", "1"}, {"B", "x"}, {"a10", ""}, {"a2", ""}, {"a1", ""}, {"b", "2"}};
    sort_parts_by_name(parts);
    std::vector<std::string> names;
    // Name and data are joined so that the two parts named b can be told apart: b1 before b2 shows
    // that equal names keep their order.
    for (const auto& p : parts) names.push_back(p.name + p.data);
    EXPECT_EQ(names, (std::vector<std::string>{"Bx", "a1", "a10", "a2", "b1", "b2"}));
}

// Media not held in memory: from an input entry or a temporary file, small
// ones read whole, large ones written in pieces, with the usual methods.
TEST(StreamedMedia, FromTheInputAndFromFilesWholeOrInPieces) {
    fs::TempDir dir("tevlo_repack_stream_");
    // 4096 bytes above the limit for reading whole, so this medium has to be written in pieces.
    std::string noise(kWholeEntryBytes + 4096, '\0');
    std::uint32_t x = 12345;
    for (auto& c : noise) {
        x = x * 1103515245u + 12345u;
        // Takes the top byte, because the low bits of such a generator repeat after short periods.
        // The fixed seed gives the same bytes on each run.
        c = static_cast<char>(x >> 24);
    }
    const std::string text = std::string(kWholeEntryBytes + 100, 'a');
    fs::write_file(dir.path() / "big.out.mp4", noise);
    fs::write_file(dir.path() / "small.out.png", "small picture");
    // The "input package": entry 7 holds the text, entry 9 a small medium.
    const EntryReader read_entry = [&](std::uint64_t entry, const std::function<void(std::string_view)>& sink) {
        // The conditional yields a temporary string, which the reference keeps alive until the
        // reader returns. The pieces passed to the sink are views into it and are valid only
        // during the call.
        const std::string& bytes = entry == 7 ? text : std::string("tiny");
        for (std::size_t at = 0; at < bytes.size(); at += 1 << 20)
            sink(std::string_view(bytes).substr(at, 1 << 20));
    };
    std::vector<PackagePart> parts = {{"[Content_Types].xml", "<Types/>"}};
    // Each medium names one source, a file or an input entry, and stream_size states its exact
    // length, such as 13 for "small picture".
    std::vector<PackagePart> media(4);
    media[0].name = "ppt/media/media1.mp4";
    media[0].file = dir.path() / "big.out.mp4";
    media[0].stream_size = noise.size();
    media[1].name = "ppt/media/image1.png";
    media[1].file = dir.path() / "small.out.png";
    media[1].stream_size = 13;
    media[2].name = "ppt/media/data.bin";
    media[2].input_entry = 7;
    media[2].stream_size = text.size();
    media[3].name = "ppt/media/image2.png";
    media[3].input_entry = 9;
    media[3].stream_size = 4;
    RepackInput in;
    in.output = dir.path() / "out.pptx";
    in.package_parts = &parts;
    in.media = &media;
    in.read_entry = read_entry;
    EXPECT_EQ(repack_package(in), noise.size() + 13 + text.size() + 4);

    auto r = zip::ZipReader::open(in.output);
    std::map<std::string, std::pair<std::string, std::uint64_t>> got;
    // Keyed by name, because the media are written in sorted order and not in the order set up
    // above.
    for (std::uint64_t i = 0; i < r.size(); ++i) got[r.entry(i).name] = {r.read(i), r.entry(i).comp_size};
    EXPECT_EQ(got["ppt/media/media1.mp4"].first, noise);
    EXPECT_EQ(got["ppt/media/media1.mp4"].second, noise.size());  // Stored
    EXPECT_EQ(got["ppt/media/image1.png"].first, "small picture");
    EXPECT_EQ(got["ppt/media/data.bin"].first, text);
    // A long run of one letter deflates to far less than a hundredth of its size, so this fails if
    // the medium is stored.
    EXPECT_LT(got["ppt/media/data.bin"].second, text.size() / 100);  // Deflate
    EXPECT_EQ(got["ppt/media/image2.png"].first, "tiny");
    for (const auto& h : local_headers(in.output)) EXPECT_EQ(h.date, zip::kDosDate1980) << h.name;
}

}  // namespace
}  // namespace tevlo::compress
