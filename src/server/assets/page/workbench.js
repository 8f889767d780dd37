'use strict';
// Set by the server that sends the page; nothing depends on it.
const isThinClient = __TEVLO_THIN_CLIENT__;
// Set by the server too: false when this build has no compile service, so
// HTML5 and PDF cannot be made.
const hasCompileService = __TEVLO_COMPILE_SERVICE__;
// Set by the server too: whether this origin compiles zero-upload skeletons
// (this program's compile route is a stub: false).
const originCompiles = __TEVLO_ORIGIN_COMPILES__;

// "1 slide", "2 slides": a count with the English noun's form for it.
const countEn = (n, one, many) => `${n} ${Number(n) === 1 ? one : many}`;

const I18N = {
  'zh-Hans': {
    docTitle: 'Brimsel — PPT 极速瘦身 · 单文件 HTML5 · 高清 PDF',
    badge: '本机瘦身 · 媒体不外传',
    sub: '拖入一个 PPTX，一次得到瘦身 PPTX、单文件 HTML5 课件与高清 PDF',
    dropTitle: '拖放 .pptx 到这里，或点击选择文件',
    dropSub: '支持数 GB 大文件 · 音视频与图片智能压缩',
    demoBtn: '✨ 试用内置 3 页示例课件',
    outPptxTitle: '📦 瘦身 PPTX', outPptxSub: '保留原排版与动画',
    outHtmlTitle: '🌐 HTML5 课件', outHtmlSub: '单文件 · 浏览器直接播放',
    outPdfTitle: '📄 高清 PDF', outPdfSub: '矢量文字 · 便于分享',
    advSummary: '⚙️ 高级选项', advExpand: '（点击展开）',
    lblPreset: '压缩预设',
    optBal: '均衡推荐（1600px / 1080p · 默认）',
    optHq: '高清画质（1920px / 2K 原画优先）',
    optExt: '极限瘦身（1280px / 720p · 邮件/社交首选）',
    lblVfmt: '视频格式',
    optHevc: 'H.265 / HEVC（默认推荐 · 清晰度高 + 省 40%–85%）',
    optMp4: 'H.264 MP4（老旧设备兼容）',
    lblTheme: '播放器主题', optDark: '深色影院（默认）', optLight: '浅色教学', optCinema: '无边框沉浸',
    lblWm: '水印文字', wmPh: '可选，例如：内部资料',
    chkSingle: '单文件 HTML5', chkNoDl: '禁止下载媒体', chkScorm: 'SCORM 课件包',
    st1: '① 上传文稿', st2: '② 瘦身 PPTX', st3: '③ 生成 HTML5', st4: '④ 导出 PDF',
    footPrivNote: '瘦身在本机完成；生成 HTML5 与 PDF 时，会把文稿的文字与版式（不含图片与音视频）发送到云端编译服务，可在零上传模式中开启文字脱敏以隐藏正文。',
    lnkPriv: '隐私政策', lnkTerms: '使用条款', lnkSupport: '技术支持',
    alertFmt: '请至少勾选一种输出格式',
    uploading: '正在上传 ', fileSize: '文件大小 ',
    demoLoading: '正在加载内置 3 页示例课件...',
    demoDetail: '体验 PPTX 瘦身 + 单文件 HTML5 + 高清矢量 PDF 同步输出',
    play: '播放', preview: '预览', save: '保存', download: '下载',
    saved: '✅ 已保存', saving: '保存中...', failed: '失败',
    saveAllBtn: (n) => `⬇ 全部保存到「下载」并打开文件夹（${n} 份文件）`,
    savingAll: '正在保存到「下载」...',
    savedAll: (n) => `✅ 已保存 ${n} 份文件到「下载」`,
    slidesUnit: (n) => `${n} 页`,
    doneLabel: '全部处理完成', failLabel: '处理失败',
    partialLabel: '部分完成', skipLine: (what) => `⚠️ 未生成：${what}（该步骤已跳过或失败）`,
    mediaFailLine: (n, why) => `⚠️ ${n} 个媒体压缩失败，已保留原件：${why}`,
    saveNone: '没有可保存的文件', jobGone: '任务已不存在（服务器可能已重启），请重新开始',

    connLost: '与服务器的连接已断开，正在重试…',
    noServer: '无法连接到服务器（它可能已关闭或重启）。',
    tooSlow: '上传太慢，已被服务器停止。请重试。',
    retryBtn: '↻ 重试',
    replaceAsk: '当前任务仍在处理中。要改为处理新文件吗？当前任务的结果将不再显示在本页。',
    oneAtATime: (n, name) => `您拖入了 ${n} 个文件，一次只处理一个文稿，现在处理「${name}」。`,
    badWord: '这是 Word 文档，不是 PowerPoint 演示文稿。请选择 .pptx 文件。',
    badExcel: '这是 Excel 工作簿，不是 PowerPoint 演示文稿。请选择 .pptx 文件。',
    badSaveAs: '这个演示文稿不是 .pptx 格式。请先用 PowerPoint 打开并另存为 .pptx，再试一次。',
    badType: '这个文件不是 PowerPoint 演示文稿（.pptx）。',
    badEmpty: '文件是空的（0 字节）。',
    badCut: '文件不完整，像是被截断了（下载或复制没有完成）。请重新获取这个文件。',
    badUnreadable: '无法读取这个文件。',
    badOld: '这是旧版 PowerPoint 97-2003 格式（.ppt）。请先在 PowerPoint 中另存为 .pptx，再试一次。',
    badLocked: '这个文件有密码保护。请先在保存它的程序中删除密码，再试一次。',
    badMail: '这是 Outlook 邮件，不是 PowerPoint 演示文稿。如果邮件附有演示文稿，请先保存附件，再选择它。',
    badgeLocal: '全部在本机处理',
    footPrivNoteLocal: '所有处理均在本机完成，文稿不会离开您的电脑',
    noCompileService: '此版本未配置云端编译服务，无法生成 HTML5 与 PDF；PPTX 瘦身照常在本机完成。',
    zuNotHere: '本程序的服务器不含零上传所需的编译引擎，文稿由本机服务器处理。',
    demoDetailSlim: '体验 PPTX 瘦身（在本机完成）',
    dlLink: '💻 客户端下载',
    zuLabel: '🛡️ 零上传隐私模式（图片与音视频留在浏览器中，只把文稿的 XML 骨架——文字与版式——发送到云端编译服务）',
    zuRedact: '🔒 文字脱敏：幻灯片、备注、图表、版式中的文字与文档属性（如标题）以占位符发送（文件名与其余 XML 结构仍会发送）',
    zuTag: '1GB+ 秒级本地拼装 · 零媒体外泄',
    zuStarting: '🛡️ 正在浏览器本地零上传处理...',
    zuOrigSize: (size) => `原始大小 ${size} · 音视频与图片绝不上传服务器`,
    zuDone: '✅ 零上传隐私转换完成 (100%)',
    zuSummary: (s) => `${s.slides} 页 · 原文件 ${s.orig} → 仅发送骨架 ${s.skel} KB（零上传 ${s.saved}%）· 本地保留 ${s.media} 个媒体 · 脱敏还原 ${s.redacted} 处文本`,
    zuRowTitle: '🛡️ 🌐 单文件 HTML5 课件（零上传本地拼装）',
    zuRowNote: (s) => `${s.size} · ${s.slides} 页 · 媒体 0 字节外传 · 含防下载与真全屏`,
    zuPlay: '在线播放', zuDownload: '下载 HTML',
    zuFailed: '❌ 零上传转换失败',
    zuNoEngine: '零上传引擎未能加载',
    zu501: (msg) => `本程序的服务器不含云端编译引擎（HTTP 501），零上传模式在这里无法完成。请取消勾选「零上传隐私模式」后重新选择文件，由本机服务器处理。（${msg}）`,
    zuIndex: '正在读取 PPTX 目录...',
    zuMedia: (i, n, name) => `浏览器本地处理媒体 (${i}/${n}): ${name}（零上传）`,
    zuSkeleton: '正在提取极简 XML 骨架（剥离全部音视频/图片）...',
    zuSkeletonRedacted: '正在本地执行文字脱敏加密并提取 XML 骨架...',
    zuSend: (kb, pct) => `正在提交 ${kb} KB 极简骨架至云端核心引擎编译（省流量 ${pct}%）...`,
    zuAssemble: '正在浏览器本地流式拼装单文件 HTML5...',
    zuAssembleRedacted: (n) => `正在本地还原 ${n} 处脱敏正文并流式拼装 HTML5...`,
    zuPack: (i, n, key) => `正在本地流式封装媒体 (${i}/${n}): ${key}`,
    zuAssembled: '浏览器零上传本地拼装完成！',
    zuErrNoDir: '无效的 PPTX / ZIP 文件（未找到中央目录）',
    zuErrHeader: (name) => `ZIP 本地文件头损坏: ${name}`,
    zuErrMethod: (m) => `不支持的 ZIP 压缩算法: ${m}`,
    zuErrOverflow: (name) => `ZIP 条目解压后超出声明大小: ${name}`,
    zuErrSize: (name) => `ZIP 条目大小与声明不符: ${name}`,
    zuErrCrc: (name) => `ZIP 条目 CRC 校验失败: ${name}`,
    zuErrTruncated: (name) => `ZIP 条目数据不完整: ${name}`,
    zuErrXmlBig: (name) => `XML 部件过大: ${name}`,
    zuErrRestore: '云端返回的打包数据无法本地还原脱敏文字，已停止生成（未输出含占位符的课件）',
    zuErrHttp: (status) => `云端编译失败 HTTP ${status}`,
    savedTo: (p) => `已保存到：${p}`, shownInFm: '已在文件管理器中显示', fmNotShown: '未能打开文件管理器',
    fmStarting: '文件管理器仍在启动',
    openStarting: '正在打开…（程序仍在启动）',
    opening: '正在打开...', openFailed: '无法打开'
  },
  en: {
    docTitle: 'Brimsel — PPTX Compressor · Single-File HTML5 · Vector PDF',
    badge: 'Local slimming · Media stay here',
    sub: 'Drop one PPTX and get a slim PPTX, a single-file HTML5 player and a vector PDF in one go',
    dropTitle: 'Drop a .pptx here, or click to choose a file',
    dropSub: 'Multi-gigabyte decks welcome · smart video, audio and picture compression',
    demoBtn: '✨ Try the built-in 3-slide sample',
    outPptxTitle: '📦 Ultra-Slim PPTX', outPptxSub: 'Layout & animations kept',
    outHtmlTitle: '🌐 HTML5 Courseware', outHtmlSub: 'One file · plays in any browser',
    outPdfTitle: '📄 Vector PDF', outPdfSub: 'Selectable text · easy to share',
    advSummary: '⚙️ Advanced options', advExpand: '(click to expand)',
    lblPreset: 'Compression preset',
    optBal: 'Balanced (1600px / 1080p · Recommended)',
    optHq: 'High Quality (1920px / 2K Crisp)',
    optExt: 'Maximum Shrink (1280px / 720p · Email Ready)',
    lblVfmt: 'Video format',
    optHevc: 'H.265 / HEVC (Default · Crisp & 40%–85% Smaller)',
    optMp4: 'H.264 MP4 (Legacy Compatibility)',
    lblTheme: 'Player theme', optDark: 'Dark Cinema (Default)', optLight: 'Clean Light', optCinema: 'Borderless Cinema',
    lblWm: 'Watermark text', wmPh: 'Optional, e.g. Internal use only',
    chkSingle: 'Single-file HTML5', chkNoDl: 'Block media download', chkScorm: 'SCORM package',
    st1: '① Load Deck', st2: '② Shrink PPTX', st3: '③ Build HTML5', st4: '④ Export PDF',
    footPrivNote: 'Slimming runs on this computer. HTML5 and PDF send the deck’s text and layout (not its pictures, video or audio) to the cloud compile service; text redaction in zero-upload mode hides the text.',
    lnkPriv: 'Privacy', lnkTerms: 'Terms', lnkSupport: 'Support',
    alertFmt: 'Please select at least one output format',
    uploading: 'Loading ', fileSize: 'File size ',
    demoLoading: 'Generating built-in 3-slide sample deck...',
    demoDetail: 'Previewing PPTX compression + Single-file HTML5 + Vector PDF',
    play: 'Play', preview: 'Preview', save: 'Save', download: 'Download',
    saved: '✅ Saved', saving: 'Saving...', failed: 'Failed',
    saveAllBtn: (n) => (n === 1 ? '⬇ Save the file to Downloads & show it in the file manager'
      : `⬇ Save all ${n} files to Downloads & show them in the file manager`),
    savingAll: 'Saving to Downloads...',
    savedAll: (n) => (n === 1 ? '✅ Saved 1 file to Downloads' : `✅ Saved all ${n} files to Downloads`),
    slidesUnit: (n) => countEn(n, 'slide', 'slides'),
    doneLabel: 'All exports completed', failLabel: 'Export failed',
    partialLabel: 'Partly completed', skipLine: (what) => `⚠️ Not produced: ${what} (this step was skipped or failed)`,
    mediaFailLine: (n, why) => (n === 1 ? `⚠️ 1 medium kept as it was, its compression failed: ${why}`
      : `⚠️ ${n} media kept as they were, their compression failed: ${why}`),
    saveNone: 'No files to save', jobGone: 'This job no longer exists (the server may have restarted); please start again',

    connLost: 'Connection to the server lost — retrying…',
    noServer: 'The server could not be reached (it may have stopped or restarted).',
    tooSlow: 'The upload was too slow, so the server stopped it. Please try again.',
    retryBtn: '↻ Try again',
    replaceAsk: 'A job is still running. Start the new file instead? The running job’s results will no longer be shown on this page.',
    oneAtATime: (n, name) => `You dropped ${n} files. One deck is handled at a time: starting with “${name}”.`,
    badWord: 'This is a Word document, not a PowerPoint deck. Please choose a .pptx file.',
    badExcel: 'This is an Excel workbook, not a PowerPoint deck. Please choose a .pptx file.',
    badSaveAs: 'This presentation is not in .pptx format. Open it in PowerPoint, save it as .pptx and try again.',
    badType: 'This file is not a PowerPoint deck (.pptx).',
    badEmpty: 'The file is empty (0 bytes).',
    badCut: 'The file is incomplete — it looks cut off (an unfinished download or copy). Please get the file again.',
    badUnreadable: 'The file could not be read.',
    badOld: 'This deck is in the old PowerPoint 97-2003 format (.ppt). Save it as .pptx in PowerPoint first, then try again.',
    badLocked: 'This file is password-protected. Remove the password in the program that saved it first, then try again.',
    badMail: 'This is an Outlook message, not a PowerPoint deck. If a deck is attached to it, save the attachment and choose that file.',
    badgeLocal: 'Everything stays on this computer',
    footPrivNoteLocal: 'Everything runs on this computer; your decks never leave it',
    noCompileService: 'This build has no cloud compile service, so HTML5 and PDF are not available; slimming the PPTX works as usual on this computer.',
    zuNotHere: 'This program’s server has no compile engine for zero-upload mode; it handles your decks itself.',
    demoDetailSlim: 'Previewing PPTX compression (on this computer)',
    dlLink: '💻 Desktop client',
    zuLabel: '🛡️ Zero-upload mode (pictures, video and audio stay in this browser; only the deck’s XML skeleton, its text and layout, goes to the cloud compile service)',
    zuRedact: '🔒 Text redaction: the text of slides, notes, charts and layouts and the document properties (such as the title) are sent as placeholders (the file name and the rest of the XML structure are still sent)',
    zuTag: '1GB+ assembled here in seconds · no media leave the browser',
    zuStarting: '🛡️ Zero-upload: processing in this browser...',
    zuOrigSize: (size) => `Original size ${size} · video, audio and pictures are never uploaded`,
    zuDone: '✅ Zero-upload conversion complete (100%)',
    zuSummary: (s) => `${countEn(s.slides, 'slide', 'slides')} · original ${s.orig} → only a ${s.skel} KB skeleton sent (${s.saved}% held back) · ${countEn(s.media, 'medium', 'media')} kept in this browser · ${countEn(s.redacted, 'redacted text', 'redacted texts')} restored`,
    zuRowTitle: '🛡️ 🌐 Single-file HTML5 (assembled in this browser)',
    zuRowNote: (s) => `${s.size} · ${countEn(s.slides, 'slide', 'slides')} · 0 bytes of media sent · download protection & true full screen`,
    zuPlay: 'Play', zuDownload: 'Download HTML',
    zuFailed: '❌ Zero-upload conversion failed',
    zuNoEngine: 'The zero-upload engine did not load',
    zu501: (msg) => `This program’s server has no cloud compile engine (HTTP 501), so zero-upload mode cannot finish here. Untick “Zero-upload mode” and choose the file again to let this computer’s server handle it. (${msg})`,
    zuIndex: 'Reading the PPTX table of contents...',
    zuMedia: (i, n, name) => `Processing media in this browser (${i}/${n}): ${name} (not uploaded)`,
    zuSkeleton: 'Extracting the bare XML skeleton (all video, audio and pictures removed)...',
    zuSkeletonRedacted: 'Redacting the text here and extracting the XML skeleton...',
    zuSend: (kb, pct) => `Sending the ${kb} KB skeleton to the cloud compile service (${pct}% less data)...`,
    zuAssemble: 'Assembling the single-file HTML5 in this browser...',
    zuAssembleRedacted: (n) => `Restoring ${countEn(n, 'redacted text', 'redacted texts')} here and assembling the HTML5...`,
    zuPack: (i, n, key) => `Packing media in this browser (${i}/${n}): ${key}`,
    zuAssembled: 'Assembled in this browser!',
    zuErrNoDir: 'Not a valid PPTX / ZIP file (no central directory found)',
    zuErrHeader: (name) => `Damaged ZIP local header: ${name}`,
    zuErrMethod: (m) => `Unsupported ZIP compression method: ${m}`,
    zuErrOverflow: (name) => `ZIP entry inflates beyond its declared size: ${name}`,
    zuErrSize: (name) => `ZIP entry size does not match its declaration: ${name}`,
    zuErrCrc: (name) => `ZIP entry failed its CRC check: ${name}`,
    zuErrTruncated: (name) => `ZIP entry data is incomplete: ${name}`,
    zuErrXmlBig: (name) => `XML part too large: ${name}`,
    zuErrRestore: 'The packed data from the compile service does not let the redacted text be restored here; stopped (no player with placeholders was written)',
    zuErrHttp: (status) => `Cloud compile failed: HTTP ${status}`,
    savedTo: (p) => `Saved to ${p}`, shownInFm: 'shown in the file manager', fmNotShown: 'the file manager could not be opened',
    fmStarting: 'the file manager is still starting',
    openStarting: 'Opening… (the application is still starting)',
    opening: 'Opening...', openFailed: 'Could not open'
  },
  'zh-Hant': {
    docTitle: 'Brimsel — PPT 極速瘦身 · 單檔 HTML5 · 高清 PDF',
    badge: '本機瘦身 · 媒體不外傳',
    sub: '拖入一個 PPTX，一次取得瘦身 PPTX、單檔 HTML5 課件與高清 PDF',
    dropTitle: '將 .pptx 拖放到這裡，或點擊選擇檔案',
    dropSub: '支援數 GB 大檔 · 影音與圖片智慧壓縮',
    demoBtn: '✨ 試用內建 3 頁範例課件',
    outPptxTitle: '📦 瘦身 PPTX', outPptxSub: '保留原排版與動畫',
    outHtmlTitle: '🌐 HTML5 課件', outHtmlSub: '單一檔案 · 瀏覽器直接播放',
    outPdfTitle: '📄 高清 PDF', outPdfSub: '向量文字 · 方便分享',
    advSummary: '⚙️ 進階選項', advExpand: '（點擊展開）',
    lblPreset: '壓縮預設',
    optBal: '均衡推薦（1600px / 1080p · 預設）',
    optHq: '高清畫質（1920px / 2K 原畫優先）',
    optExt: '極限瘦身（1280px / 720p · 郵件/社群首選）',
    lblVfmt: '影片格式',
    optHevc: 'H.265 / HEVC（預設推薦 · 清晰度高 + 省 40%–85%）',
    optMp4: 'H.264 MP4（舊裝置相容）',
    lblTheme: '播放器主題', optDark: '深色影院（預設）', optLight: '淺色教學', optCinema: '無邊框沉浸',
    lblWm: '浮水印文字', wmPh: '選填，例如：內部資料',
    chkSingle: '單檔 HTML5', chkNoDl: '禁止下載媒體', chkScorm: 'SCORM 課件包',
    st1: '① 上傳文稿', st2: '② 瘦身 PPTX', st3: '③ 產生 HTML5', st4: '④ 匯出 PDF',
    footPrivNote: '瘦身在本機完成；產生 HTML5 與 PDF 時，會將文稿的文字與版面（不含圖片與影音）傳送到雲端編譯服務，可在零上傳模式中開啟文字去識別化以隱藏內文。',
    lnkPriv: '隱私權政策', lnkTerms: '使用條款', lnkSupport: '技術支援',
    alertFmt: '請至少勾選一種輸出格式',
    uploading: '正在上傳 ', fileSize: '檔案大小 ',
    demoLoading: '正在載入內建 3 頁範例課件...',
    demoDetail: '體驗 PPTX 瘦身 + 單檔 HTML5 + 高清向量 PDF 同步輸出',
    play: '播放', preview: '預覽', save: '儲存', download: '下載',
    saved: '✅ 已儲存', saving: '儲存中...', failed: '失敗',
    saveAllBtn: (n) => `⬇ 全部儲存到「下載」並開啟資料夾（${n} 份檔案）`,
    savingAll: '正在儲存到「下載」...',
    savedAll: (n) => `✅ 已儲存 ${n} 份檔案到「下載」`,
    slidesUnit: (n) => `${n} 頁`,
    doneLabel: '全部處理完成', failLabel: '處理失敗',
    partialLabel: '部分完成', skipLine: (what) => `⚠️ 未產生：${what}（此步驟已略過或失敗）`,
    mediaFailLine: (n, why) => `⚠️ ${n} 個媒體壓縮失敗，已保留原檔：${why}`,
    saveNone: '沒有可儲存的檔案', jobGone: '任務已不存在（伺服器可能已重新啟動），請重新開始',

    connLost: '與伺服器的連線已中斷，正在重試…',
    noServer: '無法連線到伺服器（它可能已關閉或重新啟動）。',
    tooSlow: '上傳太慢，已被伺服器停止。請再試一次。',
    retryBtn: '↻ 重試',
    replaceAsk: '目前的任務仍在處理中。要改為處理新檔案嗎？目前任務的結果將不再顯示於本頁。',
    oneAtATime: (n, name) => `您拖入了 ${n} 個檔案，一次只處理一份簡報，現在處理「${name}」。`,
    badWord: '這是 Word 文件，不是 PowerPoint 簡報。請選擇 .pptx 檔案。',
    badExcel: '這是 Excel 活頁簿，不是 PowerPoint 簡報。請選擇 .pptx 檔案。',
    badSaveAs: '這份簡報不是 .pptx 格式。請先用 PowerPoint 開啟並另存為 .pptx，再試一次。',
    badType: '這個檔案不是 PowerPoint 簡報（.pptx）。',
    badEmpty: '檔案是空的（0 位元組）。',
    badCut: '檔案不完整，似乎被截斷了（下載或複製沒有完成）。請重新取得這個檔案。',
    badUnreadable: '無法讀取這個檔案。',
    badOld: '這是舊版 PowerPoint 97-2003 格式（.ppt）。請先在 PowerPoint 中另存為 .pptx，再試一次。',
    badLocked: '這個檔案有密碼保護。請先在儲存它的程式中移除密碼，再試一次。',
    badMail: '這是 Outlook 郵件，不是 PowerPoint 簡報。如果郵件附有簡報，請先儲存附件，再選擇它。',
    badgeLocal: '全部在本機處理',
    footPrivNoteLocal: '所有處理均在本機完成，文稿不會離開您的電腦',
    noCompileService: '此版本未設定雲端編譯服務，無法產生 HTML5 與 PDF；PPTX 瘦身照常在本機完成。',
    zuNotHere: '本程式的伺服器不含零上傳所需的編譯引擎，文稿由本機伺服器處理。',
    demoDetailSlim: '體驗 PPTX 瘦身（在本機完成）',
    dlLink: '💻 用戶端下載',
    zuLabel: '🛡️ 零上傳隱私模式（圖片與影音留在瀏覽器中，只將文稿的 XML 骨架——文字與版面——傳送到雲端編譯服務）',
    zuRedact: '🔒 文字去識別化：投影片、備忘稿、圖表、版面配置中的文字與文件屬性（如標題）以預留位置傳送（檔名與其餘 XML 結構仍會傳送）',
    zuTag: '1GB+ 秒級本機組裝 · 媒體零外洩',
    zuStarting: '🛡️ 正在瀏覽器本機進行零上傳處理...',
    zuOrigSize: (size) => `原始大小 ${size} · 影音與圖片絕不上傳伺服器`,
    zuDone: '✅ 零上傳隱私轉換完成 (100%)',
    zuSummary: (s) => `${s.slides} 頁 · 原檔 ${s.orig} → 僅傳送骨架 ${s.skel} KB（零上傳 ${s.saved}%）· 本機保留 ${s.media} 個媒體 · 還原 ${s.redacted} 處去識別化文字`,
    zuRowTitle: '🛡️ 🌐 單檔 HTML5 課件（零上傳本機組裝）',
    zuRowNote: (s) => `${s.size} · ${s.slides} 頁 · 媒體 0 位元組外傳 · 含防下載與真全螢幕`,
    zuPlay: '線上播放', zuDownload: '下載 HTML',
    zuFailed: '❌ 零上傳轉換失敗',
    zuNoEngine: '零上傳引擎未能載入',
    zu501: (msg) => `本程式的伺服器不含雲端編譯引擎（HTTP 501），零上傳模式在此無法完成。請取消勾選「零上傳隱私模式」後重新選擇檔案，改由本機伺服器處理。（${msg}）`,
    zuIndex: '正在讀取 PPTX 目錄...',
    zuMedia: (i, n, name) => `瀏覽器本機處理媒體 (${i}/${n}): ${name}（零上傳）`,
    zuSkeleton: '正在擷取精簡 XML 骨架（移除全部影音與圖片）...',
    zuSkeletonRedacted: '正在本機進行文字去識別化並擷取 XML 骨架...',
    zuSend: (kb, pct) => `正在將 ${kb} KB 精簡骨架送交雲端編譯服務（節省流量 ${pct}%）...`,
    zuAssemble: '正在瀏覽器本機串流組裝單檔 HTML5...',
    zuAssembleRedacted: (n) => `正在本機還原 ${n} 處去識別化內文並串流組裝 HTML5...`,
    zuPack: (i, n, key) => `正在本機串流封裝媒體 (${i}/${n}): ${key}`,
    zuAssembled: '瀏覽器零上傳本機組裝完成！',
    zuErrNoDir: '無效的 PPTX / ZIP 檔案（找不到中央目錄）',
    zuErrHeader: (name) => `ZIP 本機檔頭損毀: ${name}`,
    zuErrMethod: (m) => `不支援的 ZIP 壓縮演算法: ${m}`,
    zuErrOverflow: (name) => `ZIP 項目解壓後超出宣告大小: ${name}`,
    zuErrSize: (name) => `ZIP 項目大小與宣告不符: ${name}`,
    zuErrCrc: (name) => `ZIP 項目 CRC 校驗失敗: ${name}`,
    zuErrTruncated: (name) => `ZIP 項目資料不完整: ${name}`,
    zuErrXmlBig: (name) => `XML 部件過大: ${name}`,
    zuErrRestore: '雲端傳回的封裝資料無法在本機還原去識別化文字，已停止產生（未輸出含預留位置的課件）',
    zuErrHttp: (status) => `雲端編譯失敗 HTTP ${status}`,
    savedTo: (p) => `已儲存到：${p}`, shownInFm: '已在檔案管理員中顯示', fmNotShown: '無法開啟檔案管理員',
    fmStarting: '檔案管理員仍在啟動',
    openStarting: '正在開啟…（程式仍在啟動）',
    opening: '正在開啟...', openFailed: '無法開啟'
  },
  ja: {
    docTitle: 'Brimsel — PPTX 軽量化 · 単一ファイル HTML5 · 高精細 PDF',
    badge: '軽量化はローカル · メディアは送信しません',
    sub: 'PPTX をひとつドロップするだけで、軽量 PPTX・単一ファイル HTML5・高精細 PDF を一度に作成',
    dropTitle: 'ここに .pptx をドロップ、またはクリックして選択',
    dropSub: '数 GB の大容量にも対応 · 動画・音声・画像をスマート圧縮',
    demoBtn: '✨ 内蔵の 3 枚サンプルを試す',
    outPptxTitle: '📦 軽量 PPTX', outPptxSub: 'レイアウトとアニメーションを維持',
    outHtmlTitle: '🌐 HTML5 教材', outHtmlSub: '単一ファイル · ブラウザで再生',
    outPdfTitle: '📄 高精細 PDF', outPdfSub: 'テキスト選択可 · 共有に最適',
    advSummary: '⚙️ 詳細設定', advExpand: '（クリックで展開）',
    lblPreset: '圧縮プリセット',
    optBal: 'バランス（1600px / 1080p · 推奨）',
    optHq: '高画質（1920px / 2K 優先）',
    optExt: '最大圧縮（1280px / 720p · メール向け）',
    lblVfmt: '動画形式',
    optHevc: 'H.265 / HEVC（既定 · 高画質で 40%–85% 小さく）',
    optMp4: 'H.264 MP4（旧端末との互換）',
    lblTheme: 'プレーヤーのテーマ', optDark: 'ダークシネマ（既定）', optLight: 'クリーンライト', optCinema: 'フチなし没入',
    lblWm: '透かし文字', wmPh: '任意（例：社外秘）',
    chkSingle: '単一ファイル HTML5', chkNoDl: 'メディアのダウンロードを禁止', chkScorm: 'SCORM パッケージ',
    st1: '① 読み込み', st2: '② PPTX 軽量化', st3: '③ HTML5 作成', st4: '④ PDF 出力',
    footPrivNote: '軽量化はこのコンピューター上で行われます。HTML5 と PDF の作成時は、資料のテキストとレイアウト（画像・動画・音声は除く）をクラウド変換サービスに送信します。テキストを伏せるには、ゼロアップロードモードのテキスト秘匿化を使ってください。',
    lnkPriv: 'プライバシー', lnkTerms: '利用規約', lnkSupport: 'サポート',
    alertFmt: '出力形式を少なくとも 1 つ選択してください',
    uploading: '読み込み中 ', fileSize: 'ファイルサイズ ',
    demoLoading: '内蔵の 3 枚サンプルを生成しています...',
    demoDetail: 'PPTX 軽量化 + 単一ファイル HTML5 + ベクター PDF を同時に体験',
    play: '再生', preview: 'プレビュー', save: '保存', download: 'ダウンロード',
    saved: '✅ 保存しました', saving: '保存中...', failed: '失敗',
    saveAllBtn: (n) => `⬇ すべて「ダウンロード」に保存してフォルダーを開く（${n} 件）`,
    savingAll: '「ダウンロード」に保存しています...',
    savedAll: (n) => `✅ ${n} 件を「ダウンロード」に保存しました`,
    slidesUnit: (n) => `${n} 枚`,
    doneLabel: 'すべての出力が完了しました', failLabel: '処理に失敗しました',
    partialLabel: '一部のみ完了', skipLine: (what) => `⚠️ 未作成：${what}（この手順はスキップまたは失敗しました）`,
    mediaFailLine: (n, why) => `⚠️ ${n} 件のメディアは圧縮に失敗し、元のまま残しました：${why}`,
    saveNone: '保存できるファイルがありません', jobGone: 'このジョブはもう存在しません（サーバーが再起動した可能性があります）。もう一度開始してください',

    connLost: 'サーバーとの接続が切れました。再接続しています…',
    noServer: 'サーバーに接続できませんでした（停止または再起動した可能性があります）。',
    tooSlow: 'アップロードが遅すぎたため、サーバーが停止しました。もう一度お試しください。',
    retryBtn: '↻ もう一度試す',
    replaceAsk: 'まだ処理中のジョブがあります。代わりに新しいファイルの処理を始めますか？処理中のジョブの結果はこのページに表示されなくなります。',
    oneAtATime: (n, name) => `${n} 個のファイルがドロップされました。一度に処理できる資料は 1 つなので、「${name}」から処理します。`,
    badWord: 'これは Word 文書で、PowerPoint のプレゼンテーションではありません。.pptx ファイルを選んでください。',
    badExcel: 'これは Excel ブックで、PowerPoint のプレゼンテーションではありません。.pptx ファイルを選んでください。',
    badSaveAs: 'このプレゼンテーションは .pptx 形式ではありません。PowerPoint で開いて .pptx 形式で保存してから、もう一度お試しください。',
    badType: 'このファイルは PowerPoint のプレゼンテーション（.pptx）ではありません。',
    badEmpty: 'ファイルが空です（0 バイト）。',
    badCut: 'ファイルが不完全で、途中で切れているようです（ダウンロードまたはコピーが終わっていません）。ファイルをもう一度取得してください。',
    badUnreadable: 'ファイルを読み込めませんでした。',
    badOld: '旧形式（PowerPoint 97-2003、.ppt）のファイルです。PowerPoint で .pptx 形式で保存してから、もう一度お試しください。',
    badLocked: 'このファイルはパスワードで保護されています。保存したアプリでパスワードを解除してから、もう一度お試しください。',
    badMail: 'これは Outlook のメッセージで、PowerPoint のプレゼンテーションではありません。プレゼンテーションが添付されている場合は、添付ファイルを保存してそのファイルを選んでください。',
    badgeLocal: 'すべてこのコンピューター内で処理',
    footPrivNoteLocal: 'すべてこのコンピューター上で処理され、資料が外部に出ることはありません',
    noCompileService: 'このビルドにはクラウド変換サービスが設定されていないため、HTML5 と PDF は作成できません。PPTX の軽量化はこのコンピューター上でいつも通り行えます。',
    zuNotHere: 'このプログラムのサーバーにはゼロアップロード用の変換エンジンがないため、資料はこのサーバーで処理します。',
    demoDetailSlim: 'PPTX 軽量化を体験（このコンピューター上で処理）',
    dlLink: '💻 デスクトップ版',
    zuLabel: '🛡️ ゼロアップロードモード（画像・動画・音声はブラウザー内に残り、資料の XML 骨格（テキストとレイアウト）だけをクラウド変換サービスに送信）',
    zuRedact: '🔒 テキスト秘匿化：スライド・ノート・グラフ・レイアウトのテキストと文書プロパティ（タイトルなど）をプレースホルダーに置き換えて送信（ファイル名とその他の XML 構造はそのまま送信）',
    zuTag: '1GB+ もブラウザー内で数秒で組み立て · メディアの外部送信ゼロ',
    zuStarting: '🛡️ ブラウザー内でゼロアップロード処理中...',
    zuOrigSize: (size) => `元のサイズ ${size} · 動画・音声・画像はサーバーに送信しません`,
    zuDone: '✅ ゼロアップロード変換が完了しました (100%)',
    zuSummary: (s) => `${s.slides} 枚 · 元ファイル ${s.orig} → 骨格 ${s.skel} KB のみ送信（${s.saved}% 削減）· ブラウザー内に保持したメディア ${s.media} 件 · 秘匿化テキスト ${s.redacted} 件を復元`,
    zuRowTitle: '🛡️ 🌐 単一ファイル HTML5 教材（ブラウザー内で組み立て）',
    zuRowNote: (s) => `${s.size} · ${s.slides} 枚 · メディア送信 0 バイト · ダウンロード防止と全画面表示に対応`,
    zuPlay: 'オンライン再生', zuDownload: 'HTML をダウンロード',
    zuFailed: '❌ ゼロアップロード変換に失敗しました',
    zuNoEngine: 'ゼロアップロードエンジンを読み込めませんでした',
    zu501: (msg) => `このプログラムのサーバーにはクラウド変換エンジンがないため（HTTP 501）、ここではゼロアップロードモードを完了できません。「ゼロアップロードモード」のチェックを外し、ファイルを選び直してこのコンピューターのサーバーで処理してください。（${msg}）`,
    zuIndex: 'PPTX の目次を読み込んでいます...',
    zuMedia: (i, n, name) => `ブラウザー内でメディアを処理中 (${i}/${n}): ${name}（送信なし）`,
    zuSkeleton: 'XML 骨格を抽出しています（動画・音声・画像はすべて除外）...',
    zuSkeletonRedacted: 'テキストをこの場で秘匿化し、XML 骨格を抽出しています...',
    zuSend: (kb, pct) => `${kb} KB の骨格をクラウド変換サービスに送信しています（通信量 ${pct}% 削減）...`,
    zuAssemble: 'ブラウザー内で単一ファイル HTML5 を組み立てています...',
    zuAssembleRedacted: (n) => `秘匿化したテキスト ${n} 件をこの場で復元し、HTML5 を組み立てています...`,
    zuPack: (i, n, key) => `ブラウザー内でメディアを埋め込み中 (${i}/${n}): ${key}`,
    zuAssembled: 'ブラウザー内での組み立てが完了しました！',
    zuErrNoDir: '無効な PPTX / ZIP ファイルです（セントラルディレクトリが見つかりません）',
    zuErrHeader: (name) => `ZIP のローカルヘッダーが壊れています: ${name}`,
    zuErrMethod: (m) => `未対応の ZIP 圧縮方式です: ${m}`,
    zuErrOverflow: (name) => `ZIP エントリーが展開後に宣言サイズを超えました: ${name}`,
    zuErrSize: (name) => `ZIP エントリーのサイズが宣言と一致しません: ${name}`,
    zuErrCrc: (name) => `ZIP エントリーの CRC チェックに失敗しました: ${name}`,
    zuErrTruncated: (name) => `ZIP エントリーのデータが不完全です: ${name}`,
    zuErrXmlBig: (name) => `XML パーツが大きすぎます: ${name}`,
    zuErrRestore: 'クラウドから返されたパック済みデータでは秘匿化テキストを復元できないため、作成を中止しました（プレースホルダー入りの教材は出力していません）',
    zuErrHttp: (status) => `クラウド変換に失敗しました: HTTP ${status}`,
    savedTo: (p) => `保存先：${p}`, shownInFm: 'ファイルマネージャーで表示しました', fmNotShown: 'ファイルマネージャーを開けませんでした',
    fmStarting: 'ファイルマネージャーを起動中',
    openStarting: '開いています…（アプリを起動中）',
    opening: '開いています...', openFailed: '開けませんでした'
  },
  ko: {
    docTitle: 'Brimsel — PPTX 초경량화 · 단일 파일 HTML5 · 고화질 PDF',
    badge: '경량화는 로컬에서 · 미디어는 전송 안 함',
    sub: 'PPTX 하나를 끌어 놓으면 경량 PPTX, 단일 파일 HTML5, 고화질 PDF를 한 번에',
    dropTitle: '.pptx 파일을 여기에 끌어 놓거나 클릭하여 선택하세요',
    dropSub: '수 GB 대용량 지원 · 동영상·오디오·이미지 스마트 압축',
    demoBtn: '✨ 내장 3장 샘플 체험하기',
    outPptxTitle: '📦 경량 PPTX', outPptxSub: '레이아웃과 애니메이션 유지',
    outHtmlTitle: '🌐 HTML5 교안', outHtmlSub: '단일 파일 · 브라우저에서 바로 재생',
    outPdfTitle: '📄 고화질 PDF', outPdfSub: '텍스트 선택 가능 · 공유 간편',
    advSummary: '⚙️ 고급 옵션', advExpand: '(클릭하여 펼치기)',
    lblPreset: '압축 프리셋',
    optBal: '균형 (1600px / 1080p · 권장)',
    optHq: '고화질 (1920px / 2K 선명)',
    optExt: '최대 압축 (1280px / 720p · 이메일용)',
    lblVfmt: '동영상 형식',
    optHevc: 'H.265 / HEVC (기본 · 선명하고 40%–85% 작게)',
    optMp4: 'H.264 MP4 (구형 기기 호환)',
    lblTheme: '플레이어 테마', optDark: '다크 시네마 (기본)', optLight: '클린 라이트', optCinema: '테두리 없는 몰입',
    lblWm: '워터마크 문구', wmPh: '선택 사항, 예: 내부 자료',
    chkSingle: '단일 파일 HTML5', chkNoDl: '미디어 다운로드 차단', chkScorm: 'SCORM 패키지',
    st1: '① 불러오기', st2: '② PPTX 경량화', st3: '③ HTML5 생성', st4: '④ PDF 내보내기',
    footPrivNote: '경량화는 이 컴퓨터에서 처리됩니다. HTML5와 PDF를 만들 때는 문서의 텍스트와 레이아웃(이미지·동영상·오디오 제외)을 클라우드 변환 서비스로 보냅니다. 텍스트를 가리려면 제로 업로드 모드의 텍스트 비식별화를 사용하세요.',
    lnkPriv: '개인정보 처리방침', lnkTerms: '이용 약관', lnkSupport: '지원',
    alertFmt: '출력 형식을 하나 이상 선택하세요',
    uploading: '불러오는 중 ', fileSize: '파일 크기 ',
    demoLoading: '내장 3장 샘플 문서를 생성하는 중...',
    demoDetail: 'PPTX 경량화 + 단일 파일 HTML5 + 벡터 PDF 동시 출력 체험',
    play: '재생', preview: '미리 보기', save: '저장', download: '다운로드',
    saved: '✅ 저장됨', saving: '저장 중...', failed: '실패',
    saveAllBtn: (n) => `⬇ 모두 '다운로드'에 저장하고 폴더 열기 (${n}개 파일)`,
    savingAll: "'다운로드'에 저장하는 중...",
    savedAll: (n) => `✅ ${n}개 파일을 '다운로드'에 저장했습니다`,
    slidesUnit: (n) => `${n}장`,
    doneLabel: '모든 내보내기 완료', failLabel: '처리 실패',
    partialLabel: '일부만 완료', skipLine: (what) => `⚠️ 생성되지 않음: ${what} (이 단계는 건너뛰었거나 실패했습니다)`,
    mediaFailLine: (n, why) => `⚠️ 미디어 ${n}개는 압축에 실패해 원본 그대로 두었습니다: ${why}`,
    saveNone: '저장할 파일이 없습니다', jobGone: '작업이 더 이상 존재하지 않습니다(서버가 다시 시작되었을 수 있음). 다시 시작하세요',

    connLost: '서버와의 연결이 끊어졌습니다. 다시 연결하는 중…',
    noServer: '서버에 연결할 수 없습니다(중지되었거나 다시 시작되었을 수 있습니다).',
    tooSlow: '업로드가 너무 느려 서버가 중단했습니다. 다시 시도하세요.',
    retryBtn: '↻ 다시 시도',
    replaceAsk: '아직 처리 중인 작업이 있습니다. 대신 새 파일을 처리할까요? 처리 중인 작업의 결과는 이 페이지에 더 이상 표시되지 않습니다.',
    oneAtATime: (n, name) => `파일 ${n}개를 끌어 놓았습니다. 한 번에 문서 하나만 처리하므로 '${name}'부터 처리합니다.`,
    badWord: '이 파일은 Word 문서이며 PowerPoint 프레젠테이션이 아닙니다. .pptx 파일을 선택하세요.',
    badExcel: '이 파일은 Excel 통합 문서이며 PowerPoint 프레젠테이션이 아닙니다. .pptx 파일을 선택하세요.',
    badSaveAs: '이 프레젠테이션은 .pptx 형식이 아닙니다. PowerPoint에서 열어 .pptx로 저장한 뒤 다시 시도하세요.',
    badType: '이 파일은 PowerPoint 프레젠테이션(.pptx)이 아닙니다.',
    badEmpty: '빈 파일입니다(0바이트).',
    badCut: '파일이 불완전합니다. 중간에 잘린 것 같습니다(다운로드나 복사가 끝나지 않음). 파일을 다시 받아 주세요.',
    badUnreadable: '파일을 읽을 수 없습니다.',
    badOld: '예전 PowerPoint 97-2003 형식(.ppt)입니다. PowerPoint에서 .pptx로 저장한 뒤 다시 시도하세요.',
    badLocked: '암호로 보호된 파일입니다. 이 파일을 저장한 프로그램에서 암호를 제거한 뒤 다시 시도하세요.',
    badMail: '이 파일은 Outlook 메시지이며 PowerPoint 프레젠테이션이 아닙니다. 프레젠테이션이 첨부되어 있으면 첨부 파일을 저장한 뒤 그 파일을 선택하세요.',
    badgeLocal: '모든 처리가 이 컴퓨터 안에서',
    footPrivNoteLocal: '모든 처리는 이 컴퓨터에서 이루어지며 문서는 외부로 나가지 않습니다',
    noCompileService: '이 빌드에는 클라우드 변환 서비스가 설정되어 있지 않아 HTML5와 PDF를 만들 수 없습니다. PPTX 경량화는 이 컴퓨터에서 평소처럼 할 수 있습니다.',
    zuNotHere: '이 프로그램의 서버에는 제로 업로드용 변환 엔진이 없어 문서를 서버가 직접 처리합니다.',
    demoDetailSlim: 'PPTX 경량화 체험 (이 컴퓨터에서 처리)',
    dlLink: '💻 데스크톱 앱 다운로드',
    zuLabel: '🛡️ 제로 업로드 모드 (이미지·동영상·오디오는 브라우저에 남고, 문서의 XML 골격(텍스트와 레이아웃)만 클라우드 변환 서비스로 전송)',
    zuRedact: '🔒 텍스트 비식별화: 슬라이드·노트·차트·레이아웃의 텍스트와 문서 속성(제목 등)을 자리표시자로 바꿔 전송 (파일 이름과 나머지 XML 구조는 그대로 전송)',
    zuTag: '1GB+도 브라우저에서 몇 초 만에 조립 · 미디어 외부 전송 0',
    zuStarting: '🛡️ 브라우저에서 제로 업로드 처리 중...',
    zuOrigSize: (size) => `원본 크기 ${size} · 동영상·오디오·이미지는 서버로 보내지 않음`,
    zuDone: '✅ 제로 업로드 변환 완료 (100%)',
    zuSummary: (s) => `${s.slides}장 · 원본 ${s.orig} → 골격 ${s.skel} KB만 전송 (${s.saved}% 절감) · 브라우저에 보관한 미디어 ${s.media}개 · 비식별화 텍스트 ${s.redacted}곳 복원`,
    zuRowTitle: '🛡️ 🌐 단일 파일 HTML5 교안 (브라우저에서 조립)',
    zuRowNote: (s) => `${s.size} · ${s.slides}장 · 미디어 전송 0바이트 · 다운로드 방지 및 전체 화면 지원`,
    zuPlay: '온라인 재생', zuDownload: 'HTML 다운로드',
    zuFailed: '❌ 제로 업로드 변환 실패',
    zuNoEngine: '제로 업로드 엔진을 불러오지 못했습니다',
    zu501: (msg) => `이 프로그램의 서버에는 클라우드 변환 엔진이 없어(HTTP 501) 여기서는 제로 업로드 모드를 완료할 수 없습니다. '제로 업로드 모드' 선택을 해제한 뒤 파일을 다시 선택하면 이 컴퓨터의 서버가 처리합니다. (${msg})`,
    zuIndex: 'PPTX 목차를 읽는 중...',
    zuMedia: (i, n, name) => `브라우저에서 미디어 처리 중 (${i}/${n}): ${name} (업로드 안 함)`,
    zuSkeleton: 'XML 골격을 추출하는 중 (동영상·오디오·이미지 모두 제외)...',
    zuSkeletonRedacted: '텍스트를 이곳에서 비식별화하고 XML 골격을 추출하는 중...',
    zuSend: (kb, pct) => `${kb} KB 골격을 클라우드 변환 서비스로 보내는 중 (데이터 ${pct}% 절감)...`,
    zuAssemble: '브라우저에서 단일 파일 HTML5를 조립하는 중...',
    zuAssembleRedacted: (n) => `비식별화한 텍스트 ${n}곳을 이곳에서 복원하고 HTML5를 조립하는 중...`,
    zuPack: (i, n, key) => `브라우저에서 미디어를 담는 중 (${i}/${n}): ${key}`,
    zuAssembled: '브라우저에서 조립을 마쳤습니다!',
    zuErrNoDir: '올바른 PPTX / ZIP 파일이 아닙니다 (중앙 디렉터리를 찾을 수 없음)',
    zuErrHeader: (name) => `ZIP 로컬 헤더가 손상되었습니다: ${name}`,
    zuErrMethod: (m) => `지원하지 않는 ZIP 압축 방식: ${m}`,
    zuErrOverflow: (name) => `ZIP 항목의 압축 해제 크기가 선언보다 큽니다: ${name}`,
    zuErrSize: (name) => `ZIP 항목 크기가 선언과 다릅니다: ${name}`,
    zuErrCrc: (name) => `ZIP 항목 CRC 검사 실패: ${name}`,
    zuErrTruncated: (name) => `ZIP 항목 데이터가 불완전합니다: ${name}`,
    zuErrXmlBig: (name) => `XML 부분이 너무 큽니다: ${name}`,
    zuErrRestore: '클라우드가 보낸 압축 데이터에서 비식별화 텍스트를 복원할 수 없어 생성을 중단했습니다 (자리표시자가 남은 교안은 만들지 않았습니다)',
    zuErrHttp: (status) => `클라우드 변환 실패: HTTP ${status}`,
    savedTo: (p) => `저장 위치: ${p}`, shownInFm: '파일 관리자에 표시했습니다', fmNotShown: '파일 관리자를 열 수 없습니다',
    fmStarting: '파일 관리자를 시작하는 중',
    openStarting: '여는 중… (앱을 시작하는 중)',
    opening: '여는 중...', openFailed: '열 수 없음'
  },
  de: {
    docTitle: 'Brimsel — PPTX-Verkleinerung · HTML5 als eine Datei · Vektor-PDF',
    badge: 'Lokal verkleinert · Medien bleiben hier',
    sub: 'Eine PPTX ablegen und in einem Schritt eine schlanke PPTX, einen HTML5-Player als eine Datei und ein Vektor-PDF erhalten',
    dropTitle: '.pptx hier ablegen oder klicken, um eine Datei zu wählen',
    dropSub: 'Auch Präsentationen mit mehreren GB · intelligente Video-, Audio- und Bildkompression',
    demoBtn: '✨ Mitgeliefertes Beispiel mit 3 Folien testen',
    outPptxTitle: '📦 Schlanke PPTX', outPptxSub: 'Layout & Animationen bleiben',
    outHtmlTitle: '🌐 HTML5-Kurs', outHtmlSub: 'Eine Datei · läuft in jedem Browser',
    outPdfTitle: '📄 Vektor-PDF', outPdfSub: 'Markierbarer Text · leicht zu teilen',
    advSummary: '⚙️ Erweiterte Optionen', advExpand: '(zum Aufklappen klicken)',
    lblPreset: 'Kompressionsstufe',
    optBal: 'Ausgewogen (1600px / 1080p · Empfohlen)',
    optHq: 'Hohe Qualität (1920px / 2K scharf)',
    optExt: 'Maximal klein (1280px / 720p · für E-Mail)',
    lblVfmt: 'Videoformat',
    optHevc: 'H.265 / HEVC (Standard · scharf & 40–85 % kleiner)',
    optMp4: 'H.264 MP4 (für ältere Geräte)',
    lblTheme: 'Player-Design', optDark: 'Dunkles Kino (Standard)', optLight: 'Klares Hell', optCinema: 'Randloses Kino',
    lblWm: 'Wasserzeichen', wmPh: 'Optional, z. B. Nur intern',
    chkSingle: 'HTML5 als eine Datei', chkNoDl: 'Mediendownload sperren', chkScorm: 'SCORM-Paket',
    st1: '① Laden', st2: '② PPTX verkleinern', st3: '③ HTML5 erstellen', st4: '④ PDF exportieren',
    footPrivNote: 'Das Verkleinern läuft auf diesem Computer. Für HTML5 und PDF werden Text und Layout der Präsentation (nicht ihre Bilder, Videos oder Audios) an den Cloud-Kompilierdienst gesendet; die Textschwärzung im Zero-Upload-Modus verbirgt den Text.',
    lnkPriv: 'Datenschutz', lnkTerms: 'Nutzungsbedingungen', lnkSupport: 'Support',
    alertFmt: 'Bitte mindestens ein Ausgabeformat wählen',
    uploading: 'Wird geladen: ', fileSize: 'Dateigröße ',
    demoLoading: 'Mitgeliefertes Beispiel mit 3 Folien wird erzeugt...',
    demoDetail: 'Vorschau: PPTX-Verkleinerung + HTML5 als eine Datei + Vektor-PDF',
    play: 'Abspielen', preview: 'Vorschau', save: 'Speichern', download: 'Herunterladen',
    saved: '✅ Gespeichert', saving: 'Wird gespeichert...', failed: 'Fehlgeschlagen',
    saveAllBtn: (n) => (n === 1 ? '⬇ Datei in „Downloads“ speichern und Ordner öffnen'
      : `⬇ Alle ${n} Dateien in „Downloads“ speichern und Ordner öffnen`),
    savingAll: 'Wird in „Downloads“ gespeichert...',
    savedAll: (n) => (n === 1 ? '✅ 1 Datei in „Downloads“ gespeichert' : `✅ Alle ${n} Dateien in „Downloads“ gespeichert`),
    slidesUnit: (n) => (n === 1 ? '1 Folie' : `${n} Folien`),
    doneLabel: 'Alle Exporte abgeschlossen', failLabel: 'Export fehlgeschlagen',
    partialLabel: 'Teilweise abgeschlossen', skipLine: (what) => `⚠️ Nicht erzeugt: ${what} (Schritt übersprungen oder fehlgeschlagen)`,
    mediaFailLine: (n, why) => (n === 1 ? `⚠️ 1 Medium unverändert, Komprimierung fehlgeschlagen: ${why}`
      : `⚠️ ${n} Medien unverändert, Komprimierung fehlgeschlagen: ${why}`),
    saveNone: 'Keine Dateien zum Speichern', jobGone: 'Dieser Auftrag existiert nicht mehr (der Server wurde evtl. neu gestartet); bitte neu beginnen',

    connLost: 'Verbindung zum Server unterbrochen – neuer Versuch läuft …',
    noServer: 'Der Server ist nicht erreichbar (er wurde evtl. beendet oder neu gestartet).',
    tooSlow: 'Der Upload war zu langsam, der Server hat ihn abgebrochen. Bitte erneut versuchen.',
    retryBtn: '↻ Erneut versuchen',
    replaceAsk: 'Ein Auftrag läuft noch. Stattdessen die neue Datei starten? Die Ergebnisse des laufenden Auftrags werden dann auf dieser Seite nicht mehr angezeigt.',
    oneAtATime: (n, name) => `Sie haben ${n} Dateien abgelegt. Es wird immer nur eine Präsentation verarbeitet – zuerst „${name}“.`,
    badWord: 'Das ist ein Word-Dokument, keine PowerPoint-Präsentation. Bitte eine .pptx-Datei wählen.',
    badExcel: 'Das ist eine Excel-Arbeitsmappe, keine PowerPoint-Präsentation. Bitte eine .pptx-Datei wählen.',
    badSaveAs: 'Diese Präsentation liegt nicht im .pptx-Format vor. Bitte in PowerPoint öffnen, als .pptx speichern und erneut versuchen.',
    badType: 'Diese Datei ist keine PowerPoint-Präsentation (.pptx).',
    badEmpty: 'Die Datei ist leer (0 Byte).',
    badCut: 'Die Datei ist unvollständig – sie scheint abgeschnitten (Download oder Kopie nicht fertig). Bitte die Datei erneut besorgen.',
    badUnreadable: 'Die Datei konnte nicht gelesen werden.',
    badOld: 'Diese Präsentation hat das alte Format von PowerPoint 97-2003 (.ppt). Bitte in PowerPoint als .pptx speichern und erneut versuchen.',
    badLocked: 'Diese Datei ist kennwortgeschützt. Bitte zuerst in dem Programm, mit dem sie gespeichert wurde, das Kennwort entfernen und erneut versuchen.',
    badMail: 'Das ist eine Outlook-Nachricht, keine PowerPoint-Präsentation. Ist eine Präsentation angehängt, bitte den Anhang speichern und diese Datei wählen.',
    badgeLocal: 'Alles bleibt auf diesem Computer',
    footPrivNoteLocal: 'Alles läuft auf diesem Computer; Ihre Präsentationen verlassen ihn nie',
    noCompileService: 'Dieser Build hat keinen Cloud-Kompilierdienst, daher sind HTML5 und PDF nicht verfügbar; das Verkleinern der PPTX funktioniert wie gewohnt auf diesem Computer.',
    zuNotHere: 'Der Server dieses Programms hat keine Kompilier-Engine für den Zero-Upload-Modus; er verarbeitet Ihre Präsentationen selbst.',
    demoDetailSlim: 'Vorschau: PPTX-Verkleinerung (auf diesem Computer)',
    dlLink: '💻 Desktop-App',
    zuLabel: '🛡️ Zero-Upload-Modus (Bilder, Videos und Audio bleiben im Browser; nur das XML-Gerüst der Präsentation – Text und Layout – geht an den Cloud-Kompilierdienst)',
    zuRedact: '🔒 Textschwärzung: Text von Folien, Notizen, Diagrammen und Layouts sowie die Dokumenteigenschaften (etwa der Titel) werden als Platzhalter gesendet (Dateiname und übrige XML-Struktur werden weiterhin gesendet)',
    zuTag: '1 GB+ in Sekunden hier zusammengesetzt · keine Medien verlassen den Browser',
    zuStarting: '🛡️ Zero-Upload: Verarbeitung im Browser...',
    zuOrigSize: (size) => `Originalgröße ${size} · Videos, Audio und Bilder werden nie hochgeladen`,
    zuDone: '✅ Zero-Upload-Umwandlung abgeschlossen (100%)',
    zuSummary: (s) => `${s.slides} Folien · Original ${s.orig} → nur ${s.skel} KB Gerüst gesendet (${s.saved} % zurückbehalten) · ${s.media} Medien im Browser behalten · ${s.redacted} geschwärzte Texte wiederhergestellt`,
    zuRowTitle: '🛡️ 🌐 HTML5 als eine Datei (im Browser zusammengesetzt)',
    zuRowNote: (s) => `${s.size} · ${s.slides} Folien · 0 Byte Medien gesendet · mit Downloadschutz & echtem Vollbild`,
    zuPlay: 'Online abspielen', zuDownload: 'HTML herunterladen',
    zuFailed: '❌ Zero-Upload-Umwandlung fehlgeschlagen',
    zuNoEngine: 'Die Zero-Upload-Engine wurde nicht geladen',
    zu501: (msg) => `Der Server dieses Programms hat keine Cloud-Kompilier-Engine (HTTP 501), daher kann der Zero-Upload-Modus hier nicht abschließen. Deaktivieren Sie „Zero-Upload-Modus“ und wählen Sie die Datei erneut, damit der Server dieses Computers sie verarbeitet. (${msg})`,
    zuIndex: 'Inhaltsverzeichnis der PPTX wird gelesen...',
    zuMedia: (i, n, name) => `Medien werden im Browser verarbeitet (${i}/${n}): ${name} (kein Upload)`,
    zuSkeleton: 'XML-Gerüst wird extrahiert (alle Videos, Audios und Bilder entfernt)...',
    zuSkeletonRedacted: 'Text wird hier geschwärzt und das XML-Gerüst extrahiert...',
    zuSend: (kb, pct) => `${kb} KB Gerüst werden an den Cloud-Kompilierdienst gesendet (${pct} % weniger Daten)...`,
    zuAssemble: 'HTML5 als eine Datei wird im Browser zusammengesetzt...',
    zuAssembleRedacted: (n) => `${n} geschwärzte Texte werden hier wiederhergestellt und HTML5 zusammengesetzt...`,
    zuPack: (i, n, key) => `Medien werden im Browser eingebettet (${i}/${n}): ${key}`,
    zuAssembled: 'Im Browser fertig zusammengesetzt!',
    zuErrNoDir: 'Keine gültige PPTX-/ZIP-Datei (kein zentrales Verzeichnis gefunden)',
    zuErrHeader: (name) => `Lokaler ZIP-Header beschädigt: ${name}`,
    zuErrMethod: (m) => `Nicht unterstützte ZIP-Kompressionsmethode: ${m}`,
    zuErrOverflow: (name) => `ZIP-Eintrag entpackt größer als angegeben: ${name}`,
    zuErrSize: (name) => `Größe des ZIP-Eintrags weicht von der Angabe ab: ${name}`,
    zuErrCrc: (name) => `CRC-Prüfung des ZIP-Eintrags fehlgeschlagen: ${name}`,
    zuErrTruncated: (name) => `Daten des ZIP-Eintrags unvollständig: ${name}`,
    zuErrXmlBig: (name) => `XML-Teil zu groß: ${name}`,
    zuErrRestore: 'Aus den gepackten Daten des Cloud-Dienstes lassen sich die geschwärzten Texte hier nicht wiederherstellen; abgebrochen (kein Player mit Platzhaltern erzeugt)',
    zuErrHttp: (status) => `Cloud-Kompilierung fehlgeschlagen: HTTP ${status}`,
    savedTo: (p) => `Gespeichert unter ${p}`, shownInFm: 'im Dateimanager angezeigt', fmNotShown: 'der Dateimanager ließ sich nicht öffnen',
    fmStarting: 'der Dateimanager startet noch',
    openStarting: 'Wird geöffnet… (die Anwendung startet noch)',
    opening: 'Wird geöffnet...', openFailed: 'Öffnen fehlgeschlagen'
  },
  fr: {
    docTitle: 'Brimsel — Compression PPTX · HTML5 en un fichier · PDF vectoriel',
    badge: 'Allègement local · Médias gardés ici',
    sub: 'Déposez un PPTX et obtenez d’un coup un PPTX allégé, un lecteur HTML5 en un seul fichier et un PDF vectoriel',
    dropTitle: 'Déposez un .pptx ici ou cliquez pour choisir un fichier',
    dropSub: 'Présentations de plusieurs Go acceptées · compression intelligente des vidéos, sons et images',
    demoBtn: '✨ Essayer l’exemple intégré de 3 diapositives',
    outPptxTitle: '📦 PPTX allégé', outPptxSub: 'Mise en page et animations conservées',
    outHtmlTitle: '🌐 Module HTML5', outHtmlSub: 'Un seul fichier · lu par tout navigateur',
    outPdfTitle: '📄 PDF vectoriel', outPdfSub: 'Texte sélectionnable · facile à partager',
    advSummary: '⚙️ Options avancées', advExpand: '(cliquer pour déplier)',
    lblPreset: 'Niveau de compression',
    optBal: 'Équilibré (1600px / 1080p · Recommandé)',
    optHq: 'Haute qualité (1920px / 2K net)',
    optExt: 'Compression maximale (1280px / 720p · pour l’e-mail)',
    lblVfmt: 'Format vidéo',
    optHevc: 'H.265 / HEVC (Par défaut · net et 40 à 85 % plus léger)',
    optMp4: 'H.264 MP4 (compatibilité anciens appareils)',
    lblTheme: 'Thème du lecteur', optDark: 'Cinéma sombre (par défaut)', optLight: 'Clair épuré', optCinema: 'Cinéma sans bordure',
    lblWm: 'Filigrane', wmPh: 'Facultatif, ex. Usage interne',
    chkSingle: 'HTML5 en un fichier', chkNoDl: 'Bloquer le téléchargement des médias', chkScorm: 'Paquet SCORM',
    st1: '① Chargement', st2: '② Allègement PPTX', st3: '③ Création HTML5', st4: '④ Export PDF',
    footPrivNote: 'L’allègement se fait sur cet ordinateur. Pour le HTML5 et le PDF, le texte et la mise en page de la présentation (pas ses images, vidéos ni sons) sont envoyés au service de compilation en ligne ; le masquage du texte du mode zéro envoi le cache.',
    lnkPriv: 'Confidentialité', lnkTerms: 'Conditions', lnkSupport: 'Assistance',
    alertFmt: 'Veuillez choisir au moins un format de sortie',
    uploading: 'Chargement de ', fileSize: 'Taille du fichier ',
    demoLoading: 'Création de l’exemple intégré de 3 diapositives...',
    demoDetail: 'Aperçu : allègement PPTX + HTML5 en un fichier + PDF vectoriel',
    play: 'Lire', preview: 'Aperçu', save: 'Enregistrer', download: 'Télécharger',
    saved: '✅ Enregistré', saving: 'Enregistrement...', failed: 'Échec',
    saveAllBtn: (n) => (n === 1 ? '⬇ Enregistrer le fichier dans Téléchargements et ouvrir le dossier'
      : `⬇ Tout enregistrer (${n} fichiers) dans Téléchargements et ouvrir le dossier`),
    savingAll: 'Enregistrement dans Téléchargements...',
    savedAll: (n) => (n === 1 ? '✅ 1 fichier enregistré dans Téléchargements' : `✅ Les ${n} fichiers ont été enregistrés dans Téléchargements`),
    slidesUnit: (n) => (n === 1 ? '1 diapositive' : `${n} diapositives`),
    doneLabel: 'Toutes les exportations sont terminées', failLabel: 'Échec de l’exportation',
    partialLabel: 'Terminé en partie', skipLine: (what) => `⚠️ Non produit : ${what} (étape ignorée ou en échec)`,
    mediaFailLine: (n, why) => (n === 1 ? `⚠️ 1 média gardé tel quel, compression en échec : ${why}`
      : `⚠️ ${n} médias gardés tels quels, compression en échec : ${why}`),
    saveNone: 'Aucun fichier à enregistrer', jobGone: 'Cette tâche n’existe plus (le serveur a peut-être redémarré) ; veuillez recommencer',

    connLost: 'Connexion au serveur perdue — nouvelle tentative…',
    noServer: 'Impossible de joindre le serveur (il a peut-être été arrêté ou redémarré).',
    tooSlow: 'L’envoi était trop lent, le serveur l’a arrêté. Veuillez réessayer.',
    retryBtn: '↻ Réessayer',
    replaceAsk: 'Une tâche est encore en cours. Lancer plutôt le nouveau fichier ? Les résultats de la tâche en cours ne seront plus affichés sur cette page.',
    oneAtATime: (n, name) => `Vous avez déposé ${n} fichiers. Une seule présentation est traitée à la fois : on commence par « ${name} ».`,
    badWord: 'Ceci est un document Word, pas une présentation PowerPoint. Veuillez choisir un fichier .pptx.',
    badExcel: 'Ceci est un classeur Excel, pas une présentation PowerPoint. Veuillez choisir un fichier .pptx.',
    badSaveAs: 'Cette présentation n’est pas au format .pptx. Ouvrez-la dans PowerPoint, enregistrez-la en .pptx, puis réessayez.',
    badType: 'Ce fichier n’est pas une présentation PowerPoint (.pptx).',
    badEmpty: 'Le fichier est vide (0 octet).',
    badCut: 'Le fichier est incomplet : il semble tronqué (téléchargement ou copie inachevé). Veuillez le récupérer à nouveau.',
    badUnreadable: 'Impossible de lire le fichier.',
    badOld: 'Cette présentation est à l’ancien format PowerPoint 97-2003 (.ppt). Enregistrez-la en .pptx dans PowerPoint, puis réessayez.',
    badLocked: 'Ce fichier est protégé par un mot de passe. Supprimez-le d’abord dans le programme qui l’a enregistré, puis réessayez.',
    badMail: 'Ceci est un message Outlook, pas une présentation PowerPoint. Si une présentation y est jointe, enregistrez la pièce jointe et choisissez ce fichier.',
    badgeLocal: 'Tout reste sur cet ordinateur',
    footPrivNoteLocal: 'Tout est traité sur cet ordinateur ; vos présentations ne le quittent jamais',
    noCompileService: 'Cette version n’a pas de service de compilation en ligne : HTML5 et PDF ne sont pas disponibles ; l’allègement du PPTX fonctionne normalement sur cet ordinateur.',
    zuNotHere: 'Le serveur de ce programme n’a pas de moteur de compilation pour le mode zéro envoi ; il traite lui-même vos présentations.',
    demoDetailSlim: 'Aperçu : allègement PPTX (sur cet ordinateur)',
    dlLink: '💻 Application de bureau',
    zuLabel: '🛡️ Mode zéro envoi (images, vidéos et sons restent dans le navigateur ; seul le squelette XML de la présentation, son texte et sa mise en page, part vers le service de compilation en ligne)',
    zuRedact: '🔒 Masquage du texte : le texte des diapositives, notes, graphiques et dispositions ainsi que les propriétés du document (comme le titre) sont envoyés sous forme d’espaces réservés (le nom du fichier et le reste de la structure XML sont toujours envoyés)',
    zuTag: '1 Go+ assemblé ici en quelques secondes · aucun média ne sort du navigateur',
    zuStarting: '🛡️ Mode zéro envoi : traitement dans le navigateur...',
    zuOrigSize: (size) => `Taille d’origine ${size} · vidéos, sons et images ne sont jamais envoyés`,
    zuDone: '✅ Conversion zéro envoi terminée (100 %)',
    zuSummary: (s) => `${s.slides} diapositives · original ${s.orig} → seul un squelette de ${s.skel} Ko envoyé (${s.saved} % retenus) · ${s.media} médias gardés dans le navigateur · ${s.redacted} textes masqués restaurés`,
    zuRowTitle: '🛡️ 🌐 HTML5 en un fichier (assemblé dans le navigateur)',
    zuRowNote: (s) => `${s.size} · ${s.slides} diapositives · 0 octet de média envoyé · protection contre le téléchargement et vrai plein écran`,
    zuPlay: 'Lire en ligne', zuDownload: 'Télécharger le HTML',
    zuFailed: '❌ Échec de la conversion zéro envoi',
    zuNoEngine: 'Le moteur zéro envoi ne s’est pas chargé',
    zu501: (msg) => `Le serveur de ce programme n’a pas de moteur de compilation en ligne (HTTP 501) : le mode zéro envoi ne peut pas aboutir ici. Décochez « Mode zéro envoi » et choisissez à nouveau le fichier pour que le serveur de cet ordinateur le traite. (${msg})`,
    zuIndex: 'Lecture du sommaire du PPTX...',
    zuMedia: (i, n, name) => `Traitement des médias dans le navigateur (${i}/${n}) : ${name} (non envoyé)`,
    zuSkeleton: 'Extraction du squelette XML (vidéos, sons et images retirés)...',
    zuSkeletonRedacted: 'Masquage du texte ici et extraction du squelette XML...',
    zuSend: (kb, pct) => `Envoi du squelette de ${kb} Ko au service de compilation en ligne (${pct} % de données en moins)...`,
    zuAssemble: 'Assemblage du HTML5 en un fichier dans le navigateur...',
    zuAssembleRedacted: (n) => `Restauration ici de ${n} textes masqués et assemblage du HTML5...`,
    zuPack: (i, n, key) => `Intégration des médias dans le navigateur (${i}/${n}) : ${key}`,
    zuAssembled: 'Assemblage terminé dans le navigateur !',
    zuErrNoDir: 'Fichier PPTX / ZIP non valide (répertoire central introuvable)',
    zuErrHeader: (name) => `En-tête local ZIP endommagé : ${name}`,
    zuErrMethod: (m) => `Méthode de compression ZIP non prise en charge : ${m}`,
    zuErrOverflow: (name) => `Une fois décompressée, l’entrée ZIP dépasse sa taille déclarée : ${name}`,
    zuErrSize: (name) => `La taille de l’entrée ZIP ne correspond pas à sa déclaration : ${name}`,
    zuErrCrc: (name) => `Échec du contrôle CRC de l’entrée ZIP : ${name}`,
    zuErrTruncated: (name) => `Données de l’entrée ZIP incomplètes : ${name}`,
    zuErrXmlBig: (name) => `Partie XML trop volumineuse : ${name}`,
    zuErrRestore: 'Les données compactées renvoyées par le service ne permettent pas de restaurer ici le texte masqué ; arrêt (aucun lecteur avec des espaces réservés n’a été produit)',
    zuErrHttp: (status) => `Échec de la compilation en ligne : HTTP ${status}`,
    savedTo: (p) => `Enregistré dans ${p}`, shownInFm: 'affiché dans le gestionnaire de fichiers',
    fmStarting: 'le gestionnaire de fichiers démarre encore',
    openStarting: 'Ouverture… (l’application démarre encore)',
    fmNotShown: 'impossible d’ouvrir le gestionnaire de fichiers', opening: 'Ouverture...', openFailed: 'Impossible d’ouvrir'
  },
  es: {
    docTitle: 'Brimsel — Compresor de PPTX · HTML5 en un archivo · PDF vectorial',
    badge: 'Aligerado local · Los medios no salen',
    sub: 'Suelta un PPTX y obtén a la vez un PPTX aligerado, un reproductor HTML5 en un solo archivo y un PDF vectorial',
    dropTitle: 'Suelta un .pptx aquí o haz clic para elegir un archivo',
    dropSub: 'Admite presentaciones de varios GB · compresión inteligente de vídeo, audio e imágenes',
    demoBtn: '✨ Probar el ejemplo integrado de 3 diapositivas',
    outPptxTitle: '📦 PPTX aligerado', outPptxSub: 'Diseño y animaciones intactos',
    outHtmlTitle: '🌐 Curso HTML5', outHtmlSub: 'Un solo archivo · se abre en cualquier navegador',
    outPdfTitle: '📄 PDF vectorial', outPdfSub: 'Texto seleccionable · fácil de compartir',
    advSummary: '⚙️ Opciones avanzadas', advExpand: '(clic para desplegar)',
    lblPreset: 'Nivel de compresión',
    optBal: 'Equilibrado (1600px / 1080p · Recomendado)',
    optHq: 'Alta calidad (1920px / 2K nítido)',
    optExt: 'Máxima reducción (1280px / 720p · para correo)',
    lblVfmt: 'Formato de vídeo',
    optHevc: 'H.265 / HEVC (Predeterminado · nítido y 40–85 % más ligero)',
    optMp4: 'H.264 MP4 (compatibilidad con equipos antiguos)',
    lblTheme: 'Tema del reproductor', optDark: 'Cine oscuro (predeterminado)', optLight: 'Claro limpio', optCinema: 'Cine sin bordes',
    lblWm: 'Marca de agua', wmPh: 'Opcional, p. ej. Uso interno',
    chkSingle: 'HTML5 en un archivo', chkNoDl: 'Bloquear descarga de medios', chkScorm: 'Paquete SCORM',
    st1: '① Cargar', st2: '② Aligerar PPTX', st3: '③ Crear HTML5', st4: '④ Exportar PDF',
    footPrivNote: 'El aligerado se hace en este equipo. Para HTML5 y PDF se envían el texto y el diseño de la presentación (no sus imágenes, vídeos ni audios) al servicio de compilación en la nube; la anonimización de texto del modo sin subida lo oculta.',
    lnkPriv: 'Privacidad', lnkTerms: 'Términos', lnkSupport: 'Soporte',
    alertFmt: 'Selecciona al menos un formato de salida',
    uploading: 'Cargando ', fileSize: 'Tamaño del archivo ',
    demoLoading: 'Generando el ejemplo integrado de 3 diapositivas...',
    demoDetail: 'Vista previa: aligerado de PPTX + HTML5 en un archivo + PDF vectorial',
    play: 'Reproducir', preview: 'Vista previa', save: 'Guardar', download: 'Descargar',
    saved: '✅ Guardado', saving: 'Guardando...', failed: 'Error',
    saveAllBtn: (n) => (n === 1 ? '⬇ Guardar el archivo en Descargas y abrir la carpeta'
      : `⬇ Guardar todo (${n} archivos) en Descargas y abrir la carpeta`),
    savingAll: 'Guardando en Descargas...',
    savedAll: (n) => (n === 1 ? '✅ Se guardó 1 archivo en Descargas' : `✅ Se guardaron los ${n} archivos en Descargas`),
    slidesUnit: (n) => (n === 1 ? '1 diapositiva' : `${n} diapositivas`),
    doneLabel: 'Todas las exportaciones completadas', failLabel: 'Error en la exportación',
    partialLabel: 'Completado en parte', skipLine: (what) => `⚠️ No generado: ${what} (paso omitido o fallido)`,
    mediaFailLine: (n, why) => (n === 1 ? `⚠️ 1 medio sin cambios, su compresión falló: ${why}`
      : `⚠️ ${n} medios sin cambios, su compresión falló: ${why}`),
    saveNone: 'No hay archivos para guardar', jobGone: 'Esta tarea ya no existe (puede que el servidor se haya reiniciado); vuelve a empezar',

    connLost: 'Se perdió la conexión con el servidor; reintentando…',
    noServer: 'No se pudo contactar con el servidor (puede que se haya detenido o reiniciado).',
    tooSlow: 'La subida era demasiado lenta y el servidor la detuvo. Vuelve a intentarlo.',
    retryBtn: '↻ Reintentar',
    replaceAsk: 'Todavía hay una tarea en curso. ¿Empezar con el archivo nuevo? Los resultados de la tarea en curso ya no se mostrarán en esta página.',
    oneAtATime: (n, name) => `Has soltado ${n} archivos. Se procesa una sola presentación a la vez: empezamos por «${name}».`,
    badWord: 'Esto es un documento de Word, no una presentación de PowerPoint. Elige un archivo .pptx.',
    badExcel: 'Esto es un libro de Excel, no una presentación de PowerPoint. Elige un archivo .pptx.',
    badSaveAs: 'Esta presentación no está en formato .pptx. Ábrela en PowerPoint, guárdala como .pptx y vuelve a intentarlo.',
    badType: 'Este archivo no es una presentación de PowerPoint (.pptx).',
    badEmpty: 'El archivo está vacío (0 bytes).',
    badCut: 'El archivo está incompleto: parece cortado (una descarga o copia sin terminar). Vuelve a obtener el archivo.',
    badUnreadable: 'No se pudo leer el archivo.',
    badOld: 'Esta presentación está en el antiguo formato de PowerPoint 97-2003 (.ppt). Guárdala como .pptx en PowerPoint y vuelve a intentarlo.',
    badLocked: 'Este archivo está protegido con contraseña. Quítala primero en el programa con el que se guardó y vuelve a intentarlo.',
    badMail: 'Esto es un mensaje de Outlook, no una presentación de PowerPoint. Si lleva una presentación adjunta, guarda el adjunto y elige ese archivo.',
    badgeLocal: 'Todo se queda en este equipo',
    footPrivNoteLocal: 'Todo se procesa en este equipo; tus presentaciones nunca salen de él',
    noCompileService: 'Esta versión no tiene servicio de compilación en la nube, así que HTML5 y PDF no están disponibles; el aligerado del PPTX funciona como siempre en este equipo.',
    zuNotHere: 'El servidor de este programa no tiene motor de compilación para el modo sin subida; procesa él mismo tus presentaciones.',
    demoDetailSlim: 'Vista previa: aligerado de PPTX (en este equipo)',
    dlLink: '💻 Aplicación de escritorio',
    zuLabel: '🛡️ Modo sin subida (las imágenes, el vídeo y el audio se quedan en el navegador; solo el esqueleto XML de la presentación, su texto y su diseño, va al servicio de compilación en la nube)',
    zuRedact: '🔒 Anonimización de texto: el texto de diapositivas, notas, gráficos y diseños y las propiedades del documento (como el título) se envían como marcadores (el nombre del archivo y el resto de la estructura XML se siguen enviando)',
    zuTag: '1 GB+ ensamblado aquí en segundos · ningún medio sale del navegador',
    zuStarting: '🛡️ Modo sin subida: procesando en el navegador...',
    zuOrigSize: (size) => `Tamaño original ${size} · el vídeo, el audio y las imágenes nunca se suben`,
    zuDone: '✅ Conversión sin subida completada (100 %)',
    zuSummary: (s) => `${s.slides} diapositivas · original ${s.orig} → solo se envió un esqueleto de ${s.skel} KB (${s.saved} % retenido) · ${s.media} medios guardados en el navegador · ${s.redacted} textos anonimizados restaurados`,
    zuRowTitle: '🛡️ 🌐 HTML5 en un archivo (ensamblado en el navegador)',
    zuRowNote: (s) => `${s.size} · ${s.slides} diapositivas · 0 bytes de medios enviados · con protección de descarga y pantalla completa real`,
    zuPlay: 'Reproducir en línea', zuDownload: 'Descargar HTML',
    zuFailed: '❌ Error en la conversión sin subida',
    zuNoEngine: 'El motor sin subida no se cargó',
    zu501: (msg) => `El servidor de este programa no tiene motor de compilación en la nube (HTTP 501), así que el modo sin subida no puede terminar aquí. Desmarca «Modo sin subida» y vuelve a elegir el archivo para que lo procese el servidor de este equipo. (${msg})`,
    zuIndex: 'Leyendo el índice del PPTX...',
    zuMedia: (i, n, name) => `Procesando medios en el navegador (${i}/${n}): ${name} (sin subir)`,
    zuSkeleton: 'Extrayendo el esqueleto XML (sin vídeo, audio ni imágenes)...',
    zuSkeletonRedacted: 'Anonimizando el texto aquí y extrayendo el esqueleto XML...',
    zuSend: (kb, pct) => `Enviando el esqueleto de ${kb} KB al servicio de compilación en la nube (${pct} % menos datos)...`,
    zuAssemble: 'Ensamblando el HTML5 en un archivo en el navegador...',
    zuAssembleRedacted: (n) => `Restaurando aquí ${n} textos anonimizados y ensamblando el HTML5...`,
    zuPack: (i, n, key) => `Incorporando medios en el navegador (${i}/${n}): ${key}`,
    zuAssembled: '¡Ensamblado en el navegador!',
    zuErrNoDir: 'Archivo PPTX / ZIP no válido (no se encontró el directorio central)',
    zuErrHeader: (name) => `Cabecera local ZIP dañada: ${name}`,
    zuErrMethod: (m) => `Método de compresión ZIP no admitido: ${m}`,
    zuErrOverflow: (name) => `La entrada ZIP supera su tamaño declarado al descomprimirla: ${name}`,
    zuErrSize: (name) => `El tamaño de la entrada ZIP no coincide con lo declarado: ${name}`,
    zuErrCrc: (name) => `Falló la comprobación CRC de la entrada ZIP: ${name}`,
    zuErrTruncated: (name) => `Datos de la entrada ZIP incompletos: ${name}`,
    zuErrXmlBig: (name) => `Parte XML demasiado grande: ${name}`,
    zuErrRestore: 'Los datos empaquetados del servicio no permiten restaurar aquí el texto anonimizado; se detuvo (no se generó ningún reproductor con marcadores)',
    zuErrHttp: (status) => `Error en la compilación en la nube: HTTP ${status}`,
    savedTo: (p) => `Guardado en ${p}`, shownInFm: 'se muestra en el gestor de archivos', fmNotShown: 'no se pudo abrir el gestor de archivos',
    fmStarting: 'el gestor de archivos aún se está iniciando',
    openStarting: 'Abriendo… (la aplicación aún se está iniciando)',
    opening: 'Abriendo...', openFailed: 'No se pudo abrir'
  }
};

