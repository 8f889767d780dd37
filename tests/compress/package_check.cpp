#include "package_check.hpp"

#include <map>
#include <set>

#include "compress/rels.hpp"
#include "core/fs.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "core/zip.hpp"

namespace tevlo::testing {

std::vector<Entry> read_package_entries(const std::filesystem::path& path) {
    auto reader = zip::ZipReader::open(path);
    std::vector<Entry> out;
    for (std::uint64_t i = 0; i < reader.size(); ++i) {
        if (reader.entry(i).is_dir) continue;
        out.push_back({reader.entry(i).name, reader.read(i)});
    }
    return out;
}

std::vector<std::string> package_problems(const std::vector<Entry>& entries) {
    std::vector<std::string> problems;
    std::set<std::string> names;
    for (const auto& e : entries) names.insert(text::ascii_lower(e.name));
    std::set<std::string> defaults, overrides;
    for (const auto& e : entries) {
        const std::string lower = text::ascii_lower(e.name);
        if (lower == "[content_types].xml") {
            std::string_view s = e.data;
            for (std::size_t p = 0; (p = s.find("<Default ", p)) != std::string_view::npos; ++p) {
                const auto end = s.find('>', p);
                if (auto ext = compress::read_xml_attr(s.substr(p, end - p), "Extension"))
                    defaults.insert(text::ascii_lower(*ext));
            }
            for (std::size_t p = 0; (p = s.find("<Override ", p)) != std::string_view::npos; ++p) {
                const auto end = s.find('>', p);
                if (auto name = compress::read_xml_attr(s.substr(p, end - p), "PartName"))
                    overrides.insert(text::ascii_lower(compress::normalize_part_path(*name)));
            }
        }
        if (lower.ends_with(".rels")) {  // unreadable ones too: they are written back as they are
            for (const auto& target : compress::list_internal_targets(e.data)) {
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
        const auto slash = lower.rfind('/');
        const std::string file = slash == std::string::npos ? lower : lower.substr(slash + 1);
        const auto dot = file.rfind('.');
        const std::string ext = dot == std::string::npos ? "" : file.substr(dot + 1);
        if (!overrides.count(lower) && !defaults.count(ext)) problems.push_back(e.name + " has no content type");
    }
    return problems;
}

bool unzip_test_passes(const std::filesystem::path& path) {
    return process::run({"unzip", "-tqq", path.string()}).ok();
}

std::vector<std::filesystem::path> compress_temp_folders() {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(fs::temp_root(), ec)) {
        if (e.path().filename().string().starts_with("tevlo_compress_")) out.push_back(e.path());
    }
    return out;
}

}  // namespace tevlo::testing
