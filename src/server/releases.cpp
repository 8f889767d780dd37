#include "server/releases.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "core/text.hpp"
#include "server/http/static_files.hpp"
#include "server/server.hpp"

namespace tevlo::server {

namespace {

struct ReleasePackage {
    std::string_view platform_id, platform, badge, title, subtitle, file_name;
};

constexpr ReleasePackage release_packages[] = {
    {"macos", "macOS", "Apple Silicon · 原生 VideoToolbox", "Brimsel for macOS",
     "原生 AVFoundation / VideoToolbox H.265 硬件编码 + WKWebView 矢量 PDF，零 FFmpeg 依赖", "TevloPPT-macos-arm64.zip"},
    {"windows", "Windows", "Win10/11 x64 · 免 FFmpeg 单文件", "Brimsel for Windows",
     "原生 C++ 单文件构建 调用 Windows Media Foundation（NVIDIA NVENC / AMD AMF / Intel QSV 硬件加速），免装 FFmpeg 双击即用",
     "TevloPPT-win64.zip"},
    {"linux", "Linux", "x86_64 · 静态零依赖二进制", "Brimsel for Linux (CLI + Web)",
     "static-pie 静态单文件，适合内网部署、CI 流水线及大规模批量转换服务器", "TevloPPT-linux-x64.zip"},
};

// Splits at runs of Unicode white space (the ASCII ones, NEL, NBSP and the
// other White_Space code points).
std::vector<std::string> split_white(std::string_view line) {
    std::vector<std::string> out;
    std::string cur;
    std::size_t i = 0;
    while (i < line.size()) {
        const std::size_t len = [&] {
            const auto u = static_cast<unsigned char>(line[i]);
            return u >= 0xF0 ? 4u : u >= 0xE0 ? 3u : u >= 0xC0 ? 2u : 1u;
        }();
        const std::string_view ch = line.substr(i, len);
        const bool white = text::trim_unicode_space(ch).empty();
        if (white) {
            if (!cur.empty()) out.push_back(std::move(cur));
            cur.clear();
        } else {
            cur.append(ch);
        }
        i += len;
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

std::string read_small_file(const std::filesystem::path& path, std::size_t cap) {
    auto file = http::open_regular_file(path, false);
    if (!file || file->length > cap) return {};
    std::string out(file->length, '\0');
    std::size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = ::pread(file->file->fd(), out.data() + got, out.size() - got, static_cast<off_t>(got));
        if (n <= 0) return {};
        got += static_cast<std::size_t>(n);
    }
    return out;
}

nlohmann::json item_value(const ReleaseItem& i) {
    nlohmann::json j = nlohmann::json::object();
    j["platform"] = i.platform;
    j["platform_id"] = i.platform_id;
    j["badge"] = i.badge;
    j["title"] = i.title;
    j["subtitle"] = i.subtitle;
    j["file_name"] = i.file_name;
    j["download_url"] = i.download_url;
    j["size_bytes"] = i.size_bytes;
    j["size_human"] = i.size_human;
    j["sha256"] = i.sha256;
    j["available"] = i.available;
    return j;
}

constexpr std::string_view page_head = R"(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width,initial-scale=1">
<title>Brimsel 客户端下载 — macOS / Windows 免 FFmpeg / Linux</title>
<style>
body{margin:0;background:#0b1120;color:#e2e8f0;font-family:-apple-system,BlinkMacSystemFont,"PingFang SC","Helvetica Neue",sans-serif;line-height:1.6}
.top{display:flex;justify-content:space-between;align-items:center;max-width:960px;margin:0 auto;padding:20px}
.brand{display:flex;gap:12px;align-items:center;color:#fff;text-decoration:none}
.logo{width:38px;height:38px;border-radius:11px;background:linear-gradient(135deg,#2563eb,#7c3aed);display:flex;align-items:center;justify-content:center;font-weight:800}
.brand small{display:block;color:#94a3b8;font-size:12px}
.back{color:#93c5fd;text-decoration:none}
main{max-width:960px;margin:0 auto;padding:0 20px 40px}
h1{color:#fff}
.lead{color:#cbd5e1}
.grid{display:grid;grid-template-columns:repeat(auto-fill,minmax(280px,1fr));gap:16px}
.pkg{background:#111827;border:1px solid rgba(148,163,184,.2);border-radius:16px;padding:20px;display:flex;flex-direction:column;gap:8px}
.pkg.rec{border-color:#3b82f6;box-shadow:0 0 24px rgba(59,130,246,.35)}
.pkg-top{display:flex;justify-content:space-between;font-size:12px;color:#94a3b8}
.plat-pill{background:#1e293b;border-radius:999px;padding:2px 10px}
.desc{color:#cbd5e1;font-size:14px}
.sha{font-size:12px;color:#94a3b8;word-break:break-all}
.btn{display:block;text-align:center;padding:10px;border-radius:10px;color:#fff;text-decoration:none;background:linear-gradient(135deg,#2563eb,#4f46e5)}
.btn.disabled{background:#1e293b;color:#64748b;cursor:not-allowed}
.tips{margin-top:24px;background:#111827;border-radius:16px;padding:16px 20px;color:#cbd5e1;font-size:14px}
.tips a{color:#60a5fa}
</style>
</head>
<body>
<div class="top"><a class="brand" href="/"><span class="logo">B</span><span>Brimsel<small>Desktop &amp; CLI Releases · v0.1.0</small></span></a><a class="back" href="/">← 返回在线工作台</a></div>
<main>
<h1>下载 Brimsel 离线客户端</h1>
<p class="lead">原生本地构建 · 无需安装 PowerPoint 或 FFmpeg · GPU 硬件加速 H.265 压缩，支持 1GB+ 超大 PPTX 离线三合一转换（瘦身 PPTX + 单文件 HTML5 + 矢量 PDF）。</p>
<div class="grid" id="grid">
    )";

constexpr std::string_view page_tail = R"(
</div>
<div class="tips"><b>校验与安全说明：</b>
<ul>
<li>请下载 <a href="/releases/SHA256SUMS.txt">SHA256SUMS.txt</a>，并使用 <code>shasum -a 256</code> 或 <code>certutil -hashfile</code> 校验下载文件。</li>
<li><b>Windows 版</b>为单文件免安装绿色版，已内置 Windows Media Foundation 硬件视频引擎（自动调用 NVIDIA / AMD / Intel 显卡编码），无需配置环境变量。</li>
<li><b>网页零上传模式</b>：返回<a href="/">在线工作台</a>开启「🛡️ 零上传隐私模式」，媒体留在浏览器本地，仅发送 XML 骨架进行编译。</li>
</ul>
</div>
</main>
<script>
(function(){var ua=navigator.userAgent.toLowerCase();var p=ua.indexOf('mac')>=0?'macos':ua.indexOf('win')>=0?'windows':ua.indexOf('linux')>=0?'linux':'';if(!p)return;var c=document.querySelector('.pkg[data-plat="'+p+'"]');if(c)c.classList.add('rec');})();
</script>
</body>
</html>
)";

}  // namespace

std::filesystem::path releases_dir(const std::filesystem::path& work_dir) {
    if (auto v = fs::env_utf8("TEVLO_RELEASES_DIR")) {
        const std::string t = text::trim_unicode_space(*v);
        if (!t.empty()) return t;
    }
    if (work_dir.has_parent_path()) {
        const auto beside = work_dir.parent_path() / "releases";
        std::error_code ec;
        if (std::filesystem::is_directory(beside, ec)) return beside;
    } else {
        std::error_code ec;
        if (std::filesystem::is_directory("releases", ec)) return "releases";
    }
    return work_dir / "releases";
}

std::map<std::string, std::string> parse_digest_file(std::string_view text_in) {
    std::map<std::string, std::string> out;
    std::size_t start = 0;
    while (start < text_in.size()) {
        std::size_t nl = text_in.find('\n', start);
        if (nl == std::string_view::npos) nl = text_in.size();
        std::string_view line = text_in.substr(start, nl - start);
        start = nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        auto tokens = split_white(line);
        if (tokens.size() < 2) continue;
        std::string name = tokens[1];
        if (auto slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
        while (!name.empty() && name.front() == '*') name.erase(0, 1);
        out[name] = tokens[0];
    }
    return out;
}

std::string size_human(std::uint64_t bytes) {
    if (bytes == 0) return "—";
    if (bytes >= 1048576) return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1048576.0);
    if (bytes < 1024) return fmt::format("{} B", bytes);
    return fmt::format("{:.0f} KB", static_cast<double>(bytes) / 1024.0);
}

std::vector<ReleaseItem> release_catalogue(const std::filesystem::path& dir) {
    std::map<std::string, std::string> digests;
    const std::string sums = read_small_file(dir / "SHA256SUMS.txt", 1 << 20);
    if (text::is_valid_utf8(sums)) digests = parse_digest_file(sums);
    std::vector<ReleaseItem> out;
    for (const auto& p : release_packages) {
        ReleaseItem i;
        i.platform = p.platform;
        i.platform_id = p.platform_id;
        i.badge = p.badge;
        i.title = p.title;
        i.subtitle = p.subtitle;
        i.file_name = p.file_name;
        i.download_url = "/releases/" + std::string(p.file_name);
        // Only a regular file counts; a folder, a FIFO or a link is "not
        // uploaded yet".
        struct stat st {};
        if (::lstat((dir / p.file_name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
            i.size_bytes = static_cast<std::uint64_t>(st.st_size);
        i.size_human = size_human(i.size_bytes);
        if (auto it = digests.find(i.file_name); it != digests.end()) i.sha256 = it->second;
        i.available = i.size_bytes != 0;
        out.push_back(std::move(i));
    }
    return out;
}

std::string render_package_card(const ReleaseItem& item) {
    std::string card = fmt::format("<div class=\"pkg\" data-plat=\"{}\">\n", item.platform_id);
    card += fmt::format("  <div class=\"pkg-top\"><span class=\"plat-pill\">{}</span><span class=\"size-tag\">{}</span></div>\n",
                        item.badge, item.size_human);
    card += fmt::format("  <h2>{}</h2>\n", item.title);
    card += fmt::format("  <p class=\"desc\">{}</p>\n", item.subtitle);
    if (!item.sha256.empty()) {
        // The digest comes from the operator's file: escaped.
        std::string_view d = item.sha256;
        std::size_t cut = 0, chars = 0;
        while (cut < d.size() && chars < 32) {
            const auto u = static_cast<unsigned char>(d[cut]);
            cut += u >= 0xF0 ? 4 : u >= 0xE0 ? 3 : u >= 0xC0 ? 2 : 1;
            ++chars;
        }
        card += fmt::format("  <div class=\"sha\">SHA-256: <code>{}</code></div>", text::escape_markup(d.substr(0, cut), "&#39;"));
    }
    card += "\n";
    if (item.available)
        card += fmt::format("  <div class=\"pkg-act\"><a class=\"btn\" href=\"{}\">⬇ 下载 {} ({})</a></div>\n",
                            item.download_url, item.platform, item.size_human);
    else
        card += "  <div class=\"pkg-act\"><span class=\"btn disabled\">正在同步构建包...</span></div>\n";
    card += "</div>";
    return card;
}

http::Reply downloads_page(const std::filesystem::path& work_dir) {
    std::string page(page_head);
    bool first = true;
    for (const auto& item : release_catalogue(releases_dir(work_dir))) {
        if (!first) page += "\n";
        first = false;
        page += render_package_card(item);
    }
    page += page_tail;
    return http::bytes_reply(200, std::move(page), "text/html; charset=utf-8");
}

http::Reply releases_json(const std::filesystem::path& work_dir) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& item : release_catalogue(releases_dir(work_dir))) list.push_back(item_value(item));
    nlohmann::json j = nlohmann::json::object();
    j["releases"] = std::move(list);
    j["version"] = std::string(server_version);
    return http::json_reply(200, j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

http::Reply release_file(const std::filesystem::path& work_dir, std::string_view raw_name) {
    const std::string name = text::trim_unicode_space(raw_name);
    const bool bad = name.empty() || name.find("..") != std::string::npos ||
                     !std::all_of(name.begin(), name.end(), [](char c) {
                         return text::is_ascii_alnum(c) || c == '-' || c == '.' || c == '_';
                     });
    if (bad) return http::text_reply(400, "Invalid release filename");
    auto file = http::open_regular_file(releases_dir(work_dir) / name, false);
    if (!file) return http::text_reply(404, "Release package not uploaded yet");
    std::string type = "application/octet-stream";
    if (name.size() >= 4) {
        const std::string_view ext = std::string_view(name).substr(name.size() - 4);
        if (ext == ".zip") type = "application/zip";
        else if (ext == ".txt") type = "text/plain; charset=utf-8";
    }
    http::Reply r;
    r.file = std::move(file);
    r.headers.emplace_back("content-type", std::move(type));
    r.headers.emplace_back("content-disposition", fmt::format("attachment; filename=\"{}\"", name));
    return r;
}

}  // namespace tevlo::server