// Output notes by language; `kept`: a deck slimming wrote unchanged.
const NOTE_TEXTS = {
  'zh-Hans': {
    pptx: (b, a, p) => `${b} → ${a}（省 ${p} · 原版式动画 100% 保留）`,
    kept: (b, a) => `${b} → ${a}（省 0% · 已是最小体积，原样保留）`
  },
  en: {
    pptx: (b, a, p) => `${b} → ${a} (-${p} · 100% layout & animations preserved)`,
    kept: (b, a) => `${b} → ${a} (0% · already as small as it gets)`,
    html: (sz, cnt) => `${sz} · ${cnt} · Click-to-play animations & embedded video`,
    pdf: (sz, cnt) => `${sz} · ${cnt} · Selectable vector text, ready to share`
  },
  'zh-Hant': {
    pptx: (b, a, p) => `${b} → ${a}（省 ${p} · 原排版動畫 100% 保留）`,
    kept: (b, a) => `${b} → ${a}（省 0% · 已是最小體積，原樣保留）`,
    html: (sz, cnt) => `${sz} · ${cnt} · 點擊即播動畫與影音`,
    pdf: (sz, cnt) => `${sz} · ${cnt} · 可選取向量文字，分享秒開`
  },
  ja: {
    pptx: (b, a, p) => `${b} → ${a}（${p}削減・レイアウト＆アニメーション完全維持）`,
    kept: (b, a) => `${b} → ${a}（0%削減・これ以上小さくできません）`,
    html: (sz, cnt) => `${sz} · ${cnt} · 動画・アニメーション対応の単一ファイル`,
    pdf: (sz, cnt) => `${sz} · ${cnt} · テキスト選択可能な高精細ベクターPDF`
  },
  ko: {
    pptx: (b, a, p) => `${b} → ${a} (-${p} · 원본 서식·애니메이션 100% 유지)`,
    kept: (b, a) => `${b} → ${a} (0% · 이미 가장 작은 크기)`,
    html: (sz, cnt) => `${sz} · ${cnt} · 애니메이션 및 동영상 바로 재생`,
    pdf: (sz, cnt) => `${sz} · ${cnt} · 텍스트 선택 가능한 고화질 벡터 PDF`
  },
  de: {
    pptx: (b, a, p) => `${b} → ${a} (-${p} · 100% Layout & Animationen erhalten)`,
    kept: (b, a) => `${b} → ${a} (0% · bereits so klein wie möglich)`,
    html: (sz, cnt) => `${sz} · ${cnt} · Animationen per Klick & eingebettete Videos`,
    pdf: (sz, cnt) => `${sz} · ${cnt} · Markierbarer Vektortext, bereit zum Teilen`
  },
  fr: {
    pptx: (b, a, p) => `${b} → ${a} (-${p} · 100 % mise en page et animations préservées)`,
    kept: (b, a) => `${b} → ${a} (0 % · déjà aussi léger que possible)`,
    html: (sz, cnt) => `${sz} · ${cnt} · Animations au clic et vidéos intégrées`,
    pdf: (sz, cnt) => `${sz} · ${cnt} · Texte vectoriel sélectionnable, prêt à partager`
  },
  es: {
    pptx: (b, a, p) => `${b} → ${a} (-${p} · 100% diseño y animaciones conservados)`,
    kept: (b, a) => `${b} → ${a} (0% · ya es lo más pequeño posible)`,
    html: (sz, cnt) => `${sz} · ${cnt} · Animaciones con un clic y vídeo integrado`,
    pdf: (sz, cnt) => `${sz} · ${cnt} · Texto vectorial seleccionable, listo para compartir`
  }
};

