/*
 * Publishes the desktop packages of a release folder in three ways: a downloads page in the
 * language the query asks for, a JSON list, and the files themselves. The page and the list share
 * one path: the folder is located, then a fixed table of packages is joined with the sizes found
 * on disk and the digests in SHA256SUMS.txt. A file request skips that table and opens a checked
 * name in the same folder. Apart from constant tables nothing is kept between calls, so a package
 * or digest file put in place later shows up on the next request.
 */
#include "server/releases.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "convert/cloud.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "server/http/static_files.hpp"
#include "server/server.hpp"

namespace tevlo::server {

namespace {

// One fixed row per package. The views point at string literals, so copying a row is cheap and
// nothing has to own the text.
struct ReleasePackage {
    // The platform_id must stay equal to the ids in page_script, which looks the card up by its
    // data-plat attribute. The file_name is at once the name on disk, the key into the parsed
    // digests and the end of the download URL, so it may hold only characters that release_file
    // accepts.
    std::string_view platform_id, platform, badge, title, subtitle, file_name;
};

// The order is part of the contract: badges[i] and subtitles[i] of each language belong to row i
// here, so moving a row means moving those texts in every language too.
constexpr ReleasePackage release_packages[] = {
    {"macos", "macOS", "Apple Silicon · 原生 VideoToolbox", "Brimsel for macOS",
     "原生 AVFoundation / VideoToolbox H.265 硬件编码 + WKWebView 矢量 PDF，零 FFmpeg 依赖", "TevloPPT-macos-arm64.zip"},
    {"windows", "Windows", "Win10/11 x64 · 免 FFmpeg 单文件", "Brimsel for Windows",
     "原生 C++ 单文件构建 调用 Windows Media Foundation（NVIDIA NVENC / AMD AMF / Intel QSV 硬件加速），免装 FFmpeg 双击即用",
     "TevloPPT-win64.zip"},
    {"linux", "Linux", "x86_64 · 静态零依赖二进制", "Brimsel for Linux (CLI + Web)",
     "static-pie 静态单文件，适合内网部署、CI 流水线及大规模批量转换服务器", "TevloPPT-linux-x64.zip"},
};

// The releases page in each language of the workbench. The catalogue rows
// keep their own texts in the JSON list; the page shows these.
struct PageTexts {
    // The code is what a "lang" parameter must equal; html_lang is what goes into the html
    // element. They can differ: zh-Hans is written out as zh-CN. These texts are put into the page
    // as they stand, so they must already be valid HTML.
    std::string_view code, html_lang, title, back, heading, lead;
    // The size must match the number of rows in release_packages, because render_package_card
    // indexes these arrays with the row number. A fourth package needs both arrays enlarged and a
    // fourth text in every language; a text left out would silently become an empty view.
    std::string_view badges[3], subtitles[3];
    // Used as a format string at run time, so a wrong placeholder is not caught by the compiler
    // but throws while the page is built. A literal brace has to be doubled.
    std::string_view download;  // {0} the platform, {1} the size
    // Of these, tip_sums alone is a format string, its {0} taking the link to the digest file. The
    // others are inserted as they are, so braces in them would be plain text.
    std::string_view syncing, tips, tip_sums, tip_windows, tip_zero_upload;
};

// Uses the same path prefix as the packages' download_url, and must name the file that
// release_catalogue reads the digests from.
constexpr std::string_view sums_link = R"(<a href="/releases/SHA256SUMS.txt">SHA256SUMS.txt</a>)";

// The first row is the fallback for an absent or unknown language, so Simplified Chinese has to
// stay on top. It borrows its badges and subtitles from release_packages, which keeps the default
// page and the JSON list in step and requires that table to be defined earlier.
constexpr PageTexts page_texts[] = {
    {"zh-Hans", "zh-CN", "Brimsel 客户端下载 — macOS / Windows 免 FFmpeg / Linux", "← 返回在线工作台",
     "下载 Brimsel 桌面客户端",
     "原生本地构建 · 无需安装 PowerPoint 或 FFmpeg · GPU 硬件加速 H.265 压缩，1GB+ 超大 PPTX 也能在本机瘦身；单文件 HTML5 与矢量 PDF "
     "由云端编译服务生成（发送文稿的文字与版式，不含图片与音视频）。",
     {release_packages[0].badge, release_packages[1].badge, release_packages[2].badge},
     {release_packages[0].subtitle, release_packages[1].subtitle, release_packages[2].subtitle},
     "⬇ 下载 {0} ({1})", "正在同步构建包...", "校验与安全说明：",
     "请下载 {0}，并使用 <code>shasum -a 256</code> 或 <code>certutil -hashfile</code> 校验下载文件。",
     "<b>Windows 版</b>为单文件免安装绿色版，已内置 Windows Media Foundation 硬件视频引擎（自动调用 NVIDIA / AMD / Intel "
     "显卡编码），无需配置环境变量。",
     "<b>网页零上传模式</b>：返回<a href=\"/\">在线工作台</a>开启「🛡️ 零上传隐私模式」，媒体留在浏览器本地，仅发送 XML 骨架（文字与版式）"
     "进行编译。"},
    {"en", "en", "Brimsel Desktop Downloads — macOS / Windows without FFmpeg / Linux", "← Back to the workbench",
     "Download the Brimsel desktop client",
     "Native builds · no PowerPoint or FFmpeg needed · GPU-accelerated H.265 compression slims even 1GB+ decks on your "
     "computer; the single-file HTML5 and the vector PDF are made by the cloud compile service (it receives the deck’s "
     "text and layout, not its pictures, video or audio).",
     {"Apple Silicon · native VideoToolbox", "Win10/11 x64 · one file, no FFmpeg", "x86_64 · static binary, no dependencies"},
     {"Native AVFoundation / VideoToolbox H.265 hardware encoding + WKWebView vector PDF, no FFmpeg needed",
      "Native C++ single-file build using Windows Media Foundation (NVIDIA NVENC / AMD AMF / Intel QSV hardware "
      "acceleration); nothing to install, not even FFmpeg: just double-click",
      "Static single file (static-pie) for intranet deployment, CI pipelines and large batch conversion servers"},
     "⬇ Download for {0} ({1})", "Package being synced...", "Verification and safety:",
     "Download {0} and check your download with <code>shasum -a 256</code> or <code>certutil -hashfile</code>.",
     "<b>The Windows edition</b> is a portable single file with the Windows Media Foundation hardware video engine built "
     "in (it uses NVIDIA / AMD / Intel graphics encoders automatically); no environment variables to set.",
     "<b>Zero-upload mode in the browser</b>: go back to the <a href=\"/\">workbench</a> and turn on “🛡️ Zero-upload "
     "mode”; media stay in your browser and only the XML skeleton (text and layout) is sent for compiling."},
    {"zh-Hant", "zh-Hant", "Brimsel 用戶端下載 — macOS / Windows 免 FFmpeg / Linux", "← 返回線上工作台",
     "下載 Brimsel 桌面用戶端",
     "原生本機建置 · 無需安裝 PowerPoint 或 FFmpeg · GPU 硬體加速 H.265 壓縮，1GB+ 超大 PPTX 也能在本機瘦身；單檔 HTML5 與向量 PDF "
     "由雲端編譯服務產生（傳送文稿的文字與版面，不含圖片與影音）。",
     {"Apple Silicon · 原生 VideoToolbox", "Win10/11 x64 · 免 FFmpeg 單一檔案", "x86_64 · 靜態零相依執行檔"},
     {"原生 AVFoundation / VideoToolbox H.265 硬體編碼 + WKWebView 向量 PDF，零 FFmpeg 相依",
      "原生 C++ 單檔建置，呼叫 Windows Media Foundation（NVIDIA NVENC / AMD AMF / Intel QSV 硬體加速），免裝 FFmpeg，點兩下即可使用",
      "static-pie 靜態單一檔案，適合內網部署、CI 流水線及大規模批次轉換伺服器"},
     "⬇ 下載 {0} ({1})", "正在同步建置套件...", "驗證與安全說明：",
     "請下載 {0}，並使用 <code>shasum -a 256</code> 或 <code>certutil -hashfile</code> 驗證下載的檔案。",
     "<b>Windows 版</b>為單檔免安裝綠色版，已內建 Windows Media Foundation 硬體影片引擎（自動使用 NVIDIA / AMD / Intel "
     "顯示卡編碼），無需設定環境變數。",
     "<b>網頁零上傳模式</b>：返回<a href=\"/\">線上工作台</a>開啟「🛡️ 零上傳隱私模式」，媒體留在瀏覽器本機，只傳送 XML 骨架（文字與版面）"
     "進行編譯。"},
    {"ja", "ja", "Brimsel デスクトップ版ダウンロード — macOS / Windows（FFmpeg 不要）/ Linux", "← ワークベンチに戻る",
     "Brimsel デスクトップ版をダウンロード",
     "ネイティブビルド · PowerPoint も FFmpeg も不要 · GPU ハードウェアアクセラレーションによる H.265 圧縮で、1GB を超える PPTX も"
     "このコンピューター上で軽量化。単一ファイル HTML5 とベクター PDF はクラウド変換サービスで作成します（送信するのは資料のテキストと"
     "レイアウトで、画像・動画・音声は含みません）。",
     {"Apple Silicon · ネイティブ VideoToolbox", "Win10/11 x64 · FFmpeg 不要の単一ファイル", "x86_64 · 依存関係ゼロの静的バイナリ"},
     {"ネイティブ AVFoundation / VideoToolbox による H.265 ハードウェアエンコード + WKWebView ベクター PDF、FFmpeg 不要",
      "ネイティブ C++ の単一ファイル版。Windows Media Foundation（NVIDIA NVENC / AMD AMF / Intel QSV ハードウェアアクセラレーション）"
      "を使用し、FFmpeg をインストールせずにダブルクリックですぐ使えます",
      "static-pie の静的単一ファイル。社内ネットワークへの配備、CI パイプライン、大規模な一括変換サーバーに最適"},
     "⬇ {0} 版をダウンロード ({1})", "パッケージを同期中...", "検証と安全について：",
     "{0} をダウンロードし、<code>shasum -a 256</code> または <code>certutil -hashfile</code> でファイルを検証してください。",
     "<b>Windows 版</b>はインストール不要の単一ファイルで、Windows Media Foundation のハードウェア動画エンジンを内蔵しています"
     "（NVIDIA / AMD / Intel の GPU エンコードを自動で利用）。環境変数の設定は不要です。",
     "<b>ブラウザーのゼロアップロードモード</b>：<a href=\"/\">ワークベンチ</a>に戻って「🛡️ ゼロアップロードモード」をオンにすると、"
     "メディアはブラウザー内に残り、XML 骨格（テキストとレイアウト）だけが変換のために送信されます。"},
    {"ko", "ko", "Brimsel 데스크톱 앱 다운로드 — macOS / Windows (FFmpeg 불필요) / Linux", "← 워크벤치로 돌아가기",
     "Brimsel 데스크톱 앱 다운로드",
     "네이티브 빌드 · PowerPoint나 FFmpeg 설치 불필요 · GPU 하드웨어 가속 H.265 압축으로 1GB 이상의 PPTX도 이 컴퓨터에서 "
     "경량화하며, 단일 파일 HTML5와 벡터 PDF는 클라우드 변환 서비스가 만듭니다(문서의 텍스트와 레이아웃을 보내며 이미지·동영상·"
     "오디오는 보내지 않음).",
     {"Apple Silicon · 네이티브 VideoToolbox", "Win10/11 x64 · FFmpeg 없는 단일 파일", "x86_64 · 의존성 없는 정적 바이너리"},
     {"네이티브 AVFoundation / VideoToolbox H.265 하드웨어 인코딩 + WKWebView 벡터 PDF, FFmpeg 불필요",
      "네이티브 C++ 단일 파일 빌드로 Windows Media Foundation(NVIDIA NVENC / AMD AMF / Intel QSV 하드웨어 가속)을 사용하며, "
      "FFmpeg 설치 없이 더블클릭으로 바로 실행",
      "static-pie 정적 단일 파일로 사내망 배포, CI 파이프라인, 대규모 일괄 변환 서버에 적합"},
     "⬇ {0}용 다운로드 ({1})", "패키지 동기화 중...", "검증 및 보안 안내:",
     "{0}를 내려받아 <code>shasum -a 256</code> 또는 <code>certutil -hashfile</code>로 파일을 검증하세요.",
     "<b>Windows 버전</b>은 설치가 필요 없는 단일 파일이며 Windows Media Foundation 하드웨어 동영상 엔진을 내장하고 있어"
     "(NVIDIA / AMD / Intel 그래픽 인코딩 자동 사용) 환경 변수를 설정할 필요가 없습니다.",
     "<b>브라우저 제로 업로드 모드</b>: <a href=\"/\">워크벤치</a>로 돌아가 '🛡️ 제로 업로드 모드'를 켜면 미디어는 브라우저에 남고 "
     "XML 골격(텍스트와 레이아웃)만 변환을 위해 전송됩니다."},
    {"de", "de", "Brimsel Desktop-Downloads — macOS / Windows ohne FFmpeg / Linux", "← Zurück zur Werkbank",
     "Brimsel Desktop-Client herunterladen",
     "Native Builds · kein PowerPoint und kein FFmpeg nötig · GPU-beschleunigte H.265-Kompression verkleinert auch PPTX "
     "über 1 GB auf Ihrem Computer; HTML5 als eine Datei und Vektor-PDF erstellt der Cloud-Kompilierdienst (er erhält "
     "Text und Layout der Präsentation, nicht ihre Bilder, Videos oder Audios).",
     {"Apple Silicon · natives VideoToolbox", "Win10/11 x64 · eine Datei, ohne FFmpeg",
      "x86_64 · statisches Binary ohne Abhängigkeiten"},
     {"Native H.265-Hardwarekodierung über AVFoundation / VideoToolbox + Vektor-PDF über WKWebView, ohne FFmpeg",
      "Nativer C++-Build als eine Datei mit Windows Media Foundation (Hardwarebeschleunigung über NVIDIA NVENC / AMD AMF / "
      "Intel QSV); kein FFmpeg zu installieren, einfach doppelklicken",
      "Statische Einzeldatei (static-pie) für Intranet-Betrieb, CI-Pipelines und Server für große Stapelumwandlungen"},
     "⬇ Für {0} herunterladen ({1})", "Paket wird synchronisiert...", "Prüfung und Sicherheit:",
     "Laden Sie {0} herunter und prüfen Sie die Datei mit <code>shasum -a 256</code> oder <code>certutil -hashfile</code>.",
     "<b>Die Windows-Version</b> ist eine portable Einzeldatei mit eingebauter Hardware-Videoengine von Windows Media "
     "Foundation (nutzt automatisch die Grafikkodierung von NVIDIA / AMD / Intel); keine Umgebungsvariablen nötig.",
     "<b>Zero-Upload-Modus im Browser</b>: Kehren Sie zur <a href=\"/\">Werkbank</a> zurück und aktivieren Sie "
     "„🛡️ Zero-Upload-Modus“; die Medien bleiben im Browser, nur das XML-Gerüst (Text und Layout) wird zum Kompilieren "
     "gesendet."},
    {"fr", "fr", "Téléchargements Brimsel pour ordinateur — macOS / Windows sans FFmpeg / Linux", "← Retour à l’atelier",
     "Télécharger l’application de bureau Brimsel",
     "Versions natives · ni PowerPoint ni FFmpeg requis · la compression H.265 accélérée par le GPU allège sur votre "
     "ordinateur même les PPTX de plus de 1 Go ; le HTML5 en un fichier et le PDF vectoriel sont produits par le service "
     "de compilation en ligne (qui reçoit le texte et la mise en page de la présentation, pas ses images, vidéos ni sons).",
     {"Apple Silicon · VideoToolbox natif", "Win10/11 x64 · un seul fichier, sans FFmpeg",
      "x86_64 · binaire statique sans dépendance"},
     {"Encodage matériel H.265 natif par AVFoundation / VideoToolbox + PDF vectoriel par WKWebView, sans FFmpeg",
      "Version C++ native en un seul fichier, s’appuyant sur Windows Media Foundation (accélération matérielle NVIDIA NVENC / "
      "AMD AMF / Intel QSV) ; rien à installer, pas même FFmpeg : un double clic suffit",
      "Fichier unique statique (static-pie), idéal pour un déploiement en intranet, les chaînes CI et les serveurs de "
      "conversion par lots"},
     "⬇ Télécharger pour {0} ({1})", "Paquet en cours de synchronisation...", "Vérification et sécurité :",
     "Téléchargez {0} et vérifiez le fichier avec <code>shasum -a 256</code> ou <code>certutil -hashfile</code>.",
     "<b>La version Windows</b> est un fichier unique sans installation qui intègre le moteur vidéo matériel de Windows "
     "Media Foundation (encodage automatique par les cartes graphiques NVIDIA / AMD / Intel) ; aucune variable "
     "d’environnement à régler.",
     "<b>Mode zéro envoi dans le navigateur</b> : revenez à l’<a href=\"/\">atelier</a> et activez « 🛡️ Mode zéro envoi » ; "
     "les médias restent dans le navigateur et seul le squelette XML (texte et mise en page) est envoyé pour la "
     "compilation."},
    {"es", "es", "Descargas de Brimsel para escritorio — macOS / Windows sin FFmpeg / Linux", "← Volver al espacio de trabajo",
     "Descargar la aplicación de escritorio de Brimsel",
     "Compilaciones nativas · sin necesidad de PowerPoint ni FFmpeg · la compresión H.265 acelerada por GPU aligera en tu "
     "equipo incluso PPTX de más de 1 GB; el HTML5 en un archivo y el PDF vectorial los genera el servicio de compilación "
     "en la nube (recibe el texto y el diseño de la presentación, no sus imágenes, vídeos ni audios).",
     {"Apple Silicon · VideoToolbox nativo", "Win10/11 x64 · un solo archivo, sin FFmpeg",
      "x86_64 · binario estático sin dependencias"},
     {"Codificación H.265 por hardware nativa con AVFoundation / VideoToolbox + PDF vectorial con WKWebView, sin FFmpeg",
      "Compilación nativa en C++ de un solo archivo que usa Windows Media Foundation (aceleración por hardware NVIDIA NVENC / "
      "AMD AMF / Intel QSV); sin instalar FFmpeg, basta con doble clic",
      "Archivo único estático (static-pie), ideal para despliegues en intranet, canalizaciones de CI y servidores de "
      "conversión masiva por lotes"},
     "⬇ Descargar para {0} ({1})", "Sincronizando el paquete...", "Verificación y seguridad:",
     "Descarga {0} y verifica el archivo con <code>shasum -a 256</code> o <code>certutil -hashfile</code>.",
     "<b>La versión para Windows</b> es un único archivo portátil que incluye el motor de vídeo por hardware de Windows "
     "Media Foundation (usa automáticamente la codificación de las tarjetas NVIDIA / AMD / Intel); no hace falta "
     "configurar variables de entorno.",
     "<b>Modo sin subida en el navegador</b>: vuelve al <a href=\"/\">espacio de trabajo</a> y activa «🛡️ Modo sin subida»; "
     "los medios se quedan en el navegador y solo se envía el esqueleto XML (texto y diseño) para compilar."},
};

// The texts for the "lang" of a query (one of the workbench's codes, exact);
// Simplified Chinese otherwise.
const PageTexts& texts_for_query(std::string_view query) {
    // Takes one "key=value" pair off the front in each round. With "a=1&lang=en" the first round
    // skips "a=1" and the second finds "en". An unknown language doesn't end the search:
    // "lang=xx&lang=en" still gives English. Nothing is percent-decoded and case counts, so
    // "lang=EN" falls back.
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        // Without a further "&" the rest becomes empty, which ends the loop. A trailing "&" is
        // fine as well: substr at exactly the end of the view gives an empty view.
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.substr(0, 5) != "lang=") continue;
        for (const auto& t : page_texts)
            if (t.code == pair.substr(5)) return t;
    }
    return page_texts[0];
}

