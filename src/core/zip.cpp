/*
 * Reads and writes ZIP archives. On the reading side the code walks the central directory itself,
 * checks names, sizes and layout, and then opens the same file through libzip and requires both
 * views to agree before a reader exists; entry data is then streamed through libzip while the
 * bytes really produced are counted. On the writing side local headers and payloads are emitted
 * one after another, either whole or as one streamed entry at a time, and a record of each is
 * kept. Finishing turns those records into the central directory, after which nothing more can be
 * added.
 */
#include "core/zip.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <libdeflate.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "core/binary_read.hpp"
#include "core/compound_file.hpp"
#include "core/error.hpp"
#include "core/memory.hpp"
#include "core/text.hpp"

namespace tevlo::zip {

namespace {

// Signatures are compared as little-endian numbers, so 0x04034b50 stands in the file as the bytes
// 50 4B 03 04, "PK" and two more.
constexpr std::uint32_t kSigLocal = 0x04034b50;
constexpr std::uint32_t kSigCentral = 0x02014b50;
constexpr std::uint32_t kSigEnd = 0x06054b50;
constexpr std::uint32_t kSigEnd64 = 0x06064b50;
constexpr std::uint32_t kSigLocator64 = 0x07064b50;
constexpr std::uint16_t kExtraZip64 = 0x0001;
// A field at its maximum is ZIP's marker that the real value stands in a ZIP64 record. The writer
// therefore treats a value equal to the maximum as one that does not fit.
constexpr std::uint32_t kMax32 = 0xFFFFFFFFu;
constexpr std::uint16_t kMax16 = 0xFFFFu;
// Bytes after the end record that are tolerated (and ignored).
constexpr std::uint64_t kMaxTrailingBytes = 65536;

using binary::get16;
using binary::get32;
using binary::get64;
using binary::pread_all;

// ZIP numbers are little-endian whatever the host is: 0x0800 is written as 00 08.
void put16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
// Overwrites eight bytes that must already exist at `p`, unlike put64, which appends.
void set64(char* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// An entry name made safe to show in a message.
std::string display_name(std::string_view name) { return text::shown_name(name); }

std::string sys_message(int err) { return std::strerror(err); }

// Why an entry name is not a relative path inside the package (with '\'
// read as '/', as the package's own readers do); empty when it is one.
std::string_view unsafe_name_reason(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return "it contains a NUL byte";
    if (!name.empty() && (name.front() == '/' || name.front() == '\\')) return "it is an absolute path";
    // Setting bit 0x20 folds ASCII letters to lower case ('C' 0x43 becomes 0x63), so one range
    // test covers both cases.
    const char lower = static_cast<char>(name.empty() ? 0 : (name[0] | 0x20));
    if (name.size() >= 2 && name[1] == ':' && lower >= 'a' && lower <= 'z') return "it starts with a drive letter";
    std::size_t start = 0;
    // Only a whole component counts, so "a..b" passes and "a/.." does not. When no separator is
    // left, `end` is the name's length and `start` moves past it, which ends the loop.
    while (start <= name.size()) {
        std::size_t end = name.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = name.size();
        if (name.substr(start, end - start) == "..") return "it climbs out of the package with \"..\"";
        start = end + 1;
    }
    return {};
}

[[noreturn]] void unsafe_name(std::string_view name, std::string_view reason) {
    throw Error(fmt::format("ZIP entry \"{}\" has an unsafe name: {}", display_name(name), reason));
}

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------

// What our own walk of the central directory learns about one entry.
struct RawEntry {
    std::string name;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    std::uint64_t comp_size = 0;
    // Both sizes are what the central directory declares, already widened from the ZIP64 field
    // where there is one. The bytes really produced are checked against `size` during reading.
    std::uint64_t size = 0;
    std::uint64_t local_offset = 0;
    // The file range of the compressed bytes, with data_end one past the last. Both stay 0 until
    // check_layout has read the local header.
    std::uint64_t data_start = 0;
    std::uint64_t data_end = 0;
};

[[noreturn]] void malformed_eof() {
    throw Error("Invalid ZIP archive: a record runs past the end of the file");
}

[[noreturn]] void read_failed() {
    // An errno of 0 is reported as the end of the file and any other value as a system error, so
    // call this directly after the failed read, before anything else can change errno.
    if (errno == 0) malformed_eof();
    throw Error("Cannot read the ZIP archive", {sys_message(errno)});
}

[[noreturn]] void malformed(std::string what) {
    throw Error(fmt::format("Invalid ZIP archive: {}", what));
}

struct Directory {
    std::uint64_t cd_offset = 0;
    std::uint64_t cd_size = 0;
    std::uint64_t count = 0;
    std::vector<RawEntry> entries;
};

// Part names are compared with '\\' read as '/' and ASCII letters in
// either case, as the package's readers do: two entries that differ only
// there would be read as one part by some programs and as two by others.
void check_unique_names(const std::vector<RawEntry>& entries) {
    std::unordered_map<std::string, std::size_t> seen;
    seen.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string& name = entries[i].name;
        // Folder entries may repeat; only entries that can hold data must be unique.
        if (!name.empty() && (name.back() == '/' || name.back() == '\\')) continue;  // folders hold nothing
        // emplace leaves an existing key alone and returns it, so `it->second` is the index of the
        // earlier entry. "A\b.xml" and "a/B.XML" both get the key "a/b.xml" and collide.
        auto [it, inserted] = seen.emplace(text::ascii_lower(text::replace_all(name, "\\", "/")), i);
        if (inserted) continue;
        const std::string& first = entries[it->second].name;
        if (first == name)
            throw Error(fmt::format("ZIP archive holds the entry \"{}\" more than once", display_name(name)));
        throw Error(fmt::format("ZIP archive holds the entry \"{}\" more than once (also as \"{}\")",
                                display_name(first), display_name(name)));
    }
}

// Finds the end records and reads the central directory, checking every
// count and offset against the file before trusting it.
Directory read_directory(int fd, std::uint64_t file_size, const ReadLimits& limits) {
    if (file_size == 0) throw Error("The file is empty (0 bytes), not a ZIP archive");
    // 22 bytes is the end record without a comment, the smallest possible archive. The scan below
    // also relies on it when it subtracts 22 from the tail length.
    if (file_size < 22) throw Error("Not a ZIP archive: the file is too short");

    // The end record sits in the last 22 + 65535 bytes (its comment is at
    // most 65535 bytes), possibly followed by a few stray bytes that some
    // tools and uploads append. Take the last complete record whose comment
    // fits in the file; a truncated file has none.
    const std::uint64_t tail_len = std::min<std::uint64_t>(file_size, 22 + 65535 + kMaxTrailingBytes);
    const std::uint64_t tail_start = file_size - tail_len;
    std::string tail(tail_len, '\0');
    if (!pread_all(fd, tail.data(), tail.size(), tail_start))
        read_failed();
    const auto* t = reinterpret_cast<const unsigned char*>(tail.data());
    std::int64_t eocd = -1;
    // Scans backwards so that the last fitting record wins, starting at the last position where 22
    // bytes still fit.
    for (std::int64_t i = static_cast<std::int64_t>(tail_len) - 22; i >= 0; --i) {
        if (get32(t + i) == kSigEnd) {
            const std::uint16_t comment_len = get16(t + i + 20);
            const std::uint64_t end = static_cast<std::uint64_t>(i) + 22 + comment_len;
            // A chance match of the signature is passed over when its comment would run past the
            // file. The tail ends where the file ends, so tail_len - end is the number of stray
            // bytes behind the record.
            if (end <= tail_len && tail_len - end <= kMaxTrailingBytes) {
                eocd = i;
                break;
            }
        }
    }
    if (eocd < 0) throw Error("Not a ZIP archive (or a truncated one): no end of central directory record");
    const unsigned char* e = t + eocd;
    const std::uint64_t eocd_pos = tail_start + static_cast<std::uint64_t>(eocd);
    if (get16(e + 4) != 0 || get16(e + 6) != 0) throw Error("Multi-disk ZIP archives are not supported");

    Directory dir;
    std::uint64_t count = get16(e + 10);
    if (get16(e + 8) != count) malformed("the entry counts of the end record disagree");
    std::uint64_t cd_size = get32(e + 12);
    std::uint64_t cd_offset = get32(e + 16);
    std::uint64_t cd_limit = eocd_pos;  // the central directory ends before this

    // The ZIP64 locator has a fixed 20 bytes and stands directly before the end record; with less
    // room than that there cannot be one.
    if (eocd_pos >= 20) {
        unsigned char loc[20];
        if (!pread_all(fd, loc, sizeof loc, eocd_pos - 20))
            read_failed();
        if (get32(loc) == kSigLocator64) {
            const std::uint64_t rec_pos = get64(loc + 8);
            if (get32(loc + 4) != 0 || get32(loc + 16) > 1)
                throw Error("Multi-disk ZIP archives are not supported");
            // The first test must come first, as it keeps the unsigned subtraction in the second
            // from wrapping. The second leaves room for the 56 fixed bytes of the record before
            // the locator.
            if (rec_pos > eocd_pos - 20 || eocd_pos - 20 - rec_pos < 56)
                malformed("the ZIP64 end record lies outside the file");
            unsigned char r[56];
            if (!pread_all(fd, r, sizeof r, rec_pos))
                read_failed();
            if (get32(r) != kSigEnd64) malformed("the ZIP64 end record is missing");
            if (get32(r + 16) != 0 || get32(r + 20) != 0)
                throw Error("Multi-disk ZIP archives are not supported");
            if (get64(r + 24) != get64(r + 32)) malformed("the entry counts of the ZIP64 end record disagree");
            // Once a ZIP64 record is found its values replace those of the plain end record, and
            // the directory must end before this record instead.
            count = get64(r + 32);
            cd_size = get64(r + 40);
            cd_offset = get64(r + 48);
            cd_limit = rec_pos;
        }
        // Without a ZIP64 record, values at their 16/32-bit maximum are
        // taken literally, as other readers do.
    }

    // Comes before the allocations below, which grow with the count.
    if (count > limits.max_entries)
        throw Error(fmt::format("ZIP entry count {} exceeds the limit of {}", count, limits.max_entries));
    // Written as a subtraction because cd_offset + cd_size could wrap with 64-bit values taken
    // from the file.
    if (cd_offset > cd_limit || cd_size > cd_limit - cd_offset)
        malformed("the central directory lies outside the file");
    // An entry takes at least 46 bytes, so 137 bytes hold at most 2 entries and a count of 3 is
    // refused. Dividing avoids a product that could overflow.
    if (count > 0 && cd_size / 46 < count)
        malformed("the central directory is too small for its entry count");
    // A central directory larger than its entries could ever need is refused
    // too (46 fixed bytes plus at most 3 * 65535 bytes of name, extra and
    // comment per entry), so that its size cannot force a huge allocation.
    if (cd_size > count * (46 + 3ull * 65535))
        malformed("the central directory is larger than its entries");

    dir.cd_offset = cd_offset;
    dir.cd_size = cd_size;
    dir.count = count;

    std::string cd(cd_size, '\0');
    if (cd_size > 0 && !pread_all(fd, cd.data(), cd.size(), cd_offset))
        read_failed();
    const auto* c = reinterpret_cast<const unsigned char*>(cd.data());
    std::uint64_t pos = 0;
    dir.entries.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        // pos never passes cd_size, because each record's full length is checked before pos moves
        // over it; so the subtraction cannot wrap.
        if (cd_size - pos < 46 || get32(c + pos) != kSigCentral)
            malformed(fmt::format("central directory entry {} is damaged", i));
        const unsigned char* h = c + pos;
        RawEntry r;
        r.flags = get16(h + 8);
        r.method = get16(h + 10);
        r.crc = get32(h + 16);
        r.comp_size = get32(h + 20);
        r.size = get32(h + 24);
        const std::uint16_t name_len = get16(h + 28);
        const std::uint16_t extra_len = get16(h + 30);
        const std::uint16_t comment_len = get16(h + 32);
        const std::uint16_t disk = get16(h + 34);
        r.local_offset = get32(h + 42);
        const std::uint64_t rec_len = 46ull + name_len + extra_len + comment_len;
        // Has to precede the reads of the name and the extra field, whose lengths come from the
        // file.
        if (cd_size - pos < rec_len) malformed(fmt::format("central directory entry {} is damaged", i));
        r.name.assign(reinterpret_cast<const char*>(h + 46), name_len);
        // ZIP64 extended information: only the fields whose 32-bit value is
        // at its maximum are present, in this order.
        const unsigned char* x = h + 46 + name_len;
        std::uint64_t xpos = 0;
        // The extra field is a chain of blocks, each with a 2-byte id, a 2-byte length and its
        // data. A block that would run past the field ends the walk.
        while (xpos + 4 <= extra_len) {
            const std::uint16_t id = get16(x + xpos);
            const std::uint16_t len = get16(x + xpos + 2);
            if (xpos + 4 + len > extra_len) break;
            if (id == kExtraZip64) {
                const unsigned char* f = x + xpos + 4;
                std::uint16_t left = len;
                // Replaces a field by the next eight bytes of the block. If size and local_offset
                // are at their maximum but comp_size is not, the block's first eight bytes are the
                // size and the next eight the offset.
                auto take = [&](std::uint64_t& field) {
                    if (left < 8) malformed(fmt::format("the ZIP64 field of entry {} is too short", i));
                    field = get64(f);
                    f += 8;
                    left = static_cast<std::uint16_t>(left - 8);
                };
                if (r.size == kMax32) take(r.size);
                if (r.comp_size == kMax32) take(r.comp_size);
                if (r.local_offset == kMax32) take(r.local_offset);
                break;
            }
            xpos += 4ull + len;
        }
        if (disk != 0 && disk != kMax16) throw Error("Multi-disk ZIP archives are not supported");
        if (const auto reason = unsafe_name_reason(r.name); !reason.empty()) unsafe_name(r.name, reason);
        dir.entries.push_back(std::move(r));
        pos += rec_len;
    }
    check_unique_names(dir.entries);
    return dir;
}

// Checks every entry's local header and refuses data ranges that overlap one
// another or run into the central directory: the trick of ZIP bombs that
// let many entries share the same compressed bytes.
void check_layout(int fd, Directory& dir) {
    for (auto& r : dir.entries) {
        // The 30 fixed bytes of a local header must fit before the central directory. Testing the
        // offset first keeps the subtraction from wrapping.
        if (r.local_offset > dir.cd_offset || dir.cd_offset - r.local_offset < 30)
            malformed(fmt::format("the local header of entry \"{}\" lies outside the file",
                                  display_name(r.name)));
        unsigned char h[30];
        if (!pread_all(fd, h, sizeof h, r.local_offset))
            read_failed();
        if (get32(h) != kSigLocal)
            malformed(fmt::format("the local header of entry \"{}\" is missing", display_name(r.name)));
        // Uses the name and extra lengths of the local header, not the central ones: the two extra
        // fields may differ in length, and the data begins after the local one.
        r.data_start = r.local_offset + 30 + get16(h + 26) + get16(h + 28);
        if (r.data_start > dir.cd_offset || dir.cd_offset - r.data_start < r.comp_size)
            malformed(fmt::format("the data of entry \"{}\" runs past the central directory",
                                  display_name(r.name)));
        r.data_end = r.data_start + r.comp_size;
    }
    // Sorts pointers so that dir.entries keeps its directory order; open() later matches its
    // indexes with libzip's.
    std::vector<const RawEntry*> order;
    order.reserve(dir.entries.size());
    for (const auto& r : dir.entries) order.push_back(&r);
    std::sort(order.begin(), order.end(), [](const RawEntry* a, const RawEntry* b) {
        return a->local_offset < b->local_offset;
    });
    // Comparing neighbours is enough: once sorted, if each entry ends before the next begins, no
    // two can overlap. A range runs from the local header to the end of the data, so a header
    // inside another entry's data is caught too.
    for (std::size_t i = 1; i < order.size(); ++i) {
        if (order[i - 1]->data_end > order[i]->local_offset)
            throw Error(fmt::format(
                "ZIP entries \"{}\" and \"{}\" overlap; the archive is damaged or a ZIP bomb",
                display_name(order[i - 1]->name), display_name(order[i]->name)));
    }
}

// True when `size` is more than `ratio` times `comp_size`.
bool exceeds_ratio(std::uint64_t size, std::uint64_t comp_size, std::uint64_t ratio) {
    // No compressed bytes with a nonzero size counts as an endless ratio.
    if (comp_size == 0) return size > 0;
    // If the product would not fit 64 bits, it is larger than any possible size, so the ratio
    // cannot be exceeded. In the plain case, 10 compressed bytes at a ratio of 100 allow 1000
    // bytes and refuse 1001.
    if (ratio != 0 && comp_size > std::numeric_limits<std::uint64_t>::max() / ratio) return false;
    return size > comp_size * ratio;
}

// Judges declared values alone and reads nothing from the file, so open() can run it before
// visiting each local header.
void check_sizes(const Directory& dir, const ReadLimits& limits) {
    std::uint64_t total = 0;
    for (const auto& r : dir.entries) {
        // Bit 0 of the flags marks an encrypted entry.
        if (r.flags & 0x0001)
            throw Error(fmt::format("ZIP entry \"{}\" is encrypted; encrypted entries are not supported",
                                    display_name(r.name)));
        if (r.size > limits.max_entry_bytes)
            throw Error(fmt::format(
                "ZIP entry \"{}\" declares {} bytes uncompressed, more than the limit of {} bytes",
                display_name(r.name), r.size, limits.max_entry_bytes));
        // Entries up to the floor skip the ratio test, as short repetitive data may compress very
        // strongly without being large.
        if (r.size > limits.ratio_floor_bytes && exceeds_ratio(r.size, r.comp_size, limits.max_ratio))
            throw Error(fmt::format(
                "ZIP entry \"{}\" expands {} compressed bytes to {} bytes, a ratio above the limit of {}",
                display_name(r.name), r.comp_size, r.size, limits.max_ratio));
        total += r.size;  // each term is bounded above, so no overflow
        if (total > limits.max_total_bytes)
            throw Error(fmt::format(
                "ZIP entries declare more than {} bytes uncompressed in total, the limit",
                limits.max_total_bytes));
    }
}

std::string libzip_message(zip_t* za) { return zip_error_strerror(zip_get_error(za)); }

}  // namespace

