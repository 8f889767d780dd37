// Designated initializers leave the other option fields at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/process.hpp"
#include "core/zip.hpp"
#include "compress/zip_forge.hpp"

namespace tz = tevlo::zip;
namespace tf = tevlo::fs;
namespace stdfs = std::filesystem;

namespace {

// The fixed seed gives the same bytes on each run, so a failure can be repeated. Such data hardly
// compresses, which suits entries that stand for images.
std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// Returns exactly n bytes of one repeated line, which Deflate shrinks strongly. The loop may
// overshoot by part of a line and the resize cuts that off.
std::string text_bytes(std::size_t n) {
    std::string s;
    while (s.size() < n) s += "<p:sp><p:txBody>slide text 12345</p:txBody></p:sp>\n";
    s.resize(n);
    return s;
}

// Reads a little-endian field; the caller makes sure that both bytes exist. The casts to unsigned
// char stop a byte of 0x80 or more from being sign-extended over the other half.
std::uint16_t le16(const std::string& s, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) |
                                      (static_cast<unsigned char>(s[at + 1]) << 8));
}
// The low half comes first: bytes 50 4B 03 04 give 0x4B50 and 0x0403, together 0x04034B50.
std::uint32_t le32(const std::string& s, std::size_t at) {
    return le16(s, at) | (static_cast<std::uint32_t>(le16(s, at + 2)) << 16);
}
// Overwrites four existing bytes and does not grow the string, so offsets found earlier stay
// valid.
void set_le32(std::string& s, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
void set_le16(std::string& s, std::size_t at, std::uint16_t v) {
    s[at] = static_cast<char>(v & 0xFF);
    s[at + 1] = static_cast<char>(v >> 8);
}
// Finds a record signature in its stored byte order, or returns npos. Entry data can contain the
// same four bytes, so a hit is not proof of a header.
std::size_t find_sig(const std::string& s, std::uint32_t sig, std::size_t from = 0) {
    std::string pat(4, '\0');
    set_le32(pat, 0, sig);
    return s.find(pat, from);
}

// Expects `fn` to throw a tevlo::Error whose message or causes contain `needle`.
template <class Fn>
void expect_error(Fn fn, const std::string& needle) {
    try {
        fn();
        // This failure is not fatal, so the checks after the call still run.
        ADD_FAILURE() << "no error; expected one containing: " << needle;
    } catch (const tevlo::Error& e) {
        // Message and causes are joined because the wanted text, such as a system error, may sit
        // in either.
        std::string all = e.message();
        for (const auto& c : e.causes()) all += " | " + c;
        EXPECT_NE(all.find(needle), std::string::npos) << "got: " << all;
    }
}

bool have(const char* tool) { return tevlo::process::find_on_path(tool).has_value(); }

// `unzip -t` must report no errors.
void expect_unzip_ok(const stdfs::path& zip) {
    // GTEST_SKIP returns from this helper only; the calling test goes on with its remaining
    // checks.
    if (!have("unzip")) GTEST_SKIP() << "unzip not installed";
    auto r = tevlo::process::run({"unzip", "-tqq", zip.string()},
                                 {.capture_stdout = true, .capture_stderr = true});
    EXPECT_TRUE(r.ok()) << r.out << r.err;
}

// Python's zipfile reads every entry (checking CRCs) and prints
// "name:size:method:date_time" lines.
std::string python_listing(const stdfs::path& zip) {
    // Reading an entry with a wrong CRC raises in Python, so the script then exits with an error
    // and the check on r.ok() fails. The last printed field is the upper half of the external
    // attributes in octal, where the Unix mode is kept.
    auto r = tevlo::process::run(
        {"python3", "-c",
         "import sys, zipfile\n"
         "z = zipfile.ZipFile(sys.argv[1])\n"
         "for i in z.infolist():\n"
         "    d = z.read(i)\n"
         "    print(f'{i.filename}:{len(d)}:{i.compress_type}:{i.date_time}:{oct(i.external_attr >> 16)}')\n",
         zip.string()},
        {.capture_stdout = true, .capture_stderr = true});
    EXPECT_TRUE(r.ok()) << r.err;
    return r.out;
}

}  // namespace