// Same fallback as for a query, so a card can be rendered for any code without a prior check.
const PageTexts& texts_for_code(std::string_view code) {
    for (const auto& t : page_texts)
        if (t.code == code) return t;
    return page_texts[0];
}

// Splits at runs of Unicode white space (the ASCII ones, NEL, NBSP and the
// other White_Space code points).
std::vector<std::string> split_white(std::string_view line) {
    // Collects characters in cur and hands it over at white space or at the end. Empty tokens are
    // never stored, so leading, trailing and repeated blanks leave no trace.
    std::vector<std::string> out;
    std::string cur;
    std::size_t i = 0;
    while (i < line.size()) {
        // Length of the UTF-8 sequence, read from its first byte alone. U+3000 is E3 80 80, so
        // 0xE3 gives 3 and the three bytes are judged as one character. A stray continuation byte
        // counts as one, so the loop always moves on.
        const std::size_t len = [&] {
            const auto u = static_cast<unsigned char>(line[i]);
            return u >= 0xF0 ? 4u : u >= 0xE0 ? 3u : u >= 0xC0 ? 2u : 1u;
        }();
        // If the last sequence is cut short, substr stops at the end of the line, and i then steps
        // past the size, which also ends the loop.
        const std::string_view ch = line.substr(i, len);
        // A character is white exactly when trimming leaves nothing of it, so this agrees with the
        // trimming used elsewhere in these functions.
        const bool white = text::trim_unicode_space(ch).empty();
        if (white) {
            if (!cur.empty()) out.push_back(std::move(cur));
            // A moved-from string has an unspecified value; clearing it makes sure the next token
            // starts empty.
            cur.clear();
        } else {
            cur.append(ch);
        }
        i += len;
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

// Reads a whole file of at most cap bytes, the limit included. A file that can't be opened, is too
// long or fails midway gives an empty string, so the caller can't tell these cases from an empty
// file and has to treat them alike.
std::string read_small_file(const std::filesystem::path& path, std::size_t cap) {
    auto file = http::open_regular_file(path, false);
    if (!file || file->length > cap) return {};
    std::string out(file->length, '\0');
    std::size_t got = 0;
    // pread may return fewer bytes than asked for, so it is repeated from the offset reached so
    // far. If the file has shrunk since it was opened, a read gives 0 and the whole result is
    // dropped; otherwise the tail would be left as zero bytes.
    while (got < out.size()) {
        const ssize_t n = ::pread(file->file->fd(), out.data() + got, out.size() - got, static_cast<off_t>(got));
        if (n <= 0) return {};
        got += static_cast<std::size_t>(n);
    }
    return out;
}

// The order of the assignments doesn't show in the output: nlohmann::json keeps object keys
// sorted. All keys are present even for a package that is not there, with size_bytes 0, size_human
// "—" and available false; sha256 is empty when no digest is listed.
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

// Passed to fmt as an argument, not written into the page's format string, where each CSS brace
// would have to be doubled. The text must not contain a closing parenthesis followed by a double
// quote, which would end the raw literal.
constexpr std::string_view page_style = R"(<style>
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
</style>)";

// Marks the card for the visitor's system with the class "rec", which page_style outlines. It
// looks for the card as soon as it runs, so it has to come after the grid in the page. With no
// known system in the user agent, or no such card, nothing is marked.
constexpr std::string_view page_script = R"(<script>
(function(){var ua=navigator.userAgent.toLowerCase();var p=ua.indexOf('mac')>=0?'macos':ua.indexOf('win')>=0?'windows':ua.indexOf('linux')>=0?'linux':'';if(!p)return;var c=document.querySelector('.pkg[data-plat="'+p+'"]');if(c)c.classList.add('rec');})();
</script>)";

