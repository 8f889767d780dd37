#pragma once
// Office files that are not ZIP packages. A deck saved with a password is an
// OLE compound file holding an "EncryptedPackage" stream; the old binary
// PowerPoint 97-2003 format is a compound file too, and so are the old Word
// and Excel formats and Outlook messages. None can be read as a package, and
// the user is told what the file is and what to do instead of "not a ZIP
// archive".
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tevlo::office {

// The first eight bytes of every compound file.
inline constexpr std::string_view kCompoundSignature{"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8};

enum class CompoundKind {
    encrypted_package,  // a password-protected package: what it holds cannot be told
    powerpoint,         // the old binary PowerPoint 97-2003 format ("PowerPoint Document")
    word,               // a Word 97-2003 document ("WordDocument")
    excel,              // an Excel workbook ("Workbook", or "Book" of the oldest versions)
    outlook_message,    // an Outlook message ("__substg1.0_…", "__properties_version1.0")
    other,              // any other compound file
    damaged,            // a compound file whose directory cannot be read
};

// Reads the compound file's header, follows its directory chain through the
// FAT and the tree of the root storage's children (both bounded against
// loops and absurd values) and tells the file's kind by the names of the
// streams the root holds (ASCII case ignored); streams of embedded objects
// deeper down do not count. `fd` is an open file of `file_size` bytes that
// starts with kCompoundSignature; it is read with pread only. Never throws.
CompoundKind classify_compound_file(int fd, std::uint64_t file_size);

// A deck that is not a package and never will be one by reading it again:
// its message is the whole story and callers pass it on without a context.
class UnreadableDeck : public Error {
public:
    explicit UnreadableDeck(std::string message) : Error(std::move(message)) {}
};

// The error for a compound file of that kind.
UnreadableDeck unreadable_deck(CompoundKind kind);

// Throws UnreadableDeck when the file behind `fd` starts with the compound
// file signature; returns otherwise.
void refuse_compound_file(int fd, std::uint64_t file_size);

}  // namespace tevlo::office