// The state behind a reader. `entries`, `raw` and `inflated` are parallel and share libzip's entry
// index, so they must keep the same length and order. Reads go through one libzip handle and
// change the counters, so read() and read_chunks() take `mutex` for their whole run.
struct ZipReader::Impl {
    zip_t* za = nullptr;
    ReadLimits limits;
    std::vector<EntryInfo> entries;
    // The keys are views into the names held by `entries`, so that vector must not grow or change
    // once this map is filled.
    std::unordered_map<std::string_view, std::uint64_t> by_name;  // first entry of each name
    std::vector<RawEntry> raw;
    std::vector<std::uint64_t> inflated;  // bytes produced per entry, the most of any read
    std::uint64_t inflated_total = 0;
    std::mutex mutex;

    ~Impl() {
        // zip_discard drops the handle without writing to the archive and also closes the
        // descriptor libzip was given.
        if (za) zip_discard(za);
    }

    // Reads entry `index` through libzip, handing chunks to `sink`. Counts
    // the bytes actually produced: more than the declared size is refused at
    // once, and the length is checked at the end. libzip checks the CRC-32
    // itself when a whole entry is read to its end (zip_fread fails with a
    // CRC error), so it is not computed a second time here.
    void stream(std::uint64_t index, std::size_t chunk_bytes,
                const std::function<void(const char*, std::size_t)>& sink) {
        if (index >= entries.size())
            throw Error(fmt::format("ZIP entry index {} is out of range ({} entries)", index,
                                    entries.size()));
        const RawEntry& r = raw[index];
        const std::string shown = display_name(r.name);
        zip_file_t* zf = zip_fopen_index(za, index, 0);
        if (!zf)
            throw Error(fmt::format("Cannot open ZIP entry \"{}\"", shown), {libzip_message(za)});
        // Closes the entry on each way out, including an exception thrown by `sink`.
        struct Closer {
            zip_file_t* f;
            ~Closer() { zip_fclose(f); }
        } closer{zf};

        // One byte beyond the declared size is enough to catch a longer
        // stream, so small entries need only a small buffer.
        const std::size_t buf_size = static_cast<std::size_t>(std::max<std::uint64_t>(
            1, std::min<std::uint64_t>(std::max<std::size_t>(chunk_bytes, 1), r.size + 1)));
        std::unique_ptr<char[]> buf(new char[buf_size]);
        std::uint64_t produced = 0;
        while (true) {
            const zip_int64_t n = zip_fread(zf, buf.get(), buf_size);
            if (n < 0)
                throw Error(fmt::format("Cannot read ZIP entry \"{}\"", shown),
                            {zip_error_strerror(zip_file_get_error(zf))});
            if (n == 0) break;
            produced += static_cast<std::uint64_t>(n);
            // Checked before the chunk reaches `sink`, so a caller is not handed bytes beyond the
            // declared size.
            if (produced > r.size)
                throw Error(fmt::format(
                    "ZIP entry \"{}\" holds more data than its declared size of {} bytes", shown, r.size));
            // Counts only progress beyond the furthest earlier read. A read stopped at 40 bytes
            // adds 40, a later full read of 100 adds 60, and another full read adds nothing, so
            // repeated reads do not use up the total.
            if (produced > inflated[index]) {
                inflated_total += produced - inflated[index];
                inflated[index] = produced;
                if (inflated_total > limits.max_total_bytes)
                    throw Error(fmt::format(
                        "ZIP entries expand to more than {} bytes in total, the limit",
                        limits.max_total_bytes));
            }
            sink(buf.get(), static_cast<std::size_t>(n));
        }
        if (produced != r.size)
            throw Error(fmt::format("ZIP entry \"{}\" is shorter than its declared size of {} bytes",
                                    shown, r.size));
    }
};

