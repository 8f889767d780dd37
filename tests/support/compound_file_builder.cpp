/*
 * Builds an OLE compound file in one string, holding a directory of named but empty streams and
 * the sector tables that make it readable. The stream paths first become a tree of nodes, which is
 * flattened into 128-byte directory entries. Those are spread over sectors as the layout asks, the
 * FAT and DIFAT are sized around them, and then the header, tables and directory are copied to
 * their offsets. The sample functions feed fixed lists of stream names through that one path, and
 * the names are what tell the kinds apart.
 */
#include "support/compound_file_builder.hpp"

#include <algorithm>
#include <string_view>

namespace tevlo::testing {

namespace {

constexpr std::uint32_t kSector = 512;
constexpr std::uint32_t kFree = 0xFFFFFFFFu;
constexpr std::uint32_t kEnd = 0xFFFFFFFEu;
constexpr std::uint32_t kFatMark = 0xFFFFFFFDu;
constexpr std::uint32_t kDifatMark = 0xFFFFFFFCu;
// FAT entries are four bytes wide, so a sector maps 128 sectors.
constexpr std::uint32_t kPerFat = kSector / 4;
// The header lists the first 109 FAT sectors from offset 76, and 76 + 4 * 109 = 512 fills it
// exactly. Further ones need DIFAT sectors.
constexpr std::uint32_t kHeaderFat = 109;

// Both writers store little-endian and overwrite bytes in place, so the string must already reach
// past the field.
void put16(std::string& s, std::size_t at, std::uint16_t v) {
    s[at] = static_cast<char>(v & 0xFF);
    s[at + 1] = static_cast<char>(v >> 8);
}
void put32(std::string& s, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The name is cut to 31 characters, each byte widened to a UTF-16 unit. The length at 64 counts
// bytes with the terminator, so "Workbook" gives 2 * (8 + 1) = 18. The left sibling is left unset.
std::string directory_entry(const std::string& name, std::uint8_t type, std::uint32_t right, std::uint32_t child) {
    std::string e(128, '\0');
    for (std::size_t i = 0; i < name.size() && i < 31; ++i) put16(e, 2 * i, static_cast<unsigned char>(name[i]));
    put16(e, 64, static_cast<std::uint16_t>(2 * (std::min<std::size_t>(name.size(), 31) + 1)));
    e[66] = static_cast<char>(type);
    e[67] = 1;  // black
    put32(e, 68, kFree);
    put32(e, 72, right);
    put32(e, 76, child);
    put32(e, 116, kEnd);  // empty stream
    return e;
}

// A storage of the directory being built and what it holds, in order.
struct Node {
    std::string name;
    std::vector<Node> children;  // a stream has none
    bool storage = false;
};

// Storages along the path are reused or created, while the last segment is appended without a
// lookup, so a path given twice yields two streams.
void add_path(Node& root, std::string_view path) {
    Node* at = &root;
    for (std::size_t slash; (slash = path.find('/')) != std::string_view::npos; path.remove_prefix(slash + 1)) {
        const std::string_view name = path.substr(0, slash);
        // The storage test keeps a stream of the same name from being taken as a parent.
        auto it = std::find_if(at->children.begin(), at->children.end(),
                               [&](const Node& n) { return n.storage && n.name == name; });
        if (it == at->children.end()) {
            at->children.push_back({std::string(name), {}, true});
            it = at->children.end() - 1;
        }
        at = &*it;
    }
    at->children.push_back({std::string(path), {}, false});
}

// Counts the node itself too, which makes the result the number of directory slots its subtree
// takes.
std::uint32_t count_nodes(const Node& n) {
    std::uint32_t c = 1;
    for (const auto& child : n.children) c += count_nodes(child);
    return c;
}

// Writes `n` at index `self` and its subtree after it: the children of a
// storage are a chain of right siblings below its child link.
void write_entries(const Node& n, std::uint32_t self, std::uint8_t type, std::uint32_t right, std::string& directory) {
    // Slots are handed out before recursing, because an entry needs its next sibling's index. With
    // storage A holding one stream, followed by B, A gets 1, its stream 2 and B 3.
    std::uint32_t next = self + 1;
    std::vector<std::uint32_t> at;
    for (const auto& child : n.children) {
        at.push_back(next);
        next += count_nodes(child);
    }
    // The larger size is kept, since a nested call covers a shorter range and would otherwise cut
    // off later siblings.
    directory.resize(std::max<std::size_t>(directory.size(), std::size_t{next} * 128));
    const std::string e = directory_entry(n.name, type, right, at.empty() ? kFree : at[0]);
    std::copy(e.begin(), e.end(), directory.begin() + static_cast<std::ptrdiff_t>(self) * 128);
    for (std::size_t k = 0; k < n.children.size(); ++k)
        write_entries(n.children[k], at[k], n.children[k].storage ? 1 : 2, k + 1 < at.size() ? at[k + 1] : kFree,
                      directory);
}

}  // namespace

std::string compound_file(const std::vector<std::string>& stream_names, const CompoundLayout& layout) {
    // The directory: the root entry, then the streams (and the storages
    // their paths name), each storage's children linked as a chain of right
    // siblings below it.
    Node root{"Root Entry", {}, true};
    for (const auto& name : stream_names) add_path(root, name);
    std::string directory;
    write_entries(root, 0, 5, kFree, directory);
    // Four entries fill a sector, so five entries get three unused ones. Their links are set to
    // free because a zero would point at the root entry.
    while (directory.size() % kSector != 0) {
        std::string unused(128, '\0');
        put32(unused, 68, kFree);
        put32(unused, 72, kFree);
        put32(unused, 76, kFree);
        directory += unused;
    }
    const std::uint32_t dir_sectors = static_cast<std::uint32_t>(directory.size() / kSector);
    std::vector<std::uint32_t> dir_at;
    // With directory_at 10 and directory_step 5 the directory sits in sectors 10, 15, 20 and so
    // on. A step of 0 would put several sectors in one place.
    for (std::uint32_t k = 0; k < dir_sectors; ++k) dir_at.push_back(layout.directory_at + k * layout.directory_step);
    const std::uint32_t data_sectors = dir_at.back() + 1;

    // FAT and DIFAT sectors follow the data; enough of them to map every sector.
    std::uint32_t fat = 1, difat = 0;
    // Table sectors must map themselves as well, so the counts are recomputed until they settle.
    // 128 data sectors and one FAT sector make 129, which needs two; the total of 130 still needs
    // two. At 110 FAT sectors the first DIFAT sector appears.
    for (;;) {
        const std::uint32_t total = data_sectors + fat + difat;
        const std::uint32_t need_fat = (total + kPerFat - 1) / kPerFat;
        const std::uint32_t need_difat = need_fat > kHeaderFat ? (need_fat - kHeaderFat + kPerFat - 2) / (kPerFat - 1) : 0;
        if (need_fat == fat && need_difat == difat) break;
        fat = need_fat;
        difat = need_difat;
    }
    const std::uint32_t total = data_sectors + fat + difat;
    // Filler sectors between directory sectors, and slots past the end of the file, keep the free
    // mark.
    std::vector<std::uint32_t> table(static_cast<std::size_t>(fat) * kPerFat, kFree);
    for (std::uint32_t k = 0; k < dir_sectors; ++k)
        table[dir_at[k]] = k + 1 < dir_sectors ? dir_at[k + 1] : (layout.directory_loops ? dir_at[0] : kEnd);
    for (std::uint32_t k = 0; k < fat; ++k) table[data_sectors + k] = kFatMark;
    for (std::uint32_t k = 0; k < difat; ++k) table[data_sectors + fat + k] = kDifatMark;

    // The header takes the first 512 bytes and is not numbered, hence the extra sector here and in
    // sector_offset.
    std::string file(static_cast<std::size_t>(total + 1) * kSector, '\0');
    static const unsigned char kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    std::copy(kSignature, kSignature + 8, file.begin());
    put16(file, 24, 0x003E);  // minor version
    put16(file, 26, 3);       // major version: 512-byte sectors
    put16(file, 28, 0xFFFE);  // byte order
    put16(file, 30, 9);       // sector shift
    put16(file, 32, 6);       // mini sector shift
    put32(file, 44, fat);
    put32(file, 48, dir_at[0]);
    put32(file, 56, 4096);    // mini stream cutoff
    put32(file, 60, kEnd);    // no mini FAT
    put32(file, 68, difat ? data_sectors + fat : kEnd);
    put32(file, 72, difat);
    auto sector_offset = [](std::uint32_t s) { return (static_cast<std::size_t>(s) + 1) * kSector; };
    for (std::uint32_t i = 0; i < kHeaderFat; ++i) put32(file, 76 + 4 * i, i < fat ? data_sectors + i : kFree);
    for (std::uint32_t k = 0; k < difat; ++k) {
        const std::size_t at = sector_offset(data_sectors + fat + k);
        // A DIFAT sector carries 127 locations and uses its last slot to link to the next one. The
        // first sector starts at FAT index 109, the second at 236.
        for (std::uint32_t j = 0; j < kPerFat - 1; ++j) {
            const std::uint32_t i = kHeaderFat + k * (kPerFat - 1) + j;
            put32(file, at + 4 * j, i < fat ? data_sectors + i : kFree);
        }
        put32(file, at + 4 * (kPerFat - 1), k + 1 < difat ? data_sectors + fat + k + 1 : kEnd);
    }
    for (std::uint32_t k = 0; k < fat; ++k)
        for (std::uint32_t j = 0; j < kPerFat; ++j) put32(file, sector_offset(data_sectors + k) + 4 * j, table[k * kPerFat + j]);
    for (std::uint32_t k = 0; k < dir_sectors; ++k)
        std::copy_n(directory.begin() + static_cast<std::ptrdiff_t>(k) * kSector, kSector,
                    file.begin() + static_cast<std::ptrdiff_t>(sector_offset(dir_at[k])));
    return file;
}

std::string password_protected_deck() {
    // The literal is split after the control character because a hex escape would go on to swallow
    // the D and a of the name.
    return compound_file({"\x06" "DataSpaces", "EncryptionInfo", "EncryptedPackage"});
}

std::string legacy_binary_deck() {
    return compound_file({"PowerPoint Document", "Current User", "\x05SummaryInformation", "Pictures"});
}

std::string word_document() {
    // The nested path adds two storages, so this directory has seven entries and spans two
    // sectors.
    return compound_file({"WordDocument", "1Table", "\x05SummaryInformation", "ObjectPool/_1/\x01Ole"});
}

std::string excel_workbook() { return compound_file({"Workbook", "\x05SummaryInformation"}); }

std::string outlook_message() {
    return compound_file({"__nameid_version1.0/__substg1.0_00020102", "__substg1.0_0037001F",
                          "__substg1.0_1000001F", "__attach_version1.0_#00000000/__substg1.0_3701000D/x",
                          "__properties_version1.0"});
}

std::vector<CompoundSample> compound_samples() {
    using office::CompoundKind;
    return {
        {"locked", password_protected_deck(), CompoundKind::encrypted_package},
        {"old", legacy_binary_deck(), CompoundKind::powerpoint},
        {"report", word_document(), CompoundKind::word},
        {"budget", excel_workbook(), CompoundKind::excel},
        {"mail", outlook_message(), CompoundKind::outlook_message},
        {"other", compound_file({"Contents"}), CompoundKind::other},
    };
}

}  // namespace tevlo::testing
