#include "core/compound_file.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/binary_read.hpp"
#include "core/text.hpp"

namespace tevlo::office {

namespace {

constexpr std::size_t kHeaderBytes = 512;
constexpr std::size_t kDirectoryEntryBytes = 128;
constexpr std::uint32_t kHeaderFatEntries = 109;  // FAT sector numbers held by the header itself
constexpr std::uint32_t kEndOfChain = 0xFFFFFFFEu;
constexpr std::uint8_t kTypeStream = 2;
constexpr std::uint8_t kTypeRoot = 5;
// A directory this long is no Office file: real ones hold dozens of entries,
// a deck with many embedded objects a few thousand.
constexpr std::uint64_t kMaxDirectoryEntries = 65536;

using binary::get16;
using binary::get32;
using binary::pread_all;

constexpr std::uint32_t kNoStream = 0xFFFFFFFFu;

// A directory entry's name (UTF-16LE, its length in bytes at 64 counting
// the terminating zero), ASCII-lowercased; a unit outside ASCII becomes a
// byte that no name we look for holds.
std::string entry_name(const unsigned char* entry) {
    const std::uint16_t name_bytes = std::min<std::uint16_t>(get16(entry + 64), 64);
    std::string name;
    for (std::size_t i = 0; i + 1 < name_bytes / 2u; ++i) {
        const std::uint16_t unit = get16(entry + 2 * i);
        name.push_back(unit < 0x80 ? static_cast<char>(unit) : '\x80');
    }
    return text::ascii_lower(name);
}

// What a compound file is, by the streams its root storage holds.
CompoundKind kind_of_streams(const std::vector<std::string>& names) {
    const auto has = [&](std::string_view wanted) { return std::find(names.begin(), names.end(), wanted) != names.end(); };
    if (has("powerpoint document")) return CompoundKind::powerpoint;
    if (has("worddocument")) return CompoundKind::word;
    if (has("workbook") || has("book")) return CompoundKind::excel;
    for (const auto& n : names)
        if (n.starts_with("__substg1.0_") || n == "__properties_version1.0") return CompoundKind::outlook_message;
    if (has("encryptedpackage")) return CompoundKind::encrypted_package;
    return CompoundKind::other;
}

// The sectors of a compound file, read on demand. Every number taken from
// the file is checked against the file's size before it is used.
class Sectors {
public:
    Sectors(int fd, std::uint64_t file_size) : fd_(fd), file_size_(file_size) {}

    bool read_header() {
        if (file_size_ < kHeaderBytes || !pread_all(fd_, header_, kHeaderBytes, 0)) return false;
        if (get16(header_ + 28) != 0xFFFE) return false;  // byte order mark
        const std::uint16_t shift = get16(header_ + 30);
        if (shift != 9 && shift != 12) return false;
        sector_bytes_ = std::uint32_t{1} << shift;
        if (file_size_ <= sector_bytes_) return false;
        sector_count_ = (file_size_ - sector_bytes_ + sector_bytes_ - 1) / sector_bytes_;
        fat_sectors_ = get32(header_ + 44);
        first_directory_ = get32(header_ + 48);
        first_difat_ = get32(header_ + 68);
        difat_sectors_ = get32(header_ + 72);
        return fat_sectors_ > 0 && fat_sectors_ <= sector_count_ && difat_sectors_ <= sector_count_;
    }

    std::uint32_t sector_bytes() const { return sector_bytes_; }
    std::uint64_t sector_count() const { return sector_count_; }
    std::uint32_t first_directory() const { return first_directory_; }

    // Sector `s` whole (a last sector cut short is padded with zeros).
    bool read_sector(std::uint32_t s, std::vector<unsigned char>& out) const {
        if (s >= sector_count_) return false;
        const std::uint64_t offset = (std::uint64_t{s} + 1) * sector_bytes_;
        const std::uint64_t n = std::min<std::uint64_t>(sector_bytes_, file_size_ - offset);
        out.assign(sector_bytes_, 0);
        return pread_all(fd_, out.data(), static_cast<std::size_t>(n), offset);
    }

    // The FAT's entry for sector `s`: the next sector of its chain, or
    // kEndOfChain. None when the FAT cannot be read there.
    std::optional<std::uint32_t> next(std::uint32_t s) {
        const std::uint32_t per_sector = sector_bytes_ / 4;
        const auto fat = fat_sector(s / per_sector);
        if (!fat) return std::nullopt;
        return u32_in_sector(*fat, s % per_sector);
    }

private:
    std::optional<std::uint32_t> u32_in_sector(std::uint32_t sector, std::uint32_t index) const {
        if (sector >= sector_count_) return std::nullopt;
        const std::uint64_t offset = (std::uint64_t{sector} + 1) * sector_bytes_ + std::uint64_t{index} * 4;
        unsigned char b[4];
        if (offset + 4 > file_size_ || !pread_all(fd_, b, 4, offset)) return std::nullopt;
        return get32(b);
    }

