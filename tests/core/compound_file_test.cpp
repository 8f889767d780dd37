// Files that are OLE compound files, not packages: opening one as a ZIP
// archive says what it is (password-protected, the old binary deck format,
// another program's document, or damaged) instead of "not a ZIP archive".
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "core/compound_file.hpp"
#include "core/zip.hpp"
#include "support/compound_file_builder.hpp"
#include "support/scratch.hpp"

namespace {

using tevlo::office::CompoundKind;
using tevlo::testing::CompoundLayout;
using tevlo::testing::compound_file;

void set16(std::string& s, std::size_t at, std::uint16_t v) {
    s[at] = static_cast<char>(v & 0xFF);
    s[at + 1] = static_cast<char>(v >> 8);
}
void set32(std::string& s, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Streams that push the one named last into the directory's third sector.
std::vector<std::string> with_fillers(const std::string& last) {
    std::vector<std::string> names;
    for (int i = 0; i < 9; ++i) names.push_back("Filler" + std::to_string(i));
    names.push_back(last);
    return names;
}

}  // namespace

TEST(CompoundFile, OpeningOneAsAPackageSaysWhatItIs) {
    const auto text = [](CompoundKind kind) { return tevlo::office::unreadable_deck(kind).message(); };
    const std::string encrypted = text(CompoundKind::encrypted_package);
    const std::string legacy = text(CompoundKind::powerpoint);
    const std::string word = text(CompoundKind::word);
    const std::string excel = text(CompoundKind::excel);
    const std::string message = text(CompoundKind::outlook_message);
    const std::string other = text(CompoundKind::other);
    const std::string damaged = text(CompoundKind::damaged);
    EXPECT_EQ(encrypted,
              "This file is password-protected: remove the password in the program that saved it (in PowerPoint: "
              "File > Info > Protect Presentation) and save it again, then try again");
    EXPECT_EQ(legacy, "This is an old PowerPoint 97-2003 file (.ppt): open it in PowerPoint and save it as .pptx first");
    EXPECT_EQ(word, "This is a Word document, not a PowerPoint deck: choose a .pptx file instead");
    EXPECT_EQ(excel, "This is an Excel workbook, not a PowerPoint deck: choose a .pptx file instead");
    EXPECT_EQ(message,
              "This is an Outlook message, not a PowerPoint deck: save the deck attached to it and choose that file "
              "instead");
    EXPECT_EQ(other, "This file is not a PowerPoint deck: choose a .pptx file instead");

    auto patched = [](std::string bytes, std::size_t at, std::uint32_t value, int width) {
        if (width == 2) set16(bytes, at, static_cast<std::uint16_t>(value));
        else set32(bytes, at, value);
        return bytes;
    };
    const std::string plain = tevlo::testing::legacy_binary_deck();
    std::string wrong_root = plain;
    wrong_root[512 + 66] = 1;  // the first directory entry is a storage, not the root
    const std::size_t root_child = 512 + 76, first_right = 512 + 128 + 72;
    const struct {
        const char* what;
        std::string bytes;
        const std::string& expected;
    } cases[] = {
        {"password-protected", tevlo::testing::password_protected_deck(), encrypted},
        {"stream name in other letter cases", compound_file({"encryptedpackage"}), encrypted},
        {"stream name in capitals", compound_file({"ENCRYPTEDPACKAGE"}), encrypted},
        {"directory in late, scattered sectors", compound_file(with_fillers("EncryptedPackage"), {300, 97}), encrypted},
        {"directory past the FAT sectors the header holds",
         compound_file(with_fillers("EncryptedPackage"), {13990, 1}), encrypted},
        {"old binary format", plain, legacy},
        {"old binary format, stream in other letter cases", compound_file({"powerpoint DOCUMENT"}), legacy},
        {"Word document", tevlo::testing::word_document(), word},
        {"Excel workbook", tevlo::testing::excel_workbook(), excel},
        {"Excel 5 workbook", compound_file({"Book"}), excel},
        {"Outlook message", tevlo::testing::outlook_message(), message},
        {"message holding only its properties", compound_file({"__properties_version1.0"}), message},
        // Streams of embedded objects belong to them, not to the file.
        {"Word document holding a deck", compound_file({"WordDocument", "ObjectPool/_1/PowerPoint Document"}), word},
        {"workbook holding a deck", compound_file({"MBD0001/PowerPoint Document", "Workbook"}), excel},
        {"message with a deck attached",
         compound_file({"__attach_version1.0_#00000000/__substg1.0_3701000D/PowerPoint Document",
                        "__substg1.0_0037001F"}),
         message},
        {"nothing but an embedded deck", compound_file({"Objects/PowerPoint Document"}), other},
        {"streams of another program", compound_file({"Contents", "\x05SummaryInformation"}), other},
        {"no streams at all", compound_file({}), other},
        {"a longer name that starts the same", compound_file({"EncryptedPackage2"}), other},
        {"a storage named like the stream", compound_file({"PowerPoint Document/x"}), other},
        // A root without a child holds nothing, whatever entries lie about.
        {"a tree never linked below the root", patched(tevlo::testing::word_document(), root_child, 0xFFFFFFFFu, 4),
         other},
        {"a deck only in an object pool, root unlinked",
         patched(compound_file({"ObjectPool/_1/PowerPoint Document"}), root_child, 0xFFFFFFFFu, 4), other},
        {"a workbook embedding a document, root unlinked",
         patched(compound_file({"MBD0001/WordDocument"}), root_child, 0xFFFFFFFFu, 4), other},
        {"directory chain in a loop", compound_file(with_fillers("Last"), {5, 3, true}), damaged},
        {"root's child beyond the directory", patched(plain, root_child, 4000, 4), damaged},
        {"siblings in a loop", patched(plain, first_right, 1, 4), damaged},
        {"a sibling that is the root", patched(plain, first_right, 0, 4), damaged},
        {"signature alone", plain.substr(0, 8), damaged},
        {"header cut short", plain.substr(0, 300), damaged},
        {"FAT sector cut off", plain.substr(0, 1024), damaged},
        {"byte order mark wrong", patched(plain, 28, 0xFEFF, 2), damaged},
        {"absurd sector size", patched(plain, 30, 31, 2), damaged},
        {"directory beyond the end", patched(plain, 48, 0xFFFFFFF0u, 4), damaged},
        {"no FAT sectors", patched(plain, 44, 0, 4), damaged},
        {"absurd FAT sector count", patched(plain, 44, 0x7FFFFFFFu, 4), damaged},
        {"FAT sector beyond the end", patched(plain, 76, 0x00FFFFFFu, 4), damaged},
        {"absurd DIFAT count", patched(plain, 72, 0xFFFFFFFFu, 4), damaged},
        {"root entry missing", wrong_root, damaged},
    };
    tevlo::testing::ScratchDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto path = dir / "deck.pptx";
        tevlo::testing::spit(path, c.bytes);
        try {
            tevlo::zip::ZipReader::open(path);
            ADD_FAILURE() << "opened";
        } catch (const tevlo::office::UnreadableDeck& e) {
            EXPECT_EQ(e.message(), c.expected);
            EXPECT_TRUE(e.causes().empty());
        }
    }
}

TEST(CompoundFile, OtherFilesAreLeftToTheZipReader) {
    tevlo::testing::ScratchDir dir;
    for (const std::string& bytes : {std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A", 7), std::string(600, 'x'),
                                    std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE0", 8) + std::string(600, '\0')}) {
        const auto path = dir / "deck.pptx";
        tevlo::testing::spit(path, bytes);
        try {
            tevlo::zip::ZipReader::open(path);
            ADD_FAILURE() << "opened";
        } catch (const tevlo::office::UnreadableDeck& e) {
            ADD_FAILURE() << e.message();
        } catch (const tevlo::Error& e) {
            EXPECT_NE(std::string(e.message()).find("ZIP"), std::string::npos) << e.message();
        }
    }
}