ZipReader::ZipReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipReader::~ZipReader() = default;
ZipReader::ZipReader(ZipReader&&) noexcept = default;
ZipReader& ZipReader::operator=(ZipReader&&) noexcept = default;

ZipReader ZipReader::open(const std::filesystem::path& path, const ReadLimits& limits) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Saved at once, because building the message may itself change errno.
        const int err = errno;
        throw Error(fmt::format("Cannot open {}", path.string()), {sys_message(err)});
    }
    // Closes this function's own descriptor on return or throw; libzip works on a duplicate with
    // its own lifetime.
    struct FdCloser {
        int fd;
        ~FdCloser() {
            if (fd >= 0) ::close(fd);
        }
    } fd_closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        throw Error(fmt::format("Cannot open {}", path.string()), {sys_message(err)});
    }
    if (!S_ISREG(st.st_mode)) throw Error("Not a ZIP archive: not a regular file");
    // A password-protected deck or an old binary one gets its own error.
    office::refuse_compound_file(fd, static_cast<std::uint64_t>(st.st_size));

    // The order matters: the directory supplies the entries, check_sizes needs only those, and
    // check_layout then reads each local header and fills in the data ranges.
    Directory dir = read_directory(fd, static_cast<std::uint64_t>(st.st_size), limits);
    check_sizes(dir, limits);
    check_layout(fd, dir);

    // libzip reads the same open file, so the archive cannot be swapped
    // between our checks and its reading.
    const int dup_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup_fd < 0) {
        const int err = errno;
        throw Error(fmt::format("Cannot open {}", path.string()), {sys_message(err)});
    }
    int zerr = 0;
    // Our own checks above cover what matters for reading (bounds, overlap,
    // sizes, names); libzip's full consistency check would also refuse
    // harmless differences between the local and central headers (times,
    // version made by, extra fields) that every other reader accepts.
    zip_t* za = zip_fdopen(dup_fd, 0, &zerr);
    // When zip_fdopen fails the duplicate still belongs to this function, hence the close here;
    // after success zip_discard closes it.
    if (!za) {
        ::close(dup_fd);
        zip_error_t ze;
        zip_error_init_with_code(&ze, zerr);
        std::string msg = zip_error_strerror(&ze);
        zip_error_fini(&ze);
        throw Error(msg);
    }
    auto impl = std::make_unique<Impl>();
    // From here on Impl owns the handle, so the throws below release it through the destructor.
    impl->za = za;
    impl->limits = limits;

    // libzip and our own walk of the directory must agree on every entry;
    // anything else means the archive can be read two ways.
    const zip_int64_t n = zip_get_num_entries(za, 0);
    if (n < 0 || static_cast<std::uint64_t>(n) != dir.entries.size())
        malformed("the central directory can be read in more than one way");
    impl->entries.reserve(dir.entries.size());
    for (std::uint64_t i = 0; i < dir.entries.size(); ++i) {
        const RawEntry& r = dir.entries[i];
        zip_stat_t zs;
        zip_stat_init(&zs);
        // The raw flag makes libzip return names as the bytes in the archive, without converting
        // their encoding, so they can be compared with our own reading.
        if (zip_stat_index(za, i, ZIP_FL_ENC_RAW, &zs) != 0)
            throw Error(fmt::format("Cannot read ZIP entry \"{}\"", display_name(r.name)),
                        {libzip_message(za)});
        const char* zname = zip_get_name(za, i, ZIP_FL_ENC_RAW);
        // zname is NUL-terminated, but the comparison still covers the full name because
        // read_directory has refused names containing a NUL. Sizes that libzip does not report
        // count as a disagreement.
        if (!zname || std::string_view(zname) != r.name || !(zs.valid & ZIP_STAT_SIZE) ||
            !(zs.valid & ZIP_STAT_COMP_SIZE) || zs.size != r.size || zs.comp_size != r.comp_size)
            malformed(fmt::format("entry \"{}\" can be read in more than one way", display_name(r.name)));
        if ((zs.valid & ZIP_STAT_ENCRYPTION_METHOD) && zs.encryption_method != ZIP_EM_NONE)
            throw Error(fmt::format("ZIP entry \"{}\" is encrypted; encrypted entries are not supported",
                                    display_name(r.name)));
        EntryInfo info;
        info.name = r.name;
        info.is_dir = !r.name.empty() && r.name.back() == '/';
        info.size = r.size;
        info.comp_size = r.comp_size;
        info.encrypted = false;
        impl->entries.push_back(std::move(info));
    }
    // `entries` has its own copies of the names, so moving the raw records leaves them intact.
    impl->raw = std::move(dir.entries);
    impl->by_name.reserve(impl->entries.size());
    // Filled only after `entries` is complete, since the keys point into it. emplace keeps the
    // first index when a folder name repeats.
    for (std::uint64_t i = 0; i < impl->entries.size(); ++i)
        impl->by_name.emplace(impl->entries[i].name, i);
    impl->inflated.assign(impl->raw.size(), 0);
    return ZipReader(std::move(impl));
}