const KINDS = ['pptx', 'html', 'pdf'];
const STEP_ORDER = ['upload', 'pptx', 'html', 'pdf'];
const KIND_ICON = { pptx: '📦', html: '🌐', pdf: '📄' };
const KIND_TITLE_KEY = { pptx: 'outPptxTitle', html: 'outHtmlTitle', pdf: 'outPdfTitle' };
const LANG_KEY = 'brimsel_lang';
const JOB_KEY = 'brimsel_job';
const IDLE_POLL_MS = 15000;
const MAX_RETRY_MS = 5000;
// A status request that gets no answer in this time counts as a lost server.
const STATUS_TIMEOUT_MS = 10000;
// The upload's share of the bar (see `uploadShare`).
const UPLOAD_SHARE_MIN = 5;
const UPLOAD_SHARE_MAX = 50;
const JOB_PACE_BYTES_PER_S = 8 * 1048576;
// Names of files that are no deck, by what they are (the content goes first).
const WORD_EXTS = ['doc', 'docx', 'docm', 'dot', 'dotx', 'odt', 'rtf'];
const EXCEL_EXTS = ['xls', 'xlsx', 'xlsm', 'xlsb', 'xlt', 'xltx', 'ods', 'csv'];
const OLD_DECK_EXTS = ['ppt', 'pps', 'pot'];
const OTHER_DECK_EXTS = ['odp', 'key'];

