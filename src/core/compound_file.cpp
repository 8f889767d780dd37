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

// Whether a directory entry's name (UTF-16LE, `name_bytes` long with its
// terminating zero) is `wanted`, ignoring ASCII case.
bool name_is(const unsigned char* entry, std::string_view wanted) {
    const std::uint16_t name_bytes = get16(entry + 64);
    if (name_bytes != 2 * (wanted.size() + 1)) return false;
    std::string name(wanted.size(), '\0');
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        const std::uint16_t unit = get16(entry + 2 * i);
        if (unit >= 0x80) return false;
        name[i] = static_cast<char>(unit);
    }
    return text::iequals_ascii(name, wanted);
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
    // A chain longer than the file has sectors runs in a loop.
    const std::uint64_t max_steps =
        std::min<std::uint64_t>(sectors.sector_count(), kMaxDirectoryEntries / entries_per_sector);
    std::vector<unsigned char> sector;
    std::uint32_t s = sectors.first_directory();
    for (std::uint64_t step = 0;; ++step) {
        if (step >= max_steps || !sectors.read_sector(s, sector)) return CompoundKind::damaged;
        for (std::uint32_t e = 0; e < entries_per_sector; ++e) {
            const unsigned char* entry = sector.data() + std::size_t{e} * kDirectoryEntryBytes;
            const std::uint8_t type = entry[66];
            if (step == 0 && e == 0 && type != kTypeRoot) return CompoundKind::damaged;
            if (type == kTypeStream && name_is(entry, "EncryptedPackage")) return CompoundKind::encrypted_package;
        }
        const auto next = sectors.next(s);
        if (!next) return CompoundKind::damaged;
        if (*next == kEndOfChain) return CompoundKind::legacy;
        s = *next;
    }
}

UnreadableDeck unreadable_deck(CompoundKind kind) {
    switch (kind) {
        case CompoundKind::encrypted_package:
            return UnreadableDeck(
                "This deck is password-protected: remove the password in PowerPoint (File > Info > Protect "
                "Presentation) and save it again, then try again");
        case CompoundKind::legacy:
            return UnreadableDeck(
                "This is an old PowerPoint 97-2003 file (.ppt): open it in PowerPoint and save it as .pptx first");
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