TEST(ZipWriter, RoundTripThroughEveryReader) {
    tf::TempDir dir("tevlo_test_");
    const auto path = dir.path() / "out.pptx";
    const std::string xml = text_bytes(200000);
    // 3 << 20 is 3145728 bytes, the size expected again in the Python listing.
    const std::string png = random_bytes(3 << 20, 1);  // larger than the write buffer
    const std::string big_xml = text_bytes(5 << 20);
    tz::EntryOptions deflate;  // Deflate level 9, 1980-01-01 00:00
    tz::EntryOptions stored{.deflate = false};
    tz::EntryOptions flagged{.deflate = true, .zip64 = true};
    // The date packs year - 1980, month and day as 45, 4 and 17. The time packs hour, minute and
    // half seconds as 13, 26 and 30, so the seconds read back as 60.
    tz::EntryOptions dated{.deflate = false, .dos_date = 0x5A91, .dos_time = 0x6B5E};  // 2025-04-17 13:26:60
    {
        // The block ends the writer's life before the file is opened for reading.
        auto w = tz::ZipWriter::create_file(path);
        w.add("[Content_Types].xml", xml, deflate);
        w.add("ppt/media/image1.png", png, stored);
        w.add("ppt/empty.xml", "", deflate);
        w.add("ppt/zip64.xml", xml, flagged);
        // The same options go to both calls, since preparing and writing are separate steps that
        // must agree on the method.
        w.add_prepared("ppt/prepared.bin", tz::prepare_entry(png, stored), stored);
        w.add("docProps/dated.txt", "dated", dated);
        // Streamed entries, one of them flagged ZIP64 and larger than the buffer.
        w.begin_entry("ppt/streamed.xml", deflate);
        // 5242880 bytes in steps of 700000 make eight writes, the last of 342880 bytes.
        for (std::size_t i = 0; i < big_xml.size(); i += 700000)
            w.write(std::string_view(big_xml).substr(i, 700000));
        w.end_entry();
        w.begin_entry("ppt/media/streamed.png", {.deflate = false, .zip64 = true});
        w.write(png);
        w.end_entry();
        w.add("ppt/\xE5\x9B\xBE.xml", "utf8 name", deflate);
        // The value returned by finish is the length of the whole archive, not of the entry data.
        const auto size = w.finish();
        EXPECT_EQ(size, stdfs::file_size(path));
    }

    auto r = tz::ZipReader::open(path);
    // A fatal check, because the indexes below assume nine entries in the order they were added.
    ASSERT_EQ(r.size(), 9u);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"[Content_Types].xml", xml}, {"ppt/media/image1.png", png}, {"ppt/empty.xml", ""},
        {"ppt/zip64.xml", xml},       {"ppt/prepared.bin", png},      {"docProps/dated.txt", "dated"},
        {"ppt/streamed.xml", big_xml}, {"ppt/media/streamed.png", png}, {"ppt/\xE5\x9B\xBE.xml", "utf8 name"}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(r.entry(i).name, expected[i].first);
        EXPECT_EQ(r.entry(i).size, expected[i].second.size());
        // Comparing inside EXPECT_TRUE keeps megabytes of data out of a failure message.
        EXPECT_TRUE(r.read(i) == expected[i].second) << expected[i].first;
    }
    EXPECT_EQ(r.entry(1).comp_size, png.size());          // Stored
    EXPECT_LT(r.entry(0).comp_size, xml.size() / 10);     // Deflated
    // Lookup by name gives the entry's index and respects letter case, so the upper-case spelling
    // finds nothing.
    EXPECT_EQ(r.find("ppt/zip64.xml"), 3u);
    EXPECT_FALSE(r.find("ppt/ZIP64.xml"));

    // Chunked reading gives the same bytes in bounded pieces.
    std::string joined;
    std::size_t largest = 0;
    // Index 6 is the streamed XML part; the last argument caps the size of one piece.
    r.read_chunks(6, [&](std::string_view c) {
        joined.append(c);
        largest = std::max(largest, c.size());
    }, 65536);
    EXPECT_TRUE(joined == big_xml);
    EXPECT_LE(largest, 65536u);

    // Raw layout: the flagged entry's local header carries ZIP64 sizes, the
    // others plain 32-bit sizes; every entry has the requested DOS time.
    const std::string raw = tf::read_file(path);
    std::size_t at = 0;
    int zip64_headers = 0, headers = 0;
    // Offsets are those of a local file header: version needed at 4, compressed size at 18, name
    // length at 26, and the name itself at 30.
    while ((at = find_sig(raw, 0x04034b50, at)) != std::string::npos) {
        // All ones in the 32-bit size means that the real size is in the extra field. That field
        // follows the name and must begin with ID 0x0001, and the version needed must be 45.
        if (le32(raw, at + 18) == 0xFFFFFFFFu) {
            ++zip64_headers;
            EXPECT_EQ(le16(raw, at + 4), 45);
            EXPECT_EQ(le16(raw, at + 30 + le16(raw, at + 26)), 0x0001);
        }
        ++headers;
        // Steps past the signature just found; without this the search would return the same place
        // for ever.
        at += 4;
    }
    // Random data may contain the signature; count at least the real ones.
    EXPECT_GE(headers, 9);
    // The two are "ppt/zip64.xml" and "ppt/media/streamed.png", the entries written with the zip64
    // option.
    EXPECT_EQ(zip64_headers, 2);

    expect_unzip_ok(path);
    if (have("python3")) {
        const std::string listing = python_listing(path);
        // Method 8 is Deflate and 0 is Stored. The mode prints as 0o0 because these options set no
        // unix_mode.
        EXPECT_NE(listing.find("[Content_Types].xml:200000:8:(1980, 1, 1, 0, 0, 0):0o0"), std::string::npos)
            << listing;
        EXPECT_NE(listing.find("ppt/media/image1.png:3145728:0:(1980, 1, 1, 0, 0, 0)"), std::string::npos);
        EXPECT_NE(listing.find("docProps/dated.txt:5:0:(2025, 4, 17, 13, 26, 60)"), std::string::npos);
        EXPECT_NE(listing.find("ppt/zip64.xml:200000:8:"), std::string::npos);
        // Python decodes the name as UTF-8 only if the entry's flags say so, so a match also
        // proves that flag; 9 is the length of "utf8 name".
        EXPECT_NE(listing.find("ppt/\xE5\x9B\xBE.xml:9:8"), std::string::npos);
    }
}