const $ = (id) => document.getElementById(id);
const query = new URLSearchParams(location.search);
const isDesktop = query.get('desktop') === '1';
const has = (obj, key) => Object.prototype.hasOwnProperty.call(obj, key);

let curLang = 'zh-Hans';
let curEs = null;
let curJobPlan = { pptx: true, html: true, pdf: true };
let tickStart = 0;
let tickHandle = null;
// Each run takes a new generation; callbacks of an older run see a different
// number and stop.
let runGen = 0;
let pollTimer = null;
let idleTimer = null;
let lastBlobUrl = null;
// True from the start of a run until it has ended.
let busy = false;
// How the current run was started, to start it again: { file } or { demo: true }.
let lastStart = null;
// The last step a job snapshot named, to mark where a failed job stopped.
let lastStep = null;
// Set while the server does not answer; the ticker stands still meanwhile.
let connLost = false;
// Part of the bar drawn for the upload before the job's own percent.
let barBase = 0;

function L() { return I18N[curLang] || I18N.en; }

function storageGet(store, key) {
  try { return window[store].getItem(key); } catch (e) { return null; }
}
function storageSet(store, key, value) {
  try {
    if (value === null) window[store].removeItem(key); else window[store].setItem(key, value);
  } catch (e) { /* storage unavailable: the choice is simply not kept */ }
}

