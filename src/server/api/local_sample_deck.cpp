/*
 * Builds a three-slide presentation as strings of XML and writes them, with one picture, as the
 * parts of a ZIP package. A language code goes through choose, which picks a row of the text table
 * and a file name together. Paragraphs go into shapes and shapes into slides, and
 * write_sample_deck adds each finished part to the archive. The parts refer to each other by
 * relationship ids and part names that are typed separately in the XML builders and in
 * write_sample_deck, so a change on one side has to be matched on the other.
 */
#include "server/api/local_sample_deck.hpp"

#include <array>

#include <fmt/format.h>

#include "convert/media_blocks.hpp"
#include "server/api/local_hero_png.hpp"

namespace tevlo::server::api {

namespace {

// The set numbers in kLangs and kEnglish fix the order of these rows, from 0 for English to 7 for
// Spanish. Each row fills SampleDeckTexts by position: a string left out would move the later ones
// up a field and leave closing2 null. The text is unescaped; paragraph takes care of that.
const std::array<SampleDeckTexts, 8> kTextSets = {{
    {"en-US",
     R"~(BRIMSEL · SAMPLE DECK)~",  // kicker
     R"~(Brimsel — Drop Once. Export 3 Formats Offline.)~",  // deck_title
     R"~(Apple Silicon Compression (-60% to -85%) · Single-File HTML5 Player · Vector Text PDF)~",  // deck_subtitle
     R"~(Three Pro Outputs · 100% Local & Private)~",  // section
     R"~(01 Ultra-Slim PPTX)~",  // card1_heading
     R"~(Native VideoToolbox hardware video & ImageIO compression shrinks giant decks while preserving every animation.)~",  // card1_body
     R"~(02 Single-File HTML5)~",  // card2_heading
     R"~(Bundle an entire deck into one portable .html file with outline search, laser pointer, notes, and video playback.)~",  // card2_body
     R"~(03 Crisp Vector PDF)~",  // card3_heading
     R"~(Native WebKit vector rendering with selectable text—lightweight and pixel-accurate in any viewer.)~",  // card3_body
     R"~(100% Offline on Your Mac · Zero Cloud Uploads)~",  // closing1
     R"~(No PowerPoint Required · Data Not Collected · Drop your own .pptx to compress in seconds)~",  // closing2
    },
    {"zh-CN",
     R"~(BRIMSEL · 示例演示文稿)~",  // kicker
     R"~(Brimsel — 一次拖入，三合一离线出片)~",  // deck_title
     R"~(Apple Silicon 硬件加速瘦身（省 60–85%） · 单文件 HTML5 互动课件 · 高清矢量 PDF)~",  // deck_subtitle
     R"~(三大核心能力 · 100% 本地离线完成)~",  // section
     R"~(01 极速瘦身 PPTX)~",  // card1_heading
     R"~(原生 VideoToolbox 硬件压缩视频与超大图，自动清理冗余媒体，100% 保留原始版式与动画。)~",  // card1_body
     R"~(02 单文件 HTML5)~",  // card2_heading
     R"~(整套演示打包为 1 个离线网页文件，内置目录检索、画笔激光笔、点击动画与视频播放。)~",  // card2_body
     R"~(03 高清矢量 PDF)~",  // card3_heading
     R"~(原生 WebKit 矢量渲染，文字清晰可选中，体积小巧，微信、邮件秒开不乱版。)~",  // card3_body
     R"~(100% 本地离线 · 文件绝不上传云端)~",  // closing1
     R"~(无需安装 PowerPoint · 零数据收集 · 拖拽您自己的 .pptx 立即体验极速瘦身)~",  // closing2
    },
    {"zh-TW",
     R"~(BRIMSEL · 範例簡報)~",  // kicker
     R"~(Brimsel — 一次拖入，三合一離線匯出)~",  // deck_title
     R"~(Apple Silicon 硬體加速瘦身（省 60–85%） · 單檔 HTML5 互動簡報 · 高清向量 PDF)~",  // deck_subtitle
     R"~(三大核心能力 · 100% 本機離線完成)~",  // section
     R"~(01 極速瘦身 PPTX)~",  // card1_heading
     R"~(原生 VideoToolbox 硬體壓縮影片與大圖，自動清理冗餘素材，100% 保留原始排版與動畫。)~",  // card1_body
     R"~(02 單檔 HTML5)~",  // card2_heading
     R"~(整份簡報打包成 1 個離線網頁檔，支援目錄搜尋、畫筆雷射筆、點擊動畫與影片播放。)~",  // card2_body
     R"~(03 高清向量 PDF)~",  // card3_heading
     R"~(原生 WebKit 向量渲染，文字清晰可選取，檔案輕巧，分享傳閱秒開不跑版。)~",  // card3_body
     R"~(100% 本機離線 · 檔案絕不上傳雲端)~",  // closing1
     R"~(免安裝 PowerPoint · 零資料收集 · 拖入您的 .pptx 立即體驗極速瘦身)~",  // closing2
    },
    {"ja-JP",
     R"~(BRIMSEL · サンプル資料)~",  // kicker
     R"~(Brimsel — 1回のドロップで3形式を一括出力)~",  // deck_title
     R"~(Apple Silicon 高速圧縮（最大85%削減） · 単一HTML5スライド · 高精細ベクターPDF)~",  // deck_subtitle
     R"~(3つのコア機能 · 完全オフライン処理)~",  // section
     R"~(01 PPTX 超軽量圧縮)~",  // card1_heading
     R"~(VideoToolboxで動画・高解像度画像を高速圧縮。レイアウトとアニメーションを完全維持。)~",  // card1_body
     R"~(02 単一ファイル HTML5)~",  // card2_heading
     R"~(資料全体を1つのHTMLに統合。目次検索・レーザーポインター・動画再生に対応。)~",  // card2_body
     R"~(03 ベクター高画質 PDF)~",  // card3_heading
     R"~(テキスト選択可能な鮮明PDFをネイティブ生成。メール共有や印刷に最適です。)~",  // card3_body
     R"~(100% ローカル処理 · クラウド送信なし)~",  // closing1
     R"~(PowerPoint不要 · データ収集ゼロ · お手元の .pptx をドロップしてお試しください)~",  // closing2
    },
    {"ko-KR",
     R"~(BRIMSEL · 샘플 프레젠테이션)~",  // kicker
     R"~(Brimsel — 한 번의 드롭으로 3가지 포맷 동시 변환)~",  // deck_title
     R"~(Apple Silicon 초고속 압축(최대 85% 절감) · 단일 HTML5 플레이어 · 선명한 벡터 PDF)~",  // deck_subtitle
     R"~(3가지 핵심 기능 · 100% 오프라인 로컬 처리)~",  // section
     R"~(01 초고속 PPTX 압축)~",  // card1_heading
     R"~(VideoToolbox 하드웨어 인코딩으로 영상과 고화질 이미지를 압축하며 원본 서식을 완벽 유지합니다.)~",  // card1_body
     R"~(02 단일 파일 HTML5)~",  // card2_heading
     R"~(전체 슬라이드를 하나의 웹 파일로 패키징. 목차 검색, 레이저 포인터, 애니메이션 재생을 지원합니다.)~",  // card2_body
     R"~(03 선명한 벡터 PDF)~",  // card3_heading
     R"~(텍스트 선택이 가능한 고해상도 벡터 PDF를 생성하여 메신저와 이메일로 빠르게 공유하세요.)~",  // card3_body
     R"~(100% 오프라인 보안 · 클라우드 업로드 없음)~",  // closing1
     R"~(PowerPoint 불필요 · 개인정보 수집 없음 · .pptx 파일을 끌어다 놓아 바로 시작하세요)~",  // closing2
    },
    {"de-DE",
     R"~(BRIMSEL · BEISPIELPRÄSENTATION)~",  // kicker
     R"~(Brimsel — 1× Ablegen. 3 Formate Offline Exportieren.)~",  // deck_title
     R"~(Apple Silicon Kompression (-60 bis -85%) · Einzeldatei HTML5 · Vektor-PDF)~",  // deck_subtitle
     R"~(Drei Profi-Ausgaben · 100% Lokal & Privat)~",  // section
     R"~(01 Schlanke PPTX)~",  // card1_heading
     R"~(Native VideoToolbox- & ImageIO-Kompression verkleinert große Decks bei 100% Original-Layout.)~",  // card1_body
     R"~(02 Einzeldatei HTML5)~",  // card2_heading
     R"~(Verpacken Sie die gesamte Präsentation in 1 portabler .html-Datei mit Suche, Laserpointer & Video.)~",  // card2_body
     R"~(03 Scharfes Vektor-PDF)~",  // card3_heading
     R"~(Natives WebKit-Vektor-Rendering mit auswählbarem Text — kompakt und überall gestochen scharf.)~",  // card3_body
     R"~(100% Offline auf Ihrem Mac · Kein Cloud-Upload)~",  // closing1
     R"~(Kein PowerPoint nötig · Keine Datenerfassung · Ziehen Sie Ihre eigene .pptx-Datei hinein)~",  // closing2
    },
    {"fr-FR",
     R"~(BRIMSEL · PRÉSENTATION EXEMPLE)~",  // kicker
     R"~(Brimsel — Déposez une fois. 3 formats hors ligne.)~",  // deck_title
     R"~(Compression Apple Silicon (-60 à -85 %) · HTML5 fichier unique · PDF vectoriel)~",  // deck_subtitle
     R"~(Trois exports pro · 100 % local et confidentiel)~",  // section
     R"~(01 PPTX allégé)~",  // card1_heading
     R"~(Compression matérielle VideoToolbox & ImageIO préservant 100 % des mises en page et animations.)~",  // card1_body
     R"~(02 HTML5 autonome)~",  // card2_heading
     R"~(Regroupez toute la présentation en un seul fichier .html avec plan, recherche, pointeur laser et vidéo.)~",  // card2_body
     R"~(03 PDF vectoriel net)~",  // card3_heading
     R"~(Rendu vectoriel WebKit natif avec texte sélectionnable — léger et fidèle partout.)~",  // card3_body
     R"~(100 % hors ligne sur Mac · Aucun envoi cloud)~",  // closing1
     R"~(Sans PowerPoint · Zéro donnée collectée · Glissez votre propre fichier .pptx pour commencer)~",  // closing2
    },
    {"es-ES",
     R"~(BRIMSEL · PRESENTACIÓN DE EJEMPLO)~",  // kicker
     R"~(Brimsel — Suelta una vez. Exporta 3 formatos offline.)~",  // deck_title
     R"~(Compresión Apple Silicon (-60% a -85%) · HTML5 en 1 archivo · PDF vectorial)~",  // deck_subtitle
     R"~(Tres formatos Pro · 100% local y privado)~",  // section
     R"~(01 PPTX ultracompacto)~",  // card1_heading
     R"~(Compresión por hardware VideoToolbox e ImageIO manteniendo el 100% de diseños y animaciones.)~",  // card1_body
     R"~(02 HTML5 en 1 archivo)~",  // card2_heading
     R"~(Empaqueta toda tu presentación en un único archivo .html con búsqueda, puntero láser y vídeo.)~",  // card2_body
     R"~(03 PDF vectorial nítido)~",  // card3_heading
     R"~(Renderizado vectorial nativo con texto seleccionable — ligero y perfecto en cualquier visor.)~",  // card3_body
     R"~(100% sin conexión en tu Mac · Sin subir a la nube)~",  // closing1
     R"~(No requiere PowerPoint · Cero datos recopilados · Arrastra tu archivo .pptx para comenzar)~",  // closing2
    },
}};

// Ties a language code to a row of kTextSets and a file name. Codes may share a row: "es-MX" uses
// row 7, so its slides are tagged "es-ES", the row's own tag.
struct LangChoice {
    std::string_view lang;
    std::size_t set;
    const char* file_name;
};

// The array size has to equal the number of rows. A spare slot would hold an empty code and a null
// file name, and an empty language text would match it instead of falling through to English.
constexpr std::array<LangChoice, 17> kLangs = {{
    {"zh", 1, "Brimsel_示例课件.pptx"},
    {"zh-CN", 1, "Brimsel_示例课件.pptx"},
    {"zh-Hans", 1, "Brimsel_示例课件.pptx"},
    {"zh-TW", 2, "Brimsel_範例簡報.pptx"},
    {"zh-HK", 2, "Brimsel_範例簡報.pptx"},
    {"zh-Hant", 2, "Brimsel_範例簡報.pptx"},
    {"ja", 3, "Brimsel_サンプル.pptx"},
    {"ja-JP", 3, "Brimsel_サンプル.pptx"},
    {"ko", 4, "Brimsel_샘플.pptx"},
    {"ko-KR", 4, "Brimsel_샘플.pptx"},
    {"de", 5, "Brimsel_Beispiel.pptx"},
    {"de-DE", 5, "Brimsel_Beispiel.pptx"},
    {"fr", 6, "Brimsel_Exemple.pptx"},
    {"fr-FR", 6, "Brimsel_Exemple.pptx"},
    {"es", 7, "Brimsel_Ejemplo.pptx"},
    {"es-ES", 7, "Brimsel_Ejemplo.pptx"},
    {"es-MX", 7, "Brimsel_Ejemplo.pptx"},
}};
constexpr LangChoice kEnglish{"en", 0, "Brimsel_Sample_Deck.pptx"};

// Compares whole codes, without case folding or a cut back to the base language: "fr" and "fr-FR"
// match, while "fr-CA" and "FR" end in English. The result refers to a constant, so callers may
// keep the reference.
const LangChoice& choose(std::string_view lang) {
    for (const auto& c : kLangs)
        if (c.lang == lang) return c;
    return kEnglish;
}

// An XML declaration may only stand at the very beginning of a document, so the builders start
// from this text and append to it.
constexpr std::string_view kDecl = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
                                   "\n";
constexpr std::string_view kNsRel = "http://schemas.openxmlformats.org/package/2006/relationships";
// The trailing slash matters: rels_part joins the short type straight on, so "slide" becomes
// ".../relationships/slide".
constexpr std::string_view kRelBase = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
// Binds the prefixes on the root element of the presentation, master, layout and slide parts. The
// fragments nested inside rely on that and declare none themselves.
constexpr std::string_view kNsP =
    R"(xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" )"
    R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" )"
    R"(xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main")";