TEST(ZipWriter, InMemoryWithUnixModeAndParallelPrepare) {
    tf::TempDir dir("tevlo_test_");
    // Parts deflated ahead on several threads, written in the order added.
    std::vector<std::string> parts;
    for (int i = 0; i < 8; ++i) parts.push_back(text_bytes(50000 + i * 1000));
    // Sized before the threads start, so each thread writes its own element and the vector does
    // not move its storage meanwhile.
    std::vector<tz::PreparedEntry> prepared(parts.size());
    const tz::EntryOptions opts{.deflate = true, .level = 6, .unix_mode = 0644};
    std::vector<std::thread> threads;
    // The index is captured by value because the loop goes on changing it while the threads run;
    // everything else is shared by reference.
    for (std::size_t i = 0; i < parts.size(); ++i)
        threads.emplace_back([&, i] { prepared[i] = tz::prepare_entry(parts[i], opts); });
    // All results must be complete before the writer reads them.
    for (auto& t : threads) t.join();

    auto w = tz::ZipWriter::in_memory();
    // The order in the archive follows this loop, whichever thread was done first.
    for (std::size_t i = 0; i < parts.size(); ++i) w.add_prepared(fmt::format("part{}.xml", i), prepared[i], opts);
    w.add("__manifest__.json", "{}", opts);
    const std::string bytes = w.take_bytes();
    EXPECT_EQ(le32(bytes, 0), 0x04034b50u);
    tf::write_file(dir.path() / "mem.zip", bytes);

    auto r = tz::ZipReader::open(dir.path() / "mem.zip");
    ASSERT_EQ(r.size(), parts.size() + 1);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        EXPECT_EQ(r.entry(i).name, fmt::format("part{}.xml", i));
        EXPECT_TRUE(r.read(i) == parts[i]);
    }
    EXPECT_EQ(r.read(parts.size()), "{}");
    expect_unzip_ok(dir.path() / "mem.zip");
    if (have("python3")) {
        const std::string listing = python_listing(dir.path() / "mem.zip");
        // The mode 0644 comes back as 0o100644: the writer adds the regular-file type bits above
        // the permissions.
        EXPECT_NE(listing.find("__manifest__.json:2:8:(1980, 1, 1, 0, 0, 0):0o100644"), std::string::npos)
            << listing;
    }
}