function detectLang() {
  const q = query.get('lang');
  if (q && has(I18N, q)) return q;
  const stored = storageGet('localStorage', LANG_KEY);
  if (stored && has(I18N, stored)) return stored;
  const nav = String(navigator.language || 'en').toLowerCase();
  if (/^zh-(tw|hk|mo)/.test(nav) || nav.includes('hant')) return 'zh-Hant';
  if (nav.startsWith('zh')) return 'zh-Hans';
  for (const code of ['ja', 'ko', 'de', 'fr', 'es']) if (nav.startsWith(code)) return code;
  return 'en';
}

function applyLang() {
  const t = L();
  document.documentElement.lang = curLang;
  document.title = t.docTitle;
  $('langSel').value = curLang;
  document.querySelectorAll('[data-i18n]').forEach((el) => {
    const v = t[el.getAttribute('data-i18n')];
    if (typeof v === 'string') el.textContent = v;
  });
  $('watermark').placeholder = t.wmPh;
  // The releases page follows the language chosen here.
  $('dlLink').setAttribute('href', '/downloads?lang=' + encodeURIComponent(curLang));
}

function setLang(code) {
  if (!has(I18N, code)) return;
  curLang = code;
  storageSet('localStorage', LANG_KEY, code);
  applyLang();
}