bool is_xml_part_name(std::string_view name) {
    const std::string lower = text::ascii_lower(name);
    return lower.ends_with(".xml") || lower.ends_with(".rels");
}

// Adds up across calls, so use one budget per package and pass each entry once. Folders and parts
// that are not XML cost nothing. The single-part limit is tested first, so each addition to the
// total is bounded.
void XmlPartBudget::take(const EntryInfo& entry) {
    if (entry.is_dir || !is_xml_part_name(entry.name)) return;
    if (entry.size > kMaxXmlPartBytes)
        throw Error(fmt::format("XML part \"{}\" is {} bytes, more than the {} bytes an XML part may have",
                                display_name(entry.name), entry.size, kMaxXmlPartBytes));
    total_ += entry.size;
    if (total_ > kMaxXmlPartsTotalBytes)
        throw Error(fmt::format("the XML parts up to \"{}\" come to {} bytes, more than the {} bytes a package's "
                                "XML parts may have together",
                                display_name(entry.name), total_, kMaxXmlPartsTotalBytes));
}

std::uint64_t ZipReader::size() const { return impl_->entries.size(); }

// The reference points into state on the heap, so it stays good when the reader is moved but not
// after the reader is destroyed.
const EntryInfo& ZipReader::entry(std::uint64_t index) const {
    if (index >= impl_->entries.size())
        throw Error(fmt::format("ZIP entry index {} is out of range ({} entries)", index,
                                impl_->entries.size()));
    return impl_->entries[index];
}