TEST(ZipWriter, ManyEntriesGetZip64EndRecords) {
    tf::TempDir dir("tevlo_test_");
    const auto path = dir.path() / "many.zip";
    // More than 65535, the largest count that the 16-bit field of the plain end record can hold.
    const std::size_t n = 70000;
    {
        auto w = tz::ZipWriter::create_file(path);
        for (std::size_t i = 0; i < n; ++i) w.add(fmt::format("f{}", i), "x", {.deflate = false});
        w.finish();
    }
    const std::string raw = tf::read_file(path);
    // The ZIP64 end record, its locator and the plain end record take 56 + 20 + 22 = 98 bytes, so
    // the last 200 are enough to search.
    EXPECT_NE(find_sig(raw, 0x06064b50, raw.size() - 200), std::string::npos);
    // Without a comment the end record is the last 22 bytes, with the total entry count at offset
    // 10. 0xFFFF there sends readers to the ZIP64 record.
    EXPECT_EQ(le16(raw, raw.size() - 22 + 10), 0xFFFF);

    // The limit is raised because 70000 entries are above the default, as the last check of this
    // test shows.
    auto r = tz::ZipReader::open(path, {.max_entries = 100000});
    ASSERT_EQ(r.size(), n);
    EXPECT_EQ(r.entry(n - 1).name, fmt::format("f{}", n - 1));
    EXPECT_EQ(r.read(n - 1), "x");
    if (have("python3")) {
        auto pr = tevlo::process::run(
            {"python3", "-c", "import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); print(len(z.infolist()), z.testzip())",
             path.string()},
            {.capture_stdout = true});
        // testzip returns None when it finds no damaged entry.
        EXPECT_EQ(pr.out, "70000 None\n");
    }
    // The default limit refuses it, with the numbers in the message.
    expect_error([&] { tz::ZipReader::open(path); }, "ZIP entry count 70000 exceeds the limit of 50000");
}

TEST(ZipWriter, ErrorsAndMisuse) {
    tf::TempDir dir("tevlo_test_");
    // The writer does not create parent folders; the system's error text reaches the caller.
    expect_error([&] { tz::ZipWriter::create_file(dir.path() / "no" / "dir" / "x.zip"); },
                 "No such file or directory");
    auto w = tz::ZipWriter::in_memory();
    w.begin_entry("a", {});
    // While an entry is open no other can be added. The refusal leaves the open entry intact, so
    // end_entry still works afterwards.
    EXPECT_THROW(w.add("b", "x", {}), tevlo::Error);
    w.end_entry();
    EXPECT_THROW(w.write("x"), tevlo::Error);
    // A name's length is stored in 16 bits, so 70000 bytes cannot be represented.
    EXPECT_THROW(w.add(std::string(70000, 'n'), "x", {}), tevlo::Error);
    w.finish();
    EXPECT_THROW(w.add("c", "x", {}), tevlo::Error);
    // An existing file is replaced.
    tf::write_file(dir.path() / "old.zip", std::string(100000, 'z'));
    auto f = tz::ZipWriter::create_file(dir.path() / "old.zip");
    f.add("a", "b", {});
    const auto written = f.finish();
    EXPECT_EQ(written, stdfs::file_size(dir.path() / "old.zip"));
    // Had the old content only been overwritten from the start, the file would still hold about
    // 100000 bytes.
    EXPECT_LT(stdfs::file_size(dir.path() / "old.zip"), 1000u);
}

TEST(ZipReader, ReadsRealDecks) {
    std::size_t decks = 0;
    for (const auto& e : stdfs::directory_iterator(TEVLO_TESTDATA_DIR)) {
        if (e.path().extension() != ".pptx") continue;
        ++decks;
        // Adds the path to failures inside the loop, which would otherwise not tell which deck
        // they concern.
        SCOPED_TRACE(e.path().string());
        auto r = tz::ZipReader::open(e.path());
        EXPECT_GT(r.size(), 0u);
        EXPECT_TRUE(r.find("[Content_Types].xml").has_value());
        // Each entry is read in full, so its data must decode and match the size that the
        // directory declares.
        for (std::uint64_t i = 0; i < r.size(); ++i) EXPECT_EQ(r.read(i).size(), r.entry(i).size);
    }
    // An empty folder would otherwise pass without testing anything.
    EXPECT_GT(decks, 0u);
}

// Hostile and broken inputs, each built here and refused with a clear text.
class ZipRefusal : public ::testing::Test {
protected:
    // gtest builds a new fixture object for each test, so each test has its own TempDir.
    tf::TempDir dir{"tevlo_test_"};
    // Writes the bytes and returns the path, ready for open. Loops reuse one name and replace the
    // file each round.
    stdfs::path put(const std::string& name, const std::string& bytes) {
        tf::write_file(dir.path() / name, bytes);
        return dir.path() / name;
    }
    // Entry i holds 1000 + i bytes, so slide2 has 1001 and slide3 has 1002; tests below rely on
    // these sizes. take_bytes is called without finish, as it completes the archive itself.
    static std::string small_zip(std::size_t entries = 3, bool deflate = false) {
        auto w = tz::ZipWriter::in_memory();
        for (std::size_t i = 0; i < entries; ++i)
            w.add(fmt::format("ppt/slides/slide{}.xml", i + 1), text_bytes(1000 + i), {.deflate = deflate});
        return w.take_bytes();
    }
};