// One link from a part to another. The XML of the source part quotes the id, which only has to be
// unique within that part's own list; that is why "rId1" recurs.
struct Rel {
    const char* id;
    const char* type;
    // Relative to the folder of the source part: "../theme/theme1.xml" in the master's list leads
    // from ppt/slideMasters to ppt/theme/theme1.xml.
    const char* target;
};

std::string rels_part(std::initializer_list<Rel> rels) {
    std::string x(kDecl);
    x += fmt::format(R"(<Relationships xmlns="{}">)", kNsRel);
    for (const auto& r : rels)
        x += fmt::format(R"(<Relationship Id="{}" Type="{}{}" Target="{}"/>)", r.id, kRelBase, r.type, r.target);
    x += "</Relationships>";
    return x;
}

// The types by extension cover the .rels files and the picture. The other parts end in .xml, which
// alone would make them plain application/xml, so each gets an override with its specific type.
std::string content_types() {
    std::string x(kDecl);
    x += R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
         R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
         R"(<Default Extension="xml" ContentType="application/xml"/>)"
         R"(<Default Extension="png" ContentType="image/png"/>)"
         R"(<Override PartName="/ppt/presentation.xml" ContentType="application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml"/>)";
    // The count has to match the slides that write_sample_deck adds. Part names start with "/"
    // here, but the ZIP entry names do not.
    for (int i = 1; i <= 3; ++i)
        x += fmt::format(R"(<Override PartName="/ppt/slides/slide{}.xml" ContentType="application/vnd.openxmlformats-officedocument.presentationml.slide+xml"/>)", i);
    x += R"(<Override PartName="/ppt/slideLayouts/slideLayout1.xml" ContentType="application/vnd.openxmlformats-officedocument.presentationml.slideLayout+xml"/>)"
         R"(<Override PartName="/ppt/slideMasters/slideMaster1.xml" ContentType="application/vnd.openxmlformats-officedocument.presentationml.slideMaster+xml"/>)"
         R"(<Override PartName="/ppt/theme/theme1.xml" ContentType="application/vnd.openxmlformats-officedocument.theme+xml"/>)"
         "</Types>";
    return x;
}

