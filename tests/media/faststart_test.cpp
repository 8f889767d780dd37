// MP4 index-to-front rewrite, on files built box by box.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/fs.hpp"
#include "media/faststart.hpp"

namespace {

using tevlo::media::mp4_faststart;
using tevlo::media::shift_chunk_offsets;
namespace stdfs = std::filesystem;

// Most significant byte first, as MP4 stores its numbers: 300 becomes 00 00 01 2C. Bits above the
// lowest 32 are dropped, which be64 relies on for its halves.
std::string be32(std::uint64_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = char((v >> (24 - 8 * i)) & 0xFF);
    return s;
}
std::string be64(std::uint64_t v) { return be32(v >> 32) + be32(v & 0xFFFFFFFF); }
// The size field counts its own 8-byte header, so the 8-byte payload "isom0000" gives a box of 16.
std::string box(const std::string& type, const std::string& payload) {
    return be32(8 + payload.size()) + type + payload;
}
// A size field of 1 says that the real size follows the type as 64 bits, which makes the header 16
// bytes long.
std::string box64(const std::string& type, const std::string& payload) {
    return be32(1) + type + be64(16 + payload.size()) + payload;
}
// The payload is four bytes of version and flags, the entry count, then the entries. A table of n
// entries takes 16 + 4n bytes here and 16 + 8n in co64.
std::string stco(const std::vector<std::uint32_t>& entries) {
    std::string p = be32(0) + be32(entries.size());
    for (auto e : entries) p += be32(e);
    return box("stco", p);
}
std::string co64(const std::vector<std::uint64_t>& entries) {
    std::string p = be32(0) + be32(entries.size());
    for (auto e : entries) p += be64(e);
    return box("co64", p);
}
// Nests the tables along the path moov, trak, mdia, minf, stbl. The result is 68 bytes plus the
// tables, whatever the offsets in them are, so a test can learn the size before it knows the real
// offsets.
std::string moov_with(const std::string& tables) {
    return box("moov", box("mvhd", std::string(20, '\0')) +
                           box("trak", box("mdia", box("minf", box("stbl", tables)))));
}

struct Box {
    std::string type;
    std::uint64_t offset, size;
};
std::vector<Box> top_level(const std::string& f) {
    std::vector<Box> out;
    std::uint64_t off = 0;
    // Stops when fewer than 8 bytes are left, too few for a header.
    while (off + 8 <= f.size()) {
        std::uint64_t size = (std::uint8_t(f[off]) << 24) | (std::uint8_t(f[off + 1]) << 16) |
                             (std::uint8_t(f[off + 2]) << 8) | std::uint8_t(f[off + 3]);
        std::string type = f.substr(off + 4, 4);
        if (size == 1) {
            size = 0;
            for (int i = 0; i < 8; ++i) size = (size << 8) | std::uint8_t(f[off + 8 + i]);
        } else if (size == 0) {
            // A size of 0 means that the box runs to the end of the file, so the loop ends after
            // it.
            size = f.size() - off;
        }
        out.push_back({type, off, size});
        off += size;
    }
    return out;
}
std::string types(const std::string& f) {
    std::string s;
    for (auto& b : top_level(f)) s += (s.empty() ? "" : ",") + b.type;
    return s;
}
// Chunk offsets of every stco/co64 found anywhere (byte scan is enough for
// these hand-made files).
std::vector<std::uint64_t> offsets(const std::string& f) {
    std::vector<std::uint64_t> out;
    // The results list all stco entries before any co64 entries, wherever the tables lie in the
    // file; the expected vectors follow that order.
    for (const char* t : {"stco", "co64"}) {
        for (auto pos = f.find(t); pos != std::string::npos; pos = f.find(t, pos + 1)) {
            const bool wide = std::string(t) == "co64";
            auto rd = [&](std::size_t at, int n) {
                std::uint64_t v = 0;
                for (int i = 0; i < n; ++i) v = (v << 8) | std::uint8_t(f[at + i]);
                return v;
            };
            // `pos` is at the type, so the count lies 8 bytes on, past the type and the version
            // and flags, and the entries start at 12.
            const auto count = rd(pos + 8, 4);
            for (std::uint64_t i = 0; i < count; ++i) out.push_back(rd(pos + 12 + i * (wide ? 8 : 4), wide ? 8 : 4));
        }
    }
    return out;
}

class Faststart : public ::testing::Test {
protected:
    tevlo::fs::TempDir dir{"tevlo_faststart_test_"};
    // Declared after `dir` because its initializer uses it. The rewrite's temporary file shares
    // this stem, as 1_clip.out.faststart.tmp in the same directory.
    stdfs::path file = dir.path() / "1_clip.out.mp4";
    void write(const std::string& bytes) { tevlo::fs::write_file(file, bytes); }
    std::string read() { return tevlo::fs::read_file(file); }
};

TEST_F(Faststart, MovesMoovAfterFtypAndShiftsOffsetsIntoMovedData) {
    const std::string ftyp = box("ftyp", "isom0000");
    const std::string mdat = box("mdat", std::string(100, 'x'));
    // The ftyp is 16 bytes and the mdat header 8, so a is 24 and b is 74. The moov below takes 68
    // + 24 + 24 = 116 bytes, which moves the three offsets to 140, 190 and 200.
    const std::uint32_t a = ftyp.size() + 8, b = a + 50;  // two chunks inside mdat
    const std::string moov = moov_with(stco({a, b}) + co64({b + 10}));
    write(ftyp + mdat + moov);
    ASSERT_TRUE(mp4_faststart(file));
    const std::string out = read();
    EXPECT_EQ(types(out), "ftyp,moov,mdat");
    EXPECT_EQ(out.size(), ftyp.size() + mdat.size() + moov.size());
    EXPECT_EQ(offsets(out), (std::vector<std::uint64_t>{a + moov.size(), b + moov.size(), b + 10 + moov.size()}));
    // The media bytes really are where the new offsets say.
    EXPECT_EQ(out.substr(offsets(out)[0] - 4, 4), "mdat");
    EXPECT_FALSE(stdfs::exists(dir.path() / "1_clip.out.faststart.tmp"));
}

TEST_F(Faststart, OffsetsPointingPastTheOldMoovKeepTheirValue) {
    // ftyp, mdat1, moov, mdat2: the moov moves in front of mdat1, so mdat1's
    // data moves by the moov size while mdat2 stays where it was.
    const std::string ftyp = box("ftyp", "isom0000");
    const std::string mdat1 = box("mdat", std::string(40, 'a'));
    const std::uint32_t in1 = ftyp.size() + 8;
    // Build the moov once to learn its size, then with the real offsets.
    const std::string probe = moov_with(stco({0, 0}));
    // Here 16 + 48 + 92 + 8 = 164, the first data byte of mdat2. The moov leaves a gap behind
    // mdat1 as large as the one it fills in front, so this offset stays right, while in1 goes from
    // 24 to 116.
    const std::uint32_t in2 = ftyp.size() + mdat1.size() + probe.size() + 8;
    const std::string moov = moov_with(stco({in1, in2}));
    // If the sizes differed, in2 would point to the wrong place and the checks below would mean
    // nothing.
    ASSERT_EQ(moov.size(), probe.size());
    const std::string mdat2 = box("mdat", std::string(40, 'b'));
    write(ftyp + mdat1 + moov + mdat2);
    ASSERT_TRUE(mp4_faststart(file));
    const std::string out = read();
    EXPECT_EQ(types(out), "ftyp,moov,mdat,mdat");
    const auto offs = offsets(out);
    ASSERT_EQ(offs.size(), 2u);
    EXPECT_EQ(offs[0], in1 + moov.size());
    EXPECT_EQ(offs[1], in2);
    EXPECT_EQ(out[offs[0]], 'a');
    EXPECT_EQ(out[offs[1]], 'b');
}

TEST_F(Faststart, BoxOrders) {
    struct Case {
        std::vector<std::string> in;
        std::string expect;  // empty: false and untouched
    };
    const std::string ftyp = box("ftyp", "isom0000"), free_ = box("free", "1234");
    const std::string mdat = box("mdat", std::string(40, 'x')), moov = moov_with(stco({16}));
    // The moov goes directly behind an ftyp that opens the file, otherwise to the very front, as
    // in the case where a free box comes first.
    const std::vector<Case> cases = {
        {{ftyp, moov, mdat}, "ftyp,moov,mdat"},          // already in front: true, nothing written
        {{mdat, moov}, "moov,mdat"},                     // no ftyp
        {{free_, ftyp, mdat, moov}, "moov,free,ftyp,mdat"},
        {{ftyp, mdat}, ""},                              // no moov
        {{ftyp, moov, free_}, ""},                       // no mdat
    };
    for (const auto& c : cases) {
        std::string bytes;
        for (auto& b : c.in) bytes += b;
        write(bytes);
        const auto before = stdfs::last_write_time(file);
        EXPECT_EQ(mp4_faststart(file), !c.expect.empty()) << types(bytes);
        if (c.expect.empty()) {
            EXPECT_EQ(read(), bytes);
        } else {
            EXPECT_EQ(types(read()), c.expect) << types(bytes);
            EXPECT_EQ(read().size(), bytes.size());
        }
        // Just the first case expects this order. Its moov is already in front, so an unchanged
        // write time shows that the file was not written again.
        if (c.expect == "ftyp,moov,mdat") {
            EXPECT_EQ(stdfs::last_write_time(file), before);
        }
    }
}

TEST_F(Faststart, SizeLimitsAndLastBoxRunningToTheEnd) {
    write(std::string(31, '\0'));
    EXPECT_FALSE(mp4_faststart(file));
    // 64-bit box sizes and a last box whose size field is 0.
    const std::string ftyp = box("ftyp", "isom0000");
    const std::string mdat = box64("mdat", std::string(30, 'x'));
    // The long mdat header puts the data at 16 + 16 = 32. The moov is 88 bytes, so the offset ends
    // up at 120.
    std::string moov = moov_with(stco({uint32_t(ftyp.size() + 16)}));
    // Replaces the size field alone, so the moov keeps its length and the total below still holds.
    moov.replace(0, 4, be32(0));  // runs to the end of the file
    write(ftyp + mdat + moov);
    ASSERT_TRUE(mp4_faststart(file));
    const std::string out = read();
    EXPECT_EQ(out.size(), ftyp.size() + mdat.size() + moov.size());
    EXPECT_EQ(out.substr(ftyp.size() + 4, 4), "moov");
    EXPECT_EQ(offsets(out), (std::vector<std::uint64_t>{ftyp.size() + 16 + moov.size()}));
}

TEST_F(Faststart, MalformedOrOverflowingTablesLeaveTheFileAlone) {
    const std::string ftyp = box("ftyp", "isom0000");
    const std::string mdat = box("mdat", std::string(40, 'x'));
    // The count asks for 20 bytes of entries where 4 are present, so trusting it would read past
    // the table.
    std::string lying_count = be32(0) + be32(5) + be32(16);  // claims 5 entries, holds 1
    const std::vector<std::string> moovs = {
        moov_with(box("stco", lying_count)),
        box("moov", be32(100) + "trak"),           // child box longer than its parent
    };
    for (const auto& moov : moovs) {
        const std::string bytes = ftyp + mdat + moov;
        write(bytes);
        EXPECT_FALSE(mp4_faststart(file));
        EXPECT_EQ(read(), bytes);
        EXPECT_FALSE(stdfs::exists(dir.path() / "1_clip.out.faststart.tmp"));
    }
    // A stale temporary file is simply overwritten.
    tevlo::fs::write_file(dir.path() / "1_clip.out.faststart.tmp", std::string(5000, 'z'));
    // The earlier failures say nothing about a leftover temporary file, so a valid moov is used
    // here. The size check shows that none of the 5000 stale bytes end up in the result.
    const std::string moov = moov_with(stco({uint32_t(ftyp.size() + 8)}));
    write(ftyp + mdat + moov);
    EXPECT_TRUE(mp4_faststart(file));
    EXPECT_EQ(read().size(), ftyp.size() + mdat.size() + moov.size());
}

TEST(ShiftChunkOffsets, ShiftsOnlyTheGivenRange) {
    std::string s = moov_with(stco({10, 100, 1000}) + co64({20, 2000}));
    std::vector<std::uint8_t> data(s.begin(), s.end());
    // The range from 50 to 1500 takes in 100 and 1000, which grow by 7. The entries 10 and 20 lie
    // below it and 2000 above, so they stay.
    ASSERT_TRUE(shift_chunk_offsets(data, 7, 50, 1500));
    EXPECT_EQ(offsets(std::string(data.begin(), data.end())), (std::vector<std::uint64_t>{10, 107, 1007, 20, 2000}));
    ASSERT_TRUE(shift_chunk_offsets(data, 1));  // whole range by default
    EXPECT_EQ(offsets(std::string(data.begin(), data.end())), (std::vector<std::uint64_t>{11, 108, 1008, 21, 2001}));
    // A 32-bit entry carried past 4294967295 is refused, not wrapped.
    std::string big = moov_with(stco({0xFFFFFFF0u}));
    std::vector<std::uint8_t> big_data(big.begin(), big.end());
    // 0xFFFFFFF0 + 0x20 is 0x100000010, which needs 33 bits. The 0x0F used below gives 0xFFFFFFFF,
    // the largest value that still fits.
    EXPECT_FALSE(shift_chunk_offsets(big_data, 0x20));
    std::string fits = moov_with(stco({0xFFFFFFF0u}));
    std::vector<std::uint8_t> fits_data(fits.begin(), fits.end());
    EXPECT_TRUE(shift_chunk_offsets(fits_data, 0x0F));
}

TEST(ShiftChunkOffsets, DeepNestingIsRefusedNotRecursed) {
    // Boxes nested 30,000 deep (each "moov" holding the next): refused as
    // malformed instead of one stack frame per level.
    auto nested = [](std::size_t levels, const std::string& inner) {
        std::string s;
        s.reserve(levels * 8 + inner.size());
        // Each header's size covers itself and everything inside it. With two levels around an
        // 88-byte moov the sizes are 104 and 96.
        for (std::size_t i = 0; i < levels; ++i) s += be32(8 * (levels - i) + inner.size()) + "moov";
        return s + inner;
    };
    const std::string deep = nested(30000, "");
    std::vector<std::uint8_t> data(deep.begin(), deep.end());
    EXPECT_FALSE(shift_chunk_offsets(data, 4));
    // A real movie header's depth still works.
    const std::string shallow = nested(2, moov_with(stco({100})));
    std::vector<std::uint8_t> ok(shallow.begin(), shallow.end());
    ASSERT_TRUE(shift_chunk_offsets(ok, 4));
    EXPECT_EQ(offsets(std::string(ok.begin(), ok.end())), (std::vector<std::uint64_t>{104}));
}

}  // namespace