TEST_F(ZipRefusal, NotAZip) {
    expect_error([&] { tz::ZipReader::open(put("empty.pptx", "")); }, "empty (0 bytes)");
    expect_error([&] { tz::ZipReader::open(put("text.pptx", "just some text, not a package\n")); },
                 "Not a ZIP archive");
    expect_error([&] { tz::ZipReader::open(dir.path() / "missing.pptx"); }, "No such file or directory");
    expect_error([&] { tz::ZipReader::open(dir.path()); }, "not a regular file");
    // A valid archive with no entries is fine.
    EXPECT_EQ(tz::ZipReader::open(put("none.zip", tz::ZipWriter::in_memory().take_bytes())).size(), 0u);
}

TEST_F(ZipRefusal, TruncatedAndDamaged) {
    const std::string full = small_zip(3, true);
    // Cut anywhere: the end record or central directory goes missing.
    for (std::size_t keep : {full.size() / 3, full.size() / 2, full.size() - 30, full.size() - 1})
        EXPECT_THROW(tz::ZipReader::open(put("cut.zip", full.substr(0, keep))), tevlo::Error) << keep;

    // A flipped byte of compressed data: open works, the read fails.
    std::string bad = full;
    // The data starts after the 30 fixed bytes, the name and the extra field, whose lengths are at
    // 26 and 28.
    const std::size_t data = 30 + le16(bad, 26) + le16(bad, 28);
    // XOR with a nonzero value is sure to change the byte, which writing a constant would not be.
    bad[data + 10] = static_cast<char>(bad[data + 10] ^ 0x55);
    auto r = tz::ZipReader::open(put("flip.zip", bad));
    EXPECT_THROW(r.read(0), tevlo::Error);
    EXPECT_EQ(r.read(1).size(), 1001u);  // the other entries stay readable

    // A wrong CRC on a Stored entry.
    std::string crc = small_zip(1, false);
    // The CRC is stored in the local header at 14 and in the central record at 16. Both get the
    // same change, so the headers still agree and only the check against the data can fail.
    for (std::size_t at : {std::size_t{14}, find_sig(crc, 0x02014b50) + 16})
        set_le32(crc, at, le32(crc, at) ^ 1);
    auto rc = tz::ZipReader::open(put("crc.zip", crc));
    expect_error([&] { rc.read(0); }, "CRC");
    expect_error([&] { rc.read_chunks(0, [](std::string_view) {}); }, "CRC");
}

TEST_F(ZipRefusal, OverlappingEntriesBomb) {
    // One local entry, then a central directory whose two records both point
    // at it: the classic overlap that multiplies one block of data.
    const std::string one = small_zip(1, true);
    const std::size_t cd = find_sig(one, 0x02014b50);
    const std::size_t eocd = find_sig(one, 0x06054b50);
    // With a single entry, all bytes between the two signatures are its central record.
    const std::string record = one.substr(cd, eocd - cd);
    std::string bomb = one.substr(0, cd) + record + record;
    bomb[cd + record.size() + 46] = 'q';  // a different name for the second record
    std::string end = one.substr(eocd);
    // Offsets 8 and 10 hold the entry counts and 12 the directory's size. The directory's start is
    // not touched, since the records still begin at the same place.
    set_le16(end, 8, 2);
    set_le16(end, 10, 2);
    set_le32(end, 12, static_cast<std::uint32_t>(2 * record.size()));
    bomb += end;
    expect_error([&] { tz::ZipReader::open(put("overlap.zip", bomb)); }, "overlap");

    // An entry whose data runs into the central directory.
    std::string past = one;
    // Both copies of the compressed size grow by 50 so that they agree. The only entry's data ends
    // where the directory begins, so it now reaches 50 bytes into it.
    for (std::size_t at : {std::size_t{18}, cd + 20}) set_le32(past, at, le32(past, at) + 50);
    expect_error([&] { tz::ZipReader::open(put("past.zip", past)); }, "runs past the central directory");
}

