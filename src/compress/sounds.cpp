/*
 * Collects media that must stay WAV by joining two kinds of part: an XML part, whose sound
 * elements give relationship ids, and that part's .rels, which maps those ids to targets. One pass
 * indexes the .rels parts by lowercased name. A second pass scans the XML parts, finds each one's
 * .rels in that index and resolves the matching targets. A part that does not fit at some step is
 * skipped, so it adds nothing to the result.
 */
#include "compress/sounds.hpp"

#include <array>
#include <string_view>
#include <unordered_map>

#include "compress/rels.hpp"
#include "core/text.hpp"

namespace tevlo::compress {

namespace {

// Local names of the elements whose r:embed names a WAV sound.
constexpr std::array<std::string_view, 3> kWavElements = {"snd", "sndTgt", "wavAudioFile"};

// The r:embed ids of the WAV sound elements in `xml` (any namespace prefix).
std::vector<std::string> wav_sound_ids(std::string_view xml) {
    std::vector<std::string> ids;
    for_each_tag(xml, "<", [&](std::size_t, std::string_view tag) {
        // The element's qualified name runs to the first space, '/' or '>'.
        const auto end = tag.find_first_of(" \t\r\n/>", 1);
        // For "<p:snd r:embed=...>" end is 6, so the name is "p:snd" and the local name "snd". An
        // end tag has '/' at offset 1, which gives an empty name that matches nothing.
        const std::string_view qname = tag.substr(1, end - 1);
        const auto colon = qname.find(':');
        const std::string_view local = colon == std::string_view::npos ? qname : qname.substr(colon + 1);
        bool wav = false;
        for (const auto name : kWavElements) wav = wav || local == name;
        if (!wav) return;
        if (auto id = read_xml_attr(tag, "r:embed")) ids.push_back(decode_xml_references(*id));
    });
    return ids;
}

}  // namespace

std::unordered_set<std::string> media_named_as_wav_sounds(const PackageParts& parts) {
    std::unordered_set<std::string> out;
    std::unordered_map<std::string, const PackagePart*> rels_parts;
    for (const auto& part : parts) {
        std::string lower = text::ascii_lower(part.name);
        if (lower.ends_with(".rels")) rels_parts.emplace(std::move(lower), &part);
    }
    for (const auto& part : parts) {
        const std::string lower = text::ascii_lower(part.name);
        if (!lower.ends_with(".xml") || !text::is_valid_utf8(part.data)) continue;
        // A cheap filter before the tag scan: "snd" also covers "sndTgt", so two searches serve
        // all three names.
        if (part.data.find("snd") == std::string::npos && part.data.find("wavAudioFile") == std::string::npos)
            continue;
        const auto ids = wav_sound_ids(part.data);
        if (ids.empty()) continue;
        const auto rels = rels_parts.find(rels_part_name(lower));
        if (rels == rels_parts.end() || !text::is_valid_utf8(rels->second->data)) continue;
        for (const auto& rel : parse_rels(rels->second->data)) {
            bool named = false;
            // Both ids are compared decoded, so a character written as a reference on one side
            // only still matches.
            for (const auto& id : ids) named = named || decode_xml_references(rel.id) == id;
            if (!named) continue;
            if (auto target = resolve_rel_target(rels->second->name, rel.target))
                out.insert(text::ascii_lower(*target));
        }
    }
    return out;
}

}  // namespace tevlo::compress