// ---- drawing helpers (every outside text goes in as text, never as markup)

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined && text !== null) e.textContent = String(text);
  return e;
}

// The status line: the pulse dot while running, then the text. The dot and
// the text node are kept between calls, so frequent updates only change text.
function setStatus(text, running) {
  const s = $('status');
  const dot = s.firstChild && s.firstChild.nodeType === 1 ? s.firstChild : null;
  if (!!dot !== !!running) {
    s.replaceChildren();
    if (running) s.append(el('span', 'pulse-dot'));
  }
  const last = s.lastChild;
  if (last && last.nodeType === 3) last.data = text;
  else s.append(document.createTextNode(text));
}

function setDetail(text) { $('detail').textContent = text || ''; }

function setBar(pct, running) {
  const bar = $('bar');
  bar.style.width = Math.max(0, Math.min(100, pct)) + '%';
  if (running !== undefined) bar.classList.toggle('running', running);
}

// Only links into the job's own results (or a Blob made in this page) are used.
function safeHref(url) {
  const s = String(url || '');
  return /^(\/preview\/|\/download\/|blob:)/.test(s) ? s : null;
}

function mib(bytes, digits) { return (bytes / 1048576).toFixed(digits); }

// A size for people: MB down to 0.1 MB, KB below that, bytes under 1 KB.
function fmtSize(bytes, digits) {
  const b = Math.max(0, Number(bytes) || 0);
  if (b < 1024) return Math.round(b) + ' B';
  if (b < 104857.6) return (b / 1024).toFixed(1) + ' KB';
  return mib(b, digits === undefined ? 1 : digits) + ' MB';
}

function startTicker() {
  stopTicker();
  tickStart = performance.now();
  $('timer').textContent = '0.0s';
  resumeTicker();
}

// Starts the ticker again from the run's own start (after a pause).
function resumeTicker() {
  if (tickHandle !== null) return;
  tickHandle = setInterval(() => {
    $('timer').textContent = ((performance.now() - tickStart) / 1000).toFixed(1) + 's';
  }, 100);
}

function stopTicker(finalMs) {
  if (tickHandle !== null) clearInterval(tickHandle);
  tickHandle = null;
  if (typeof finalMs === 'number' && isFinite(finalMs)) $('timer').textContent = (finalMs / 1000).toFixed(1) + 's';
}

function setPhase(phase, missing) {
  const idx = phase === 'done' ? 4 : STEP_ORDER.indexOf(phase);
  document.querySelectorAll('#steps .step').forEach((box, i) => {
    const step = box.getAttribute('data-step');
    box.classList.remove('active', 'done', 'skip', 'missed', 'failed', 'unreached');
    if (step !== 'upload' && !curJobPlan[step]) box.classList.add('skip');
    else if (missing && missing.includes(step)) box.classList.add('missed');
    else if (idx >= 0 && i < idx) box.classList.add('done');
    else if (idx >= 0 && i === idx) box.classList.add('active');
  });
}

// A failed job: the steps it finished stay done, the one it stopped at is
// marked failed and those after it were never reached.
function setFailedSteps(outputs) {
  const made = new Set(outputs.map((o) => o && o.kind));
  let failedAt = lastStep && lastStep !== 'upload' && !made.has(lastStep) ? lastStep : null;
  if (!failedAt) failedAt = KINDS.find((k) => curJobPlan[k] && !made.has(k)) || null;
  document.querySelectorAll('#steps .step').forEach((box) => {
    const step = box.getAttribute('data-step');
    box.classList.remove('active', 'done', 'skip', 'missed', 'failed', 'unreached');
    if (step !== 'upload' && !curJobPlan[step]) box.classList.add('skip');
    else if (step === failedAt) box.classList.add('failed');
    else if (step === 'upload' || made.has(step)) box.classList.add('done');
    else box.classList.add('unreached');
  });
}

// Ends whatever the previous run was doing: event source, poll and idle timers.
function stopFollowing() {
  runGen += 1;
  if (curEs) curEs.close();
  curEs = null;
  clearTimeout(pollTimer);
  clearTimeout(idleTimer);
  pollTimer = idleTimer = null;
}

function beginPanel(barPct, phase, statusText, detailText) {
  $('progPanel').hidden = false;
  setBar(barPct, true);
  setPhase(phase);
  setStatus(statusText, true);
  setDetail(detailText);
  for (const id of ['activeBox', 'logBox']) { $(id).hidden = true; $(id).replaceChildren(); }
  $('result').replaceChildren();
  showRetry(false);
  showAction('');
  startTicker();
  bringPanelIntoView();
}

// On a small screen the panel starts far below the controls: it is scrolled
// into view, and focus moves to it, when a run starts.
function bringPanelIntoView() {
  const panel = $('progPanel');
  const r = panel.getBoundingClientRect();
  if (r.top < 0 || r.bottom > window.innerHeight) panel.scrollIntoView({ block: 'start' });
  panel.focus({ preventScroll: true });
}

function runFailed(text) {
  busy = false;
  stopTicker();
  $('bar').classList.remove('running');
  setStatus(text, false);
}

// The "try again" button under the detail line: starts the last run again
// with the same file (or the demo again).
function showRetry(on) {
  let box = $('retryBox');
  if (!on || !lastStart) { if (box) box.remove(); return; }
  if (!box) {
    box = el('div', 'retry-box');
    box.id = 'retryBox';
    $('detail').after(box);
  }
  const again = lastStart;
  box.replaceChildren(buttonAction('btn', L().retryBtn, () => {
    if (again.demo) runDemo(); else upload(again.file);
  }));
}

// A short word under the drop zone about the file just picked: why it is
// refused, or that only the first of several is taken.
function showPickNote(text, isError) {
  let note = $('pickNote');
  if (!text) { if (note) note.remove(); return; }
  if (!note) {
    note = el('div', 'pick-note');
    note.id = 'pickNote';
    note.setAttribute('role', 'alert');
    $('drop').after(note);
  }
  note.classList.toggle('error', !!isError);
  note.textContent = text;
}

function releaseBlob() {
  if (lastBlobUrl) URL.revokeObjectURL(lastBlobUrl);
  lastBlobUrl = null;
}

function readJson(text) {
  try {
    const v = JSON.parse(text);
    return v && typeof v === 'object' ? v : {};
  } catch (e) { return {}; }
}

// ---- starting runs

// Leaves the previous run and its result, then shows the panel for a run
// with these outputs; returns the new run's generation.
function beginRun(plan, barPct, phase, statusText, detailText) {
  stopFollowing();
  releaseBlob();
  storageSet('sessionStorage', JOB_KEY, null);
  curJobPlan = plan;
  busy = true;
  connLost = false;
  lastStep = null;
  barBase = 0;
  beginPanel(barPct, phase, statusText, detailText);
  return runGen;
}

const asciiLower = (s) => String(s).replace(/[A-Z]/g, (c) => String.fromCharCode(c.charCodeAt(0) + 32));
// Bytes `at` to `end` of a picked file, and a DataView over bytes.
const fileBytes = async (file, at, end) => new Uint8Array(await file.slice(at, end).arrayBuffer());
const dataView = (u) => new DataView(u.buffer, u.byteOffset, u.byteLength);

// What is wrong with a picked file, as the key of its text, or null. The
// content decides, as on the server: a ZIP with a ppt/ folder is a deck under
// any name. Only small slices are read: the first bytes, the ZIP's end record
// and directory, or a compound file's directory.
async function deckProblem(file) {
  const name = asciiLower(file.name || '');
  const dot = name.lastIndexOf('.');
  const ext = dot >= 0 ? name.slice(dot + 1) : '';
  if (!file.size) return 'badEmpty';
  try {
    const head = await fileBytes(file, 0, 8);
    const starts = (magic) => magic.every((b, i) => head[i] === b);
    if (starts(ZIP_MAGIC)) {
      const problem = await zipProblem(file);
      return problem === 'badType' ? problemByName(ext) : problem;
    }
    if (starts(OLE_MAGIC)) return oleProblem(await oleNames(file), ext);
    return problemByName(ext);
  } catch (e) {
    return 'badUnreadable';
  }
}

// A file whose content tells nothing better, by its name.
function problemByName(ext) {
  if (WORD_EXTS.includes(ext)) return 'badWord';
  if (EXCEL_EXTS.includes(ext)) return 'badExcel';
  if (OLD_DECK_EXTS.includes(ext)) return 'badOld';
  if (OTHER_DECK_EXTS.includes(ext)) return 'badSaveAs';
  return 'badType';
}