TEST_F(ZipRefusal, HighRatioAndOversizedEntries) {
    // 40 MiB of zeros deflate about a thousandfold.
    const std::string zeros(40u << 20, '\0');
    auto w = tz::ZipWriter::in_memory();
    w.add("ppt/media/zeros.bin", zeros, {});
    const auto path = put("ratio.zip", w.take_bytes());
    expect_error([&] { tz::ZipReader::open(path, {.max_ratio = 100}); }, "a ratio above the limit of 100");
    expect_error([&] { tz::ZipReader::open(path, {.max_entry_bytes = 1 << 20}); },
                 "declares 41943040 bytes uncompressed, more than the limit of 1048576 bytes");
    // The same single entry breaks the limit on the sum, which is checked apart from the limit on
    // one entry.
    expect_error([&] { tz::ZipReader::open(path, {.max_total_bytes = 1 << 20}); }, "in total");
    // Below the floor the ratio is not judged; with default limits it is read.
    EXPECT_NO_THROW(tz::ZipReader::open(path, {.ratio_floor_bytes = 50u << 20, .max_ratio = 100}));
    // The default limits accept the same archive, so the refusals above come from the options
    // passed there.
    EXPECT_EQ(tz::ZipReader::open(path).read(0).size(), zeros.size());
}

TEST_F(ZipRefusal, DeclaredSizeLiesAreCaughtWhileInflating) {
    // The headers claim 1000 bytes; the stream inflates to 40 MiB.
    const std::string zeros(40u << 20, '\0');
    auto w = tz::ZipWriter::in_memory();
    w.add("a.bin", zeros, {});
    std::string lie = w.take_bytes();
    const std::size_t cd = find_sig(lie, 0x02014b50);
    // The uncompressed size is at 22 in the local header and at 24 in the central record. Changing
    // both keeps them equal, so open finds no contradiction and the lie shows only when the data
    // is inflated.
    set_le32(lie, 22, 1000);
    set_le32(lie, cd + 24, 1000);
    auto r = tz::ZipReader::open(put("lie.zip", lie));
    expect_error([&] { r.read(0); }, "holds more data than its declared size of 1000 bytes");
    std::size_t delivered = 0;
    expect_error([&] { r.read_chunks(0, [&](std::string_view c) { delivered += c.size(); }); },
                 "holds more data");
    // The callback gets no more than the declared size before the error, so a caller can rely on
    // that bound even when the read fails.
    EXPECT_LE(delivered, 1000u);
}

TEST_F(ZipRefusal, EncryptedEntry) {
    std::string enc = small_zip(2, false);
    // Starting 4 bytes after the first central signature finds the second one.
    const std::size_t cd2 = find_sig(enc, 0x02014b50, find_sig(enc, 0x02014b50) + 4);
    // Offset 42 of a central record holds the position of its local header.
    const std::size_t local2 = le32(enc, cd2 + 42);
    // Bit 0 of the flags marks encryption; the flags are at 6 in the local header and at 8 in the
    // central record. The data stays plain, so the flag alone must cause the refusal.
    set_le16(enc, local2 + 6, 1);
    set_le16(enc, cd2 + 8, 1);
    expect_error([&] { tz::ZipReader::open(put("enc.zip", enc)); },
                 "ZIP entry \"ppt/slides/slide2.xml\" is encrypted");
}

TEST_F(ZipRefusal, DamagedBytesNeverCrash) {
    // Random byte damage anywhere in a small package (headers included):
    // every outcome is either a read or a tevlo::Error.
    auto w = tz::ZipWriter::in_memory();
    // The three entries cover Deflate, Stored and ZIP64 headers, so damage can reach each of these
    // layouts.
    w.add("[Content_Types].xml", text_bytes(3000), {});
    w.add("ppt/media/a.png", random_bytes(500, 3), {.deflate = false});
    w.add("ppt/slides/slide1.xml", text_bytes(2000), {.zip64 = true});
    const std::string good = w.take_bytes();
    // The fixed seed repeats the same damage on each run, so a failing round can be found again.
    std::mt19937 rng(11);
    const auto path = dir.path() / "damaged.zip";
    int opened = 0;
    for (int round = 0; round < 1500; ++round) {
        std::string bad = good;
        const int flips = 1 + static_cast<int>(rng() % 4);
        for (int k = 0; k < flips; ++k) {
            // Bias towards the headers at both ends, where the structure lives.
            std::size_t at = rng() % bad.size();
            // Half of the picks move to the last 300 bytes. The modulus never exceeds the size, so
            // the subtraction cannot wrap below zero.
            if (rng() % 2) at = bad.size() - 1 - (rng() % std::min<std::size_t>(bad.size(), 300));
            bad[at] = static_cast<char>(rng());
        }
        // Every tenth round also cuts the file at a random length, which may be 0.
        if (round % 10 == 0) bad.resize(rng() % bad.size());
        tf::write_file(path, bad);
        try {
            auto r = tz::ZipReader::open(path);
            ++opened;
            for (std::uint64_t i = 0; i < r.size(); ++i) {
                // The inner try lets the remaining entries be read after one fails. An exception
                // of another type is caught by neither handler and fails the test.
                try {
                    r.read(i);
                } catch (const tevlo::Error&) {
                }
            }
        } catch (const tevlo::Error&) {
        }
    }
    // If no damaged file could be opened, the reads in the loop would never have run.
    EXPECT_GT(opened, 0);
}

