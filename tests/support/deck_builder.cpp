/*
 * Builds small PowerPoint packages in memory from slides, media, fonts and relationships added
 * piece by piece. The adding calls just record state in Impl. Rendering happens in bytes, where
 * all_parts generates the presentation, master, layout, theme, content types and relationship
 * parts afresh, lets the caller's parts take the place of generated ones, and hands the list to
 * the zip writer. Rendering leaves the recorded state alone, so a deck can be rendered, extended
 * and rendered again. Relationship ids are written in the XML and in the relationship parts by
 * separate code, and the two must agree.
 */
#include "support/deck_builder.hpp"

#include <algorithm>
#include <map>
#include <stdexcept>

#include <fmt/format.h>
#include <zlib.h>

#include "core/text.hpp"
#include "core/zip.hpp"

namespace tevlo::testing {

namespace fs = std::filesystem;

fs::path decks_dir() { return fs::path(TEVLO_TESTDATA_DIR); }

// Looks at the folder itself without descending. If it can't be opened, the error code keeps the
// iterator from throwing and the result is empty.
std::vector<fs::path> real_decks() {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(decks_dir(), ec)) {
        if (!e.is_regular_file()) continue;
        if (text::ascii_lower(e.path().extension().string()) == ".pptx") out.push_back(e.path());
    }
    // Directory iteration has no defined order, so sorting gives tests the same sequence on each
    // machine.
    std::sort(out.begin(), out.end());
    return out;
}

namespace {

// Begins with a space so that it can follow an element name directly.
constexpr const char* kNsDecl =
    R"( xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main")"
    R"( xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships")"
    R"( xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main")";
constexpr const char* kXmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n";
constexpr const char* kRelNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr const char* kPkgRelNs = "http://schemas.openxmlformats.org/package/2006/relationships";

std::string rel_type(const char* name) { return std::string(kRelNs) + "/" + name; }

// The lookup ignores case, and an extension missing from the table falls back to a generic binary
// type.
std::string content_type_for_ext(const std::string& ext) {
    static const std::map<std::string, std::string> table = {
        {"png", "image/png"},        {"jpg", "image/jpeg"},      {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},        {"bmp", "image/bmp"},       {"tif", "image/tiff"},
        {"tiff", "image/tiff"},      {"emf", "image/x-emf"},     {"wmf", "image/x-wmf"},
        {"svg", "image/svg+xml"},    {"mp4", "video/mp4"},       {"m4v", "video/mp4"},
        {"mov", "video/quicktime"},  {"wmv", "video/x-ms-wmv"},  {"avi", "video/avi"},
        {"mp3", "audio/mpeg"},       {"m4a", "audio/mp4"},       {"wav", "audio/wav"},
        {"wma", "audio/x-ms-wma"},   {"fntdata", "application/x-fontdata"},
        {"xml", "application/xml"},  {"rels", "application/vnd.openxmlformats-package.relationships+xml"},
        {"webm", "video/webm"},      {"ogg", "audio/ogg"},       {"flac", "audio/flac"},
    };
    const auto it = table.find(text::ascii_lower(ext));
    return it == table.end() ? "application/octet-stream" : it->second;
}

