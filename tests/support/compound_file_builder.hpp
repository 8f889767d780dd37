#pragma once
// Writes small OLE compound files (512-byte sectors): a header, a FAT (with
// DIFAT sectors where it needs more than the header holds) and a directory
// of empty streams. A password-protected deck holds "EncryptionInfo" and
// "EncryptedPackage"; an old binary deck "PowerPoint Document"; a Word
// document "WordDocument"; an Excel workbook "Workbook"; an Outlook message
// "__substg1.0_…" streams and "__properties_version1.0".
#include <cstdint>
#include <string>
#include <vector>

#include "core/compound_file.hpp"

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

// `stream_names`: streams in order; "a/b/c" is stream c in storage b in
// storage a below the root.
std::string compound_file(const std::vector<std::string>& stream_names, const CompoundLayout& layout = {});

// What PowerPoint writes for a deck with a password, and for the old format.
std::string password_protected_deck();
std::string legacy_binary_deck();
// Other programs' compound files.
std::string word_document();
std::string excel_workbook();
std::string outlook_message();

// A file of each kind that is a compound file and no package, with the kind
// it is told as and a stem to name it by.
struct CompoundSample {
    std::string stem;
    std::string bytes;
    office::CompoundKind kind;
};
std::vector<CompoundSample> compound_samples();

}  // namespace tevlo::testing