// Matches the exact bytes of the name. The folding of case and '\' used to detect duplicates does
// not apply here, so "a.xml" does not find "A.xml".
std::optional<std::uint64_t> ZipReader::find(std::string_view name) const {
    const auto it = impl_->by_name.find(name);
    if (it == impl_->by_name.end()) return std::nullopt;
    return it->second;
}

std::string ZipReader::read(std::uint64_t index) {
    std::lock_guard lock(impl_->mutex);
    std::string out;
    // An index out of range just skips the reservation; stream() then throws the proper error.
    if (index < impl_->raw.size()) {
        // Reserve what the entry can honestly need without letting a false
        // declared size of a compressed entry force a large allocation.
        const RawEntry& r = impl_->raw[index];
        // An entry of 1 MiB compressed that declares 10 GiB reserves only 65 MiB; real data beyond
        // that makes the string grow as it arrives.
        out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(r.size, r.comp_size + (64ull << 20))));
        mem::advise_huge_pages(out.data(), out.capacity());
    }
    impl_->stream(index, 1 << 20, [&](const char* p, std::size_t n) { out.append(p, n); });
    return out;
}

void ZipReader::read_chunks(std::uint64_t index, const std::function<void(std::string_view)>& sink,
                            std::size_t chunk_bytes) {
    // The lock is held while `sink` runs, so the sink must not read from the same reader: the
    // mutex is not recursive and the call would wait for itself. Each view points into a buffer
    // that the next chunk overwrites, so a sink must copy what it wants to keep.
    std::lock_guard lock(impl_->mutex);
    impl_->stream(index, chunk_bytes,
                  [&](const char* p, std::size_t n) { sink(std::string_view(p, n)); });
}

// ---------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------

