#pragma once
// The sample deck of the demo: a minimal three-slide presentation in one of
// eight languages, with one generated picture.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/zip.hpp"

namespace tevlo::server::api {

struct SampleDeckTexts {
    const char* lang_tag;
    const char* kicker;
    const char* deck_title;
    const char* deck_subtitle;
    const char* section;
    const char* card1_heading;
    const char* card1_body;
    const char* card2_heading;
    const char* card2_body;
    const char* card3_heading;
    const char* card3_body;
    const char* closing1;
    const char* closing2;
};

// The text set for a page language (exact comparison; anything unknown,
// "en" and the empty text included, gives the English set).
const SampleDeckTexts& sample_deck_texts(std::string_view lang);

// The deck's file name for a page language, chosen by the same rule.
std::string sample_deck_file_name(std::string_view lang);

// Starts an entry with the given options and writes the whole content.
void zip_add_file(zip::ZipWriter& writer, const zip::EntryOptions& options, std::string_view name,
                  std::string_view content);

// Writes the deck at `target`, replacing any file of that name.
// Throws tevlo::Error with the system's or the ZIP writer's message.
void write_sample_deck(const std::filesystem::path& target, std::string_view lang);

}  // namespace tevlo::server::api