// The page up to the opening of the card grid, then a line feed and four blanks.
std::string page_head(const PageTexts& t) {
    return fmt::format(R"(<!doctype html>
<html lang="{}">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width,initial-scale=1">
<title>{}</title>
{}
</head>
<body>
<div class="top"><a class="brand" href="/"><span class="logo">B</span><span>Brimsel<small>Desktop &amp; CLI Releases · v0.1.0</small></span></a><a class="back" href="/">{}</a></div>
<main>
<h1>{}</h1>
<p class="lead">{}</p>
<div class="grid" id="grid">
    )",
                       t.html_lang, t.title, page_style, t.back, t.heading, t.lead);
}

// Opens with a line feed because the last card ends without one. The tip on zero upload brings its
// own line feed, so leaving it out leaves no blank line in the list.
std::string page_tail(const PageTexts& t) {
    return fmt::format(R"(
</div>
<div class="tips"><b>{}</b>
<ul>
<li>{}</li>
<li>{}</li>
{}</ul>
</div>
</main>
{}
</body>
</html>
)",
                       t.tips, fmt::format(fmt::runtime(t.tip_sums), sums_link), t.tip_windows,
                       // The zero-upload path needs a compile service.
                       convert::cloud_compile_configured() ? fmt::format("<li>{}</li>\n", t.tip_zero_upload) : "",
                       page_script);
}

}  // namespace

