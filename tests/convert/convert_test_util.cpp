/*
 * Gives the conversion tests their own means of taking output apart and making input. parse_page
 * cuts a page into media blocks, and decode_base122 turns a block's text back into bytes when
 * given the block's len. minimal_deck_entries lists the parts of a deck for write_zip to store,
 * and read_zip_entries lists an archive again for comparison. No function keeps state between
 * calls, and malformed Base122 text throws instead of yielding wrong bytes.
 */
#include "convert_test_util.hpp"

#include <cstring>
#include <random>
#include <stdexcept>

#include "core/sha256.hpp"

namespace tevlo::convert::test {

std::string decode_base122(std::string_view text, std::size_t len) {
    // Two-byte characters refer to these values by index, so the order of the table is part of the
    // format.
    static const unsigned char kIllegal[6] = {0x00, 0x0A, 0x0D, 0x26, 0x3C, 0x3E};
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    // Fewer than 8 bits are pending between calls, so a group completes at most one byte. Groups
    // 0x41 and 0x20 give 14 bits, 0x20A0: the byte 0x82 goes out and six bits, 0x20, stay.
    auto push = [&](unsigned group) {
        acc = (acc << 7) | (group & 0x7F);
        bits += 7;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
            acc &= (1u << bits) - 1;
        }
    };
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char b0 = static_cast<unsigned char>(text[i]);
        if (b0 < 0x80) {
            push(b0);
            ++i;
            continue;
        }
        if ((b0 & 0xE0) != 0xC0 || i + 1 >= text.size()) throw std::runtime_error("bad Base122 lead byte");
        const unsigned char b1 = static_cast<unsigned char>(text[i + 1]);
        if ((b1 & 0xC0) != 0x80) throw std::runtime_error("bad Base122 continuation byte");
        const unsigned c = ((b0 & 0x1Fu) << 6) | (b1 & 0x3Fu);
        // From 0x400 the character holds one group alone, and below that a pair.
        if (c >= 0x400) {
            if (c > 0x405) throw std::runtime_error("bad Base122 last-group character");
            push(kIllegal[c - 0x400]);
        } else {
            // Checked before the subtraction, which would wrap. 0x100 to 0x3FF is 6 times 128
            // values: 0x185 leaves 133, so index 1 and then the group 5.
            if (c < 0x100) throw std::runtime_error("bad Base122 pair character");
            push(kIllegal[(c - 0x100) / 128]);
            push((c - 0x100) % 128);
        }
        i += 2;
    }
    // Bits that fill no byte are dropped: one byte takes two groups and leaves six bits over.
    if (out.size() < len) throw std::runtime_error("Base122 text too short");
    out.resize(len);
    return out;
}

ParsedPage parse_page(const std::string& page) {
    static const std::string open = R"(<script type="application/octet-stream" data-tq=")";
    ParsedPage result;
    std::size_t pos = page.find(open);
    if (pos == std::string::npos) {
        result.before = page;
        return result;
    }
    result.before = page.substr(0, pos);
    // At the end of the page the comparison sees an empty string and stops the loop. A block that
    // comes after other text stays in result.after.
    while (page.compare(pos, open.size(), open) == 0) {
        MediaBlock b;
        std::size_t p = pos + open.size();
        // Moves p past the marker it finds, so the calls below must follow the order of the
        // attributes.
        auto take_until = [&](const std::string& end) {
            const auto e = page.find(end, p);
            if (e == std::string::npos) throw std::runtime_error("broken media block");
            std::string v = page.substr(p, e - p);
            p = e + end.size();
            return v;
        };
        b.key = take_until(R"(" data-mime=")");
        b.mime = take_until(R"(" data-enc="b122" data-len=")");
        b.len = std::stoull(take_until(R"(">)"));
        b.text = take_until("</script>\n");
        result.blocks.push_back(std::move(b));
        pos = p;
    }
    result.after = page.substr(pos);
    return result;
}

void write_zip(const std::filesystem::path& path, const std::vector<RawEntry>& entries) {
    zip::ZipWriter w = zip::ZipWriter::create_file(path);
    for (const RawEntry& e : entries) {
        zip::EntryOptions o;
        o.deflate = e.deflate;
        o.level = 6;
        w.add(e.name, e.data, o);
    }
    // A ZIP's directory stands at its end, so this must follow the last add.
    w.finish();
}

std::vector<RawEntry> minimal_deck_entries(int slides) {
    std::vector<RawEntry> e;
    std::string types =
        R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
        R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
        R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
        R"(<Default Extension="xml" ContentType="application/xml"/>)"
        R"(<Default Extension="png" ContentType="image/png"/>)"
        R"(<Override PartName="/ppt/presentation.xml" ContentType="application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml"/>)";
    for (int i = 1; i <= slides; ++i) {
        types += "<Override PartName=\"/ppt/slides/slide" + std::to_string(i) +
                 ".xml\" ContentType=\"application/vnd.openxmlformats-officedocument.presentationml.slide+xml\"/>";
    }
    types += "</Types>";
    e.push_back({"[Content_Types].xml", types});
    e.push_back({"_rels/.rels",
                 R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
                 R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
                 R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="ppt/presentation.xml"/>)"
                 R"(</Relationships>)"});
    // At 12700 EMU to the point, the slide is 960 by 540 points.
    e.push_back({"ppt/presentation.xml",
                 R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><p:presentation xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main"><p:sldSz cx="12192000" cy="6858000"/></p:presentation>)"});
    // The names must match the overrides written above, also counted from 1.
    for (int i = 1; i <= slides; ++i) {
        e.push_back({"ppt/slides/slide" + std::to_string(i) + ".xml",
                     R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><p:sld xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main"><p:cSld><p:spTree/></p:cSld></p:sld>)"});
    }
    return e;
}

std::vector<std::pair<std::string, std::string>> read_zip_entries(const std::filesystem::path& path) {
    zip::ZipReader r = zip::ZipReader::open(path);
    std::vector<std::pair<std::string, std::string>> out;
    for (std::uint64_t i = 0; i < r.size(); ++i) {
        // Directories are listed with empty data and are not read.
        out.emplace_back(r.entry(i).name, r.entry(i).is_dir ? std::string() : r.read(i));
    }
    return out;
}

std::string sha256_hex_of(std::string_view bytes) { return tevlo::sha256_hex(bytes); }

std::string random_bytes(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::string s(n, '\0');
    std::size_t i = 0;
    // Whole steps take 8 bytes per number and the rest one number per byte: 20 bytes need two
    // steps and four more numbers.
    for (; i + 8 <= n; i += 8) {
        const std::uint64_t v = rng();
        std::memcpy(s.data() + i, &v, 8);
    }
    for (; i < n; ++i) s[i] = static_cast<char>(rng());
    return s;
}

}  // namespace tevlo::convert::test