// The folder is cut off first so that a dot in a folder name is not taken for the extension. The
// result has no dot and is empty when the name has none; ".rels" gives "rels".
std::string ext_of(const std::string& path) {
    const auto slash = path.rfind('/');
    const auto name = slash == std::string::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

std::string xml_escape(std::string_view s) { return tevlo::text::escape_markup(s); }

// Relationship target of `target_part` as seen from `source_part`: relative
// when both sit under the same top folder, else package-absolute. Spaces are
// percent-encoded as PowerPoint does.
std::string relative_target(const std::string& source_part, const std::string& target_part) {
    auto dir_of = [](const std::string& p) {
        const auto s = p.rfind('/');
        return s == std::string::npos ? std::string() : p.substr(0, s);
    };
    auto split = [](const std::string& p) {
        std::vector<std::string> segs;
        std::size_t pos = 0;
        // The test for an empty path matters for a source at the package root: without it the
        // split would yield one empty segment, and the target would come out package-absolute.
        while (pos <= p.size() && !p.empty()) {
            auto s = p.find('/', pos);
            if (s == std::string::npos) s = p.size();
            segs.push_back(p.substr(pos, s - pos));
            pos = s + 1;
        }
        return segs;
    };
    const auto from = split(dir_of(source_part));
    const auto to = split(target_part);
    // The last target segment is kept out of the shared prefix, so the result still names the
    // file. From ppt/slides/slide1.xml to ppt/media/image1.png one folder is shared, one is
    // climbed, and the target is ../media/image1.png. From ppt/presentation.xml,
    // ppt/fonts/font1.fntdata becomes fonts/font1.fntdata.
    std::size_t common = 0;
    while (common < from.size() && common + 1 < to.size() && from[common] == to[common]) ++common;
    std::string out;
    if (common == 0 && !from.empty()) {
        out = "/" + target_part;
    } else {
        for (std::size_t i = common; i < from.size(); ++i) out += "../";
        for (std::size_t i = common; i < to.size(); ++i) {
            if (i > common) out += "/";
            out += to[i];
        }
    }
    return text::replace_all(out, " ", "%20");
}

// Relationships live in a _rels folder beside their source: ppt/slides/slide1.xml gives
// ppt/slides/_rels/slide1.xml.rels.
std::string rels_name_of(const std::string& part) {
    const auto s = part.rfind('/');
    if (s == std::string::npos) return "_rels/" + part + ".rels";
    return part.substr(0, s) + "/_rels/" + part.substr(s + 1) + ".rels";
}

}  // namespace

// Holds what the caller has added. The generated parts are not kept here but made anew for each
// rendering.
struct DeckBuilder::Impl {
    struct Rel {
        std::string id, type, target;
        bool external = false;
    };
    struct Part {
        std::string name, bytes;
    };
    struct Font {
        std::string typeface, part, rel_id;
    };
    struct Slide {
        std::string name;
        // Inserted into the slide as raw XML, so it must be well formed and use the a, r and p
        // prefixes that the slide declares.
        std::string body;  // the shape tree's content
    };

    std::vector<Slide> slides;
    std::vector<Part> extra_parts;                    // media and other parts, in order added
    std::map<std::string, std::string> overrides;     // part name -> content type
    // The empty string as source stands for the package itself.
    std::map<std::string, std::vector<Rel>> rels;     // source part -> relationships (beyond the built-in ones)
    std::vector<Font> fonts;
    // Filled for pictures that leave the relationship id to the builder; pictures with an id of
    // their own bypass it.
    std::map<std::string, std::string> slide_rel_ids;  // "slide|media" -> id, to reuse one relationship
    // Consulted while zipping the listed parts, so an entry whose name matches no generated or
    // added part is not written.
    std::map<std::string, zip::PreparedEntry> prepared;  // parts written as given, in place of their bytes

    // The ids used here, rId1 for the master, rId2 onwards for slides and the fonts' own ids, must
    // match what presentation_rels hands out.
    std::string presentation_xml() const {
        std::string s = std::string(kXmlHead) + "<p:presentation" + kNsDecl + " saveSubsetFonts=\"1\">";
        s += "<p:sldMasterIdLst><p:sldMasterId id=\"2147483648\" r:id=\"rId1\"/></p:sldMasterIdLst>";
        if (!slides.empty()) {
            s += "<p:sldIdLst>";
            // Slide ids start at 256, the lowest value the format allows.
            for (std::size_t i = 0; i < slides.size(); ++i)
                s += fmt::format("<p:sldId id=\"{}\" r:id=\"rId{}\"/>", 256 + i, 2 + i);
            s += "</p:sldIdLst>";
        }
        // The sizes are in EMU, 12700 to the point, so the slide measures 960 x 540 points.
        s += "<p:sldSz cx=\"12192000\" cy=\"6858000\"/><p:notesSz cx=\"6858000\" cy=\"9144000\"/>";
        if (!fonts.empty()) {
            s += "<p:embeddedFontLst>";
            for (const auto& f : fonts)
                s += fmt::format(
                    "<p:embeddedFont><p:font typeface=\"{}\" pitchFamily=\"2\" charset=\"0\"/>"
                    "<p:regular r:id=\"{}\"/></p:embeddedFont>",
                    xml_escape(f.typeface), f.rel_id);
            s += "</p:embeddedFontLst>";
        }
        s += "<p:defaultTextStyle><a:lvl1pPr><a:defRPr sz=\"1800\"><a:latin typeface=\"+mn-lt\"/>"
             "</a:defRPr></a:lvl1pPr></p:defaultTextStyle></p:presentation>";
        return s;
    }

