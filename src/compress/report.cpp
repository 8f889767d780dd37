/*
 * Converts a compression report to JSON, either as a nlohmann value or as compact text. Both
 * `to_json` overloads and the serializer go through one template, so a field added there reaches
 * every output.
 */
#include <nlohmann/json.hpp>

#include "compress/compress.hpp"
#include "compress/report_json.hpp"

namespace tevlo::compress {

namespace {

template <class Json>
void fill(Json& j, const CompressReport& r) {
    // Replaces whatever `j` held before. The assignment order below is the key order of the
    // serialized text, because `ordered_json` keeps insertion order; plain `json` sorts its keys.
    j = Json::object();
    j["original_bytes"] = r.original_bytes;
    j["compressed_bytes"] = r.compressed_bytes;
    j["saved_bytes"] = r.saved_bytes;
    j["saved_pct"] = r.saved_pct;
    j["slide_count"] = r.slide_count;
    j["total_media_before"] = r.total_media_before;
    j["total_media_after"] = r.total_media_after;
    j["orphans_removed"] = r.orphans_removed;
    j["orphan_bytes_saved"] = r.orphan_bytes_saved;
    j["duplicates_merged"] = r.duplicates_merged;
    j["duplicate_bytes_saved"] = r.duplicate_bytes_saved;
    j["images_total"] = r.images_total;
    j["images_compressed"] = r.images_compressed;
    j["videos_total"] = r.videos_total;
    j["videos_compressed"] = r.videos_compressed;
    j["audios_total"] = r.audios_total;
    j["audios_compressed"] = r.audios_compressed;
    j["media_before_bytes"] = r.media_before_bytes;
    j["media_after_bytes"] = r.media_after_bytes;
    // Without failures the key is absent, not an empty array. Fields added below this return would
    // be missing from such reports.
    if (r.media_failures.empty()) return;
    Json failures = Json::array();
    for (const auto& f : r.media_failures) {
        Json item = Json::object();
        item["path"] = f.path;
        item["kind"] = std::string(media_kind_name(f.kind));
        item["cause"] = f.cause;
        failures.push_back(std::move(item));
    }
    j["media_failures"] = std::move(failures);
}

}  // namespace

std::string_view media_kind_name(MediaKind kind) {
    switch (kind) {
        case MediaKind::image: return "image";
        case MediaKind::video: return "video";
        case MediaKind::audio: return "audio";
        // Any kind without its own case is reported as "other", so the result is never empty.
        default: return "other";
    }
}

void to_json(nlohmann::json& j, const CompressReport& report) { fill(j, report); }
void to_json(nlohmann::ordered_json& j, const CompressReport& report) { fill(j, report); }

// Writes a single line with non-ASCII text left unescaped. Invalid UTF-8, for instance in a
// failure's path, becomes U+FFFD; the default handler would throw.
std::string serialize_compress_report(const CompressReport& report) {
    nlohmann::ordered_json j;
    fill(j, report);
    // Doubles come out in their shortest round-trip form with a fraction
    // part (0.0, 25.0); a non-finite value would be null.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace tevlo::compress