TEST_F(ZipRefusal, TrailingBytesAfterTheEndRecordAreIgnored) {
    const std::string full = small_zip(3, true);
    for (const std::string& tail : {std::string("\n"), std::string("\r\n"), std::string(4000, 'x')}) {
        auto r = tz::ZipReader::open(put("tail.zip", full + tail));
        ASSERT_EQ(r.size(), 3u);
        // Index 2 is slide3, with 1000 + 2 bytes.
        EXPECT_EQ(r.read(2), text_bytes(1002));
    }
    // An end record whose comment runs past the end of the file is a cut file.
    std::string cut = full;
    // Offset 20 holds the comment length. It claims 10 bytes where only the 3 of "abc" follow, so
    // the record is not accepted; the tails above follow a record that claims no comment.
    set_le16(cut, find_sig(cut, 0x06054b50) + 20, 10);
    expect_error([&] { tz::ZipReader::open(put("cut.zip", cut + "abc")); }, "no end of central directory record");
}

TEST_F(ZipRefusal, HeaderFieldsThatDoNotMatterForReadingAreAccepted) {
    // The local header's time and extra field differ from the central
    // directory, and the version made by is unusual: every reader opens it.
    tevlo::testing::ForgedEntry a("[Content_Types].xml", "<Types/>");
    // Set for the local header alone, so that it no longer matches the central record.
    a.local_time = 0x6d2f;
    a.version_made_by = 0x0a3f;
    tevlo::testing::ForgedEntry b("ppt/presentation.xml", "<p:presentation/>");
    // ID 0x5455, then length 5, then five bytes of content: 2 + 2 + 5 = 9. The length is passed
    // because the field contains a NUL.
    b.local_extra = std::string("\x55\x54\x05\x00\x01\x12\x34\x56\x78", 9);  // extended timestamp
    const auto path = put("dotnet.zip", tevlo::testing::forge_zip({a, b}));
    auto r = tz::ZipReader::open(path);
    EXPECT_EQ(r.read(0), "<Types/>");
    EXPECT_EQ(r.read(1), "<p:presentation/>");
}

TEST_F(ZipRefusal, NamesThatCollideAfterNormalisingAreDuplicates) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ppt/presentation.xml", "ppt/presentation.xml"},
        {"ppt/presentation.xml", "ppt\\presentation.xml"},
        {"[Content_Types].xml", "[CONTENT_TYPES].XML"},
        {"ppt/Media/Image1.PNG", "ppt\\media\\image1.png"},
    };
    for (const auto& [first, second] : cases) {
        // An unrelated entry stands between the two names, so comparing neighbours alone would not
        // find the repeat. Names match here regardless of slash direction and ASCII letter case,
        // unlike the exact lookup by find.
        const auto bytes = tevlo::testing::forge_zip({{first, "one"}, {"ppt/other.xml", "x"}, {second, "two"}});
        expect_error([&] { tz::ZipReader::open(put("dup.zip", bytes)); }, "more than once");
    }
    // Folder entries hold nothing and may repeat; different names are fine.
    const auto ok = tevlo::testing::forge_zip({{"ppt/", ""}, {"ppt\\", ""}, {"ppt/a.xml", "a"}, {"ppt/b.xml", "b"}});
    // Both folder entries are still listed, so all four count.
    EXPECT_EQ(tz::ZipReader::open(put("ok.zip", ok)).size(), 4u);
}