std::string presentation() {
    std::string x(kDecl);
    x += fmt::format("<p:presentation {}>", kNsP);
    // The ids rId1 to rId4 come from presentation.xml.rels: the master, then the slides in showing
    // order. The format wants slide ids from 256 and master ids from 2147483648; the layout's id
    // in master() is the next number because masters and layouts share one range.
    x += R"(<p:sldMasterIdLst><p:sldMasterId id="2147483648" r:id="rId1"/></p:sldMasterIdLst>)"
         R"(<p:sldIdLst><p:sldId id="256" r:id="rId2"/><p:sldId id="257" r:id="rId3"/><p:sldId id="258" r:id="rId4"/></p:sldIdLst>)"
         R"(<p:sldSz cx="12192000" cy="6858000"/><p:notesSz cx="6858000" cy="9144000"/>)"
         "</p:presentation>";
    return x;
}

// A closed shape tree with just the required root group, for the master and the layout, which draw
// nothing. Slides need an open tree and get it from slide_start.
constexpr std::string_view kEmptyTree =
    R"(<p:spTree><p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr>)"
    R"(<p:grpSpPr/></p:spTree>)";

std::string master() {
    std::string x(kDecl);
    x += fmt::format("<p:sldMaster {}>", kNsP);
    x += R"(<p:cSld><p:bg><p:bgPr><a:solidFill><a:srgbClr val="FFFFFF"/></a:solidFill><a:effectLst/></p:bgPr></p:bg>)";
    x += kEmptyTree;
    // Here rId1 is the layout. The theme, rId2 in the master's list, is not quoted in this XML;
    // readers find it by its relationship type.
    x += R"(</p:cSld>)"
         R"(<p:clrMap bg1="lt1" tx1="dk1" bg2="lt2" tx2="dk2" accent1="accent1" accent2="accent2" accent3="accent3" )"
         R"(accent4="accent4" accent5="accent5" accent6="accent6" hlink="hlink" folHlink="folHlink"/>)"
         R"(<p:sldLayoutIdLst><p:sldLayoutId id="2147483649" r:id="rId1"/></p:sldLayoutIdLst>)"
         "</p:sldMaster>";
    return x;
}

