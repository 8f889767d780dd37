/*
 * Reads a written package back into memory and judges it, partly in process and partly by running
 * outside programs. The reader turns a ZIP file into name and data pairs, and the package check
 * works on that list alone, so it can also judge entries that never were a file. That check
 * matches names in ASCII lower case and needs two passes, because content types and relationships
 * may come before or after the parts they speak of.
 */
#include "package_check.hpp"

#include <map>
#include <regex>
#include <set>

#include "compress/rels.hpp"
#include "compress/xml_reader.hpp"
#include "core/fs.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "core/zip.hpp"

namespace tevlo::testing {

std::vector<Entry> read_package_entries(const std::filesystem::path& path) {
    auto reader = zip::ZipReader::open(path);
    std::vector<Entry> out;
    for (std::uint64_t i = 0; i < reader.size(); ++i) {
        // A folder entry such as "ppt/media/" has no extension, so the content type check would
        // report it as a part without a type.
        if (reader.entry(i).is_dir) continue;
        out.push_back({reader.entry(i).name, reader.read(i)});
    }
    return out;
}

std::vector<std::string> package_problems(const std::vector<Entry>& entries) {
    std::vector<std::string> problems;
    std::set<std::string> names;
    // Names are gathered before any relationship is read, since a .rels entry may precede the part
    // it names.
    for (const auto& e : entries) names.insert(text::ascii_lower(e.name));
    std::set<std::string> defaults, overrides;
    for (const auto& e : entries) {
        const std::string lower = text::ascii_lower(e.name);
        if (lower == "[content_types].xml") {
            // Read by XML's rules in the part's encoding; bytes in an
            // encoding of their own (an ISO-8859-1 comment, say) as they are.
            const auto part = compress::xml::decode(e.data);
            const std::string text = part ? part->text : e.data;
            const auto tags = compress::xml::read_tags(text);
            if (!tags) problems.push_back("[Content_Types].xml is not well-formed");
            // If the tags could not be read, this loops over nothing, both sets stay empty, and
            // the parts are reported as untyped as well.
            for (const auto& tag : tags.value_or(std::vector<compress::xml::Tag>{})) {
                if (tag.depth != 1) continue;
                if (const auto* ext = tag.attribute("Extension"); ext && tag.is_element("Default"))
                    defaults.insert(text::ascii_lower(ext->value()));
                // A PartName starts with a slash, as in "/ppt/presentation.xml", while entry names
                // do not, so it is normalized before the two are compared.
                if (const auto* name = tag.attribute("PartName"); name && tag.is_element("Override"))
                    overrides.insert(text::ascii_lower(compress::normalize_part_path(name->value())));
            }
        }
        if (lower.ends_with(".rels")) {  // unreadable ones too: they are written back as they are
            for (const auto& target : compress::list_internal_targets(e.data)) {
                // A target is relative to the part that owns the .rels entry:
                // "../media/image1.png" in "ppt/slides/_rels/slide1.xml.rels" means
                // "ppt/media/image1.png".
                const auto resolved = compress::resolve_rel_target(e.name, target);
                if (!resolved) continue;
                // A relationship that names a folder or the package itself is no part reference.
                if (resolved->empty()) continue;
                if (!names.count(text::ascii_lower(*resolved)))
                    problems.push_back(e.name + " names a missing part: " + *resolved);
            }
        }
    }
    for (const auto& e : entries) {
        const std::string lower = text::ascii_lower(e.name);
        if (lower == "[content_types].xml") continue;
        // The dot is looked for after the last slash only, so a dot in a folder name gives no
        // extension; "_rels/.rels" yields "rels".
        const auto slash = lower.rfind('/');
        const std::string file = slash == std::string::npos ? lower : lower.substr(slash + 1);
        const auto dot = file.rfind('.');
        const std::string ext = dot == std::string::npos ? "" : file.substr(dot + 1);
        if (!overrides.count(lower) && !defaults.count(ext)) problems.push_back(e.name + " has no content type");
    }
    return problems;
}

std::string ascii_as_utf16(std::string_view ascii, bool big_endian) {
    std::string out = big_endian ? "\xFE\xFF" : "\xFF\xFE";
    // Each character becomes one 16-bit unit with a zero high byte: "A" is 00 41 big-endian and 41
    // 00 little-endian. This holds for ASCII input only.
    for (const char ch : ascii) {
        out.push_back(big_endian ? '\0' : ch);
        out.push_back(big_endian ? ch : '\0');
    }
    return out;
}

bool unzip_test_passes(const std::filesystem::path& path) {
    return process::run({"unzip", "-tqq", path.string()}).ok();
}

// Page counts of decks as LibreOffice renders them (one run for all); 0
// for a deck it cannot render.
std::vector<int> page_counts(const std::vector<std::filesystem::path>& decks, const std::filesystem::path& outdir,
                             const std::filesystem::path& profile) {
    std::filesystem::create_directories(outdir);
    // The profile goes into a file URL, so its path must be absolute.
    std::vector<std::string> argv = {"soffice", "-env:UserInstallation=file://" + profile.string(), "--headless",
                                     "--convert-to", "pdf", "--outdir", outdir.string()};
    for (const auto& d : decks) argv.push_back(d.string());
    process::RunOptions run_opt;
    run_opt.timeout = std::chrono::minutes(8);  // generous: the machine may be busy
    // The result is ignored because each deck is judged by its own PDF below.
    process::run(argv, run_opt);
    std::vector<int> out;
    for (const auto& d : decks) {
        // Decks need distinct stems: "a/x.pptx" and "b/x.pptx" would both map to "x.pdf".
        const std::filesystem::path pdf = outdir / (d.stem().string() + ".pdf");
        process::RunOptions opt;
        opt.capture_stdout = true;
        const auto info = process::run({"pdfinfo", pdf.string()}, opt);
        std::smatch m;
        static const std::regex pages(R"(Pages:\s+(\d+))");
        out.push_back(info.ok() && std::regex_search(info.out, m, pages) ? std::stoi(m[1]) : 0);
    }
    return out;
}

std::vector<std::filesystem::path> compress_temp_folders() {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    // With the error code, a folder that cannot be opened gives an empty list instead of an
    // exception. The order of the entries is unspecified.
    for (const auto& e : std::filesystem::directory_iterator(fs::temp_root(), ec)) {
        if (e.path().filename().string().starts_with("tevlo_compress_")) out.push_back(e.path());
    }
    return out;
}

}  // namespace tevlo::testing