    // Where the FAT's sector number `i` lies: in the header for the first
    // 109, then in the DIFAT chain, whose last word links to its next sector.
    std::optional<std::uint32_t> fat_sector(std::uint32_t i) {
        if (i >= fat_sectors_) return std::nullopt;
        if (i < kHeaderFatEntries) return get32(header_ + 76 + 4 * i);
        const std::uint32_t per_sector = sector_bytes_ / 4 - 1;
        const std::uint64_t k = (i - kHeaderFatEntries) / per_sector;
        if (k >= difat_sectors_) return std::nullopt;
        while (difat_chain_.size() <= k) {
            std::optional<std::uint32_t> s;
            if (difat_chain_.empty())
                s = first_difat_;
            else
                s = u32_in_sector(difat_chain_.back(), per_sector);
            if (!s || *s >= sector_count_) return std::nullopt;
            difat_chain_.push_back(*s);
        }
        return u32_in_sector(difat_chain_[k], (i - kHeaderFatEntries) % per_sector);
    }

    int fd_;
    std::uint64_t file_size_;
    unsigned char header_[kHeaderBytes] = {};
    std::uint32_t sector_bytes_ = 512;
    std::uint64_t sector_count_ = 0;
    std::uint32_t fat_sectors_ = 0;
    std::uint32_t first_directory_ = 0;
    std::uint32_t first_difat_ = 0;
    std::uint32_t difat_sectors_ = 0;
    std::vector<std::uint32_t> difat_chain_;
};

}  // namespace

CompoundKind classify_compound_file(int fd, std::uint64_t file_size) {
    Sectors sectors(fd, file_size);
    if (!sectors.read_header()) return CompoundKind::damaged;
    const std::uint32_t entries_per_sector = sectors.sector_bytes() / kDirectoryEntryBytes;
    // The directory, whole. A chain longer than the file has sectors runs in
    // a loop.
    const std::uint64_t max_steps =
        std::min<std::uint64_t>(sectors.sector_count(), kMaxDirectoryEntries / entries_per_sector);
    std::vector<unsigned char> directory, sector;
    for (std::uint32_t s = sectors.first_directory();;) {
        if (directory.size() / sectors.sector_bytes() >= max_steps || !sectors.read_sector(s, sector))
            return CompoundKind::damaged;
        directory.insert(directory.end(), sector.begin(), sector.end());
        const auto next = sectors.next(s);
        if (!next) return CompoundKind::damaged;
        if (*next == kEndOfChain) break;
        s = *next;
    }
    const std::size_t count = directory.size() / kDirectoryEntryBytes;
    const auto entry = [&](std::size_t i) { return directory.data() + i * kDirectoryEntryBytes; };
    if (entry(0)[66] != kTypeRoot) return CompoundKind::damaged;

    // The root storage's own streams: its children form a tree of siblings
    // (left at 68, right at 72) below the root's child (76). A stream deeper
    // down belongs to an embedded object (a deck inside a Word document,
    // say) and tells nothing of the file.
    std::vector<std::string> names;
    std::vector<char> seen(count, 0);
    std::vector<std::uint32_t> pending{get32(entry(0) + 76)};
    while (!pending.empty()) {
        const std::uint32_t i = pending.back();
        pending.pop_back();
        if (i == kNoStream) continue;
        if (i >= count || i == 0 || seen[i]) return CompoundKind::damaged;
        seen[i] = 1;
        if (entry(i)[66] == kTypeStream) names.push_back(entry_name(entry(i)));
        pending.push_back(get32(entry(i) + 68));
        pending.push_back(get32(entry(i) + 72));
    }
    // A root without a child holds no streams: entries that no link reaches
    // belong to nothing.
    return kind_of_streams(names);
}

UnreadableDeck unreadable_deck(CompoundKind kind) {
    switch (kind) {
        case CompoundKind::encrypted_package:
            return UnreadableDeck(
                "This file is password-protected: remove the password in the program that saved it (in PowerPoint: "
                "File > Info > Protect Presentation) and save it again, then try again");
        case CompoundKind::powerpoint:
            return UnreadableDeck(
                "This is an old PowerPoint 97-2003 file (.ppt): open it in PowerPoint and save it as .pptx first");
        case CompoundKind::word:
            return UnreadableDeck("This is a Word document, not a PowerPoint deck: choose a .pptx file instead");
        case CompoundKind::excel:
            return UnreadableDeck("This is an Excel workbook, not a PowerPoint deck: choose a .pptx file instead");
        case CompoundKind::outlook_message:
            return UnreadableDeck(
                "This is an Outlook message, not a PowerPoint deck: save the deck attached to it and choose that "
                "file instead");
        case CompoundKind::other:
            return UnreadableDeck("This file is not a PowerPoint deck: choose a .pptx file instead");
        case CompoundKind::damaged:
        default:
            return UnreadableDeck(
                "This file is damaged and cannot be read: it starts like a password-protected or old "
                "PowerPoint 97-2003 file, but its contents are broken");
    }
}

void refuse_compound_file(int fd, std::uint64_t file_size) {
    if (file_size < kCompoundSignature.size()) return;
    char head[8];
    if (!pread_all(fd, head, sizeof head, 0)) return;
    if (std::string_view(head, sizeof head) != kCompoundSignature) return;
    throw unreadable_deck(classify_compound_file(fd, file_size));
}

}  // namespace tevlo::office
