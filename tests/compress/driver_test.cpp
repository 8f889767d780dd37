// The slimming driver: input checks, bounded reading of hostile packages,
// the order of the progress events, the report and what is left on disk.
#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "compress/compress.hpp"
#include "compress/content_types.hpp"
#include "compress/xml_reader.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/interrupt.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "core/zip.hpp"
#include "package_check.hpp"
#include "support/deck_builder.hpp"
#include "support/scratch.hpp"
#include "test_env.hpp"
#include "zip_forge.hpp"

namespace tevlo::testing {
namespace {

namespace stdfs = std::filesystem;
using compress::CompressOptions;
using compress::compress_pptx;

// Joins the message and its causes, in the order causes() gives them, into one string such as
// "outer <- inner". A test can then search for a word without knowing at which level of the chain
// it was raised.
std::string chain_text(const Error& e) {
    std::string s = e.message();
    for (const auto& c : e.causes()) s += " <- " + c;
    return s;
}

void write_bytes(const stdfs::path& p, std::string_view bytes) { fs::write_file(p, bytes); }

// The bytes come from a 32-bit xorshift generator, so the same n and seed give the same bytes on
// each run. That is how tests build duplicates, while another seed gives other content. The noise
// barely deflates, which keeps sizes in a written deck close to n.
std::string png_like(std::size_t n, char seed) {
    // Not a decodable picture: the media worker keeps it as it is.
    std::string s(n, '\0');
    // An xorshift state of zero would stay zero for ever. The seed adds at most 255 to 2463534242,
    // which stays below 2^32, so the sum can't wrap round to zero.
    std::uint32_t x = 2463534242u + static_cast<unsigned char>(seed);
    for (std::size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = static_cast<char>(x >> 24);
    }
    return s;
}

// A deck with two slides, an orphan, a duplicate, media in a sub-folder with
// an odd name, and two embedded fonts of which only one is used.
DeckBuilder sample_deck() {
    // SlimsADeckEndToEnd spells out the sizes and counts that follow from this deck: 5000 bytes
    // saved by merging, 7000 + 6000 by removing orphans. Any change to a size, a slide or a font
    // here needs the matching change there.
    DeckBuilder deck;
    deck.add_media("ppt/media/image1.emf", png_like(5000, 1));
    deck.add_media("ppt/media/image2.emf", png_like(5000, 1));  // same bytes as image1
    deck.add_media("ppt/media/image3.emf", png_like(7000, 3));  // orphan
    deck.add_media("ppt/media/sub/bild ä 1.emf", png_like(3000, 4));
    deck.add_slide({{"ppt/media/image1.emf"}, {"ppt/media/sub/bild ä 1.emf"}},
                   R"(<p:sp><p:txBody><a:p><a:r><a:rPr><a:latin typeface="Used Sans"/></a:rPr><a:t>x</a:t></a:r></a:p></p:txBody></p:sp>)");
    deck.add_slide({{"ppt/media/image2.emf"}});
    // The builder numbers the fonts in the order they are added: this one is checked later as
    // font1.fntdata and must stay, the next one as font2.fntdata and must go. Swapping the two
    // calls would swap those names.
    deck.add_embedded_font("Used Sans", std::string(4000, 'u'));
    deck.add_embedded_font("Unused Serif", std::string(6000, 'v'));
    return deck;
}

// Adds nothing of its own; the scratch folder work_ that the tests write to comes with the base
// fixture.
class DriverTest : public SlimmingTest {};

TEST_F(DriverTest, BadInputsGiveClearErrorsAndLeaveNothingBehind) {
    // A small valid deck to cut and to patch.
    const std::string good = sample_deck().bytes();

    // Sixteen MiB of zeros, deflated: each copy declares 16 MiB.
    std::string zeros(16u << 20, '\0');
    // Compressed once and shared by 80 entries, so the archive stays small while it declares 80 x
    // 16 MiB = 1280 MiB. Deflate can't shrink data much beyond 1000:1, and this case expects the
    // complaint about the total, so the ratio limit has to let such entries through.
    const auto deflated = zip::prepare_entry(zeros, zip::EntryOptions{});
    std::vector<ForgedEntry> many_big;
    for (int i = 0; i < 80; ++i)
        many_big.push_back({fmt::format("ppt/media/z{}.bin", i), deflated.payload, 8, 0, deflated.crc32,
                            static_cast<std::uint32_t>(zeros.size())});

    std::string many_entries;
    {
        auto w = zip::ZipWriter::in_memory();
        zip::EntryOptions stored;
        // Empty stored entries keep the archive cheap to build. With 100,000 of them the count is
        // above the 65,535 that the classic ZIP end record can hold, yet the expected error is
        // about the entry count and not about a broken directory.
        stored.deflate = false;
        for (int i = 0; i < 100'000; ++i) w.add(fmt::format("e{}", i), "", stored);
        w.finish();
        many_entries = w.take_bytes();
    }

    struct Case {
        std::string label;
        std::function<stdfs::path(const stdfs::path&)> make;  // returns the input path
        // An empty string here means that the message is not compared, as in the encrypted case,
        // where just the cause is checked.
        std::string message;                                   // exact; {} is the input path
        std::string cause_contains;                            // in the chain of causes
        // It is 0 where the input isn't a regular file, because that check comes before the first
        // event, and 1 where the failure comes while the package is being read, after "analyze"
        // was sent.
        std::size_t events;                                    // events sent before the error
    };
    // The make functions run later, one per round of the loop below, each in a folder of its own.
    // Those with [&] refer to good, many_big and many_entries, so these locals must stay alive and
    // unchanged until the loop ends.
    const std::vector<Case> cases = {
        {"missing", [](const stdfs::path& d) { return d / "nope.pptx"; }, "Input PPTX not found: {}", "", 0},
        {"folder",
         [](const stdfs::path& d) {
             stdfs::create_directories(d / "folder.pptx");
             return d / "folder.pptx";
         },
         "Input PPTX not found: {}", "", 0},
        {"text file",
         [](const stdfs::path& d) {
             write_bytes(d / "notes.pptx", "just some text, no archive here\n");
             return d / "notes.pptx";
         },
         "Invalid PPTX ZIP archive", "", 1},
        {"empty file",
         [](const stdfs::path& d) {
             write_bytes(d / "empty.pptx", "");
             return d / "empty.pptx";
         },
         "Invalid PPTX ZIP archive", "", 1},
        {"truncated deck",
         [&](const stdfs::path& d) {
             write_bytes(d / "cut.pptx", std::string_view(good).substr(0, good.size() / 2));
             return d / "cut.pptx";
         },
         "Invalid PPTX ZIP archive", "", 1},
        {"encrypted entry",
         [](const stdfs::path& d) {
             // The last number of the second entry sets bit 0 of the ZIP general purpose flags,
             // which marks an entry as encrypted. The four content bytes are plain text; the flag
             // alone has to cause the refusal.
             write_bytes(d / "enc.pptx",
                         forge_zip({{"[Content_Types].xml", "<Types/>"}, {"ppt/presentation.xml", "xxxx", 0, 1}}));
             return d / "enc.pptx";
         },
         "", "encrypted", 1},
        {"ratio bomb",
         [](const stdfs::path& d) {
             // A thousand bytes claim to unpack to 40 MiB, about 41,943:1. They aren't a valid
             // Deflate stream either, so the expected word "ratio" shows that the declared sizes
             // are judged before anything is inflated.
             write_bytes(d / "ratio.pptx",
                         forge_zip({{"ppt/media/big.bin", std::string(1000, 'x'), 8, 0, 0u, 40u << 20}}));
             return d / "ratio.pptx";
         },
         "Invalid PPTX ZIP archive", "ratio", 1},
        {"overlapping entries",
         [](const stdfs::path& d) {
             ForgedEntry a{"a.xml", std::string(3000, 'a')};
             ForgedEntry b{"b.xml", std::string(3000, 'a')};
             // The directory record of b now points at the start of the file, where the local
             // header of a lies. Both entries therefore claim the same stretch of bytes, although
             // b was written further on.
             b.local_offset = 0;
             write_bytes(d / "overlap.pptx", forge_zip({a, b}));
             return d / "overlap.pptx";
         },
         "Invalid PPTX ZIP archive", "", 1},
        {"many large entries",
         [&](const stdfs::path& d) {
             write_bytes(d / "bomb.pptx", forge_zip(many_big));
             return d / "bomb.pptx";
         },
         "Invalid PPTX ZIP archive", "total", 1},
        {"100000 entries",
         [&](const stdfs::path& d) {
             write_bytes(d / "entries.pptx", many_entries);
             return d / "entries.pptx";
         },
         "Invalid PPTX ZIP archive", "entry count", 1},
        {"empty archive",
         [](const stdfs::path& d) {
             // There is no finish() before take_bytes(), yet the result must open as an archive
             // with no entries, or the error would be the one for an invalid ZIP. So take_bytes()
             // has to complete the archive itself.
             write_bytes(d / "none.pptx", zip::ZipWriter::in_memory().take_bytes());
             return d / "none.pptx";
         },
         "{} is not a PowerPoint presentation", "the package is empty", 1},
        {"no content types",
         [](const stdfs::path& d) {
             write_bytes(d / "noct.pptx", forge_zip({{"ppt/presentation.xml", "<p:presentation/>"}}));
             return d / "noct.pptx";
         },
         "{} is not a PowerPoint presentation", "no [Content_Types].xml", 1},
        {"another document",
         [](const stdfs::path& d) {
             // A well-formed package with content types and even a file under ppt/media/ is still
             // refused: what decides is the main part ppt/presentation.xml.
             write_bytes(d / "doc.pptx", forge_zip({{"[Content_Types].xml", "<Types/>"},
                                                    {"word/document.xml", "<w:document/>"},
                                                    {"ppt/media/image1.png", "png"}}));
             return d / "doc.pptx";
         },
         "{} is not a PowerPoint presentation", "no ppt/presentation.xml", 1},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const stdfs::path dir = work_ / text::replace_all(c.label, " ", "_");
        stdfs::create_directories(dir);
        const stdfs::path input = c.make(dir);
        // The folder "out" doesn't exist when the call starts, so the failing call gets an output
        // path whose parent is missing as well.
        const stdfs::path output = dir / "out" / "slim.pptx";
        EventLog log;
        try {
            compress_pptx(input, output, CompressOptions{}, log.callback());
            // ADD_FAILURE records the failure and goes on, so the checks on events and leftovers
            // below still run for this case. FAIL would leave the whole test here.
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            if (!c.message.empty()) {
                // fmt::runtime is needed because the pattern comes from the table and not from a
                // literal. Patterns without {} simply leave the path argument unused.
                EXPECT_EQ(e.message(), fmt::format(fmt::runtime(c.message), input.string()));
            }
            if (!c.cause_contains.empty()) {
                EXPECT_NE(chain_text(e).find(c.cause_contains), std::string::npos) << chain_text(e);
            }
            // For a broken archive the message is general, so a cause must say what was wrong,
            // even in the cases whose row names no particular wording.
            if (c.message == "Invalid PPTX ZIP archive") {
                EXPECT_FALSE(e.causes().empty());
            }
        }
        const auto events = log.events();
        // The count must hold before events[0] is read. A mismatch ends the test, so the cases
        // further down the table are not run after it.
        ASSERT_EQ(events.size(), c.events);
        if (!events.empty()) {
            EXPECT_EQ(events[0].stage, "analyze");
        }
        EXPECT_FALSE(stdfs::exists(output));
        EXPECT_TRUE(temp_leftovers().empty());
    }
}

// Large packages are read by several threads; a damaged entry still fails
// the call with the error of the first damaged entry in directory order,
// whether it is a part read up front or a medium read when it is needed.
TEST_F(DriverTest, LargePackageReadInParallelReportsTheFirstDamagedEntry) {
    for (const std::string folder : {"ppt/embeddings/blob", "ppt/media/image"}) {
        SCOPED_TRACE(folder);
        // Each round ends with a successful write to this path. Without the removal the second
        // round would find that deck and fail the check that a damaged package leaves no output.
        stdfs::remove(work_ / "out.pptx");
        std::vector<ForgedEntry> entries;
        entries.emplace_back("[Content_Types].xml", "<Types/>");
        entries.emplace_back("ppt/presentation.xml", "<p:presentation/>");
        for (int i = 1; i <= 8; ++i) {
            const std::string bytes = png_like(10u << 20, static_cast<char>(i));
            std::optional<std::uint32_t> crc;
            // Flipping one bit of the true checksum leaves the data readable but the CRC wrong.
            // Two entries are damaged so that a thread may well reach number 7 before number 5;
            // the error must name 5 all the same.
            if (i == 5 || i == 7) crc = zip::crc32(bytes) ^ 1u;  // damaged
            entries.emplace_back(fmt::format("{}{}.bin", folder, i), bytes, 0, 0, crc);
        }
        const stdfs::path deck = work_ / "big.pptx";
        write_bytes(deck, forge_zip(entries));
        CompressOptions keep_all;
        keep_all.prune_orphans = false;  // nothing names the media
        try {
            compress_pptx(deck, work_ / "out.pptx", keep_all, {});
            FAIL() << "a damaged entry must fail the call";
        } catch (const Error& e) {
            const std::string text = chain_text(e);
            EXPECT_NE(text.find(fmt::format("{}5.bin", folder)), std::string::npos) << text;
            EXPECT_NE(text.find("CRC"), std::string::npos) << text;
        }
        EXPECT_FALSE(stdfs::exists(work_ / "out.pptx"));
        EXPECT_TRUE(temp_leftovers().empty());

        // Undamaged, the same package reads whole.
        entries[6] = ForgedEntry(fmt::format("{}5.bin", folder), png_like(10u << 20, 5));
        // Two entries come before the numbered ones, so number i sits at index i + 1: 5 at index 6
        // and 7 at index 8. Built without an explicit checksum, they are valid again. The seeds
        // match the first build.
        entries[8] = ForgedEntry(fmt::format("{}7.bin", folder), png_like(10u << 20, 7));
        write_bytes(deck, forge_zip(entries));
        compress_pptx(deck, work_ / "out.pptx", keep_all, {});
        // The eight blobs plus the content types and the presentation part make 10, so nothing was
        // dropped, although no part names the blobs.
        EXPECT_EQ(read_package_entries(work_ / "out.pptx").size(), 10u);
        EXPECT_TRUE(temp_leftovers().empty());
    }
}

TEST_F(DriverTest, AnalyzeEventShowsTheInputSizeInMegabytes) {
    write_bytes(work_ / "empty.pptx", "");
    EventLog log;
    EXPECT_THROW(compress_pptx(work_ / "empty.pptx", work_ / "o.pptx", {}, log.callback()), Error);
    const auto events = log.events();
    ASSERT_EQ(events.size(), 1u);
    const auto& e = events[0];
    EXPECT_EQ(e.message, "正在分析 PPTX 媒体与引用关系...");
    EXPECT_EQ(e.detail, "原始文件大小 0.0 MB");
    EXPECT_EQ(e.percent, 5);

    // 1.05 MiB minus one byte shows 1.0, plus one byte 1.1.
    const auto limit = static_cast<std::size_t>(1.05 * 1048576);
    // 1.05 x 1048576 is 1101004.8, which the cast cuts to 1101004. One less gives 1.049998 and
    // shows as 1.0; one more gives 1.0500002 and shows as 1.1. A size computed with 1,000,000
    // bytes per MB would fail here.
    for (const auto& [size, shown] : std::vector<std::pair<std::size_t, std::string>>{
             {1048576, "1.0"}, {limit - 1, "1.0"}, {limit + 1, "1.1"}}) {
        // The letter j repeated is no archive, so the call throws, but only after the analyze
        // event with the size has gone out. That event is all this test needs.
        write_bytes(work_ / "junk.pptx", std::string(size, 'j'));
        EventLog l2;
        EXPECT_THROW(compress_pptx(work_ / "junk.pptx", work_ / "o.pptx", {}, l2.callback()), Error);
        const auto ev = l2.events();
        ASSERT_FALSE(ev.empty());
        EXPECT_EQ(ev[0].detail, "原始文件大小 " + shown + " MB");
    }
}

TEST_F(DriverTest, OutputThatNamesTheInputIsRefused) {
    const stdfs::path input = work_ / "deck.pptx";
    sample_deck().write(input);
    const std::string before = fs::read_file(input);
    stdfs::create_symlink(input, work_ / "link.pptx");
    stdfs::create_hard_link(input, work_ / "hard.pptx");
    // The five outputs reach the same file by the same path, by a dot, through the parent folder,
    // by a symbolic link and by a hard link. Comparing path text, or even resolved paths, would
    // miss the hard link. The third spelling works only while the scratch folder is itself called
    // "work".
    for (const stdfs::path& out :
         {input, work_ / "." / "deck.pptx", work_ / ".." / "work" / "deck.pptx", work_ / "link.pptx", work_ / "hard.pptx"}) {
        SCOPED_TRACE(out.string());
        try {
            compress_pptx(input, out, {}, {});
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            // The message quotes the output path just as the caller spelled it, not the resolved
            // one, so it differs from round to round.
            EXPECT_EQ(e.message(), "Output PPTX is the input file: " + out.string());
        }
        EXPECT_EQ(fs::read_file(input), before);
    }
}

TEST_F(DriverTest, SlimsADeckEndToEnd) {
    const stdfs::path input = work_ / "deck.pptx";
    sample_deck().write(input);
    const auto in_entries = read_package_entries(input);
    // Neither "new" nor "folder" exists yet; the call is expected to create the missing parents of
    // its output.
    const stdfs::path output = work_ / "new" / "folder" / "slim.pptx";
    EventLog log;
    const auto report = compress_pptx(input, output, CompressOptions{}, log.callback());

    EXPECT_EQ(report.original_bytes, stdfs::file_size(input));
    EXPECT_EQ(report.compressed_bytes, stdfs::file_size(output));
    EXPECT_FALSE(report.input_kept);
    EXPECT_EQ(report.slide_count, 2u);
    EXPECT_EQ(report.total_media_before, 4u);
    // Of four media, image2 is merged into image1 and image3 is an orphan, which leaves image1 and
    // the one in the sub-folder.
    EXPECT_EQ(report.total_media_after, 2u);
    EXPECT_EQ(report.duplicates_merged, 1u);
    EXPECT_EQ(report.duplicate_bytes_saved, 5000u);
    EXPECT_EQ(report.orphans_removed, 2u);  // image3.emf and the unused font
    // The unused font counts as an orphan with its 6000 bytes but isn't a medium, so it is missing
    // from the media totals: those go from 20,000 bytes to 20,000 - 5000 - 7000 = 8000.
    EXPECT_EQ(report.orphan_bytes_saved, 7000u + 6000u);
    EXPECT_EQ(report.media_before_bytes, 5000u + 5000u + 7000u + 3000u);
    EXPECT_EQ(report.media_after_bytes, 5000u + 3000u);
    // EMF files fall in none of the three classes that get compressed, which is why the log line
    // checked below speaks of 0 pictures, videos and audios although media remain.
    EXPECT_EQ(report.images_total + report.videos_total + report.audios_total, 0u);

    EXPECT_TRUE(unzip_test_passes(output));
    const auto out_entries = read_package_entries(output);
    EXPECT_EQ(package_problems(out_entries), std::vector<std::string>{});
    std::map<std::string, std::string> out_map;
    for (const auto& e : out_entries) out_map[e.name] = e.data;
    EXPECT_FALSE(out_map.count("ppt/media/image3.emf"));
    EXPECT_FALSE(out_map.count("ppt/media/image2.emf"));
    EXPECT_FALSE(out_map.count("ppt/fonts/font2.fntdata"));
    EXPECT_TRUE(out_map.count("ppt/fonts/font1.fntdata"));
    EXPECT_TRUE(out_map.count("ppt/media/sub/bild ä 1.emf"));
    // Parts that nothing rewrote are copied byte for byte.
    const std::set<std::string> rewritten = {"[Content_Types].xml", "ppt/presentation.xml",
                                             "ppt/_rels/presentation.xml.rels", "ppt/slides/_rels/slide2.xml.rels"};
    for (const auto& e : in_entries) {
        // The count() test must come before the lookup in the next line: operator[] would insert
        // an empty entry for a part that was rightly dropped, and the comparison would fail. The
        // relationships of slide1 aren't in the rewritten set, since its image1 keeps its name.
        if (e.name.starts_with("ppt/media/") || rewritten.count(e.name) || !out_map.count(e.name)) continue;
        EXPECT_EQ(out_map[e.name], e.data) << e.name;
    }
    // The merge keeps the first of the two equal files, so the second slide has to be pointed at
    // image1.
    EXPECT_NE(out_map["ppt/slides/_rels/slide2.xml.rels"].find("../media/image1.emf"), std::string::npos);
    EXPECT_EQ(out_map["ppt/presentation.xml"].find("Unused Serif"), std::string::npos);
    EXPECT_NE(out_map["ppt/presentation.xml"].find("Used Sans"), std::string::npos);

    const auto events = log.events();
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events.front().stage, "analyze");
    EXPECT_EQ(events[1].stage, "media");
    EXPECT_EQ(events[1].percent, 15);
    ASSERT_TRUE(events[1].log_line);
    // The savings are 13,000 and 5000 bytes, about 0.012 and 0.005 MB, so both are shown as 0.0.
    // The 2 orphans include the unused font.
    EXPECT_EQ(*events[1].log_line,
              "分析完成：2 页 · 清理 2 个孤立垃圾媒体 (-0.0 MB)，合并 1 个重复媒体 (-0.0 MB)；待压缩 0 图 / 0 视频 / 0 音频");
    const auto& done = events.back();
    EXPECT_EQ(done.stage, "done");
    EXPECT_EQ(done.percent, 100);
    EXPECT_EQ(done.message, "PPTX 瘦身完成");
    EXPECT_EQ(done.assets_done, 2u);
    EXPECT_EQ(done.assets_total, 2u);
    ASSERT_TRUE(done.log_line);
    EXPECT_TRUE(done.log_line->starts_with("✅ PPTX 瘦身完成："));
    EXPECT_TRUE(done.log_line->ends_with("压缩 0 图 / 0 视频 / 0 音频，去重 1，清理垃圾 2）"));
    // Stages come in order: analyze, media..., repack..., done.
    const std::vector<std::string> order = {"analyze", "media", "repack", "done"};
    // The index only moves forward. Repeated stages leave it where it is and a stage that never
    // came is passed over, but a step back runs off the end: "media" after "repack" moves it from
    // 2 to 4, and the assertion fails.
    std::size_t at = 0;
    for (const auto& e : events) {
        while (at < order.size() && order[at] != e.stage) ++at;
        ASSERT_LT(at, order.size()) << "stage out of order: " << e.stage;
    }
    EXPECT_TRUE(temp_leftovers().empty());
}

TEST_F(DriverTest, ADeckTheSlimmerWouldMakeBiggerIsWrittenUnchanged) {
    const std::string input_bytes = deck_with_nothing_to_slim();
    const stdfs::path input = work_ / "plain.pptx";
    write_bytes(input, input_bytes);
    // The output is rewritten in place: a private file made by the caller stays private.
    const stdfs::path output = work_ / "out.pptx";
    write_bytes(output, "older");
    // Owner read and write only. Replacing the file by a new one with default permissions would
    // open it to others, so the mode is compared after the call.
    stdfs::permissions(output, stdfs::perms::owner_read | stdfs::perms::owner_write);
    EventLog log;
    const auto report = compress_pptx(input, output, CompressOptions{}, log.callback());

    // Compared inside EXPECT_TRUE so that a failure prints the short text and not two whole decks
    // of binary data.
    EXPECT_TRUE(fs::read_file(output) == input_bytes) << "the input's bytes, unchanged";
    EXPECT_EQ(stdfs::status(output).permissions() & stdfs::perms::all,
              stdfs::perms::owner_read | stdfs::perms::owner_write);
    EXPECT_TRUE(report.input_kept);
    EXPECT_EQ(report.original_bytes, input_bytes.size());
    EXPECT_EQ(report.compressed_bytes, input_bytes.size());
    EXPECT_EQ(report.saved_bytes, 0u);
    EXPECT_EQ(report.saved_pct, 0.0);
    EXPECT_EQ(report.slide_count, 2u);
    EXPECT_EQ(report.total_media_after, report.total_media_before);
    EXPECT_EQ(report.media_after_bytes, report.media_before_bytes);
    EXPECT_EQ(report.images_compressed + report.orphans_removed + report.duplicates_merged, 0u);
    // The percentage must be written as 0.0 and not as 0, so the serialised text is checked here
    // as well as the number above.
    EXPECT_NE(compress::serialize_compress_report(report).find(R"("saved_bytes":0,"saved_pct":0.0,)"), std::string::npos);

    // Taken as a copy: a reference to the last element would not outlive the list that events()
    // returns.
    const auto done = log.events().back();
    EXPECT_EQ(done.stage, "done");
    const std::string size = fmt::format("{:.2f} MB", input_bytes.size() / 1048576.0);
    EXPECT_EQ(done.detail, size + " → " + size + "（已是最小体积，原样保留）");
    ASSERT_TRUE(done.log_line);
    EXPECT_EQ(*done.log_line, "✅ PPTX 瘦身完成：" + size + " → " + size + "（已是最小体积，原样保留，瘦身后不会更小）");
    EXPECT_TRUE(temp_leftovers().empty());
}

TEST_F(DriverTest, WithoutPruningAndMergingEverythingStays) {
    const stdfs::path input = work_ / "deck.pptx";
    sample_deck().write(input);
    CompressOptions opt;
    opt.prune_orphans = false;
    opt.deduplicate = false;
    // With both options off nothing has a reason to change, so the loop at the end compares each
    // entry, content types and relationships included, with no exceptions such as the full run
    // needs.
    const auto report = compress_pptx(input, work_ / "slim.pptx", opt, {});
    EXPECT_EQ(report.orphans_removed, 0u);
    EXPECT_EQ(report.orphan_bytes_saved, 0u);
    EXPECT_EQ(report.duplicates_merged, 0u);
    EXPECT_EQ(report.total_media_after, 4u);
    const auto in = read_package_entries(input);
    const auto out = read_package_entries(work_ / "slim.pptx");
    EXPECT_EQ(package_problems(out), std::vector<std::string>{});
    std::map<std::string, std::string> out_map;
    for (const auto& e : out) out_map[e.name] = e.data;
    // Equal sizes show that no entry was added or lost. The loop alone would not notice an extra
    // one, because it walks through the input's entries.
    ASSERT_EQ(out_map.size(), in.size());
    for (const auto& e : in) EXPECT_EQ(out_map[e.name], e.data) << e.name;
}

TEST_F(DriverTest, FolderEntriesBackslashesAndCaseOfMediaNames) {
    // Written by hand: folder entries, a backslash name, upper-case media paths.
    auto w = zip::ZipWriter::in_memory();
    const std::string ct = R"(<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="xml" ContentType="application/xml"/><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="png" ContentType="image/png"/></Types>)";
    // The target is in lower case while the medium is added below as IMAGE1.png. A case-sensitive
    // match would take the picture for an orphan and remove it.
    const std::string rels = R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="t" Target="../media/image1.png"/></Relationships>)";
    w.add("[Content_Types].xml", ct, {});
    w.add("ppt/", "", {});
    w.add("ppt\\presentation.xml", "<p:presentation/>", {});
    w.add("ppt/media/", "", {});
    w.add("ppt/slides/slide1.xml", "<p:sld/>", {});
    w.add("PPT/Slides/Slide2.XML", "<p:sld/>", {});
    // This name begins like a slide but has no number after "slide", so it must not be counted;
    // Slide2.XML just above, in another case, must be.
    w.add("ppt/slides/slide_rels.xml", "<x/>", {});
    w.add("ppt/slides/_rels/slide1.xml.rels", rels, {});
    w.add("ppt\\media\\IMAGE1.png", std::string(100, 'p'), {});
    // The name starts with "ppt/media" but isn't inside that folder. It tells a prefix test with
    // the slash from one without, which would count two media.
    w.add("ppt/mediafile.png", "zz", {});
    w.finish();
    write_bytes(work_ / "odd.pptx", w.take_bytes());
    const auto report = compress_pptx(work_ / "odd.pptx", work_ / "slim.pptx", {}, {});
    EXPECT_EQ(report.slide_count, 2u);  // slide_rels.xml is no slide
    EXPECT_EQ(report.total_media_before, 1u);
    EXPECT_EQ(report.orphans_removed, 0u);  // the relationship names it, ignoring case
    std::vector<std::string> names;
    for (const auto& e : read_package_entries(work_ / "slim.pptx")) names.push_back(e.name);
    // The folder entries are gone, backslashes have become slashes and the spelling of the case is
    // kept. The medium moves to the end, behind ppt/mediafile.png, although it was added before
    // it.
    EXPECT_EQ(names, (std::vector<std::string>{"[Content_Types].xml", "ppt/presentation.xml", "ppt/slides/slide1.xml",
                                               "PPT/Slides/Slide2.XML",
                                               "ppt/slides/slide_rels.xml", "ppt/slides/_rels/slide1.xml.rels",
                                               "ppt/mediafile.png", "ppt/media/IMAGE1.png"}));
}

// Entries kept as they were keep the input's Deflate when it gained more
// than 3 %, whatever their extension (the real decks show that no deck grows).
TEST_F(DriverTest, UnchangedEntriesThatTheInputDeflatedStayDeflated) {
    std::string plain_png = "\x89PNG\r\n\x1a\n";  // a header only: the picture branch keeps it
    while (plain_png.size() < 200'000) plain_png += "uncompressed scan line 0000000000000000000000 ";
    const std::string noise = png_like(100'000, 9);
    // 2000 repeated letters after 100,000 bytes of noise save at most 2000 / 102,000, a little
    // under 2 %, and so stay below the 3 % from which the input's Deflate is kept.
    std::string almost = noise + std::string(2'000, 'z');  // deflates by about 2 %
    auto w = zip::ZipWriter::in_memory();
    DeckBuilder deck;
    deck.add_media("ppt/media/image1.png", plain_png);
    deck.add_media("ppt/media/image2.jpg", almost);
    deck.add_slide({{"ppt/media/image1.png"}, {"ppt/media/image2.jpg"}});
    deck.add_part("docProps/thumbnail.jpeg", plain_png, "image/jpeg");
    // An orphan that goes, so that the written deck is the smaller one.
    deck.add_media("ppt/media/orphan.emf", png_like(50'000, 5));
    // Another tool wrote every entry deflated.
    deck.write(work_ / "built.pptx");
    {
        auto built = zip::ZipReader::open(work_ / "built.pptx");
        // Each entry is read back and added again with the default options, which deflate. The
        // result doesn't depend on how the deck builder chose to store its entries.
        for (std::uint64_t i = 0; i < built.size(); ++i) w.add(built.entry(i).name, built.read(i), {});
        write_bytes(work_ / "in.pptx", w.take_bytes());
    }
    compress_pptx(work_ / "in.pptx", work_ / "out.pptx", {}, {});
    auto reader = zip::ZipReader::open(work_ / "out.pptx");
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> sizes;
    for (std::uint64_t i = 0; i < reader.size(); ++i)
        sizes[reader.entry(i).name] = {reader.entry(i).size, reader.entry(i).comp_size};
    // The repeated text shrinks to a small fraction of its size, so a tenth is a wide margin. A
    // stored entry would have both sizes equal and fail at once.
    EXPECT_LT(sizes["ppt/media/image1.png"].second, sizes["ppt/media/image1.png"].first / 10);
    EXPECT_LT(sizes["docProps/thumbnail.jpeg"].second, sizes["docProps/thumbnail.jpeg"].first / 10);
    // Gained too little in the input: stored, as the layout says.
    EXPECT_EQ(sizes["ppt/media/image2.jpg"].second, sizes["ppt/media/image2.jpg"].first);
}

// An interrupt while the output is being written removes the half-written
// file and leaves the one that was there before (the clean-ups the signal
// watcher runs are called here directly).
TEST_F(DriverTest, InterruptWhileWritingRemovesTheHalfWrittenOutput) {
    // A large part that takes a while to deflate comes first, so the writer
    // reports progress while more entries are still to come.
    std::mt19937 rng(5);
    std::string big = "<p:sld>";
    while (big.size() < (20u << 20)) big += fmt::format("<a:t>{} {} {}</a:t>", rng(), rng() % 1000, rng() % 7);
    DeckBuilder deck;
    // The random numbers in the text keep it from collapsing into a few repeats, so deflating
    // these 20 MiB is real work.
    deck.add_part("docProps/big.xml", big + "</p:sld>", "application/xml");
    deck.add_slide();
    deck.write(work_ / "in.pptx");
    const stdfs::path out = work_ / "out.pptx";
    write_bytes(out, "earlier");
    const auto names = [&] { return names_in(work_); };
    bool interrupted = false;
    try {
        compress_pptx(work_ / "in.pptx", out, {}, [&](compress::CompressProgress e) {
            // Acts once, on the first repack event above 88 percent. Later events, which still
            // arrive because the writer goes on after the callback returns, must not repeat the
            // checks: the third file is gone by then.
            if (interrupted || e.stage != "repack" || e.percent <= 88) return;
            interrupted = true;
            EXPECT_EQ(names().size(), 3u) << "the deck goes to a file of its own beside the output";
            EXPECT_EQ(fs::read_file(out), "earlier");
            // This removes the name of the file that is still being written. On POSIX systems an
            // open file can be written after that, so the call need not fail here; at the latest
            // it fails when the deck is to be moved over the output.
            interrupt::run_cleanups();
            EXPECT_EQ(names(), (std::vector<std::string>{"in.pptx", "out.pptx"}));
        });
        ADD_FAILURE() << "the removed deck was put in place";
    } catch (const Error&) {
        // The deck's file went away: it cannot be put in place.
    }
    if (!interrupted) GTEST_SKIP() << "the output was written before any progress was reported";
    EXPECT_EQ(fs::read_file(out), "earlier");
    EXPECT_EQ(names(), (std::vector<std::string>{"in.pptx", "out.pptx"}));
}

TEST_F(DriverTest, FailedWriteRemovesThePartialOutput) {
    DeckBuilder deck;
    // Three MiB of noise can't be deflated to under 1 MiB, so the output is sure to hit the file
    // size limit set below.
    deck.add_media("ppt/media/big.emf", png_like(3u << 20, 9));
    deck.add_slide({{"ppt/media/big.emf"}});
    const stdfs::path input = work_ / "deck.pptx";
    deck.write(input);
    const stdfs::path output = work_ / "slim.pptx";

    // Files may not grow beyond 1 MiB for the duration of the call.
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // The default action of SIGXFSZ ends the process. Once the signal is ignored, a write beyond
    // the limit fails with an error that the code can report, so this has to come before the limit
    // is lowered.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // Only the soft limit goes down. Lowering the hard limit too could not be undone by an
    // ordinary process, and the rest of the test run would be stuck with it.
    small.rlim_cur = 1u << 20;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    bool failed = false;
    try {
        compress_pptx(input, output, {}, {});
    } catch (const Error&) {
        // The result is just noted here. The checks wait until the limit and the signal handler
        // are back, so that nothing the test framework writes falls under the small limit.
        failed = true;
    }
    ::setrlimit(RLIMIT_FSIZE, &old);
    // The handler returns after the limit is lifted. In the other order a large write in between
    // could still end the process.
    std::signal(SIGXFSZ, old_handler);
    EXPECT_TRUE(failed);
    EXPECT_FALSE(stdfs::exists(output));
    EXPECT_TRUE(temp_leftovers().empty());

    // An output that cannot be created is an error that names it; what
    // stands there (here a folder) is left alone.
    stdfs::create_directories(work_ / "taken.pptx");
    try {
        compress_pptx(input, work_ / "taken.pptx", {}, {});
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "the output path " + (work_ / "taken.pptx").string() + " is a folder");
    }
    EXPECT_TRUE(stdfs::is_directory(work_ / "taken.pptx"));
}

TEST_F(DriverTest, ReplacesAnExistingOutput) {
    const stdfs::path input = work_ / "deck.pptx";
    sample_deck().write(input);
    // This text is no archive, so the unzip test below can only pass if the file's contents were
    // replaced.
    write_bytes(work_ / "slim.pptx", "old contents");
    compress_pptx(input, work_ / "slim.pptx", {}, {});
    EXPECT_TRUE(unzip_test_passes(work_ / "slim.pptx"));
}

TEST_F(DriverTest, MediaNamedOnlyByAnUnreadableRelationshipPartStay) {
    // slide2's relationship part is not valid UTF-8: it is written back as it
    // is, so the media it names stay under their names (no pruning, no merge).
    DeckBuilder deck;
    deck.add_media("ppt/media/image1.emf", png_like(4000, 1));
    deck.add_media("ppt/media/image2.emf", png_like(4000, 1));  // same bytes as image1
    deck.add_slide({{"ppt/media/image1.emf"}});
    deck.add_slide();
    // The byte 0xFF never occurs in UTF-8. It sits inside a comment, so the markup is otherwise
    // well formed and the encoding alone makes the part unreadable.
    deck.add_part("ppt/slides/_rels/slide2.xml.rels",
                  "<?xml version=\"1.0\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/"
                  "relationships\"><Relationship Id=\"rId1\" Type=\"t\" Target=\"../slideLayouts/slideLayout1.xml\"/>"
                  "<Relationship Id=\"rId2\" Type=\"t\" Target=\"../media/image2.emf\"/><!-- \xff --></Relationships>");
    const stdfs::path input = work_ / "deck.pptx";
    deck.write(input);
    const auto report = compress_pptx(input, work_ / "slim.pptx", {}, {});
    // As far as the readable parts show, image2 is named by nobody and has the bytes of image1, so
    // it would count as an orphan or a duplicate. Removing it would leave the second slide with a
    // dangling target.
    EXPECT_EQ(report.orphans_removed, 0u);
    EXPECT_EQ(report.duplicates_merged, 0u);
    EXPECT_EQ(package_problems(read_package_entries(work_ / "slim.pptx")), std::vector<std::string>{});
}

TEST_F(DriverTest, RealPicturesAreSlimmedAndThePackageStaysWhole) {
    // A 1600x1200 picture shown at 200x150 px with a crop, and its twin.
    const stdfs::path png = work_ / "pic.png";
    const auto r = process::run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                 "testsrc2=size=1600x1200:rate=1", "-frames:v", "1", png.string()});
    if (!r.ok()) GTEST_SKIP() << "ffmpeg not available";
    const std::string bytes = fs::read_file(png);
    DeckBuilder deck;
    deck.add_media("ppt/media/image1.png", bytes);
    deck.add_media("ppt/media/image2.png", bytes);
    // One pixel at 96 dpi is 914,400 / 96 = 9525 EMU, so the picture is shown 200 x 150 pixels
    // large. The crop is in thousandths of a percent: 10000 takes 10 % off the left and the right,
    // which leaves 1280 of 1600 pixels.
    deck.add_slide({SlidePicture("ppt/media/image1.png", 200 * 9525, 150 * 9525, SrcRect{10000, 0, 10000, 0})});
    deck.add_slide({SlidePicture("ppt/media/image2.png", 200 * 9525, 150 * 9525)});
    const stdfs::path input = work_ / "deck.pptx";
    deck.write(input);
    EventLog log;
    const auto report = compress_pptx(input, work_ / "slim.pptx", {}, log.callback());
    EXPECT_LT(report.compressed_bytes, report.original_bytes);
    // The twins have equal bytes but only one is cropped, so whether they end up as one file or
    // two is left open. Either way, each medium that remains has to be counted as a picture.
    EXPECT_EQ(report.images_total, report.total_media_after);
    EXPECT_TRUE(unzip_test_passes(work_ / "slim.pptx"));
    const auto entries = read_package_entries(work_ / "slim.pptx");
    EXPECT_EQ(package_problems(entries), std::vector<std::string>{});
    // A crop that went into the pixels is gone from the slide; one that did
    // not is still there.
    std::string slide1;
    for (const auto& e : entries)
        if (e.name == "ppt/slides/slide1.xml") slide1 = e.data;
    const bool baked = slide1.find("<a:srcRect/>") != std::string::npos;
    const bool kept = slide1.find("<a:srcRect l=\"10000\" r=\"10000\"/>") != std::string::npos;
    // Exactly one of the two must hold. Neither would mean that the crop was lost or altered; the
    // kept form must have its old numbers and leave out the zero sides.
    EXPECT_NE(baked, kept);
    EXPECT_TRUE(temp_leftovers().empty());
}

// A deck whose one slide shows a photo-like PNG, ppt/media/image1.png, that
// slimming turns into a JPEG; none without ffmpeg.
std::optional<DeckBuilder> photo_deck(const stdfs::path& dir) {
    // The picture is made at 1280x960 and shown at 640x480. Without a usable ffmpeg the result is
    // empty, and the callers skip their test on that.
    const stdfs::path png = dir / "photo.png";
    const auto r = process::run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                 "testsrc2=size=1280x960:rate=1", "-frames:v", "1", png.string()});
    if (!r.ok()) return std::nullopt;
    DeckBuilder deck;
    deck.add_media("ppt/media/image1.png", fs::read_file(png));
    deck.add_slide({SlidePicture("ppt/media/image1.png", 640 * 9525, 480 * 9525)});
    return deck;
}

TEST_F(DriverTest, APictureTurnedIntoJpegGetsItsTrueTypeUnderAWrongDefault) {
    auto photo = photo_deck(work_);
    if (!photo) GTEST_SKIP() << "ffmpeg not available";
    DeckBuilder& deck = *photo;
    const stdfs::path input = work_ / "deck.pptx";
    // Written a first time just to get the content types that the builder produces; the deck is
    // written again below with the patched text in their place.
    deck.write(input);
    // The input says that .jpg files are PNG pictures.
    std::string types;
    for (const auto& e : read_package_entries(input))
        if (e.name == "[Content_Types].xml") types = e.data;
    const std::string wrong = R"(<Default Extension="jpg" ContentType="image/png"/>)";
    // The deck has no .jpg file yet, so the false entry does no harm in the input. It starts to
    // matter once slimming turns the PNG into a JPEG with that extension.
    types.insert(types.find("<Default"), wrong);
    deck.add_part("[Content_Types].xml", types);
    deck.write(input);

    compress_pptx(input, work_ / "slim.pptx", {}, {});
    std::string out_types, jpeg;
    for (const auto& e : read_package_entries(work_ / "slim.pptx")) {
        if (e.name == "[Content_Types].xml") out_types = e.data;
        if (e.name.starts_with("ppt/media/") && e.name.ends_with(".jpg")) jpeg = e.name;
    }
    ASSERT_FALSE(jpeg.empty()) << "the picture did not become a JPEG";
    EXPECT_NE(out_types.find(wrong), std::string::npos) << "the input's Default stays";
    // In a package an Override for one part name wins over the Default for its extension. That
    // gives the new picture its true type while the wrong Default stays as it was. It is expected
    // as the last element, right before the closing tag.
    EXPECT_NE(out_types.find("<Override PartName=\"/" + jpeg + "\" ContentType=\"image/jpeg\"/></Types>"),
              std::string::npos)
        << out_types;
}

// UTF-16 content types are rewritten in UTF-16: the picture that became a
// JPEG has its content type and the deck opens. Content types that cannot
// be rewritten keep every medium under its own name instead.
TEST_F(DriverTest, ContentTypesInUtf16AreRewrittenAndOthersKeepMediaNames) {
    auto photo = photo_deck(work_);
    if (!photo) GTEST_SKIP() << "ffmpeg not available";
    DeckBuilder& deck = *photo;
    deck.write(work_ / "deck.pptx");
    std::string types;
    for (const auto& e : read_package_entries(work_ / "deck.pptx"))
        if (e.name == "[Content_Types].xml") types = e.data;
    std::string wide = types;
    wide.replace(wide.find("UTF-8"), 5, "UTF-16");
    std::string latin1 = types;
    latin1.replace(latin1.find("UTF-8"), 5, "ISO-8859-1");
    // 0xE4 is a letter in Latin-1, but in UTF-8 it would have to be followed by continuation bytes
    // and not by "s". The text is therefore truly Latin-1 and not just labelled so.
    latin1.insert(latin1.find("<Types"), "<!-- Pr\xE4sentation -->");
    std::string large = types;
    // The padding alone is as long as the limit, so the whole text is over it. The comment goes in
    // front of <Types and not at the start, because nothing may come before an XML declaration.
    large.insert(large.find("<Types"), "<!--" + std::string(compress::kContentTypesLimit, ' ') + "-->");
    const struct {
        const char* name;
        std::string types;
        bool rewritten;
    } cases[] = {
        {"utf16le", ascii_as_utf16(wide, false), true},
        {"utf16be", ascii_as_utf16(wide, true), true},
        {"latin1", latin1, false},
        {"large", large, false},
    };
    std::vector<stdfs::path> outputs;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        deck.add_part("[Content_Types].xml", c.types);
        const stdfs::path input = work_ / (std::string(c.name) + ".pptx");
        deck.write(input);
        // The slimmed decks go into a folder of their own, since they carry the same file names as
        // their inputs and a call whose output is its input is refused.
        outputs.push_back(work_ / "slim" / input.filename());
        compress_pptx(input, outputs.back(), {}, {});
        EXPECT_TRUE(unzip_test_passes(outputs.back()));
        const auto entries = read_package_entries(outputs.back());
        EXPECT_EQ(package_problems(entries), std::vector<std::string>{});
        std::string out_types, medium;
        for (const auto& e : entries) {
            if (e.name == "[Content_Types].xml") out_types = e.data;
            if (e.name.starts_with("ppt/media/")) medium = e.name;
        }
        if (c.rewritten) {
            EXPECT_TRUE(medium.ends_with(".jpg")) << medium;
            const auto part = compress::xml::decode(out_types);
            ASSERT_TRUE(part);
            // The first two bytes differ between the two byte orders, so comparing them with the
            // input shows that little-endian stays little-endian and big-endian stays big-endian.
            EXPECT_EQ(out_types.substr(0, 2), c.types.substr(0, 2)) << "written in its own encoding";
            // Unlike under a wrong Default, no entry for jpg stands in the way here, so a plain
            // Default is enough and no Override is needed.
            EXPECT_NE(part->text.find(R"(<Default Extension="jpg" ContentType="image/jpeg"/>)"), std::string::npos);
        } else {
            EXPECT_EQ(medium, "ppt/media/image1.png");
            EXPECT_EQ(out_types, c.types);
        }
    }
    // A plain return and not a skip: the checks above have already run and should count as passed
    // where these two programs are not installed.
    if (!process::find_on_path("soffice") || !process::find_on_path("pdfinfo")) return;
    // Each deck has one slide, so each PDF must have one page. All decks are converted together
    // after the loop.
    EXPECT_EQ(page_counts(outputs, work_ / "pdf", work_ / "lo_profile"), std::vector<int>(outputs.size(), 1));
}

}  // namespace
}  // namespace tevlo::testing