// Picks the folder in this order: TEVLO_RELEASES_DIR, a "releases" folder beside the work folder,
// "releases" inside the work folder. For /srv/app/work that means /srv/app/releases if it is a
// directory, else /srv/app/work/releases. The last choice is returned without a check; if it
// doesn't exist, the packages simply show as not uploaded.
std::filesystem::path releases_dir(const std::filesystem::path& work_dir) {
    if (auto v = fs::env_utf8("TEVLO_RELEASES_DIR")) {
        // A variable holding nothing but white space counts as not set. Any other value is taken
        // without checking that the folder exists.
        const std::string t = text::trim_unicode_space(*v);
        if (!t.empty()) return t;
    }
    // A bare relative name such as "work" has no parent path; its neighbour is then "releases" in
    // the current directory, handled in the else branch.
    if (work_dir.has_parent_path()) {
        const auto beside = work_dir.parent_path() / "releases";
        std::error_code ec;
        // The overload with an error code returns false on failure, so an unreadable parent leads
        // to the next choice and not to an exception.
        if (std::filesystem::is_directory(beside, ec)) return beside;
    } else {
        std::error_code ec;
        if (std::filesystem::is_directory("releases", ec)) return "releases";
    }
    return work_dir / "releases";
}

// Turns lines of the form "digest name", as shasum writes them, into a map from bare file name to
// digest. The digest is taken as it stands, with no check of its length or characters, so whoever
// prints it must escape it.
std::map<std::string, std::string> parse_digest_file(std::string_view text_in) {
    std::map<std::string, std::string> out;
    std::size_t start = 0;
    while (start < text_in.size()) {
        std::size_t nl = text_in.find('\n', start);
        // A last line without a line feed is still read: its end is then the end of the text, and
        // start moves beyond it.
        if (nl == std::string_view::npos) nl = text_in.size();
        std::string_view line = text_in.substr(start, nl - start);
        start = nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        auto tokens = split_white(line);
        // Blank lines and lines with a digest alone are skipped. Words after the second are
        // ignored, so a file name with blanks would be known by its first word.
        if (tokens.size() < 2) continue;
        std::string name = tokens[1];
        // Cuts the folder part first, then the "*" that marks binary mode. Both "ab12
        // *TevloPPT-win64.zip" and "ab12 dist/TevloPPT-win64.zip" end up under
        // "TevloPPT-win64.zip", the key the catalogue looks for.
        if (auto slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
        while (!name.empty() && name.front() == '*') name.erase(0, 1);
        // When a name is listed twice, the later line wins.
        out[name] = tokens[0];
    }
    return out;
}

// Units are powers of 1024, and MB is the largest: 1,572,864 bytes give "1.5 MB" and 1 GiB gives
// "1024.0 MB". KB is rounded to a whole number, so 1,048,575 bytes, just under the MB limit, read
// "1024 KB". Zero stands for a package that isn't there and gives a dash.
std::string size_human(std::uint64_t bytes) {
    if (bytes == 0) return "—";
    if (bytes >= 1048576) return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1048576.0);
    if (bytes < 1024) return fmt::format("{} B", bytes);
    return fmt::format("{:.0f} KB", static_cast<double>(bytes) / 1024.0);
}