    // Ids follow position: with two slides the master is rId1, the slides rId2 and rId3, and the
    // theme rId4. A relationship that a caller adds to the presentation should use an id outside
    // this run, which shifts as slides are added.
    std::vector<Rel> presentation_rels() const {
        std::vector<Rel> out;
        out.push_back({"rId1", rel_type("slideMaster"), "slideMasters/slideMaster1.xml"});
        for (std::size_t i = 0; i < slides.size(); ++i)
            out.push_back({fmt::format("rId{}", 2 + i), rel_type("slide"), fmt::format("slides/slide{}.xml", i + 1)});
        out.push_back({fmt::format("rId{}", 2 + slides.size()), rel_type("theme"), "theme/theme1.xml"});
        for (const auto& f : fonts) out.push_back({f.rel_id, rel_type("font"), relative_target("ppt/presentation.xml", f.part)});
        return out;
    }

    // Targets are escaped, but ids and types go in as given and must already be fit for an
    // attribute.
    static std::string rels_xml(const std::vector<Rel>& list) {
        std::string s = std::string(kXmlHead) + "<Relationships xmlns=\"" + kPkgRelNs + "\">";
        for (const auto& r : list) {
            s += fmt::format("<Relationship Id=\"{}\" Type=\"{}\" Target=\"{}\"{}/>", r.id, r.type,
                             xml_escape(r.target), r.external ? " TargetMode=\"External\"" : "");
        }
        s += "</Relationships>";
        return s;
    }

    // The format wants at least three entries in the fill, line, effect and background lists,
    // which is why the same plain fill is repeated.
    static std::string theme_xml() {
        return std::string(kXmlHead) +
               "<a:theme xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" name=\"Office\">"
               "<a:themeElements><a:clrScheme name=\"Office\">"
               "<a:dk1><a:sysClr val=\"windowText\" lastClr=\"000000\"/></a:dk1>"
               "<a:lt1><a:sysClr val=\"window\" lastClr=\"FFFFFF\"/></a:lt1>"
               "<a:dk2><a:srgbClr val=\"44546A\"/></a:dk2><a:lt2><a:srgbClr val=\"E7E6E6\"/></a:lt2>"
               "<a:accent1><a:srgbClr val=\"4472C4\"/></a:accent1><a:accent2><a:srgbClr val=\"ED7D31\"/></a:accent2>"
               "<a:accent3><a:srgbClr val=\"A5A5A5\"/></a:accent3><a:accent4><a:srgbClr val=\"FFC000\"/></a:accent4>"
               "<a:accent5><a:srgbClr val=\"5B9BD5\"/></a:accent5><a:accent6><a:srgbClr val=\"70AD47\"/></a:accent6>"
               "<a:hlink><a:srgbClr val=\"0563C1\"/></a:hlink><a:folHlink><a:srgbClr val=\"954F72\"/></a:folHlink>"
               "</a:clrScheme><a:fontScheme name=\"Office\">"
               "<a:majorFont><a:latin typeface=\"Calibri Light\"/><a:ea typeface=\"\"/><a:cs typeface=\"\"/></a:majorFont>"
               "<a:minorFont><a:latin typeface=\"Calibri\"/><a:ea typeface=\"\"/><a:cs typeface=\"\"/></a:minorFont>"
               "</a:fontScheme><a:fmtScheme name=\"Office\">"
               "<a:fillStyleLst><a:solidFill><a:schemeClr val=\"phClr\"/></a:solidFill>"
               "<a:solidFill><a:schemeClr val=\"phClr\"/></a:solidFill><a:solidFill><a:schemeClr val=\"phClr\"/></a:solidFill></a:fillStyleLst>"
               "<a:lnStyleLst><a:ln w=\"6350\"><a:solidFill><a:schemeClr val=\"phClr\"/></a:solidFill></a:ln>"
               "<a:ln w=\"12700\"><a:solidFill><a:schemeClr val=\"phClr\"/></a:solidFill></a:ln>"
               "<a:ln w=\"19050\"><a:solidFill><a:schemeClr val=\"phClr\"/></a:solidFill></a:ln></a:lnStyleLst>"
               "<a:effectStyleLst><a:effectStyle><a:effectLst/></a:effectStyle><a:effectStyle><a:effectLst/></a:effectStyle>"
               "<a:effectStyle><a:effectLst/></a:effectStyle></a:effectStyleLst>"
               "<a:bgFillStyleLst><a:solidFill><a:schemeClr val=\"phClr\"/></a:solidFill>"
               "<a:solidFill><a:schemeClr val=\"phClr\"/></a:solidFill><a:solidFill><a:schemeClr val=\"phClr\"/></a:solidFill></a:bgFillStyleLst>"
               "</a:fmtScheme></a:themeElements></a:theme>";
    }