// A compound file by the streams its root storage holds (null: a directory
// that cannot be read). What a package saved with a password holds cannot be
// told.
function oleProblem(names, ext) {
  if (names?.has('powerpoint document')) return 'badOld';
  if (WORD_EXTS.includes(ext) || names?.has('worddocument')) return 'badWord';
  if (EXCEL_EXTS.includes(ext) || names?.has('workbook') || names?.has('book')) return 'badExcel';
  if (!names) return 'badUnreadable';
  if (names.has('__properties_version1.0') || [...names].some((n) => n.startsWith('__substg1.0_'))) return 'badMail';
  return names.has('encryptedpackage') ? 'badLocked' : 'badType';
}

const ZIP_MAGIC = [0x50, 0x4b, 3, 4];
const OLE_MAGIC = [0xd0, 0xcf, 0x11, 0xe0, 0xa1, 0xb1, 0x1a, 0xe1];
const OLE_END = 0xfffffffe;
const OLE_NONE = 0xffffffff;
// A directory this long is no Office file's.
const OLE_MAX_ENTRIES = 65536;

// The names of the streams in a compound file's root storage, lower-cased;
// null when a sector outside the file, a loop or a bad value makes its
// directory unreadable. The directory's chain is followed through the
// allocation table (whose sectors the header lists, past 109 in a chain of
// list sectors); the root's children are the tree of siblings below its
// child (a root that lists none is read entry by entry). Streams further down
// are embedded objects'.
async function oleNames(file) {
  const bytes = (at, len) => fileBytes(file, at, at + len);
  const h = dataView(await bytes(0, 512));
  if (h.byteLength < 512 || h.getUint16(28, true) !== 0xfffe) return null;
  const shift = h.getUint16(30, true);
  if (shift !== 9 && shift !== 12) return null;
  const size = 2 ** shift;
  const per = size / 4;
  const perDir = size / 128;
  const count = Math.floor(file.size / size) - 1;
  const at = (sector) => (sector + 1) * size;
  const inFile = (sector) => sector < count;
  const u32 = async (sector, index) => (inFile(sector) ? dataView(await bytes(at(sector) + 4 * index, 4)).getUint32(0, true) : OLE_NONE);
  // The table sector holding the entry of `sector`.
  const tableSector = async (sector) => {
    let k = Math.floor(sector / per);
    if (k < 109) return h.getUint32(76 + 4 * k, true);
    k -= 109;
    // A list sector names per - 1 table sectors, then the next list sector.
    let list = h.getUint32(68, true);
    for (; k >= per - 1; k -= per - 1) list = await u32(list, per - 1);
    return u32(list, k);
  };
  const chain = [];
  const inChain = new Set();
  for (let s = h.getUint32(48, true); s !== OLE_END; s = await u32(await tableSector(s), s % per)) {
    if (!inFile(s) || inChain.has(s) || chain.length * perDir >= OLE_MAX_ENTRIES) return null;
    chain.push(s);
    inChain.add(s);
  }
  const dec = new TextDecoder('utf-16le');
  const read = new Map();
  const entry = async (i) => {
    const k = Math.floor(i / perDir);
    if (!read.has(k)) read.set(k, await bytes(at(chain[k]), size));
    const e = read.get(k).subarray(128 * (i % perDir), 128 * (i % perDir + 1));
    const dv = dataView(e);
    const len = Math.min(dv.getUint16(64, true), 64);
    return { name: asciiLower(dec.decode(e.subarray(0, Math.max(len - 2, 0)))), type: e[66],
      left: dv.getUint32(68, true), right: dv.getUint32(72, true), child: dv.getUint32(76, true) };
  };
  const total = chain.length * perDir;
  if (!total) return null;
  const root = await entry(0);
  if (root.type !== 5) return null;
  const names = new Set();
  const seen = new Set();
  for (const pending = [root.child]; pending.length;) {
    const i = pending.pop();
    if (i === OLE_NONE) continue;
    if (i === 0 || i >= total || seen.has(i)) return null;
    seen.add(i);
    const e = await entry(i);
    if (e.type === 2) names.add(e.name);
    pending.push(e.left, e.right);
  }
  if (root.child === OLE_NONE) {
    for (let i = 1; i < total; i++) {
      const e = await entry(i);
      if (e.type === 2) names.add(e.name);
    }
  }
  return names;
}

// A deck ends with the ZIP's end record, within its last 65,558 bytes; one
// cut off on the way has none. The directory tells a Word or Excel file
// renamed to .pptx. Anything unusual (ZIP64, data before the archive) is
// left to the server.
async function zipProblem(file) {
  const tailStart = Math.max(0, file.size - 65558);
  const tail = await fileBytes(file, tailStart);
  let end = -1;
  for (let i = tail.length - 22; i >= 0 && end < 0; i--) {
    if (tail[i] === 0x50 && tail[i + 1] === 0x4b && tail[i + 2] === 5 && tail[i + 3] === 6) end = i;
  }
  if (end < 0) return 'badCut';
  const dv = dataView(tail);
  const cdSize = dv.getUint32(end + 12, true);
  const cdOff = dv.getUint32(end + 16, true);
  if (cdOff === 0xffffffff || cdSize > 16 * 1048576 || cdOff + cdSize > tailStart + end) return null;
  const cd = await fileBytes(file, cdOff, cdOff + cdSize);
  const cdv = dataView(cd);
  const dec = new TextDecoder();
  const folders = new Set();
  for (let at = 0; at + 46 <= cd.length && cdv.getUint32(at, true) === 0x02014b50;) {
    const len = cdv.getUint16(at + 28, true);
    folders.add(asciiLower(dec.decode(cd.subarray(at + 46, at + 46 + len)).replace(/^[\\/]+/, '').split(/[\\/]/)[0]));
    at += 46 + len + cdv.getUint16(at + 30, true) + cdv.getUint16(at + 32, true);
  }
  if (!folders.size || folders.has('ppt')) return null;
  if (folders.has('word')) return 'badWord';
  if (folders.has('xl')) return 'badExcel';
  return 'badType';
}

// Whether a new run may start: a run still going is left only when the user
// says so (the server goes on with its job; this page stops following it).
function mayReplaceRun() {
  return !busy || confirm(L().replaceAsk);
}

// The upload's share of the bar matches its part of the whole run's time.
// Sending a deck and processing it both take time roughly in proportion to
// its size: the sending rate is measured over the upload's first second, the
// processing pace is taken as JOB_PACE_BYTES_PER_S (a deck with video), and
// the share is the upload's time over both times, kept between 5 % and 50 %.
// The job's own percent then fills the rest of the bar (`jobBar`), so the
// bar moves on from where the upload left it.
function uploadShare(bytesPerSecond, total) {
  const up = total / bytesPerSecond;
  const job = total / JOB_PACE_BYTES_PER_S;
  return Math.min(UPLOAD_SHARE_MAX, Math.max(UPLOAD_SHARE_MIN, Math.round(100 * up / (up + job))));
}

function jobBar(pct) { return barBase + pct * (100 - barBase) / 100; }

// Starts a run on a picked file: checks it, asks before leaving a run still
// going, then takes the zero-upload or the server path. `note` is shown
// under the drop zone once the run has started.
async function upload(file, note) {
  const problem = await deckProblem(file);
  if (problem) { showPickNote(file.name + ' — ' + L()[problem], true); return; }
  const zu = $('zeroUploadChk');
  const zeroUpload = !isDesktop && !zu.disabled && zu.checked;
  const plan = { pptx: $('outPptx').checked, html: $('outHtml').checked, pdf: $('outPdf').checked };
  if (!zeroUpload && !plan.pptx && !plan.html && !plan.pdf) { alert(L().alertFmt); return; }
  if (!mayReplaceRun()) return;
  showPickNote(note, false);
  lastStart = { file };
  if (zeroUpload) { runZeroUpload(file); return; }
  const t = L();
  const gen = beginRun(plan, 2, 'upload', t.uploading + file.name + ' ...', t.fileSize + fmtSize(file.size));
  const fd = new FormData();
  fd.append('file', file, file.name);
  fd.append('out_pptx', String(plan.pptx));
  fd.append('out_html', String(plan.html));
  fd.append('out_pdf', String(plan.pdf));
  fd.append('preset', $('preset').value);
  fd.append('video_format', $('vfmt').value);
  fd.append('theme', $('theme').value);
  fd.append('single_file', String($('single').checked));
  fd.append('disable_media_download', String($('noMediaDl').checked));
  fd.append('scorm', String($('scorm').checked));
  const wm = $('watermark').value.trim();
  if (wm) fd.append('watermark', wm);

  const xhr = new XMLHttpRequest();
  xhr.open('POST', '/api/v1/process');
  let shown = -1;
  let share = 0;
  const sendStart = performance.now();
  xhr.upload.onprogress = (ev) => {
    if (gen !== runGen || !ev.lengthComputable || !(ev.total > 0)) return;
    if (!share) {
      const secs = (performance.now() - sendStart) / 1000;
      if (ev.loaded >= ev.total) share = UPLOAD_SHARE_MIN;
      else if (secs >= 1 && ev.loaded > 0) share = uploadShare(ev.loaded / secs, ev.total);
    }
    const p = Math.min(100, Math.round(ev.loaded * 100 / ev.total));
    // Drawn once per percent: a large upload reports far more often.
    if (p === shown) return;
    shown = p;
    barBase = share || UPLOAD_SHARE_MIN;
    setBar(Math.max(2, Math.round(p * barBase / 100)));
    setStatus(L().uploading + file.name + ' (' + p + '%)', true);
    setDetail(fmtSize(ev.loaded) + ' / ' + fmtSize(ev.total));
  };
  xhr.onload = () => {
    if (gen !== runGen) return;
    barBase = share || UPLOAD_SHARE_MIN;
    // A body that came too slowly is cut off by the server with 408.
    if (xhr.status === 408) { startFailed('tooSlow'); return; }
    const reply = readJson(xhr.responseText);
    if (xhr.status < 200 || xhr.status > 299) {
      runFailed(L().failed + ': ' + (reply.error || xhr.status));
      return;
    }
    watchJob(reply.job_id);
  };
  xhr.onerror = () => { if (gen === runGen) startFailed('noServer'); };
  xhr.send(fd);
}

async function runDemo() {
  if (!mayReplaceRun()) return;
  showPickNote('');
  lastStart = { demo: true };
  const t = L();
  // The demo job makes what this build can make: without a compile service
  // that is the slimmed deck alone.
  const gen = beginRun({ pptx: true, html: hasCompileService, pdf: hasCompileService }, 6, 'pptx', t.demoLoading,
    hasCompileService ? t.demoDetail : t.demoDetailSlim);
  try {
    const resp = await fetch('/api/v1/demo?lang=' + encodeURIComponent(curLang), { method: 'POST' });
    const reply = await resp.json();
    if (gen !== runGen) return;
    if (!resp.ok) { runFailed(L().failed + ': ' + ((reply && reply.error) || resp.status)); return; }
    watchJob(reply.job_id);
  } catch (e) {
    // A failed fetch is a TypeError; a reply that is not JSON is not.
    if (gen !== runGen) return;
    if (e instanceof TypeError) startFailed('noServer'); else runFailed(L().failed);
  }
}

// The request that starts a run failed (text `key`): "try again" is offered.
function startFailed(key) {
  runFailed(L().failed);
  setDetail(L()[key]);
  showRetry(true);
}

// The engine's steps and failure reasons, by their keys in the text table.
const ZU_STEP_KEYS = { index: 'zuIndex', media: 'zuMedia', skeleton: 'zuSkeleton', skeletonRedacted: 'zuSkeletonRedacted',
  send: 'zuSend', assemble: 'zuAssemble', assembleRedacted: 'zuAssembleRedacted', pack: 'zuPack', done: 'zuAssembled' };
const ZU_REASON_KEYS = { noCentralDirectory: 'zuErrNoDir', localHeader: 'zuErrHeader', method: 'zuErrMethod',
  overflow: 'zuErrOverflow', sizeMismatch: 'zuErrSize', crc: 'zuErrCrc', truncated: 'zuErrTruncated',
  xmlTooLarge: 'zuErrXmlBig', restore: 'zuErrRestore', compileHttp: 'zuErrHttp' };

// The current language's text for `key` (a text or a function of `args`);
// `fallback` when the table has none.
function textFor(key, args, fallback) {
  const v = key ? L()[key] : undefined;
  if (typeof v === 'function') return v(...(Array.isArray(args) ? args : []));
  return typeof v === 'string' ? v : fallback;
}

async function runZeroUpload(file) {
  const t = L();
  const gen = beginRun({ pptx: false, html: true, pdf: false }, 4, 'html', t.zuStarting, t.zuOrigSize(fmtSize(file.size, 2)));
  try {
    if (!window.TevloZeroUpload) throw new Error(L().zuNoEngine);
    const r = await window.TevloZeroUpload.runZeroUploadHtml5(file, {
      preset: $('preset').value,
      theme: $('theme').value,
      watermark: $('watermark').value.trim(),
      disableMediaDownload: $('noMediaDl').checked,
      scorm: $('scorm').checked,
      redactText: $('redactTextChk') ? $('redactTextChk').checked : true,
      onProgress: (pct, msg, step) => {
        if (gen !== runGen) return;
        setBar(pct);
        const text = step ? textFor(ZU_STEP_KEYS[step.step], step.args, String(msg)) : String(msg);
        setStatus(text + ' (' + pct + '%)', true);
      }
    });
    if (gen !== runGen) { URL.revokeObjectURL(r.blobUrl); return; }
    lastBlobUrl = r.blobUrl;
    busy = false;
    stopTicker(r.elapsedMs);
    setBar(100, false);
    setPhase('done');
    const l = L();
    setStatus(l.zuDone, false);
    const savedPct = r.originalBytes > 0 ? Math.max(0, (1 - r.skeletonBytes / r.originalBytes) * 100).toFixed(1) : '100';
    setDetail(l.zuSummary({ slides: r.slideCount, orig: fmtSize(r.originalBytes, 2), skel: (r.skeletonBytes / 1024).toFixed(1),
      saved: savedPct, media: r.mediaLocalCount, redacted: r.redactedCount }));
    const row = outRow(l.zuRowTitle, r.fileName, l.zuRowNote({ size: fmtSize(r.outputBytes, 2), slides: r.slideCount }));
    row.actions.append(linkAction('btn', l.zuPlay, r.blobUrl, { newTab: true }),
      linkAction('btn ghost', l.zuDownload, r.blobUrl, { download: r.fileName }));
    $('result').append(row.row);
  } catch (e) {
    if (gen !== runGen) return;
    const l = L();
    runFailed(l.zuFailed);
    let msg = e && e.message ? e.message : String(e);
    if (e && e.reason) msg = textFor(ZU_REASON_KEYS[e.reason], e.args, msg);
    if (e && e.status === 501) msg = l.zu501(msg);
    if (e && e.status === 408) { msg = l.tooSlow; showRetry(true); }
    setDetail(msg);
  }
}

// ---- following a job

function rememberJob(id) {
  storageSet('sessionStorage', JOB_KEY, JSON.stringify({ id: id, plan: curJobPlan }));
}

function jobUrl(id) { return '/api/v1/jobs/' + encodeURIComponent(id); }

function watchJob(id) {
  id = String(id || '');
  stopFollowing();
  const gen = runGen;
  rememberJob(id);
  if (!window.EventSource) { poll(id, gen, 0); return; }
  const es = new EventSource(jobUrl(id) + '/events');
  curEs = es;
  // A stream that stays quiet is checked once by a status request; when that
  // fails too, the page follows the job by polling.
  const armIdle = () => {
    clearTimeout(idleTimer);
    idleTimer = setTimeout(() => {
      if (gen !== runGen) return;
      statusOnce(id, gen).then((again) => { if (again && gen === runGen) armIdle(); }, () => {
        if (gen !== runGen) return;
        es.close();
        if (curEs === es) curEs = null;
        poll(id, gen, 1);
      });
    }, IDLE_POLL_MS);
  };
  armIdle();
  es.addEventListener('progress', (ev) => {
    if (gen !== runGen) return;
    armIdle();
    let ended = false;
    try { ended = renderJob(JSON.parse(ev.data)); } catch (e) { return; }
    if (ended) stopFollowing();
  });
  es.onerror = () => {
    es.close();
    if (curEs === es) curEs = null;
    if (gen !== runGen) return;
    clearTimeout(idleTimer);
    poll(id, gen, 0);
  };
}