// Returns one item per row of release_packages, in that order, whether or not the file exists. The
// digests are those listed in the sums file; nothing is hashed here, so a replaced package keeps
// showing the old digest until that file is updated too.
std::vector<ReleaseItem> release_catalogue(const std::filesystem::path& dir) {
    std::map<std::string, std::string> digests;
    const std::string sums = read_small_file(dir / "SHA256SUMS.txt", 1 << 20);
    // The text is split by UTF-8 characters and later printed, so a file that isn't valid UTF-8 is
    // dropped as a whole. The packages are then still listed, just without digests.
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
        // An empty regular file counts as not uploaded, the same as no file at all, since both
        // leave the size at 0.
        i.available = i.size_bytes != 0;
        out.push_back(std::move(i));
    }
    return out;
}

std::string render_package_card(const ReleaseItem& item) { return render_package_card(item, "zh-Hans"); }

// The language changes the badge, the subtitle and the button; the title stays that of the item.
// The card ends without a line feed, which downloads_page relies on when it joins the cards.
std::string render_package_card(const ReleaseItem& item, std::string_view lang) {
    const PageTexts& t = texts_for_code(lang);
    std::string_view badge = item.badge, subtitle = item.subtitle;
    // Finds the row number by platform_id, since the translated texts are stored by position. An
    // item whose id isn't in the table keeps its own badge and subtitle.
    for (std::size_t i = 0; i < std::size(release_packages); ++i) {
        if (release_packages[i].platform_id == item.platform_id) {
            badge = t.badges[i];
            subtitle = t.subtitles[i];
        }
    }
    std::string card = fmt::format("<div class=\"pkg\" data-plat=\"{}\">\n", item.platform_id);
    card += fmt::format("  <div class=\"pkg-top\"><span class=\"plat-pill\">{}</span><span class=\"size-tag\">{}</span></div>\n",
                        badge, item.size_human);
    card += fmt::format("  <h2>{}</h2>\n", item.title);
    card += fmt::format("  <p class=\"desc\">{}</p>\n", subtitle);
    if (!item.sha256.empty()) {
        // The digest comes from the operator's file: escaped.
        std::string_view d = item.sha256;
        std::size_t cut = 0, chars = 0;
        // Shows the first 32 characters, which is half of a 64-digit SHA-256. Whole UTF-8
        // sequences are counted so that none is split, and the cut is made before escaping so that
        // no entity is split either. A shorter digest is shown in full.
        while (cut < d.size() && chars < 32) {
            const auto u = static_cast<unsigned char>(d[cut]);
            cut += u >= 0xF0 ? 4 : u >= 0xE0 ? 3 : u >= 0xC0 ? 2 : 1;
            ++chars;
        }
        card += fmt::format("  <div class=\"sha\">SHA-256: <code>{}</code></div>", text::escape_markup(d.substr(0, cut), "&#39;"));
    }
    // Ends the digest's line, which was written without a line feed. Without a digest it leaves
    // one blank line in the card.
    card += "\n";
    // The button text is formatted first and then placed in the link: "Download for {0} ({1})"
    // with macOS and 5,242,880 bytes reads "Download for macOS (5.0 MB)". A package that isn't
    // there gets a span in place of a link, so there is nothing to click.
    if (item.available)
        card += fmt::format("  <div class=\"pkg-act\"><a class=\"btn\" href=\"{}\">{}</a></div>\n", item.download_url,
                            fmt::format(fmt::runtime(t.download), item.platform, item.size_human));
    else
        card += fmt::format("  <div class=\"pkg-act\"><span class=\"btn disabled\">{}</span></div>\n", t.syncing);
    card += "</div>";
    return card;
}