// The layout behind all three slides. It has no placeholders to inherit from, so each shape on a
// slide has to carry its own position and text size.
std::string layout() {
    std::string x(kDecl);
    x += fmt::format(R"(<p:sldLayout {} type="blank"><p:cSld name="Blank">)", kNsP);
    x += kEmptyTree;
    x += R"(</p:cSld><p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sldLayout>)";
    return x;
}

// The slides write their colours as literal RGB values, so changing this palette does not recolour
// them, even where a value such as 2563EB occurs in both places.
std::string theme() {
    std::string x(kDecl);
    x += R"(<a:theme xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" name="Brimsel"><a:themeElements>)"
         R"(<a:clrScheme name="Brimsel">)"
         R"(<a:dk1><a:srgbClr val="0F172A"/></a:dk1><a:lt1><a:srgbClr val="FFFFFF"/></a:lt1>)"
         R"(<a:dk2><a:srgbClr val="334155"/></a:dk2><a:lt2><a:srgbClr val="F1F5F9"/></a:lt2>)"
         R"(<a:accent1><a:srgbClr val="2563EB"/></a:accent1><a:accent2><a:srgbClr val="4F46E5"/></a:accent2>)"
         R"(<a:accent3><a:srgbClr val="0EA5E9"/></a:accent3><a:accent4><a:srgbClr val="10B981"/></a:accent4>)"
         R"(<a:accent5><a:srgbClr val="F59E0B"/></a:accent5><a:accent6><a:srgbClr val="EF4444"/></a:accent6>)"
         R"(<a:hlink><a:srgbClr val="2563EB"/></a:hlink><a:folHlink><a:srgbClr val="6366F1"/></a:folHlink>)"
         R"(</a:clrScheme>)"
         R"(<a:fontScheme name="Brimsel">)"
         R"(<a:majorFont><a:latin typeface="SF Pro Display"/><a:ea typeface="PingFang SC"/><a:cs typeface=""/></a:majorFont>)"
         R"(<a:minorFont><a:latin typeface="SF Pro Text"/><a:ea typeface="PingFang SC"/><a:cs typeface=""/></a:minorFont>)"
         R"(</a:fontScheme>)"
         R"(<a:fmtScheme name="Brimsel">)"
         R"(<a:fillStyleLst><a:solidFill><a:schemeClr val="phClr"/></a:solidFill></a:fillStyleLst>)"
         R"(<a:lnStyleLst><a:ln w="12700"><a:solidFill><a:schemeClr val="phClr"/></a:solidFill></a:ln></a:lnStyleLst>)"
         R"(<a:effectStyleLst><a:effectStyle><a:effectLst/></a:effectStyle></a:effectStyleLst>)"
         R"(<a:bgFillStyleLst><a:solidFill><a:schemeClr val="phClr"/></a:solidFill></a:bgFillStyleLst>)"
         R"(</a:fmtScheme>)"
         R"(</a:themeElements></a:theme>)";
    return x;
}

