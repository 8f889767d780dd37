/*
 * Assembles a ZIP in memory from a list of entries: a local header, name, extra field and payload
 * for each, then the central directory, then the end record. The directory is collected in a
 * second string during the same pass, because it needs each local header's offset and has to
 * follow all payloads. Values that an entry leaves unset are computed from its payload, so a test
 * states just the fields it wants to differ.
 */
#pragma once
// Hand-made ZIP files whose headers say what a test wants them to say
// (sizes, flags, offsets), for hostile-input tests of the reader's limits.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/zip.hpp"

namespace tevlo::testing {

// The payload is written as given and never compressed; method is only a label. An entry marked
// Deflate therefore needs a payload that is already deflated.
struct ForgedEntry {
    ForgedEntry(std::string entry_name, std::string bytes, std::uint16_t m = 0, std::uint16_t f = 0,
                std::optional<std::uint32_t> c = std::nullopt, std::optional<std::uint32_t> size = std::nullopt)
        : name(std::move(entry_name)), payload(std::move(bytes)), method(m), flags(f), crc(c), declared_size(size) {}
    std::string name;
    std::string payload;            // bytes as stored after the local header
    std::uint16_t method = 0;       // 0 Stored, 8 Deflate
    std::uint16_t flags = 0;        // bit 0: encrypted
    std::optional<std::uint32_t> crc;
    std::optional<std::uint32_t> declared_size;  // uncompressed size in the headers
    std::optional<std::uint32_t> local_offset;   // central directory's offset of the local header
    // Fields where the local header may differ from the central directory.
    std::uint16_t local_time = 0;
    // Written to the local header alone; the directory always gives an extra length of 0. The
    // payload's start must then be worked out from the local header's own lengths.
    std::string local_extra;
    std::uint16_t version_made_by = 20;
};

inline void put16(std::string& s, std::uint16_t v) {
    s.push_back(static_cast<char>(v & 0xff));
    s.push_back(static_cast<char>(v >> 8));
}
inline void put32(std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

inline std::string forge_zip(const std::vector<ForgedEntry>& entries) {
    std::string out, cd;
    for (const auto& e : entries) {
        const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
        // The default is taken over the stored bytes, which suits Stored entries. ZIP defines the
        // checksum over uncompressed data, so a Deflate entry that should pass the check has to
        // supply its own.
        const std::uint32_t crc = e.crc ? *e.crc : zip::crc32(e.payload);
        const std::uint32_t usize = e.declared_size ? *e.declared_size : static_cast<std::uint32_t>(e.payload.size());
        put32(out, 0x04034b50);
        put16(out, 20);
        put16(out, e.flags);
        put16(out, e.method);
        put16(out, e.local_time);
        // A packed date: day 1 plus month 1 shifted left by 5 gives 0x21, the first of January
        // 1980.
        put16(out, 0x21);
        put32(out, crc);
        // The compressed size is always the real payload length; declared_size changes just the
        // uncompressed size, in both headers alike.
        put32(out, static_cast<std::uint32_t>(e.payload.size()));
        put32(out, usize);
        put16(out, static_cast<std::uint16_t>(e.name.size()));
        put16(out, static_cast<std::uint16_t>(e.local_extra.size()));
        out += e.name;
        out += e.local_extra;
        out += e.payload;

        put32(cd, 0x02014b50);
        put16(cd, e.version_made_by);
        put16(cd, 20);
        put16(cd, e.flags);
        put16(cd, e.method);
        // The time stays 0 here, so a non-zero local_time makes the two headers disagree.
        put16(cd, 0);
        put16(cd, 0x21);
        put32(cd, crc);
        put32(cd, static_cast<std::uint32_t>(e.payload.size()));
        put32(cd, usize);
        put16(cd, static_cast<std::uint16_t>(e.name.size()));
        put16(cd, 0);
        put16(cd, 0);
        put16(cd, 0);
        put16(cd, 0);
        put32(cd, 0);
        // An override alters only this pointer; the local header stays where it was written.
        put32(cd, e.local_offset ? *e.local_offset : offset);
        cd += e.name;
    }
    const std::uint32_t cd_start = static_cast<std::uint32_t>(out.size());
    out += cd;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    // Entries on this disk, then in total. Both are cut to 16 bits, so 65536 entries would be
    // recorded as 0.
    put16(out, static_cast<std::uint16_t>(entries.size()));
    put16(out, static_cast<std::uint16_t>(entries.size()));
    put32(out, static_cast<std::uint32_t>(cd.size()));
    put32(out, cd_start);
    put16(out, 0);
    return out;
}

}  // namespace tevlo::testing