std::uint32_t crc32(std::string_view data, std::uint32_t crc) {
    // `crc` is the result for the data so far (0 at the start), so a checksum can be continued
    // chunk by chunk. crc32_z takes a size_t length, so long data is not cut to 32 bits.
    return static_cast<std::uint32_t>(
        ::crc32_z(crc, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

namespace {

struct CompressorDeleter {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// One compressor per thread and level, reused across calls.
libdeflate_compressor* thread_compressor(int level) {
    // Being thread-local, the cache needs no lock. It has one slot for each level from 0 to 12,
    // which the clamp guarantees. The cache owns the compressor, so callers must not free the
    // returned pointer.
    thread_local std::unique_ptr<libdeflate_compressor, CompressorDeleter> cache[13];
    level = std::clamp(level, 0, 12);
    auto& slot = cache[level];
    if (!slot) {
        slot.reset(libdeflate_alloc_compressor(level));
        if (!slot) throw Error("Cannot allocate a Deflate compressor");
    }
    return slot.get();
}

std::string deflate_whole(std::string_view data, int level) {
    libdeflate_compressor* c = thread_compressor(level);
    // The bound is the largest output possible for this size, so the buffer is big enough and the
    // string is cut to the real length afterwards.
    const std::size_t bound = libdeflate_deflate_compress_bound(c, data.size());
    std::string out(bound, '\0');
    const std::size_t n = libdeflate_deflate_compress(c, data.data(), data.size(), out.data(), out.size());
    if (n == 0) throw Error("Deflate compression failed");
    out.resize(n);
    return out;
}

// ASCII names read the same with or without the flag, so they go without it. Names that are not
// valid UTF-8 also go unflagged, since the flag would state an encoding they do not have.
bool needs_utf8_flag(std::string_view name) {
    bool ascii = true;
    for (unsigned char c : name)
        if (c >= 0x80) ascii = false;
    return !ascii && text::is_valid_utf8(name);
}

// What the central directory needs to know about an entry. It is kept in memory until finish(),
// because the directory follows all entry data. For a streamed entry the CRC and sizes stay 0
// until end_entry() fills them in.
struct CentralRecord {
    std::string name;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint16_t dos_time = 0;
    std::uint16_t dos_date = 0;
    std::uint32_t crc = 0;
    std::uint64_t comp_size = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
    bool zip64 = false;
    std::optional<std::uint32_t> unix_mode;
};

}  // namespace

// Uses no writer state, and compressors are per thread, so entries can be prepared on several
// threads at once and then handed to add_prepared() one by one.
PreparedEntry prepare_entry(std::string_view data, const EntryOptions& options) {
    PreparedEntry p;
    p.crc32 = crc32(data);
    p.uncompressed_size = data.size();
    p.deflated = options.deflate;
    p.payload = options.deflate ? deflate_whole(data, options.level) : std::string(data);
    return p;
}

struct ZipWriter::Impl {
    // Output: a file written through a buffer, or memory.
    int fd = -1;
    std::filesystem::path path;
    std::string memory;
    std::string buffer;  // pending file bytes
    // Bytes emitted so far, including those still waiting in `buffer`; this is also the archive
    // position of the next byte, from which header offsets are taken.
    std::uint64_t offset = 0;
    bool finished = false;

    std::vector<CentralRecord> records;

    // The open streaming entry, if any.
    bool streaming = false;
    std::uint64_t stream_header_offset = 0;
    std::uint32_t stream_crc = 0;
    std::uint64_t stream_size = 0;
    std::uint64_t stream_comp = 0;
    // Set only while a Deflate entry is streamed; write() takes a null pointer to mean stored
    // data.
    std::unique_ptr<z_stream> zs;

    ~Impl() {
        if (zs) deflateEnd(zs.get());
        if (fd >= 0) {
            // An unfinished archive keeps what was written so far; errors no
            // longer matter here.
            const char* p = buffer.data();
            std::size_t n = buffer.size();
            while (n > 0) {
                const ssize_t w = ::write(fd, p, n);
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) break;
                p += w;
                n -= static_cast<std::size_t>(w);
            }
            ::close(fd);
        }
    }

    // Decided by the path and not by `fd`, because finish() resets the descriptor and take_bytes()
    // must still tell the modes apart. A writer on a descriptor therefore needs a non-empty path.
    bool to_file() const { return !path.empty(); }

    [[noreturn]] void io_error(int err) {
        throw Error(fmt::format("Cannot write ZIP archive {}", path.string()), {sys_message(err)});
    }

    void write_fd(const char* p, std::size_t n) {
        while (n > 0) {
            const ssize_t w = ::write(fd, p, n);
            if (w < 0) {
                // A write interrupted by a signal is simply repeated; a partial write continues
                // with the rest.
                if (errno == EINTR) continue;
                io_error(errno);
            }
            p += w;
            n -= static_cast<std::size_t>(w);
        }
    }

    void flush() {
        if (!to_file() || buffer.empty()) return;
        write_fd(buffer.data(), buffer.size());
        buffer.clear();
    }

    void emit(std::string_view bytes) {
        if (to_file()) {
            // Gathers small pieces into writes of up to 1 MiB. With 900 KiB waiting, a 200 KiB
            // piece flushes first and is then buffered, while a 3 MiB piece is written directly
            // after the flush. Flushing first keeps the bytes in order.
            if (buffer.size() + bytes.size() > (1u << 20)) {
                flush();
                if (bytes.size() >= (1u << 20)) {
                    write_fd(bytes.data(), bytes.size());
                    offset += bytes.size();
                    return;
                }
            }
            buffer.append(bytes);
        } else {
            memory.append(bytes);
        }
        offset += bytes.size();
    }

    // Overwrites bytes already emitted at `at` (streaming headers).
    void patch(std::uint64_t at, std::string_view bytes) {
        if (to_file()) {
            // The bytes to change may still be in the buffer, so they must reach the file first.
            // pwrite leaves the file position alone, so later output still goes to the end, and
            // `offset` does not change.
            flush();
            std::size_t done = 0;
            while (done < bytes.size()) {
                const ssize_t w = ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                                           static_cast<off_t>(at + done));
                if (w < 0) {
                    if (errno == EINTR) continue;
                    io_error(errno);
                }
                done += static_cast<std::size_t>(w);
            }
        } else {
            std::memcpy(memory.data() + at, bytes.data(), bytes.size());
        }
    }

    void check_open() {
        if (finished) throw Error("The ZIP archive is already finished");
        if (streaming) throw Error("A streamed ZIP entry is still open");
    }

    // Applies the reader's own name rules, so an archive written here is not refused for its names
    // on opening. The length limit comes from the 16-bit length field.
    static void check_name(std::string_view name) {
        if (name.size() > kMax16)
            throw Error(fmt::format("ZIP entry name is too long ({} bytes)", name.size()));
        if (const auto reason = unsafe_name_reason(name); !reason.empty()) unsafe_name(name, reason);
    }

    // Local header; sizes go into the ZIP64 field when `rec.zip64`.
    std::string local_header(const CentralRecord& rec) {
        std::string h;
        h.reserve(30 + rec.name.size() + 20);
        put32(h, kSigLocal);
        // The version needed to extract: 45 (4.5) for ZIP64 and 20 (2.0) otherwise.
        put16(h, rec.zip64 ? 45 : 20);
        put16(h, rec.flags);
        put16(h, rec.method);
        put16(h, rec.dos_time);
        put16(h, rec.dos_date);
        put32(h, rec.crc);
        put32(h, rec.zip64 ? kMax32 : static_cast<std::uint32_t>(rec.comp_size));
        put32(h, rec.zip64 ? kMax32 : static_cast<std::uint32_t>(rec.size));
        put16(h, static_cast<std::uint16_t>(rec.name.size()));
        // 20 is the length of the ZIP64 block: 4 bytes of id and length plus two 8-byte sizes.
        put16(h, rec.zip64 ? 20 : 0);
        h.append(rec.name);
        if (rec.zip64) {
            put16(h, kExtraZip64);
            put16(h, 16);
            // The ZIP64 block puts the uncompressed size first, the reverse of the 32-bit fields
            // above.
            put64(h, rec.size);
            put64(h, rec.comp_size);
        }
        return h;
    }

    CentralRecord start_record(std::string_view name, const EntryOptions& options, bool deflated) {
        CentralRecord rec;
        rec.name = std::string(name);
        // Bit 11 (0x0800) says that the name is UTF-8; method 8 is Deflate and 0 is stored.
        rec.flags = needs_utf8_flag(name) ? 0x0800 : 0;
        rec.method = deflated ? 8 : 0;
        rec.dos_time = options.dos_time;
        rec.dos_date = options.dos_date;
        rec.zip64 = options.zip64;
        rec.unix_mode = options.unix_mode;
        // Must be taken before the local header is emitted, as it records where that header
        // begins.
        rec.offset = offset;
        return rec;
    }

    void add_whole(std::string_view name, const EntryOptions& options, bool deflated, std::uint32_t crc,
                   std::uint64_t size, std::string_view payload) {
        // Both checks run before any byte goes out, so a refused entry leaves the archive as it
        // was.
        check_open();
        check_name(name);
        CentralRecord rec = start_record(name, options, deflated);
        rec.crc = crc;
        rec.size = size;
        rec.comp_size = payload.size();
        // Sizes that do not fit 32 bits can only be written as ZIP64.
        if (rec.size >= kMax32 || rec.comp_size >= kMax32) rec.zip64 = true;
        emit(local_header(rec));
        emit(payload);
        records.push_back(std::move(rec));
    }

    void write_central_and_end() {
        const std::uint64_t cd_start = offset;
        std::string cd;
        for (const auto& rec : records) {
            const bool big_sizes = rec.zip64 || rec.size >= kMax32 || rec.comp_size >= kMax32;
            // The offset goes into the ZIP64 block only when it does not fit itself: a small entry
            // starting beyond 4 GiB gets an 8-byte block, and a ZIP64 entry there gets 24 bytes.
            const bool big_offset = rec.offset >= kMax32;
            std::string extra;
            if (big_sizes || big_offset) {
                std::string fields;
                if (big_sizes) {
                    put64(fields, rec.size);
                    put64(fields, rec.comp_size);
                }
                if (big_offset) put64(fields, rec.offset);
                put16(extra, kExtraZip64);
                put16(extra, static_cast<std::uint16_t>(fields.size()));
                extra += fields;
            }
            const bool any64 = big_sizes || big_offset;
            put32(cd, kSigCentral);
            // The high byte 3 names Unix as the creating system, which tells readers that the
            // external attributes hold a Unix mode.
            put16(cd, static_cast<std::uint16_t>((rec.unix_mode ? (3u << 8) : 0u) | (any64 ? 45 : 20)));
            put16(cd, any64 ? 45 : 20);
            put16(cd, rec.flags);
            put16(cd, rec.method);
            put16(cd, rec.dos_time);
            put16(cd, rec.dos_date);
            put32(cd, rec.crc);
            put32(cd, big_sizes ? kMax32 : static_cast<std::uint32_t>(rec.comp_size));
            put32(cd, big_sizes ? kMax32 : static_cast<std::uint32_t>(rec.size));
            put16(cd, static_cast<std::uint16_t>(rec.name.size()));
            put16(cd, static_cast<std::uint16_t>(extra.size()));
            put16(cd, 0);  // comment
            put16(cd, 0);  // disk
            put16(cd, 0);  // internal attributes
            std::uint32_t external = 0;
            if (rec.unix_mode) {
                std::uint32_t mode = *rec.unix_mode;
                if ((mode & 0170000) == 0) mode |= 0100000;  // a regular file
                // The mode sits in the upper 16 bits: 0644 becomes 0100644, or 0x81A4, and is
                // stored as 0x81A40000.
                external = mode << 16;
            }
            put32(cd, external);
            put32(cd, big_offset ? kMax32 : static_cast<std::uint32_t>(rec.offset));
            cd.append(rec.name);
            cd.append(extra);
            // Passes the directory on in pieces of about 1 MiB, so that a second full copy of it
            // does not build up here.
            if (cd.size() >= (1u << 20)) {
                emit(cd);
                cd.clear();
            }
        }
        emit(cd);
        const std::uint64_t cd_end = offset;
        const std::uint64_t cd_size = cd_end - cd_start;
        const std::uint64_t count = records.size();
        // Reaching a maximum is already too much, since that value is the ZIP64 marker: 65535
        // entries need ZIP64 and 65534 do not.
        const bool need64 = count >= kMax16 || cd_size >= kMax32 || cd_start >= kMax32;
        std::string tail;
        if (need64) {
            put32(tail, kSigEnd64);
            // The record's length without its signature and this field itself: 56 - 12 = 44.
            put64(tail, 44);
            put16(tail, 45);
            put16(tail, 45);
            put32(tail, 0);
            put32(tail, 0);
            put64(tail, count);
            put64(tail, count);
            put64(tail, cd_size);
            put64(tail, cd_start);
            put32(tail, kSigLocator64);
            put32(tail, 0);
            // The ZIP64 end record starts right where the central directory ended, and the locator
            // has to point there.
            put64(tail, cd_end);
            put32(tail, 1);
        }
        put32(tail, kSigEnd);
        put16(tail, 0);
        put16(tail, 0);
        // With ZIP64 each of these fields gets the marker, even where its value would fit, and
        // readers take the values from the ZIP64 record.
        put16(tail, need64 ? kMax16 : static_cast<std::uint16_t>(count));
        put16(tail, need64 ? kMax16 : static_cast<std::uint16_t>(count));
        put32(tail, need64 ? kMax32 : static_cast<std::uint32_t>(cd_size));
        put32(tail, need64 ? kMax32 : static_cast<std::uint32_t>(cd_start));
        put16(tail, 0);
        emit(tail);
    }
};

ZipWriter::ZipWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipWriter::~ZipWriter() = default;
ZipWriter::ZipWriter(ZipWriter&&) noexcept = default;
ZipWriter& ZipWriter::operator=(ZipWriter&&) noexcept = default;

ZipWriter ZipWriter::create_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int err = errno;
        throw Error(fmt::format("Cannot create {}", path.string()), {sys_message(err)});
    }
    return on_descriptor(fd, path);
}