// One text run in its own paragraph.
struct Para {
    std::string_view text;
    // In hundredths of a point: 4400 is 44 pt.
    int size;
    bool bold;
    const char* color;
    bool centred;
};

// Only the text is escaped, because the table holds characters such as the "&" in "Local &
// Private" that may not stand bare in XML. The bold fragment brings its own leading space, which
// separates it from the attribute before it.
std::string paragraph(const Para& p, std::string_view lang) {
    return fmt::format(R"(<a:p>{}<a:r><a:rPr lang="{}" sz="{}"{} dirty="0"><a:solidFill><a:srgbClr val="{}"/></a:solidFill></a:rPr>)"
                       R"(<a:t>{}</a:t></a:r></a:p>)",
                       p.centred ? R"(<a:pPr algn="ctr"/>)" : "", lang, p.size, p.bold ? R"( b="1")" : "", p.color,
                       convert::xml_escape(p.text));
}

// Left, top, width and height in EMU, 914400 to the inch. The slide measures 12192000 by 6858000,
// about 13.33 by 7.5 inches.
struct Box {
    long x, y, cx, cy;
};

std::string xfrm(const Box& b) {
    return fmt::format(R"(<a:xfrm><a:off x="{}" y="{}"/><a:ext cx="{}" cy="{}"/></a:xfrm>)", b.x, b.y, b.cx, b.cy);
}