// The language is settled once from the query, and its code is handed to every card, so the frame
// and the cards come from the same row of page_texts.
http::Reply downloads_page(const std::filesystem::path& work_dir, std::string_view query) {
    const PageTexts& t = texts_for_query(query);
    std::string page = page_head(t);
    bool first = true;
    for (const auto& item : release_catalogue(releases_dir(work_dir))) {
        // Line feeds go between cards only; page_tail supplies the one after the last.
        if (!first) page += "\n";
        first = false;
        page += render_package_card(item, t.code);
    }
    page += page_tail(t);
    return http::bytes_reply(200, std::move(page), "text/html; charset=utf-8");
}

// Takes no language: the list carries the catalogue's own texts, whatever the page shows.
http::Reply releases_json(const std::filesystem::path& work_dir) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& item : release_catalogue(releases_dir(work_dir))) list.push_back(item_value(item));
    nlohmann::json j = nlohmann::json::object();
    j["releases"] = std::move(list);
    j["version"] = std::string(server_version);
    // Compact output with non-ASCII text left as UTF-8. The replace handler writes U+FFFD for
    // invalid bytes, where the default handler would throw and the request would get no list.
    return http::json_reply(200, j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Sends any regular file in the release folder whose name passes the check, not just the
// catalogue's packages; SHA256SUMS.txt is fetched this way. A refused name gives 400, a file that
// can't be opened 404.
http::Reply release_file(const std::filesystem::path& work_dir, std::string_view raw_name) {
    const std::string name = text::trim_unicode_space(raw_name);
    // The check has to come before the path is built: joining an absolute path would replace the
    // folder altogether. Since neither slashes nor ".." are accepted, the name stays a single
    // component, and without quotes or line breaks it can go into the content-disposition header
    // unescaped.
    const bool bad = name.empty() || name.find("..") != std::string::npos ||
                     !std::all_of(name.begin(), name.end(), [](char c) {
                         return text::is_ascii_alnum(c) || c == '-' || c == '.' || c == '_';
                     });
    if (bad) return http::text_reply(400, "Invalid release filename");
    auto file = http::open_regular_file(releases_dir(work_dir) / name, false);
    if (!file) return http::text_reply(404, "Release package not uploaded yet");
    std::string type = "application/octet-stream";
    // The last four characters decide the type, and case counts: "a.zip" is application/zip, while
    // "a.ZIP" stays application/octet-stream. The length test is needed because size() - 4 would
    // wrap around for a shorter name.
    if (name.size() >= 4) {
        const std::string_view ext = std::string_view(name).substr(name.size() - 4);
        if (ext == ".zip") type = "application/zip";
        else if (ext == ".txt") type = "text/plain; charset=utf-8";
    }
    http::Reply r;
    // The reply takes over the file opened above, so its content isn't read into memory here.
    r.file = std::move(file);
    r.headers.emplace_back("content-type", std::move(type));
    r.headers.emplace_back("content-disposition", fmt::format("attachment; filename=\"{}\"", name));
    return r;
}

}  // namespace tevlo::server
