#pragma once
// The client packages offered for download: the cards page, the JSON list
// and the package files, read afresh from the releases folder each time.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "server/http/reply.hpp"

namespace tevlo::server {

struct ReleaseItem {
    std::string platform;
    std::string platform_id;
    std::string badge;
    std::string title;
    std::string subtitle;
    std::string file_name;
    std::string download_url;
    std::uint64_t size_bytes = 0;
    std::string size_human;
    std::string sha256;
    bool available = false;
};

// TEVLO_RELEASES_DIR (trimmed) when set and not blank; else "releases" beside
// the work directory when that is a folder; else "releases" inside it.
std::filesystem::path releases_dir(const std::filesystem::path& work_dir);

// File name -> digest from the text of a SHA256SUMS file.
std::map<std::string, std::string> parse_digest_file(std::string_view text);
std::string size_human(std::uint64_t bytes);
// The three packages in catalogue order; only regular files count.
std::vector<ReleaseItem> release_catalogue(const std::filesystem::path& dir);
// The card in Simplified Chinese, or in `lang` (a code of the workbench's
// languages: "en", "zh-Hant", "ja", ...).
std::string render_package_card(const ReleaseItem& item);
std::string render_package_card(const ReleaseItem& item, std::string_view lang);

// `query` is the request's query text: its "lang" picks the page's language
// as on the workbench (Simplified Chinese when absent or unknown).
http::Reply downloads_page(const std::filesystem::path& work_dir, std::string_view query = {});
http::Reply releases_json(const std::filesystem::path& work_dir);
// `name` is the decoded path parameter.
http::Reply release_file(const std::filesystem::path& work_dir, std::string_view name);

}  // namespace tevlo::server