// A shape with text. `fill` and `line` are complete DrawingML fragments.
std::string text_shape(int id, std::string_view name, bool text_box, const Box& box, std::string_view geometry,
                       std::string_view fill, std::string_view line, std::string_view body_pr,
                       std::initializer_list<Para> paras, std::string_view lang) {
    // The id has to be unique within the slide, and the root group already has 1. The text_box
    // flag only adds an attribute; geometry and fill are separate arguments.
    std::string x = fmt::format(R"(<p:sp><p:nvSpPr><p:cNvPr id="{}" name="{}"/><p:cNvSpPr{}/><p:nvPr/></p:nvSpPr>)", id,
                                name, text_box ? R"( txBox="1")" : "");
    // The format fixes the order inside spPr: position, geometry, fill, line. An empty `line`
    // leaves the outline element out altogether.
    x += "<p:spPr>" + xfrm(box) + fmt::format(R"(<a:prstGeom prst="{}"><a:avLst/></a:prstGeom>)", geometry);
    x += fill;
    x += line;
    x += "</p:spPr><p:txBody>";
    x += body_pr;
    x += "<a:lstStyle/>";
    // A text body needs at least one paragraph, so `paras` must not be empty.
    for (const auto& p : paras) x += paragraph(p, lang);
    x += "</p:txBody></p:sp>";
    return x;
}

// Leaves the slide's shape tree open. The caller appends its shapes and then kSlideEnd, which
// closes the elements opened here.
std::string slide_start(const char* background) {
    std::string x(kDecl);
    x += fmt::format("<p:sld {}>", kNsP);
    x += fmt::format(R"(<p:cSld><p:bg><p:bgPr><a:solidFill><a:srgbClr val="{}"/></a:solidFill><a:effectLst/></p:bgPr></p:bg>)",
                     background);
    x += R"(<p:spTree><p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr/>)";
    return x;
}

constexpr std::string_view kSlideEnd =
    R"(</p:spTree></p:cSld><p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sld>)";
constexpr std::string_view kNoFill = "<a:noFill/>";

std::string solid(const char* color) {
    return fmt::format(R"(<a:solidFill><a:srgbClr val="{}"/></a:solidFill>)", color);
}