    // The layout list refers to rId1, which all_parts binds to the layout. The layout id must
    // differ from the master's id in the presentation, as both share one number range. Background
    // index 1001 picks the first background fill of the theme.
    static std::string master_xml() {
        return std::string(kXmlHead) + "<p:sldMaster" + kNsDecl +
               "><p:cSld><p:bg><p:bgRef idx=\"1001\"><a:schemeClr val=\"bg1\"/></p:bgRef></p:bg><p:spTree>"
               "<p:nvGrpSpPr><p:cNvPr id=\"1\" name=\"\"/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr>"
               "<p:grpSpPr><a:xfrm><a:off x=\"0\" y=\"0\"/><a:ext cx=\"0\" cy=\"0\"/><a:chOff x=\"0\" y=\"0\"/>"
               "<a:chExt cx=\"0\" cy=\"0\"/></a:xfrm></p:grpSpPr></p:spTree></p:cSld>"
               "<p:clrMap bg1=\"lt1\" tx1=\"dk1\" bg2=\"lt2\" tx2=\"dk2\" accent1=\"accent1\" accent2=\"accent2\" "
               "accent3=\"accent3\" accent4=\"accent4\" accent5=\"accent5\" accent6=\"accent6\" hlink=\"hlink\" "
               "folHlink=\"folHlink\"/><p:sldLayoutIdLst><p:sldLayoutId id=\"2147483649\" r:id=\"rId1\"/>"
               "</p:sldLayoutIdLst><p:txStyles><p:titleStyle/><p:bodyStyle/><p:otherStyle/></p:txStyles></p:sldMaster>";
    }

    static std::string layout_xml() {
        return std::string(kXmlHead) + "<p:sldLayout" + kNsDecl +
               " type=\"blank\" preserve=\"1\"><p:cSld name=\"Blank\"><p:spTree>"
               "<p:nvGrpSpPr><p:cNvPr id=\"1\" name=\"\"/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr>"
               "<p:grpSpPr><a:xfrm><a:off x=\"0\" y=\"0\"/><a:ext cx=\"0\" cy=\"0\"/><a:chOff x=\"0\" y=\"0\"/>"
               "<a:chExt cx=\"0\" cy=\"0\"/></a:xfrm></p:grpSpPr></p:spTree></p:cSld>"
               "<p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sldLayout>";
    }

