#pragma once
// ZIP packages: a bounded reader over libzip and our own writer, which fixes
// the entry order, the method of each entry, its DOS time and the ZIP64 rule.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tevlo::zip {

// Bounds on outside input. The defaults let a real multi-gigabyte deck through
// and stop ZIP bombs (huge ratios, overlapping entries, absurd entry counts).
struct ReadLimits {
    std::uint64_t max_entries = 50'000;
    std::uint64_t max_entry_bytes = 6ull << 30;     // uncompressed, one entry
    std::uint64_t max_total_bytes = 12ull << 30;    // uncompressed, all entries read
    // An entry whose uncompressed size exceeds ratio_floor_bytes must not
    // expand more than max_ratio times its compressed size.
    std::uint64_t ratio_floor_bytes = 16ull << 20;
    std::uint64_t max_ratio = 1100;
};

// Package parts that are read whole, to be parsed, edited or handed on
// (names ending in ".xml" or ".rels", ASCII case ignored), are bounded far
// below the media limits above: the largest part of a real deck is a few
// megabytes. Decks past these bounds are refused with a clear error before
// any such part is read.
inline constexpr std::uint64_t kMaxXmlPartBytes = 64ull << 20;         // one part, uncompressed
inline constexpr std::uint64_t kMaxXmlPartsTotalBytes = 512ull << 20;  // all parts of a package

// True for the name of an XML part in the sense above.
bool is_xml_part_name(std::string_view name);

struct EntryInfo;

// Counts the XML parts that a reader of a package takes, against the bounds
// above. take() throws tevlo::Error naming the part that passes one; other
// entries pass untouched. The sizes counted are the declared ones, which
// reading holds every entry to.
class XmlPartBudget {
public:
    void take(const EntryInfo& entry);

private:
    std::uint64_t total_ = 0;
};

struct EntryInfo {
    std::string name;            // raw bytes of the stored name
    bool is_dir = false;         // name ends with '/'
    std::uint64_t size = 0;      // declared uncompressed size
    std::uint64_t comp_size = 0; // declared compressed size
    bool encrypted = false;
};

// Reads a ZIP file. open() validates the central directory against the
// limits (entry count, declared sizes and ratios, overlapping entries,
// encryption) before any entry is read. Errors are tevlo::Error whose message
// is the reader's own text (callers add their context).
class ZipReader {
public:
    static ZipReader open(const std::filesystem::path& path, const ReadLimits& limits = {});
    ~ZipReader();
    ZipReader(ZipReader&&) noexcept;
    ZipReader& operator=(ZipReader&&) noexcept;

    std::uint64_t size() const;                    // number of entries
    const EntryInfo& entry(std::uint64_t index) const;
    // Index of an entry by exact raw name; none when absent.
    std::optional<std::uint64_t> find(std::string_view name) const;

    // Whole entry, decompressed and CRC-checked, counted against the limits.
    std::string read(std::uint64_t index);
    // Streams the entry in chunks (CRC checked at the end); memory stays small.
    void read_chunks(std::uint64_t index, const std::function<void(std::string_view)>& sink,
                     std::size_t chunk_bytes = 1 << 20);

private:
    struct Impl;
    explicit ZipReader(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// 1980-01-01 00:00:00 as MS-DOS date and time words.
inline constexpr std::uint16_t kDosDate1980 = 0x0021;
inline constexpr std::uint16_t kDosTime0 = 0x0000;

struct EntryOptions {
    bool deflate = true;        // false: Stored
    int level = 9;              // Deflate level
    std::uint16_t dos_date = kDosDate1980;
    std::uint16_t dos_time = kDosTime0;
    bool zip64 = false;         // write ZIP64 sizes for this entry
    std::optional<std::uint32_t> unix_mode;  // e.g. 0644; none: no external attributes
};

// An entry compressed ahead of writing (may run on any thread).
struct PreparedEntry {
    std::string payload;        // the stored or deflated bytes
    std::uint32_t crc32 = 0;
    std::uint64_t uncompressed_size = 0;
    bool deflated = false;
};
PreparedEntry prepare_entry(std::string_view data, const EntryOptions& options);

std::uint32_t crc32(std::string_view data, std::uint32_t crc = 0);

// Writes a ZIP to a newly created file or to memory. Entries appear in the
// order they are added. Errors are tevlo::Error.
class ZipWriter {
public:
    static ZipWriter create_file(const std::filesystem::path& path);
    // Writes to an open file, which the writer then owns and closes;
    // `shown` is the path that its errors name.
    static ZipWriter on_descriptor(int fd, const std::filesystem::path& shown);
    static ZipWriter in_memory();
    ~ZipWriter();
    ZipWriter(ZipWriter&&) noexcept;
    ZipWriter& operator=(ZipWriter&&) noexcept;

    void add(std::string_view name, std::string_view data, const EntryOptions& options);
    void add_prepared(std::string_view name, const PreparedEntry& entry, const EntryOptions& options);

    // Streaming entry: begin, write any number of chunks, end.
    void begin_entry(std::string_view name, const EntryOptions& options);
    void write(std::string_view chunk);
    void end_entry();

    // Writes the central directory and closes the file. Returns the archive size.
    std::uint64_t finish();
    // In-memory writers: the finished archive.
    std::string take_bytes();

private:
    struct Impl;
    explicit ZipWriter(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tevlo::zip