std::string slide1(const SampleDeckTexts& t) {
    const std::string_view lang = t.lang_tag;
    std::string x = slide_start("0F172A");
    // Shapes are drawn in the order they are written, so the picture comes first to lie behind the
    // text. It is embedded as rId2, the image in slide 1's own relationship list, and stretched
    // over the whole slide.
    x += R"(<p:pic><p:nvPicPr><p:cNvPr id="10" name="HeroBg"/><p:cNvPicPr><a:picLocks noChangeAspect="1"/></p:cNvPicPr><p:nvPr/></p:nvPicPr>)"
         R"(<p:blipFill><a:blip r:embed="rId2"/><a:stretch><a:fillRect/></a:stretch></p:blipFill>)"
         "<p:spPr>" +
         xfrm({0, 0, 12192000, 6858000}) + R"(<a:prstGeom prst="rect"><a:avLst/></a:prstGeom></p:spPr></p:pic>)";
    // The three text shapes start at 914400. Title and subtitle are 10363200 wide and end at
    // 11277600, which leaves 914400 on the right too. The title ends at 3550000, above the
    // subtitle's top at 3850000.
    x += text_shape(2, "Badge", false, {914400, 1371600, 3657600, 457200}, "roundRect", solid("2563EB"), "",
                    R"(<a:bodyPr anchor="ctr"/>)", {{t.kicker, 1500, true, "FFFFFF", true}}, lang);
    x += text_shape(3, "Title", true, {914400, 2100000, 10363200, 1450000}, "rect", kNoFill, "",
                    R"(<a:bodyPr wrap="square"/>)", {{t.deck_title, 4400, true, "FFFFFF", false}}, lang);
    x += text_shape(4, "Subtitle", true, {914400, 3850000, 10363200, 1100000}, "rect", kNoFill, "",
                    R"(<a:bodyPr wrap="square"/>)", {{t.deck_subtitle, 2100, false, "E0F2FE", false}}, lang);
    x += kSlideEnd;
    return x;
}

// The accent colours both the outline and the heading. Of the width of 3276600, the two side
// insets of 228600 leave 2819400 for text.
std::string card(int id, const char* name, long x_pos, const char* accent, const char* heading, const char* body,
                 std::string_view lang) {
    // An outline of 19050 is 1.5 pt, at 12700 EMU to the point. The temporary strings live until
    // text_shape returns, and it copies them into its result.
    return text_shape(id, name, false, {x_pos, 1676400, 3276600, 4114800}, "roundRect", solid("FFFFFF"),
                      fmt::format(R"(<a:ln w="19050">{}</a:ln>)", solid(accent)),
                      R"(<a:bodyPr wrap="square" lIns="228600" tIns="274320" rIns="228600" bIns="228600"/>)",
                      {{heading, 2100, true, accent, false}, {body, 1550, false, "475569", false}}, lang);
}

std::string slide2(const SampleDeckTexts& t) {
    const std::string_view lang = t.lang_tag;
    std::string x = slide_start("F8FAFC");
    // Spans 762000 to 11430000, the same as the row of cards below, and ends at 1295400, above the
    // cards' top at 1676400.
    x += text_shape(2, "Heading", true, {762000, 533400, 10668000, 762000}, "rect", kNoFill, "",
                    R"(<a:bodyPr wrap="square"/>)", {{t.section, 3200, true, "0F172A", false}}, lang);
    // The cards are 3695700 apart, which is their width of 3276600 plus a gap of 419100: 762000,
    // 4457700, 8153400. The last ends at 11430000 and leaves 762000 on the right, equal to the
    // left margin. A new card width means new positions here.
    x += card(3, "Card1", 762000, "2563EB", t.card1_heading, t.card1_body, lang);
    x += card(4, "Card2", 4457700, "4F46E5", t.card2_heading, t.card2_body, lang);
    x += card(5, "Card3", 8153400, "10B981", t.card3_heading, t.card3_body, lang);
    x += kSlideEnd;
    return x;
}

std::string slide3(const SampleDeckTexts& t) {
    const std::string_view lang = t.lang_tag;
    std::string x = slide_start("FFFFFF");
    // Stops are in thousandths of a percent, so 100000 is the far end. Angles are in 60000ths of a
    // degree, so 2700000 is 45 degrees.
    const std::string gradient =
        R"(<a:gradFill><a:gsLst><a:gs pos="0"><a:srgbClr val="0EA5E9"/></a:gs><a:gs pos="100000"><a:srgbClr val="4F46E5"/></a:gs></a:gsLst>)"
        R"(<a:lin ang="2700000" scaled="0"/></a:gradFill>)";
    // Centred on the slide: 914400 stays free on each side, and 1371600 above and below, since
    // 1371600 + 4114800 + 1371600 = 6858000.
    x += text_shape(2, "Banner", false, {914400, 1371600, 10363200, 4114800}, "roundRect", gradient, "",
                    R"(<a:bodyPr wrap="square" lIns="457200" rIns="457200" anchor="ctr"/>)",
                    {{t.closing1, 3400, true, "FFFFFF", true}, {t.closing2, 1950, false, "E0F2FE", true}}, lang);
    x += kSlideEnd;
    return x;
}

}  // namespace