    // The enclosing group takes shape id 1, so shapes in the body number from 2.
    static std::string slide_xml(const std::string& body) {
        return std::string(kXmlHead) + "<p:sld" + kNsDecl +
               "><p:cSld><p:spTree><p:nvGrpSpPr><p:cNvPr id=\"1\" name=\"\"/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr>"
               "<p:grpSpPr><a:xfrm><a:off x=\"0\" y=\"0\"/><a:ext cx=\"0\" cy=\"0\"/><a:chOff x=\"0\" y=\"0\"/>"
               "<a:chExt cx=\"0\" cy=\"0\"/></a:xfrm></p:grpSpPr>" +
               body + "</p:spTree></p:cSld><p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sld>";
    }

    // Every part of the package in write order, generated parts first; a
    // part added by the caller under a generated name replaces it.
    std::vector<Part> all_parts() const {
        std::vector<Part> gen;
        // Works on a copy, since the built-in relationships are merged in below and would pile up
        // in the recorded state with each rendering.
        std::map<std::string, std::vector<Rel>> all_rels = rels;
        // Puts the built-in relationships ahead of the caller's for the same source. Slides don't
        // pass through here because add_slide records their layout link itself.
        auto add_rels = [&](const std::string& src, std::vector<Rel> base) {
            auto& extra = all_rels[src];
            base.insert(base.end(), extra.begin(), extra.end());
            extra = std::move(base);
        };
        add_rels("", {{"rId1", rel_type("officeDocument"), "ppt/presentation.xml"}});
        add_rels("ppt/presentation.xml", presentation_rels());
        add_rels("ppt/slideMasters/slideMaster1.xml",
                 {{"rId1", rel_type("slideLayout"), "../slideLayouts/slideLayout1.xml"},
                  {"rId2", rel_type("theme"), "../theme/theme1.xml"}});
        add_rels("ppt/slideLayouts/slideLayout1.xml", {{"rId1", rel_type("slideMaster"), "../slideMasters/slideMaster1.xml"}});

        // Content types.
        std::map<std::string, std::string> defaults = {
            {"rels", "application/vnd.openxmlformats-package.relationships+xml"}, {"xml", "application/xml"}};
        std::map<std::string, std::string> ovr = {
            {"ppt/presentation.xml", "application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml"},
            {"ppt/slideMasters/slideMaster1.xml", "application/vnd.openxmlformats-officedocument.presentationml.slideMaster+xml"},
            {"ppt/slideLayouts/slideLayout1.xml", "application/vnd.openxmlformats-officedocument.presentationml.slideLayout+xml"},
            {"ppt/theme/theme1.xml", "application/vnd.openxmlformats-officedocument.theme+xml"},
        };
        for (const auto& s : slides)
            ovr[s.name] = "application/vnd.openxmlformats-officedocument.presentationml.slide+xml";
        // Registers a default type for a new extension, unless the part has an override of its
        // own. Extensions are lower-cased, so IMAGE1.PNG and image2.png share one default.
        for (const auto& p : extra_parts) {
            const auto ext = text::ascii_lower(ext_of(p.name));
            if (!overrides.count(p.name) && !defaults.count(ext)) defaults[ext] = content_type_for_ext(ext);
        }
        // Applied last so that a type set by the caller wins over the built-in one for a generated
        // part.
        for (const auto& [k, v] : overrides) ovr[k] = v;
        std::string ct = std::string(kXmlHead) +
                         "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">";
        for (const auto& [ext, type] : defaults)
            ct += fmt::format("<Default Extension=\"{}\" ContentType=\"{}\"/>", xml_escape(ext), type);
        for (const auto& [name, type] : ovr)
            ct += fmt::format("<Override PartName=\"/{}\" ContentType=\"{}\"/>", xml_escape(name), type);
        ct += "</Types>";

        gen.push_back({"[Content_Types].xml", ct});
        gen.push_back({"_rels/.rels", rels_xml(all_rels[""])});
        gen.push_back({"ppt/presentation.xml", presentation_xml()});
        for (const auto& s : slides) gen.push_back({s.name, slide_xml(s.body)});
        gen.push_back({"ppt/slideLayouts/slideLayout1.xml", layout_xml()});
        gen.push_back({"ppt/slideMasters/slideMaster1.xml", master_xml()});
        gen.push_back({"ppt/theme/theme1.xml", theme_xml()});
        // Relationship parts of every source that has relationships.
        for (const auto& [src, list] : all_rels) {
            // The package's own relationships were written above as _rels/.rels, a name
            // rels_name_of would not produce from an empty source.
            if (src.empty() || list.empty()) continue;
            gen.push_back({rels_name_of(src), rels_xml(list)});
        }
        // Caller's parts: replace generated ones of the same name, else append.
        for (const auto& p : extra_parts) {
            // The search also sees caller parts appended in earlier rounds, so a path given twice
            // to add_media ends up as one entry with the later bytes. A replaced part keeps its
            // place in the order.
            auto it = std::find_if(gen.begin(), gen.end(), [&](const Part& g) { return g.name == p.name; });
            if (it != gen.end())
                it->bytes = p.bytes;
            else
                gen.push_back(p);
        }
        return gen;
    }
};