// One status request. Resolves true when following should go on, false when
// the job has ended or is gone; rejects on a failure worth retrying.
// A request that gets no answer at all (or none in STATUS_TIMEOUT_MS) means
// the server is gone: the page says so until it answers again.
async function statusOnce(id, gen) {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), STATUS_TIMEOUT_MS);
  let resp;
  try {
    resp = await fetch(jobUrl(id), { cache: 'no-store', signal: abort.signal });
  } catch (e) {
    if (gen === runGen) lostServer();
    throw e;
  } finally {
    clearTimeout(timer);
  }
  if (gen !== runGen) return false;
  if (connLost) foundServer();
  if (resp.status === 404) { jobGone(); return false; }
  if (!resp.ok) throw new Error('HTTP ' + resp.status);
  const j = await resp.json();
  if (gen !== runGen) return false;
  if (renderJob(j)) { stopFollowing(); return false; }
  return true;
}

function lostServer() {
  if (connLost) return;
  connLost = true;
  stopTicker();
  $('bar').classList.remove('running');
  setStatus('⚠️ ' + L().connLost, false);
}

// The server answers again: the next snapshot redraws the job.
function foundServer() {
  connLost = false;
  resumeTicker();
}

function poll(id, gen, failures) {
  statusOnce(id, gen).then((again) => {
    if (again && gen === runGen) pollTimer = setTimeout(() => poll(id, gen, 0), 500);
  }, () => {
    if (gen !== runGen) return;
    const wait = Math.min(MAX_RETRY_MS, 1000 * Math.pow(2, failures));
    pollTimer = setTimeout(() => poll(id, gen, failures + 1), wait);
  });
}

function jobGone() {
  stopFollowing();
  storageSet('sessionStorage', JOB_KEY, null);
  runFailed('❌ ' + L().failLabel);
  setPhase('failed');
  setDetail(L().jobGone);
  showRetry(true);
}

function kindTitle(kind) {
  return (L()[KIND_TITLE_KEY[kind]] || kind).replace(/^\S+\s+/, '');
}

// The slimmed deck's note from the record's byte counts; null without them.
function pptxNote(entry, report) {
  const before = report && typeof report === 'object' ? Number(report.original_bytes) : NaN;
  const after = Number(typeof entry.size_bytes === 'number' ? entry.size_bytes : report && report.compressed_bytes);
  if (!(before > 0) || !(after >= 0)) return null;
  const t = NOTE_TEXTS[curLang] || NOTE_TEXTS.en;
  if (after >= before) return t.kept(fmtSize(before), fmtSize(after));
  return t.pptx(fmtSize(before), fmtSize(after), ((before - after) * 100 / before).toFixed(1) + '%');
}

const SIZE_RE = /[\d.]+\s*MB/;

// An output's note in the current language. The server's Chinese notes give
// MB only (a small file reads "0.00 MB"): sizes come from the byte counts.
function locNote(entry, slideCount, report) {
  const note = String(entry.note || '');
  if (entry.kind === 'pptx') return pptxNote(entry, report) || note;
  if (entry.kind !== 'html' && entry.kind !== 'pdf') return note;
  const size = typeof entry.size_bytes === 'number' ? fmtSize(entry.size_bytes, 2) : null;
  if (curLang === 'zh-Hans') return size ? note.replace(SIZE_RE, size) : note;
  const fn = (NOTE_TEXTS[curLang] || NOTE_TEXTS.en)[entry.kind];
  const szm = note.match(SIZE_RE);
  const cnt = slideCount ? L().slidesUnit(slideCount) : '';
  return fn(size || (szm ? szm[0] : ''), cnt);
}

function outRow(title, fileName, note) {
  const row = el('div', 'out-row');
  const info = el('div', 'out-info');
  const head = el('div', 'out-title', title + ' ');
  head.append(el('span', 'out-file', '(' + fileName + ')'));
  info.append(head, el('div', 'out-note', note));
  const actions = el('div', 'out-actions');
  row.append(info, actions);
  return { row, actions };
}

function linkAction(cls, text, href, opts) {
  const a = el('a', cls, text);
  const safe = safeHref(href);
  if (safe) a.setAttribute('href', safe);
  if (opts.newTab) { a.target = '_blank'; a.rel = 'noopener'; }
  if (opts.download !== undefined) a.setAttribute('download', opts.download);
  return a;
}

function buttonAction(cls, text, onClick) {
  const b = el('button', cls, text);
  b.type = 'button';
  b.addEventListener('click', () => onClick(b));
  return b;
}

function renderOutputs(j, outputs) {
  const t = L();
  const rows = outputs.map((o) => {
    o = o || {};
    const kind = String(o.kind || '');
    const label = curLang === 'zh-Hans' || !KIND_TITLE_KEY[kind] ? String(o.label || '') : kindTitle(kind);
    const r = outRow((KIND_ICON[kind] || '📁') + ' ' + label, String(o.file_name || ''), locNote(o, j.slide_count, j.compress_report));
    if (o.preview_url) {
      const cls = kind === 'pdf' ? 'btn orange' : 'btn';
      const text = kind === 'html' ? t.play : t.preview;
      r.actions.append(isDesktop
        ? buttonAction(cls, text, (b) => desktopOpenKind(j.id, kind, b))
        : linkAction(cls, text, o.preview_url, { newTab: true }));
    }
    r.actions.append(isDesktop
      ? buttonAction('btn ghost', t.save, (b) => desktopSaveKind(j.id, kind, b))
      : linkAction('btn ghost', t.download, o.download_url, { download: '' }));
    return r.row;
  });
  if (j.state === 'done' && isDesktop) {
    const bar = el('div', 'save-all-bar');
    bar.append(buttonAction('btn green', t.saveAllBtn(outputs.length), (b) => desktopSaveAll(j.id, b)));
    rows.push(bar);
  }
  $('result').replaceChildren(...rows);
}

function renderJob(j) {
  j = j && typeof j === 'object' ? j : {};
  const t = L();
  const pct = Number(j.progress) || 0;
  const outputs = Array.isArray(j.outputs) ? j.outputs : [];
  const running = j.state !== 'done' && j.state !== 'failed';
  // Planned outputs that a finished job did not produce (a skipped PDF step).
  const present = new Set(outputs.map((o) => o && o.kind));
  const missing = j.state === 'done' ? KINDS.filter((k) => curJobPlan[k] && !present.has(k)) : [];
  if (STEP_ORDER.includes(j.phase)) lastStep = j.phase;
  // A finished job fills the bar even when its last report said less.
  setBar(j.state === 'done' ? 100 : jobBar(pct), running);
  setPhase(j.phase || 'pptx', missing);
  const stage = String(j.stage || '');
  if (running) {
    setStatus(stage + ' (' + pct + '%)', true);
  } else {
    busy = false;
    stopTicker(Number(j.elapsed_ms));
    if (j.state === 'failed') setStatus('❌ ' + t.failLabel, false);
    else if (missing.length) setStatus('⚠️ ' + t.partialLabel, false);
    else setStatus('✅ ' + (curLang === 'zh-Hans' ? stage : t.doneLabel) + ' (100%)', false);
  }
  const parts = [];
  if (Number(j.slide_count)) parts.push(t.slidesUnit(j.slide_count));
  if (j.detail && curLang === 'zh-Hans') parts.push(String(j.detail));
  let detail = parts.join(' · ');
  if (missing.length) detail += (detail ? '\n' : '') + t.skipLine(missing.map(kindTitle).join(', '));
  // Media kept because their slimming failed: how many, and the first cause.
  const report = j.compress_report || {};
  const fails = Array.isArray(report.media_failures) ? report.media_failures : [];
  if (fails.length) detail += (detail ? '\n' : '') + t.mediaFailLine(fails.length, String((fails[0] || {}).cause || ''));
  setDetail(detail);

  const active = Array.isArray(j.active_tasks) ? j.active_tasks : [];
  const ab = $('activeBox');
  if (active.length) {
    ab.replaceChildren(...active.map((s) => el('div', 'task-pill', s)));
    ab.hidden = false;
  } else {
    ab.hidden = true;
    ab.replaceChildren();
  }
  const logs = Array.isArray(j.logs) ? j.logs : [];
  const lb = $('logBox');
  if (logs.length && curLang === 'zh-Hans') {
    lb.replaceChildren(...logs.map((s) => el('div', null, s)));
    lb.hidden = false;
    lb.scrollTop = lb.scrollHeight;
  } else {
    lb.hidden = true;
  }
  if (outputs.length) renderOutputs(j, outputs);

  if (j.state === 'done') return true;
  if (j.state === 'failed') {
    setFailedSteps(outputs);
    setDetail(j.error ? String(j.error) : t.failLabel);
    return true;
  }
  return false;
}

// ---- desktop result actions

async function postJson(url) {
  const resp = await fetch(url, { method: 'POST' });
  const reply = await resp.json();
  return { resp, reply: reply && typeof reply === 'object' ? reply : {} };
}

// Posts to a save route with `busyText` on the button, then shows what
// `outcome(resp, reply)` makes of the answer (the old text if the request fails).
async function desktopPost(btn, busyText, url, outcome) {
  const before = btn.textContent;
  btn.textContent = busyText;
  try {
    const { resp, reply } = await postJson(url);
    btn.textContent = outcome(resp, reply);
  } catch (e) {
    btn.textContent = before;
  }
}

// The line under the results that tells what a save or an open came to.
function showAction(text, bad) {
  const m = $('actionMsg');
  m.textContent = text || '';
  m.classList.toggle('bad', !!bad);
}

// "shown", "starting" or "failed": the file manager after a save (an older
// reply has only the "revealed" flag).
function revealOutcome(reply) {
  if (['shown', 'starting', 'failed'].includes(reply.reveal)) return reply.reveal;
  return reply.revealed === false ? 'failed' : 'shown';
}

// Where a save went, and whether the file manager could show it.
function showSaved(path, reply) {
  const t = L();
  const how = revealOutcome(reply);
  const fm = how === 'failed' ? t.fmNotShown : how === 'starting' ? t.fmStarting : t.shownInFm;
  showAction(t.savedTo(String(path || '')) + ' · ' + fm, how === 'failed');
}

function saveFailed(text) {
  showAction(text, true);
  return text;
}

function desktopSaveAll(id, btn) {
  return desktopPost(btn, L().savingAll, jobUrl(id) + '/save-all', (resp, reply) => {
    if (resp.ok && reply.ok === true && Number(reply.count) > 0) {
      showSaved(reply.folder, reply);
      return L().savedAll(Number(reply.count));
    }
    if (resp.ok && reply.ok === true) return saveFailed(L().failed + ': ' + L().saveNone);
    return saveFailed(L().failed + ': ' + (reply.error || resp.status));
  });
}

function desktopSaveKind(id, kind, btn) {
  return desktopPost(btn, L().saving, jobUrl(id) + '/save/' + encodeURIComponent(kind), (resp, reply) => {
    if (!resp.ok || reply.ok !== true) return saveFailed(L().failed + (reply.error ? ': ' + reply.error : ''));
    showSaved(reply.saved_path, reply);
    return L().saved;
  });
}

// Opens a result with the desktop's own application; the server answers
// whether the opener finished, was still starting ("starting") or failed.
async function desktopOpenKind(id, kind, btn) {
  if (btn && btn.dataset.busy) return;
  const before = btn ? btn.textContent : '';
  if (btn) { btn.dataset.busy = '1'; btn.textContent = L().opening; }
  let error = null;
  let starting = false;
  try {
    const resp = await fetch(jobUrl(id) + '/open/' + encodeURIComponent(kind), { method: 'POST' });
    const reply = readJson(await resp.text());
    if (!resp.ok || reply.ok === false) error = reply.error || (resp.ok ? L().failed : String(resp.status));
    starting = reply.state === 'starting';
  } catch (e) {
    error = L().failed;
  }
  if (btn) { delete btn.dataset.busy; btn.textContent = before; }
  if (!error) { showAction(starting ? L().openStarting : ''); return; }
  showAction(L().openFailed + ': ' + error, true);
  if (btn) {
    btn.textContent = L().failed + ': ' + error;
    setTimeout(() => { btn.textContent = before; }, 4000);
  }
}

// ---- start-up

// Without a compile service HTML5 and PDF cannot be made: their cards are
// off and say why, and the privacy texts may promise that nothing leaves.
function applyBuild() {
  if (hasCompileService) return;
  for (const [chip, box] of [['chipHtml', 'outHtml'], ['chipPdf', 'outPdf']]) {
    $(box).checked = false;
    $(box).disabled = true;
    $(box).setAttribute('aria-describedby', 'outputsWhy');
    $(chip).classList.add('off');
  }
  $('outputsWhy').hidden = false;
  document.querySelector('[data-i18n=badge]').setAttribute('data-i18n', 'badgeLocal');
  document.querySelector('[data-i18n=footPrivNote]').setAttribute('data-i18n', 'footPrivNoteLocal');
}

// The link to the releases page is shown only when a package is there to download.
async function showDownloadsLink() {
  try {
    const resp = await fetch('/api/v1/releases', { cache: 'no-store' });
    const reply = resp.ok ? await resp.json() : {};
    const list = reply && Array.isArray(reply.releases) ? reply.releases : [];
    $('dlLink').hidden = !list.some((p) => p && p.available === true);
  } catch (e) { /* no list: no link */ }
}

function start() {
  if (isDesktop) document.body.classList.add('desktop');
  curLang = detectLang();
  applyBuild();
  for (const [chip, box] of [['chipPptx', 'outPptx'], ['chipHtml', 'outHtml'], ['chipPdf', 'outPdf']]) {
    const sync = () => $(chip).classList.toggle('on', $(box).checked);
    $(box).addEventListener('change', sync);
    sync();
  }
  // Focus moves to the panel when a run starts.
  $('progPanel').tabIndex = -1;
  const drop = $('drop');
  const input = $('fileInput');
  drop.addEventListener('click', () => input.click());
  drop.addEventListener('keydown', (e) => { if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); input.click(); } });
  drop.addEventListener('dragover', (e) => { e.preventDefault(); drop.classList.add('over'); });
  drop.addEventListener('dragenter', (e) => { e.preventDefault(); drop.classList.add('over'); });
  drop.addEventListener('dragleave', () => drop.classList.remove('over'));
  drop.addEventListener('drop', (e) => {
    e.preventDefault();
    drop.classList.remove('over');
    const files = e.dataTransfer && e.dataTransfer.files;
    if (files && files.length) upload(files[0], files.length > 1 ? L().oneAtATime(files.length, files[0].name) : '');
  });
  input.addEventListener('click', (e) => e.stopPropagation());
  input.addEventListener('change', () => {
    if (input.files && input.files.length) upload(input.files[0]);
    input.value = '';
  });
  $('demoBtn').addEventListener('click', (e) => { e.stopPropagation(); runDemo(); });
  $('langSel').addEventListener('change', (e) => setLang(e.target.value));

  if (!isDesktop) {
    showDownloadsLink();
    $('privacyBar').hidden = false;
    // Zero-upload needs a compile service and an engine on this origin; else
    // the box is off and says why (said once: not under the cards too).
    const zu = $('zeroUploadChk');
    const why = !hasCompileService ? 'noCompileService' : !originCompiles ? 'zuNotHere' : null;
    zu.checked = !why;
    zu.disabled = !!why;
    $('zeroUploadWhy').hidden = !why;
    if (why) {
      $('zeroUploadWhy').setAttribute('data-i18n', why);
      zu.setAttribute('aria-describedby', 'zeroUploadWhy');
      $('outputsWhy').hidden = true;
      for (const box of ['outHtml', 'outPdf']) if ($(box).disabled) $(box).setAttribute('aria-describedby', 'zeroUploadWhy');
    }
    // While it is on, the cards of what it does not make are dimmed.
    const toggle = () => {
      const on = zu.checked;
      $('redactWrap').hidden = !on;
      $('chipPptx').classList.toggle('dim', on);
      $('chipPdf').classList.toggle('dim', on);
    };
    zu.addEventListener('change', toggle);
    toggle();
  }
  applyLang();

  // Leaving the page would lose a result that exists only in this page.
  window.addEventListener('beforeunload', (e) => {
    if (lastBlobUrl) { e.preventDefault(); e.returnValue = ''; }
  });

  // A reload re-attaches to the job followed before.
  const saved = readJson(storageGet('sessionStorage', JOB_KEY) || '');
  if (typeof saved.id === 'string' && saved.id) {
    if (saved.plan && typeof saved.plan === 'object') {
      curJobPlan = { pptx: !!saved.plan.pptx, html: !!saved.plan.html, pdf: !!saved.plan.pdf };
    }
    $('progPanel').hidden = false;
    busy = true;
    setStatus('', true);
    startTicker();
    watchJob(saved.id);
  }
}

start();