const SampleDeckTexts& sample_deck_texts(std::string_view lang) { return kTextSets[choose(lang).set]; }

std::string sample_deck_file_name(std::string_view lang) { return choose(lang).file_name; }

// The entry is closed on return, so calls can follow one another on the same writer. Calling
// finish is left to the caller.
void zip_add_file(zip::ZipWriter& writer, const zip::EntryOptions& options, std::string_view name,
                  std::string_view content) {
    writer.begin_entry(name, options);
    writer.write(content);
    writer.end_entry();
}

void write_sample_deck(const std::filesystem::path& target, std::string_view lang) {
    const SampleDeckTexts& t = sample_deck_texts(lang);
    zip::EntryOptions deflated;
    deflated.deflate = true;
    deflated.level = 6;
    // PNG has compression of its own, so deflating the picture again would cost time for little
    // gain.
    zip::EntryOptions stored;
    stored.deflate = false;

    // Slides 2 and 3 link only to the layout and share this text. Slide 1 needs the picture as
    // well and gets its own list.
    const std::string slide_rels = rels_part({{"rId1", "slideLayout", "../slideLayouts/slideLayout1.xml"}});
    zip::ZipWriter w = zip::ZipWriter::create_file(target);
    zip_add_file(w, deflated, "[Content_Types].xml", content_types());
    // The way into the package: this link tells a reader which part is the presentation.
    zip_add_file(w, deflated, "_rels/.rels", rels_part({{"rId1", "officeDocument", "ppt/presentation.xml"}}));
    zip_add_file(w, deflated, "ppt/presentation.xml", presentation());
    // The ids are quoted in presentation(). Swapping two slide targets here would swap those
    // slides in the show.
    zip_add_file(w, deflated, "ppt/_rels/presentation.xml.rels",
                 rels_part({{"rId1", "slideMaster", "slideMasters/slideMaster1.xml"},
                            {"rId2", "slide", "slides/slide1.xml"},
                            {"rId3", "slide", "slides/slide2.xml"},
                            {"rId4", "slide", "slides/slide3.xml"}}));
    zip_add_file(w, deflated, "ppt/slideMasters/slideMaster1.xml", master());
    zip_add_file(w, deflated, "ppt/slideMasters/_rels/slideMaster1.xml.rels",
                 rels_part({{"rId1", "slideLayout", "../slideLayouts/slideLayout1.xml"},
                            {"rId2", "theme", "../theme/theme1.xml"}}));
    zip_add_file(w, deflated, "ppt/slideLayouts/slideLayout1.xml", layout());
    zip_add_file(w, deflated, "ppt/slideLayouts/_rels/slideLayout1.xml.rels",
                 rels_part({{"rId1", "slideMaster", "../slideMasters/slideMaster1.xml"}}));
    zip_add_file(w, deflated, "ppt/theme/theme1.xml", theme());
    zip_add_file(w, deflated, "ppt/slides/slide1.xml", slide1(t));
    zip_add_file(w, deflated, "ppt/slides/_rels/slide1.xml.rels",
                 rels_part({{"rId1", "slideLayout", "../slideLayouts/slideLayout1.xml"},
                            {"rId2", "image", "../media/hero.png"}}));
    zip_add_file(w, deflated, "ppt/slides/slide2.xml", slide2(t));
    zip_add_file(w, deflated, "ppt/slides/_rels/slide2.xml.rels", slide_rels);
    zip_add_file(w, deflated, "ppt/slides/slide3.xml", slide3(t));
    zip_add_file(w, deflated, "ppt/slides/_rels/slide3.xml.rels", slide_rels);
    // The name has to match slide 1's image target, "../media/hero.png" as seen from ppt/slides.
    zip_add_file(w, stored, "ppt/media/hero.png", hero_png());
    // Has to follow the last entry, because a ZIP's central directory, which lists the entries, is
    // placed after them.
    w.finish();
}

}  // namespace tevlo::server::api