DeckBuilder::DeckBuilder() : impl_(std::make_shared<Impl>()) {}

// Numbers slides from 1 in the order added and returns the part name, which callers can pass on to
// add_relationship as the source.
std::string DeckBuilder::add_slide(const std::vector<SlidePicture>& pictures, const std::string& extra_xml) {
    auto& d = *impl_;
    const std::string name = fmt::format("ppt/slides/slide{}.xml", d.slides.size() + 1);
    auto& rels = d.rels[name];
    // The layout link comes first as rId1, so on a new slide the first picture without an id of
    // its own gets rId2.
    rels.push_back({"rId1", rel_type("slideLayout"), "../slideLayouts/slideLayout1.xml"});
    std::string body;
    int shape_id = 2;
    for (const auto& pic : pictures) {
        std::string id = pic.rel_id;
        if (id.empty()) {
            // Two pictures of the same media on one slide share a relationship, while the same
            // media on another slide gets a separate one because the key includes the slide name.
            const auto key = name + "|" + pic.media;
            auto it = d.slide_rel_ids.find(key);
            if (it != d.slide_rel_ids.end()) {
                id = it->second;
            } else {
                id = fmt::format("rId{}", rels.size() + 1);
                d.slide_rel_ids[key] = id;
                rels.push_back({id, rel_type("image"), relative_target(name, pic.media)});
            }
        } else if (std::none_of(rels.begin(), rels.end(), [&](const Impl::Rel& r) { return r.id == id; })) {
            // With an id chosen by the caller, the first picture to use it decides the target. A
            // later picture with that id reuses the relationship, and its own media path is not
            // written.
            rels.push_back({id, rel_type("image"), relative_target(name, pic.media)});
        }
        std::string crop;
        // Sides equal to zero are left out. Values go in unchanged and are read as thousandths of
        // a percent, so 25000 cuts a quarter from that side.
        if (pic.crop) {
            crop = "<a:srcRect";
            if (pic.crop->l) crop += fmt::format(" l=\"{}\"", pic.crop->l);
            if (pic.crop->t) crop += fmt::format(" t=\"{}\"", pic.crop->t);
            if (pic.crop->r) crop += fmt::format(" r=\"{}\"", pic.crop->r);
            if (pic.crop->b) crop += fmt::format(" b=\"{}\"", pic.crop->b);
            crop += "/>";
        }
        // Pictures are staggered down the diagonal: shape 2 sits at 0, shape 3 at 100000 and shape
        // 4 at 200000 EMU.
        body += fmt::format(
            "<p:pic><p:nvPicPr><p:cNvPr id=\"{0}\" name=\"Picture {0}\"/><p:cNvPicPr><a:picLocks noChangeAspect=\"1\"/>"
            "</p:cNvPicPr><p:nvPr/></p:nvPicPr><p:blipFill><a:blip r:embed=\"{1}\"/>{2}<a:stretch><a:fillRect/>"
            "</a:stretch></p:blipFill><p:spPr><a:xfrm><a:off x=\"{3}\" y=\"{3}\"/><a:ext cx=\"{4}\" cy=\"{5}\"/>"
            "</a:xfrm><a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></p:spPr></p:pic>",
            shape_id, id, crop, 100000 * (shape_id - 2), pic.cx, pic.cy);
        ++shape_id;
    }
    // Comes after the pictures and so is drawn on top of them. Shape ids in it should start above
    // those the pictures used: with three pictures, 2 to 4 are taken.
    body += extra_xml;
    d.slides.push_back({name, std::move(body)});
    return name;
}