TEST_F(ZipRefusal, UnsafeNamesAreRefusedByReaderAndWriter) {
    // The list covers parent steps, absolute paths and drive prefixes, with either slash. The last
    // name passes its length of 11, as the literal would otherwise end at the NUL and become the
    // harmless "ppt/a".
    const std::vector<std::string> unsafe = {"../../x",       "/abs/x",     "\\abs\\x", "C:/x", "c:x",
                                             "ppt/../../x",   "ppt\\..\\x", "..",
                                             std::string("ppt/a\0b.xml", 11)};
    for (const auto& name : unsafe) {
        const auto bytes = tevlo::testing::forge_zip({{"[Content_Types].xml", "<Types/>"}, {name, "evil"}});
        expect_error([&] { tz::ZipReader::open(put("unsafe.zip", bytes)); }, "unsafe name");
        // The writer applies the same rule in both ways of starting an entry, and the refused add
        // leaves it able to answer the next call.
        auto w = tz::ZipWriter::in_memory();
        expect_error([&] { w.add(name, "evil", {}); }, "unsafe name");
        expect_error([&] { w.begin_entry(name, {}); }, "unsafe name");
    }
    // Dots inside names and segments are ordinary.
    const auto fine = tevlo::testing::forge_zip({{"ppt/..media/a..b.png", "1"}, {"ppt/./x.xml", "2"}});
    EXPECT_EQ(tz::ZipReader::open(put("fine.zip", fine)).size(), 2u);
}

namespace {

// Fills in just the name, folder mark and size that these budget tests need. A trailing slash
// makes a folder, and an empty name is tested first because back() needs a character.
tz::EntryInfo entry(std::string name, std::uint64_t size) {
    tz::EntryInfo e;
    e.name = std::move(name);
    e.is_dir = !e.name.empty() && e.name.back() == '/';
    e.size = size;
    return e;
}

}  // namespace

// XML and relationship parts (any letter case) are held to the bound each
// and together; media, other parts and folders are not counted at all.
TEST(XmlPartBudget, BoundsEachPartAndTheirTotal) {
    const std::uint64_t max = tz::kMaxXmlPartBytes;
    struct Row {
        const char* name;
        std::uint64_t size;
        bool refused;
    };
    // The bound is inclusive: max passes and max + 1 is refused. ".xlsx" does not count as XML,
    // and "ppt/slides.xml/" is a folder despite its ending. The ull suffix is needed because 6 <<
    // 30 does not fit a 32-bit int.
    for (const Row& row : {Row{"ppt/slides/slide1.xml", max, false}, Row{"ppt/slides/slide1.xml", max + 1, true},
                           Row{"ppt/slides/_rels/slide1.xml.rels", max + 1, true}, Row{"[Content_Types].XML", max + 1, true},
                           Row{"ppt/slides/Slide1.Rels", max + 1, true}, Row{"ppt/media/movie.mp4", 6ull << 30, false},
                           Row{"ppt/embeddings/sheet.xlsx", max + 1, false}, Row{"ppt/slides.xml/", max + 1, false}}) {
        SCOPED_TRACE(::testing::Message() << row.name << " " << row.size);
        // A new budget for each row, since take adds up sizes and earlier rows would otherwise use
        // up the total.
        tz::XmlPartBudget budget;
        if (row.refused) {
            try {
                budget.take(entry(row.name, row.size));
                ADD_FAILURE() << "not refused";
            } catch (const tevlo::Error& e) {
                // The message must name both the part and the limit, so that a user can tell what
                // to change.
                EXPECT_NE(e.message().find(row.name), std::string::npos) << e.message();
                EXPECT_NE(e.message().find(std::to_string(max)), std::string::npos) << e.message();
            }
        } else {
            EXPECT_NO_THROW(budget.take(entry(row.name, row.size)));
        }
    }

    // The total: parts each inside the bound, together just past it.
    tz::XmlPartBudget budget;
    // The last check needs the total to be an exact multiple of max; with a remainder, one more
    // byte would still fit.
    const std::uint64_t parts = tz::kMaxXmlPartsTotalBytes / max;
    for (std::uint64_t i = 0; i < parts; ++i)
        EXPECT_NO_THROW(budget.take(entry(fmt::format("ppt/slides/slide{}.xml", i + 1), max)));
    // Taken while the total is already used up, which shows that media does not count towards it.
    EXPECT_NO_THROW(budget.take(entry("ppt/media/image1.png", max)));
    // A single byte of XML is now too much, though the part is far below its own bound.
    EXPECT_THROW(budget.take(entry("ppt/slides/slide0.xml", 1)), tevlo::Error);
}
