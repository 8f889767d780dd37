/*
 * Works out from slide XML how large each medium is shown and which crop may be cut into its
 * pixels, and blanks source rectangles by relationship id. The scan runs in three passes over the
 * same parts: relationship parts yield an id-to-media map per slide and a reference count per
 * medium, picture blocks are then measured through those maps, and finally the counts are compared
 * to decide what can be reported. Tags are found by text search, not by an XML parser. The scan
 * and strip_src_rect share the block, blip and source rectangle helpers, so both agree on which
 * rectangles are replaceable.
 */
#include "compress/layout.hpp"

#include <charconv>
#include <cmath>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "compress/layout_detail.hpp"
#include "compress/rels.hpp"
#include "core/text.hpp"

namespace tevlo::compress {

namespace {

// Matched as literal text. A picture whose opening tag is spelled differently is not counted, and
// its r:embed then shows up as an unaccounted use, which withholds size and crop.
constexpr std::string_view kPicOpen = "<p:pic>";
constexpr std::string_view kPicClose = "</p:pic>";
constexpr std::string_view kBlip = "<a:blip";
constexpr std::string_view kSrcRect = "<a:srcRect";
constexpr std::string_view kSrcRectClose = "</a:srcRect>";
// 914400 EMU to the inch at 96 pixels to the inch gives 9525.
constexpr double kEmuPerPixel = 9525.0;

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
// The length test comes first because the subtraction would wrap for a shorter text and substr
// would throw.
bool ends_with(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// The r:embed value of the first blip tag in a picture block.
std::optional<std::string> blip_embed(std::string_view block) {
    const auto blip = block.find(kBlip);
    if (blip == std::string_view::npos) return std::nullopt;
    const auto close = block.find('>', blip);
    if (close == std::string_view::npos) return std::nullopt;
    // The attribute reader gets the text of this one tag, so an r:embed further on in the block
    // cannot be taken for the blip's own.
    return read_xml_attr(block.substr(blip, close - blip), "r:embed");
}

// A decimal floating-point number, the whole text (an optional '+' first).
std::optional<double> parse_double(std::string_view s) {
    // std::from_chars accepts no leading '+', so it is dropped here. The second test refuses
    // "+-5", which would otherwise be read as -5.
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        if (!s.empty() && s.front() == '-') return std::nullopt;
    }
    if (s.empty()) return std::nullopt;
    double v = 0;
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Stopping early counts as failure: "12px" ends at 'p' and gives none rather than 12.
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

// A signed 64-bit decimal integer, the whole text (an optional '+' first).
std::optional<std::int64_t> parse_i64(std::string_view s) {
    // Same sign rule as in parse_double.
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        if (!s.empty() && s.front() == '-') return std::nullopt;
    }
    if (s.empty()) return std::nullopt;
    std::int64_t v = 0;
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Refuses fractions and out-of-range numbers too: "10000.5" stops at the point and gives none,
    // which crop_value turns into 0.
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

// Rounds up, so a started pixel counts in full: 9525 EMU give 1 and 9526 give 2.
std::uint32_t pixels_of(double emu) {
    const double px = std::ceil(emu / kEmuPerPixel);
    // Written as a negated comparison so that NaN also ends up here.
    if (!(px > 0)) return 0;
    // Converting a double beyond the 32-bit range is undefined behaviour, so large values,
    // infinity included, saturate.
    if (px >= 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(px);
}

// The larger displayed side of a picture block; none when its extent
// cannot be read.
std::optional<std::uint32_t> displayed_side(std::string_view block) {
    // A blip may hold an extension list whose entries are also named a:ext. Starting at the shape
    // properties skips those and reaches the extent.
    const auto sppr = block.find("<p:spPr");
    if (sppr == std::string_view::npos) return std::nullopt;
    // The trailing space keeps a:extLst from matching.
    const auto ext = block.find("<a:ext ", sppr);
    if (ext == std::string_view::npos) return std::nullopt;
    const auto close = block.find('>', ext);
    if (close == std::string_view::npos) return std::nullopt;
    const auto tag = block.substr(ext, close - ext);
    const auto cx_text = read_xml_attr(tag, "cx");
    const auto cy_text = read_xml_attr(tag, "cy");
    if (!cx_text || !cy_text) return std::nullopt;
    const auto cx = parse_double(*cx_text);
    const auto cy = parse_double(*cy_text);
    // A zero or negative side counts as unreadable, so the medium becomes unmeasured instead of
    // being reported with a size of 0.
    if (!cx || !cy || !(*cx > 0) || !(*cy > 0)) return std::nullopt;
    // For example cx 1905000 and cy 952500 give 200 and 100 pixels, so the result is 200.
    return std::max(pixels_of(*cx), pixels_of(*cy));
}

// An edge that is absent or unreadable counts as 0, meaning nothing is cut there.
std::int64_t crop_value(std::string_view tag, std::string_view name) {
    const auto text = read_xml_attr(tag, name);
    if (!text) return 0;
    return parse_i64(*text).value_or(0);
}

// How often each relationship id is used as an r:embed value on the slide.
std::unordered_map<std::string, std::uint64_t> embed_uses(std::string_view slide) {
    // Looks at the whole slide text, not just at pictures, so that the caller can compare the
    // total with the uses it counted in picture blocks.
    std::unordered_map<std::string, std::uint64_t> uses;
    constexpr std::string_view kEmbed = "r:embed=";
    for (auto at = slide.find(kEmbed); at != std::string_view::npos; at = slide.find(kEmbed, at + 1)) {
        const auto q = at + kEmbed.size();
        if (q >= slide.size() || (slide[q] != '"' && slide[q] != '\'')) continue;
        // The value ends at the same kind of quote that opened it, so the other kind may occur
        // inside.
        const auto end = slide.find(slide[q], q + 1);
        if (end == std::string_view::npos) break;
        ++uses[std::string(slide.substr(q + 1, end - q - 1))];
    }
    return uses;
}

}  // namespace

namespace detail {

// The offsets in the span are relative to the block, not to the slide the block was taken from.
std::optional<SrcRectSpan> find_src_rect(std::string_view block) {
    const auto start = block.find(kSrcRect);
    if (start == std::string_view::npos) return std::nullopt;
    const auto gt = block.find('>', start);
    if (gt == std::string_view::npos) return std::nullopt;
    SrcRectSpan span;
    span.begin = start;
    span.tag = block.substr(start, gt - start);
    if (gt > start && block[gt - 1] == '/') {
        span.end = gt + 1;
        return span;
    }
    // A start tag: the element is replaceable only when its end tag follows
    // with nothing but white space in between.
    std::size_t pos = gt + 1;
    while (pos < block.size() &&
           (block[pos] == ' ' || block[pos] == '\t' || block[pos] == '\r' || block[pos] == '\n'))
        ++pos;
    // An element with any content is refused, since replacing it would drop that content.
    if (block.substr(pos, kSrcRectClose.size()) != kSrcRectClose) return std::nullopt;
    span.end = pos + kSrcRectClose.size();
    return span;
}

// DrawingML gives these insets in thousandths of a percent of the picture's side. The left and
// right insets are judged by their sum, as are top and bottom.
std::optional<CropInsets> valid_crop(std::string_view tag) {
    const std::int64_t l = crop_value(tag, "l");
    const std::int64_t t = crop_value(tag, "t");
    const std::int64_t r = crop_value(tag, "r");
    const std::int64_t b = crop_value(tag, "b");
    // A negative inset places the source rectangle beyond the picture's edge, where there are no
    // pixels to cut.
    if (l < 0 || t < 0 || r < 0 || b < 0) return std::nullopt;
    // Each inset can be any non-negative 64-bit value at this point, so the sums need a wider type
    // to avoid overflow.
    const __int128 lr = static_cast<__int128>(l) + r;
    const __int128 tb = static_cast<__int128>(t) + b;
    // One axis reaching a tenth is enough: l 4000 with r 5000 sums to 9000, but t 0 with b 12000
    // still makes it a crop.
    if (lr < 10000 && tb < 10000) return std::nullopt;
    // At least 5.001% of each side must remain. This bound also makes the narrowing casts below
    // lossless.
    if (lr > 94999 || tb > 94999) return std::nullopt;
    return CropInsets{static_cast<std::uint32_t>(l), static_cast<std::uint32_t>(t), static_cast<std::uint32_t>(r),
                      static_cast<std::uint32_t>(b)};
}

}  // namespace detail

namespace {

// Media whose blip, in any part, carries an exact-colour effect
// ("a:clrChange", a colour made transparent): lower-cased package paths.
std::unordered_set<std::string> exact_colour_media(const std::vector<PackagePart>& parts) {
    std::unordered_set<std::string> out;
    std::unordered_map<std::string, const PackagePart*> by_name;
    for (const auto& part : parts) {
        if (part.data.find("<a:clrChange") == std::string::npos || ends_with(part.name, ".rels")) continue;
        // The index is built when the first part with the effect turns up, so a package without
        // one never pays for it. It points into parts, which stays unchanged meanwhile.
        if (by_name.empty()) {
            for (const auto& p : parts) by_name.emplace(text::ascii_lower(p.name), &p);
        }
        const auto rels_part = by_name.find(text::ascii_lower(rels_part_name(part.name)));
        if (rels_part == by_name.end() || !text::is_valid_utf8(rels_part->second->data)) continue;
        const auto targets = rel_targets_by_id(rels_part->second->name, rels_part->second->data);
        const std::string_view xml = part.data;
        for_each_tag(xml, kBlip, [&](std::size_t start, std::string_view tag) {
            const char next = tag.size() > kBlip.size() ? tag[kBlip.size()] : '>';
            if (next != ' ' && next != '>' && next != '\t' && next != '\r' && next != '\n') return;  // a:blipFill
            if (tag.size() >= 2 && tag[tag.size() - 2] == '/') return;  // no effects inside
            // The effect must lie between this blip's start and end tags, otherwise one picture's
            // effect would mark every earlier blip of the part as well.
            const auto end = xml.find("</a:blip>", start + tag.size());
            if (end == std::string_view::npos) return;
            if (xml.substr(start, end - start).find("<a:clrChange") == std::string_view::npos) return;
            const auto embed = read_xml_attr(tag, "r:embed");
            if (!embed) return;
            const auto target = targets.find(*embed);
            if (target != targets.end()) out.insert(target->second);
        });
    }
    return out;
}

}  // namespace

MediaLayouts scan_slide_pictures(const std::vector<PackagePart>& parts) {
    // Counts relationships from every part, not just slides. A medium used by one slide and one
    // slide layout gets 2 here but at most one relationship's pictures in pass 2, which shows that
    // a use was not seen.
    std::unordered_map<std::string, std::uint64_t> rel_count;
    std::unordered_map<std::string, std::unordered_map<std::string, std::string>> slide_rels;

    // Pass 1: every relationship that targets a medium.
    for (const auto& part : parts) {
        const std::string lower = text::ascii_lower(part.name);
        if (!ends_with(lower, ".rels") || !text::is_valid_utf8(part.data)) continue;
        std::unordered_map<std::string, std::string>* slide_map = nullptr;
        if (lower.size() >= 22 && starts_with(lower, "ppt/slides/_rels/slide") && ends_with(lower, ".xml.rels")) {
            // Turns "ppt/slides/_rels/slide3.xml.rels" into "ppt/slides/slide3.xml", the key pass
            // 2 looks up.
            std::string slide = text::replace_all(lower, "/_rels/", "/");
            slide.resize(slide.size() - 5);  // ".rels"
            slide_map = &slide_rels[slide];
        }
        for (auto& rel : parse_rels(part.data)) {
            const auto resolved = resolve_rel_target(part.name, rel.target);
            if (!resolved) continue;
            std::string media = text::ascii_lower(*resolved);
            if (media.size() < 10 || !starts_with(media, "ppt/media/")) continue;
            // Must come before the next line, which moves the path away.
            ++rel_count[media];
            if (slide_map) (*slide_map)[std::move(rel.id)] = std::move(media);
        }
    }

    // Pass 2: the pictures on the slides.
    std::unordered_map<std::string, std::uint64_t> pic_count;
    // Each counted picture goes either into largest or into unmeasured. A single entry in
    // unmeasured voids the size of that medium, whatever its other pictures measured.
    std::unordered_map<std::string, std::uint32_t> largest;
    std::unordered_set<std::string> unmeasured;
    std::unordered_map<std::string, PictureCrop> crops;
    // Media that a slide also shows outside a counted picture (a shape's
    // picture fill or a video's poster under the same relationship id).
    std::unordered_set<std::string> shared_use;
    for (const auto& part : parts) {
        const std::string lower = text::ascii_lower(part.name);
        if (lower.size() < 16 || !starts_with(lower, "ppt/slides/slide") || !ends_with(lower, ".xml") ||
            lower.find("_rels") != std::string::npos)
            continue;
        // Needs pass 1 to be complete, because a slide may stand before its relationship part in
        // the list.
        const auto rels_it = slide_rels.find(lower);
        if (rels_it == slide_rels.end() || !text::is_valid_utf8(part.data)) continue;
        const auto& rels = rels_it->second;
        const std::string_view slide = part.data;
        std::unordered_map<std::string, std::uint64_t> counted_embeds;
        std::size_t pos = 0;
        for (;;) {
            const auto open = slide.find(kPicOpen, pos);
            if (open == std::string_view::npos) break;
            const auto close = slide.find(kPicClose, open);
            if (close == std::string_view::npos) break;
            const auto block = slide.substr(open, close + kPicClose.size() - open);
            // Advanced before the checks below, whose continue statements would otherwise find the
            // same block again without end.
            pos = close + kPicClose.size();

            // Left uncounted, so the comparison with embed_uses further down finds the poster's id
            // unaccounted for and marks it shared.
            if (block.find("videoFile") != std::string_view::npos ||
                block.find("audioFile") != std::string_view::npos)
                continue;
            const auto embed = blip_embed(block);
            if (!embed) continue;
            const auto target = rels.find(*embed);
            // The map holds media targets alone, so an id that leads elsewhere ends here.
            if (target == rels.end()) continue;
            const std::string& media = target->second;
            // Pictures are counted per medium over all slides, while embeds are counted per slide,
            // as an id has meaning only within its own slide.
            ++pic_count[media];
            ++counted_embeds[*embed];

            if (const auto side = displayed_side(block)) {
                auto& best = largest[media];
                best = std::max(best, *side);
            } else {
                unmeasured.insert(media);
            }

            // A crop is offered only when the slide's source rectangle can be
            // replaced exactly once the pixels have been cut.
            const auto span = detail::find_src_rect(block);
            if (!span) continue;
            const auto insets = detail::valid_crop(span->tag);
            if (!insets) continue;
            // A later picture of the same medium overwrites the entry. That does no harm, since
            // pass 3 uses a crop only for a medium with exactly one picture.
            crops[media] = PictureCrop{lower, *embed, insets->l, insets->t, insets->r, insets->b};
        }
        // An id used by one picture and one shape fill has 2 uses against 1 counted, so its medium
        // is shared and gets neither size nor crop.
        for (const auto& [id, uses] : embed_uses(slide)) {
            const auto target = rels.find(id);
            if (target == rels.end()) continue;
            const auto counted = counted_embeds.find(id);
            if (counted == counted_embeds.end() || uses > counted->second) shared_use.insert(target->second);
        }
    }

    // Pass 3: one layout per targeted medium.
    const auto exact = exact_colour_media(parts);
    MediaLayouts layouts;
    layouts.reserve(rel_count.size());
    for (const auto& [media, n] : rel_count) {
        MediaLayout layout;
        const auto pc = pic_count.find(media);
        const std::uint64_t p = pc == pic_count.end() ? 0 : pc->second;
        const bool shared = shared_use.count(media) != 0;
        // Two slides that each reference and show the medium once, at 300 and 800 pixels, give 2
        // and 2 and a size of 800. Two pictures through one relationship give 2 against 1, and the
        // size stays unknown.
        if (p == n && p >= 1 && !unmeasured.count(media) && !shared) {
            const auto it = largest.find(media);
            layout.displayed = it == largest.end() ? 0u : it->second;
        }
        // Cutting pixels changes the medium wherever it appears, so it must have a single
        // reference and a single picture. An unreadable extent does not prevent a crop.
        if (n == 1 && p == 1 && !shared) {
            const auto it = crops.find(media);
            if (it != crops.end()) layout.crop = it->second;
        }
        layout.exact_colours = exact.count(media) != 0;
        layouts.emplace(media, std::move(layout));
    }
    return layouts;
}

std::string strip_src_rect(std::string_view slide, const std::vector<std::string>& rel_ids) {
    std::string out;
    out.reserve(slide.size());
    std::size_t pos = 0;
    for (;;) {
        const auto open = slide.find(kPicOpen, pos);
        if (open == std::string_view::npos) break;
        out.append(slide.substr(pos, open - pos));
        const auto close = slide.find(kPicClose, open);
        if (close == std::string_view::npos) {
            // An unclosed block is handed to the final append, which copies it unchanged with the
            // rest of the slide.
            pos = open;
            break;
        }
        const auto block = slide.substr(open, close + kPicClose.size() - open);
        pos = close + kPicClose.size();

        const auto embed = blip_embed(block);
        bool listed = false;
        if (embed) {
            for (const auto& id : rel_ids)
                if (id == *embed) {
                    listed = true;
                    break;
                }
        }
        const auto span = listed ? detail::find_src_rect(block) : std::nullopt;
        // Covers pictures that are not listed as well as rectangles that cannot be replaced
        // exactly; both are copied verbatim.
        if (!span) {
            out.append(block);
            continue;
        }
        out.append(block.substr(0, span->begin));
        // Without attributes the insets default to 0, so the picture is shown whole.
        out.append("<a:srcRect/>");
        out.append(block.substr(span->end));
    }
    out.append(slide.substr(pos));
    return out;
}

}  // namespace tevlo::compress