// Appends without looking for an earlier part of that name; all_parts sorts out repeats. The
// content type follows from the extension unless an override is set.
void DeckBuilder::add_media(const std::string& path, std::string bytes) {
    impl_->extra_parts.push_back({path, std::move(bytes)});
}

// Replaces the bytes of a part added earlier under the same path. An empty content type leaves an
// existing override in force.
void DeckBuilder::add_part(const std::string& path, std::string bytes, const std::string& content_type) {
    auto& parts = impl_->extra_parts;
    auto it = std::find_if(parts.begin(), parts.end(), [&](const Impl::Part& p) { return p.name == path; });
    if (it != parts.end())
        it->bytes = std::move(bytes);
    else
        parts.push_back({path, std::move(bytes)});
    if (!content_type.empty()) impl_->overrides[path] = content_type;
}

// Does not require the part to exist: the override is listed in the content types either way. It
// also works on generated parts.
void DeckBuilder::set_content_type(const std::string& path, const std::string& content_type) {
    impl_->overrides[path] = content_type;
}

void DeckBuilder::add_relationship(const std::string& source_part, const std::string& id, const std::string& type,
                                   const std::string& target, bool external) {
    // A short name such as image is expanded to the full office relationship type, while anything
    // containing :// is used as it is.
    const std::string full_type = type.find("://") == std::string::npos ? rel_type(type.c_str()) : type;
    // Nothing checks for a repeated id, and the target is stored as given, so the caller must make
    // it relative to the source part.
    impl_->rels[source_part].push_back({id, full_type, target, external});
}

void DeckBuilder::add_embedded_font(const std::string& typeface, std::string bytes) {
    auto& d = *impl_;
    const auto n = d.fonts.size() + 1;
    // The first font becomes ppt/fonts/font1.fntdata with id rIdFont1, a form that can't collide
    // with the numbered ids of slides and theme.
    Impl::Font f{typeface, fmt::format("ppt/fonts/font{}.fntdata", n), fmt::format("rIdFont{}", n)};
    // Must come before the font record is moved from below, as it reads the part name out of it.
    d.extra_parts.push_back({f.part, std::move(bytes)});
    d.fonts.push_back(std::move(f));
}

// The path must also be a part of the package, for instance one added with placeholder bytes,
// because all_parts decides what is written. A second call for the same path replaces the first.
void DeckBuilder::set_prepared_part(const std::string& path, zip::PreparedEntry entry) {
    impl_->prepared[path] = std::move(entry);
}

std::string DeckBuilder::bytes() const { return bytes(6, false); }

std::string DeckBuilder::bytes(int level, bool store_media) const {
    auto writer = zip::ZipWriter::in_memory();
    for (const auto& p : impl_->all_parts()) {
        zip::EntryOptions opt;
        const auto ext = text::ascii_lower(ext_of(p.name));
        // Formats that are compressed already are stored, since deflating them again gains next to
        // nothing. With store_media set, whatever lies under ppt/media/ is stored too, so an EMF
        // there is left uncompressed.
        opt.deflate = !(ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "mp4" || ext == "gif" ||
                        ext == "mp3" || ext == "m4a") &&
                      !(store_media && text::ascii_lower(p.name).starts_with("ppt/media/"));
        opt.level = level;
        // Entries above 64 MiB are written as zip64, well before the format's 4 GiB limit forces
        // it.
        opt.zip64 = p.bytes.size() > (64u << 20);
        if (const auto it = impl_->prepared.find(p.name); it != impl_->prepared.end()) {
            // The flag has to describe the payload as it stands, not what the extension suggests,
            // or a reader would decode it wrongly.
            opt.deflate = it->second.deflated;
            // 0xFFFFFFFF is the marker that sends a reader to the zip64 field, so a size equal to
            // it already needs zip64.
            opt.zip64 = it->second.uncompressed_size >= 0xFFFFFFFFull;
            writer.add_prepared(p.name, it->second, opt);
            continue;
        }
        writer.add(p.name, p.bytes, opt);
    }
    // The central directory is written on finishing, so the bytes are taken afterwards.
    writer.finish();
    return writer.take_bytes();
}

