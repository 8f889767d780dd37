#pragma once
// Writes small OLE compound files (512-byte sectors): a header, a FAT (with
// DIFAT sectors where it needs more than the header holds) and a directory
// of empty streams. A password-protected deck holds "EncryptionInfo" and
// "EncryptedPackage"; an old binary deck "PowerPoint Document".
#include <cstdint>
#include <string>
#include <vector>

namespace tevlo::testing {

struct CompoundLayout {
    // Sector of the directory's first sector, and the distance to each
    // further one (four entries per sector); every sector between is a
    // zero filler.
    std::uint32_t directory_at = 0;
    std::uint32_t directory_step = 1;
    // The last directory sector links back to the first instead of ending.
    bool directory_loops = false;
};

std::string compound_file(const std::vector<std::string>& stream_names, const CompoundLayout& layout = {});

// What PowerPoint writes for a deck with a password, and for the old format.
std::string password_protected_deck();
std::string legacy_binary_deck();

}  // namespace tevlo::testing