// Takes over `fd`: finish() closes it, or the destructor does if the archive is left unfinished.
// Streamed entries patch their headers by position, so the descriptor must then be seekable.
ZipWriter ZipWriter::on_descriptor(int fd, const std::filesystem::path& shown) {
    auto impl = std::make_unique<Impl>();
    impl->fd = fd;
    impl->path = shown;
    return ZipWriter(std::move(impl));
}

ZipWriter ZipWriter::in_memory() { return ZipWriter(std::make_unique<Impl>()); }

void ZipWriter::add(std::string_view name, std::string_view data, const EntryOptions& options) {
    if (options.deflate) {
        // add_whole() checks this again; testing here first avoids compressing data that could not
        // be added.
        impl_->check_open();
        const PreparedEntry p = prepare_entry(data, options);
        impl_->add_whole(name, options, true, p.crc32, p.uncompressed_size, p.payload);
    } else {
        // Stored bytes go straight to the output without a copy.
        impl_->add_whole(name, options, false, crc32(data), data.size(), data);
    }
}

void ZipWriter::add_prepared(std::string_view name, const PreparedEntry& entry, const EntryOptions& options) {
    // The method follows entry.deflated, which describes the payload; options.deflate has no
    // effect here. The options still supply times, mode and the ZIP64 choice.
    impl_->add_whole(name, options, entry.deflated, entry.crc32, entry.uncompressed_size, entry.payload);
}

