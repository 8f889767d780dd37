/*
 * Lists the top-level boxes of an MP4 file and, when the first moov lies behind the first mdat,
 * writes the boxes in a new order to a temporary file that then replaces the original. The moov is
 * held in memory as a whole and its chunk offsets are patched there, while the other boxes are
 * streamed from file to file. Patching comes before the temporary file is created, so a moov that
 * cannot be patched leaves nothing on disk to undo. Failures travel up as false or an empty
 * optional.
 */
#include "media/faststart.hpp"

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace tevlo::media {

namespace {

constexpr std::uint64_t kMinFileSize = 32;
// A shifted offset ends below the old moov's end, so within the file size; as this limit is under
// 2^32, the rewrite's shifted offsets fit a 32-bit "stco" entry.
constexpr std::uint64_t kMaxFileSize = 3500000000ULL;
constexpr std::uint64_t kMaxMoovSize = 67108864ULL;

std::uint32_t be32(const std::uint8_t* p) {
    // Each byte is widened before its shift, because a plain byte would be promoted to signed int
    // and shifting it by 24 could overflow. Bytes 00 00 01 2C give 300.
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
std::uint64_t be64(const std::uint8_t* p) { return (std::uint64_t(be32(p)) << 32) | be32(p + 4); }
void put_be32(std::uint8_t* p, std::uint32_t v) {
    p[0] = std::uint8_t(v >> 24);
    p[1] = std::uint8_t(v >> 16);
    p[2] = std::uint8_t(v >> 8);
    p[3] = std::uint8_t(v);
}
void put_be64(std::uint8_t* p, std::uint64_t v) {
    put_be32(p, std::uint32_t(v >> 32));
    put_be32(p + 4, std::uint32_t(v));
}
bool type_is(const std::uint8_t* p, const char* t) { return std::memcmp(p, t, 4) == 0; }

// One box of the file's outermost level. The size counts the header too, so offset + size is where
// the next box starts; the type is four raw bytes without a terminator.
struct TopBox {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::array<std::uint8_t, 4> type{};
    bool is(const char* t) const { return std::memcmp(type.data(), t, 4) == 0; }
};

bool seek_to(std::FILE* f, std::uint64_t offset) {
    if (offset > std::uint64_t(INT64_MAX)) return false;
    return fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0;
}

bool read_exact(std::FILE* f, void* buf, std::size_t n) { return std::fread(buf, 1, n, f) == n; }

struct FileCloser {
    std::FILE* f = nullptr;
    ~FileCloser() {
        if (f) std::fclose(f);
    }
    // fclose flushes what is still buffered, so a full disk may show up only here; output must be
    // closed through this call and its result checked. Clearing the handle keeps the destructor
    // from closing it twice.
    bool close() {
        if (!f) return true;
        bool ok = std::fclose(f) == 0;
        f = nullptr;
        return ok;
    }
};

std::optional<std::vector<TopBox>> walk_top_level(std::FILE* f, std::uint64_t file_size) {
    std::vector<TopBox> boxes;
    std::uint64_t offset = 0;
    // The offset never passes the file size, because a box must fit in what is left, so this
    // unsigned subtraction cannot wrap.
    while (file_size - offset >= 8) {
        std::uint8_t header[16];
        if (!seek_to(f, offset) || !read_exact(f, header, 8)) return std::nullopt;
        std::uint64_t size = be32(header);
        // A size field of 1 means that the real size follows as 64 bits; the file position is
        // already there after the first read. A size of 0 means that the box runs to the end of
        // the file.
        if (size == 1) {
            if (file_size - offset < 16) return std::nullopt;
            if (!read_exact(f, header + 8, 8)) return std::nullopt;
            size = be64(header + 8);
        } else if (size == 0) {
            size = file_size - offset;
        }
        if (size < 8 || size > file_size - offset) return std::nullopt;
        TopBox box;
        box.offset = offset;
        box.size = size;
        std::memcpy(box.type.data(), header + 4, 4);
        boxes.push_back(box);
        offset += size;
    }
    return boxes;
}

// Real files nest moov/trak/mdia/minf/stbl five deep; anything far deeper is
// not a movie header of ours and must not exhaust the stack.
constexpr int kMaxBoxDepth = 16;

// Walks the boxes in the buffer and patches offset tables in place, calling itself for the
// containers that lead to them. Other boxes are stepped over by size. No box changes length, so
// the moov's size stays valid as the shift.
bool shift_offsets_at(std::span<std::uint8_t> data, std::uint64_t shift, std::uint64_t from, std::uint64_t to,
                      int depth) {
    if (depth > kMaxBoxDepth) return false;
    std::size_t pos = 0;
    const std::size_t n = data.size();
    while (n - pos >= 8) {
        std::uint8_t* p = data.data() + pos;
        std::uint64_t size = be32(p);
        std::size_t header = 8;
        if (size == 0) {
            size = n - pos;
        } else if (size == 1) {
            if (n - pos < 16) return false;
            size = be64(p + 8);
            // The long header takes 16 bytes; a smaller size would make the payload size below
            // wrap around.
            if (size < 16) return false;
            header = 16;
        } else if (size < 8) {
            return false;
        }
        if (size > n - pos) return false;
        std::uint8_t* payload = p + header;
        const std::uint64_t payload_size = size - header;
        if (type_is(p + 4, "stco") || type_is(p + 4, "co64")) {
            const bool wide = type_is(p + 4, "co64");
            const std::uint64_t entry_size = wide ? 8 : 4;
            if (payload_size < 8) return false;
            const std::uint64_t count = be32(payload + 4);
            // The payload opens with 4 bytes of version and flags and a 4-byte count. A 24-byte
            // "stco" payload thus has room for (24 - 8) / 4 = 4 entries, and a count of 5 is
            // refused before anything is read past the box.
            if ((payload_size - 8) / entry_size < count) return false;
            std::uint8_t* entry = payload + 8;
            for (std::uint64_t i = 0; i < count; ++i, entry += entry_size) {
                const std::uint64_t value = wide ? be64(entry) : be32(entry);
                if (value < from || value >= to) continue;  // not moved by the rewrite
                if (wide) {
                    if (value > UINT64_MAX - shift) return false;
                    put_be64(entry, value + shift);
                } else {
                    // Testing the shift alone first keeps the 64-bit sum from wrapping.
                    if (shift > 0xFFFFFFFFULL || value + shift > 0xFFFFFFFFULL) return false;
                    put_be32(entry, std::uint32_t(value + shift));
                }
            }
        } else if (type_is(p + 4, "moov") || type_is(p + 4, "trak") || type_is(p + 4, "mdia") ||
                   type_is(p + 4, "minf") || type_is(p + 4, "stbl")) {
            if (!shift_offsets_at(std::span<std::uint8_t>(payload, payload_size), shift, from, to, depth + 1))
                return false;
        }
        pos += size;
    }
    return true;
}

}  // namespace

bool shift_chunk_offsets(std::span<std::uint8_t> data, std::uint64_t shift, std::uint64_t from, std::uint64_t to) {
    return shift_offsets_at(data, shift, from, to, 1);
}

// The output is written at its current position, so successive calls append. For 150000 bytes the
// chunks are 65536, 65536 and 18928; an input that ends early gives false, with part of the range
// already written.
bool copy_range(std::FILE* in, std::FILE* out, std::uint64_t offset, std::uint64_t length) {
    if (length == 0) return true;
    if (!seek_to(in, offset)) return false;
    std::vector<char> buffer(65536);
    while (length > 0) {
        const std::size_t chunk = std::size_t(std::min<std::uint64_t>(length, buffer.size()));
        if (!read_exact(in, buffer.data(), chunk)) return false;
        if (std::fwrite(buffer.data(), 1, chunk, out) != chunk) return false;
        length -= chunk;
    }
    return true;
}

std::FILE* create_output_file(const std::filesystem::path& path) { return std::fopen(path.c_str(), "wb"); }

bool mp4_faststart(const std::filesystem::path& path) {
    FileCloser input{std::fopen(path.c_str(), "rb")};
    if (!input.f) return false;
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) return false;
    const std::uint64_t file_size = size;
    if (file_size < kMinFileSize || file_size > kMaxFileSize) return false;

    const auto boxes = walk_top_level(input.f, file_size);
    if (!boxes || boxes->empty()) return false;
    const TopBox* moov = nullptr;
    const TopBox* mdat = nullptr;
    for (const auto& box : *boxes) {
        if (!moov && box.is("moov")) moov = &box;
        if (!mdat && box.is("mdat")) mdat = &box;
    }
    if (!moov || !mdat) return false;
    if (moov->offset < mdat->offset) return true;
    if (moov->size > kMaxMoovSize) return false;

    std::vector<std::uint8_t> moov_bytes(moov->size);
    if (!seek_to(input.f, moov->offset) || !read_exact(input.f, moov_bytes.data(), moov_bytes.size())) return false;

    // The moov goes right after a leading "ftyp", else to the very front. Only
    // the bytes between that point and the old moov move (by the moov's size);
    // whatever lay after the old moov keeps its position, because the moov is
    // taken out ahead of it as well as put in ahead of it.
    const std::uint64_t insert_at = boxes->front().is("ftyp") ? boxes->front().size : 0;
    // With a 32-byte ftyp, an mdat at 32 and a 200-byte moov at 1032, the range is [32, 1032): an
    // entry of 40 becomes 240, while one of 1300 stays.
    if (!shift_chunk_offsets(moov_bytes, moov->size, insert_at, moov->offset)) return false;

    std::filesystem::path temp = path;
    temp.replace_extension("faststart.tmp");
    FileCloser output{create_output_file(temp)};
    if (!output.f) return false;
    auto fail = [&]() {
        output.close();
        std::filesystem::remove(temp, ec);
        return false;
    };
    // Makes the moov go out once, at the first chance: after a leading ftyp, or ahead of the first
    // box copied when that is another type. This must match insert_at, on which the patched
    // offsets rest.
    bool moov_written = false;
    auto write_moov = [&]() {
        if (moov_written) return true;
        moov_written = true;
        return std::fwrite(moov_bytes.data(), 1, moov_bytes.size(), output.f) == moov_bytes.size();
    };
    for (const auto& box : *boxes) {
        // Compared by address, so just the moov that was moved is skipped; a second box of that
        // type would be copied in its place.
        if (&box == moov) continue;
        if (box.is("ftyp")) {
            if (!copy_range(input.f, output.f, box.offset, box.size) || !write_moov()) return fail();
        } else {
            if (!write_moov() || !copy_range(input.f, output.f, box.offset, box.size)) return fail();
        }
    }
    if (!output.close()) {
        std::filesystem::remove(temp, ec);
        return false;
    }
    input.close();
    // The temporary file sits in the same directory, so the rename stays on one file system and
    // needs no copying.
    std::filesystem::rename(temp, path, ec);
    if (ec) {
        std::filesystem::remove(temp, ec);
        return false;
    }
    return true;
}

}  // namespace tevlo::media