// A xorshift generator with a fixed seed: the same length gives the same bytes on each run, and a
// shorter result is a prefix of a longer one. The seed must not be zero, as the state would then
// stay zero. The output hardly compresses.
std::string noise_bytes(std::size_t n) {
    std::string noise(n, '\0');
    std::uint32_t x = 2463534242u;
    for (char& c : noise) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x >> 24);
    }
    return noise;
}

// The picture is noise that deflate can't shrink and goes in stored, while the remaining parts are
// deflated at level 9. The second slide has text and no picture.
std::string deck_with_nothing_to_slim() {
    DeckBuilder deck;
    deck.add_media("ppt/media/image1.emf", noise_bytes(4000));
    deck.add_slide({SlidePicture("ppt/media/image1.emf")});
    deck.add_slide({}, "<p:sp><p:txBody><a:p><a:r><a:t>Nothing to slim</a:t></a:r></a:p></p:txBody></p:sp>");
    return deck.bytes(9, true);
}

void DeckBuilder::write(const fs::path& path) const {
    // Rendered before the file is opened, so a failure while building leaves an existing file
    // untouched.
    auto writer_bytes = bytes();
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot create " + path.string());
    const bool ok = std::fwrite(writer_bytes.data(), 1, writer_bytes.size(), f) == writer_bytes.size();
    // The file is closed even after a short write, and a failing close counts as an error because
    // buffered data may reach the disk just then. A partial file can stay behind when this throws.
    if (std::fclose(f) != 0 || !ok) throw std::runtime_error("cannot write " + path.string());
}

// Describes a huge run of spaces by its compressed form, so memory grows with the small payload
// and not with count. A count of 0 gives just the closing block.
zip::PreparedEntry deflated_spaces(std::uint64_t count) {
    // One MiB of spaces deflated and cut off with a full flush is a piece
    // that stands on its own: repeated, and closed with an empty final
    // block, it is the whole stream.
    constexpr std::size_t kPiece = 1 << 20;
    const std::string spaces(kPiece, ' ');
    z_stream zs{};
    // Negative window bits select raw deflate without a zlib header or trailer, which is what a
    // zip entry holds.
    if (deflateInit2(&zs, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    std::string piece(kPiece, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(spaces.data()));
    zs.avail_in = static_cast<uInt>(kPiece);
    zs.next_out = reinterpret_cast<Bytef*>(piece.data());
    zs.avail_out = static_cast<uInt>(piece.size());
    // A full flush ends on a byte boundary and resets the dictionary, so the piece refers to
    // nothing before it and can be repeated.
    const int rc = deflate(&zs, Z_FULL_FLUSH);
    piece.resize(piece.size() - zs.avail_out);
    deflateEnd(&zs);
    // Leftover input would mean the piece covers less than 1 MiB, and the sizes and checksum below
    // would no longer match it.
    if (rc != Z_OK || zs.avail_in != 0) throw std::runtime_error("deflate failed");
    if (count % kPiece != 0) throw std::runtime_error("deflated_spaces: whole MiB only");

    zip::PreparedEntry e;
    e.deflated = true;
    e.uncompressed_size = count;
    for (std::uint64_t done = 0; done < count; done += kPiece) {
        e.payload += piece;
        // The checksum covers the uncompressed spaces and is carried from piece to piece, so after
        // three rounds it is that of 3 MiB.
        e.crc32 = zip::crc32(spaces, e.crc32);
    }
    // The length is given because the second byte is zero and would otherwise end the string. The
    // bits are the final flag, the fixed block type and the seven-bit end code, ten in total and
    // therefore two bytes.
    e.payload += std::string("\x03\x00", 2);  // final fixed block holding only its end
    return e;
}

}  // namespace tevlo::testing