void ZipWriter::begin_entry(std::string_view name, const EntryOptions& options) {
    Impl& w = *impl_;
    w.check_open();
    Impl::check_name(name);
    CentralRecord rec = w.start_record(name, options, options.deflate);
    if (options.deflate) {
        auto zs = std::make_unique<z_stream>();
        // Zeroed allocator fields make zlib use its own default allocation.
        std::memset(zs.get(), 0, sizeof(z_stream));
        // The negative window size selects raw Deflate without a zlib header, as ZIP requires.
        // Levels stop at 9 here, zlib's highest, while whole entries may go up to 12.
        if (deflateInit2(zs.get(), std::clamp(options.level, 0, 9), Z_DEFLATED, -15, 9,
                         Z_DEFAULT_STRATEGY) != Z_OK)
            throw Error("Cannot start Deflate compression");
        // Handed over only after a successful start, so the destructor calls deflateEnd on an
        // initialised stream.
        w.zs = std::move(zs);
    }
    // Noted before emit() moves the offset on; end_entry() needs it to find the header again.
    w.stream_header_offset = w.offset;
    w.stream_crc = 0;
    w.stream_size = 0;
    w.stream_comp = 0;
    w.emit(w.local_header(rec));  // sizes and CRC are patched in end_entry
    w.records.push_back(std::move(rec));
    w.streaming = true;
}

void ZipWriter::write(std::string_view chunk) {
    Impl& w = *impl_;
    if (!w.streaming) throw Error("No streamed ZIP entry is open");
    if (chunk.empty()) return;
    // The CRC and stream_size cover the original bytes, and stream_comp counts what reaches the
    // archive.
    w.stream_crc = crc32(chunk, w.stream_crc);
    w.stream_size += chunk.size();
    if (!w.zs) {
        w.emit(chunk);
        w.stream_comp += chunk.size();
        return;
    }
    char out[1 << 16];
    std::size_t pos = 0;
    while (pos < chunk.size()) {
        // zlib's avail_in is narrower than size_t on 64-bit systems, so larger chunks are fed in
        // steps of at most 1 GiB.
        const std::size_t step = std::min<std::size_t>(chunk.size() - pos, 1u << 30);
        w.zs->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data() + pos));
        w.zs->avail_in = static_cast<uInt>(step);
        // Repeats while the output buffer comes back full, since more may be waiting. Space left
        // over means zlib has taken all the input, though it may hold some output back until
        // end_entry().
        do {
            w.zs->next_out = reinterpret_cast<Bytef*>(out);
            w.zs->avail_out = sizeof out;
            if (deflate(w.zs.get(), Z_NO_FLUSH) == Z_STREAM_ERROR) throw Error("Deflate compression failed");
            const std::size_t have = sizeof out - w.zs->avail_out;
            w.emit(std::string_view(out, have));
            w.stream_comp += have;
        } while (w.zs->avail_out == 0);
        pos += step;
    }
}

void ZipWriter::end_entry() {
    Impl& w = *impl_;
    if (!w.streaming) throw Error("No streamed ZIP entry is open");
    if (w.zs) {
        char out[1 << 16];
        int rc;
        // Z_FINISH has to be repeated until zlib reports the stream's end, because the output it
        // held back may need several buffers.
        do {
            w.zs->next_in = nullptr;
            w.zs->avail_in = 0;
            w.zs->next_out = reinterpret_cast<Bytef*>(out);
            w.zs->avail_out = sizeof out;
            rc = deflate(w.zs.get(), Z_FINISH);
            if (rc == Z_STREAM_ERROR) throw Error("Deflate compression failed");
            const std::size_t have = sizeof out - w.zs->avail_out;
            w.emit(std::string_view(out, have));
            w.stream_comp += have;
        } while (rc != Z_STREAM_END);
        deflateEnd(w.zs.get());
        w.zs.reset();
    }
    CentralRecord& rec = w.records.back();
    rec.crc = w.stream_crc;
    rec.size = w.stream_size;
    rec.comp_size = w.stream_comp;
    w.streaming = false;
    // The header written at the start has no room for 64-bit sizes and cannot grow now that data
    // follows it. Entries that may reach 4 GiB must therefore set options.zip64 in begin_entry().
    if (!rec.zip64 && (rec.size >= kMax32 || rec.comp_size >= kMax32))
        throw Error(fmt::format(
            "ZIP entry \"{}\" reached 4 GiB but was not started as a ZIP64 entry", display_name(rec.name)));
    // Patch CRC and sizes into the local header (offset 14: CRC, 18: sizes;
    // for ZIP64 entries the sizes live in the extra field after the name).
    std::string fixed;
    put32(fixed, rec.crc);
    if (rec.zip64) {
        w.patch(w.stream_header_offset + 14, fixed);
        std::string sizes(16, '\0');
        set64(sizes.data(), rec.size);
        set64(sizes.data() + 8, rec.comp_size);
        // Skips the fixed header, the name and the block's id and length: for the name "a.xml" the
        // sizes begin 30 + 5 + 4 = 39 bytes after the header's start.
        w.patch(w.stream_header_offset + 30 + rec.name.size() + 4, sizes);
    } else {
        // CRC, compressed size and size are adjacent in the header, so a single 12-byte patch at
        // offset 14 covers them.
        put32(fixed, static_cast<std::uint32_t>(rec.comp_size));
        put32(fixed, static_cast<std::uint32_t>(rec.size));
        w.patch(w.stream_header_offset + 14, fixed);
    }
}

std::uint64_t ZipWriter::finish() {
    Impl& w = *impl_;
    // A repeated call writes nothing and returns the same archive size.
    if (w.finished) return w.offset;
    w.check_open();
    w.write_central_and_end();
    // Buffered bytes must reach the file before the descriptor is closed below.
    w.flush();
    if (w.fd >= 0) {
        const int fd = w.fd;
        // Cleared before closing, so the destructor does not close the same descriptor again if
        // close reports an error.
        w.fd = -1;
        if (::close(fd) != 0) w.io_error(errno);
    }
    w.finished = true;
    return w.offset;
}

std::string ZipWriter::take_bytes() {
    Impl& w = *impl_;
    if (w.to_file()) throw Error("take_bytes() is only for in-memory ZIP writers");
    // Finishes the archive if the caller has not; an entry still being streamed makes that throw.
    if (!w.finished) finish();
    // The bytes are moved out rather than copied, so they can be taken once.
    return std::move(w.memory);
}

}  // namespace tevlo::zip
