'use strict';
// Set by the server that sends the page: true when this program serves it,
// which has no compile service next to it.
const isThinClient = __TEVLO_THIN_CLIENT__;
// Set by the server too: false when this build has no compile service, so
// HTML5 and PDF cannot be made.
const hasCompileService = __TEVLO_COMPILE_SERVICE__;

const I18N = {
  'zh-Hans': {
    docTitle: 'Brimsel — PPT 极速瘦身 · 单文件 HTML5 · 高清 PDF',
    badge: '本地离线 · 隐私安全',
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
    footPrivNote: '所有处理均在本机完成，文稿不会离开您的电脑',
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
    saveNone: '没有可保存的文件', jobGone: '任务已不存在（服务器可能已重启），请重新开始',

    savedTo: (p) => `已保存到：${p}`, shownInFm: '已在文件管理器中显示', fmNotShown: '未能打开文件管理器',
    opening: '正在打开...', openFailed: '无法打开'
  },
  en: {
    docTitle: 'Brimsel — PPTX Compressor · Single-File HTML5 · Vector PDF',
    badge: 'Offline · Private',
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
    footPrivNote: 'Everything runs on this computer; your decks never leave it',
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
    slidesUnit: (n) => `${n} slides`,
    doneLabel: 'All exports completed', failLabel: 'Export failed',
    partialLabel: 'Partly completed', skipLine: (what) => `⚠️ Not produced: ${what} (this step was skipped or failed)`,
    saveNone: 'No files to save', jobGone: 'This job no longer exists (the server may have restarted); please start again',

    savedTo: (p) => `Saved to ${p}`, shownInFm: 'shown in the file manager', fmNotShown: 'the file manager could not be opened',
    opening: 'Opening...', openFailed: 'Could not open'
  },
  'zh-Hant': {
    docTitle: 'Brimsel — PPT 極速瘦身 · 單檔 HTML5 · 高清 PDF',
    badge: '本機離線 · 隱私安全',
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
    footPrivNote: '所有處理均在本機完成，文稿不會離開您的電腦',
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
    saveNone: '沒有可儲存的檔案', jobGone: '任務已不存在（伺服器可能已重新啟動），請重新開始',

    savedTo: (p) => `已儲存到：${p}`, shownInFm: '已在檔案管理員中顯示', fmNotShown: '無法開啟檔案管理員',
    opening: '正在開啟...', openFailed: '無法開啟'
  },
  ja: {
    docTitle: 'Brimsel — PPTX 軽量化 · 単一ファイル HTML5 · 高精細 PDF',
    badge: 'ローカル処理 · プライバシー保護',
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
    footPrivNote: 'すべてこのコンピューター上で処理され、資料が外部に出ることはありません',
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
    saveNone: '保存できるファイルがありません', jobGone: 'このジョブはもう存在しません（サーバーが再起動した可能性があります）。もう一度開始してください',

    savedTo: (p) => `保存先：${p}`, shownInFm: 'ファイルマネージャーで表示しました', fmNotShown: 'ファイルマネージャーを開けませんでした',
    opening: '開いています...', openFailed: '開けませんでした'
  },
  ko: {
    docTitle: 'Brimsel — PPTX 초경량화 · 단일 파일 HTML5 · 고화질 PDF',
    badge: '로컬 처리 · 개인정보 보호',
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
    footPrivNote: '모든 처리는 이 컴퓨터에서 이루어지며 문서는 외부로 나가지 않습니다',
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
    saveNone: '저장할 파일이 없습니다', jobGone: '작업이 더 이상 존재하지 않습니다(서버가 다시 시작되었을 수 있음). 다시 시작하세요',

    savedTo: (p) => `저장 위치: ${p}`, shownInFm: '파일 관리자에 표시했습니다', fmNotShown: '파일 관리자를 열 수 없습니다',
    opening: '여는 중...', openFailed: '열 수 없음'
  },
  de: {
    docTitle: 'Brimsel — PPTX-Verkleinerung · HTML5 als eine Datei · Vektor-PDF',
    badge: 'Offline · Privat',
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
    footPrivNote: 'Alles läuft auf diesem Computer; Ihre Präsentationen verlassen ihn nie',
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
    slidesUnit: (n) => `${n} Folien`,
    doneLabel: 'Alle Exporte abgeschlossen', failLabel: 'Export fehlgeschlagen',
    partialLabel: 'Teilweise abgeschlossen', skipLine: (what) => `⚠️ Nicht erzeugt: ${what} (Schritt übersprungen oder fehlgeschlagen)`,
    saveNone: 'Keine Dateien zum Speichern', jobGone: 'Dieser Auftrag existiert nicht mehr (der Server wurde evtl. neu gestartet); bitte neu beginnen',

    savedTo: (p) => `Gespeichert unter ${p}`, shownInFm: 'im Dateimanager angezeigt', fmNotShown: 'der Dateimanager ließ sich nicht öffnen',
    opening: 'Wird geöffnet...', openFailed: 'Öffnen fehlgeschlagen'
  },
  fr: {
    docTitle: 'Brimsel — Compression PPTX · HTML5 en un fichier · PDF vectoriel',
    badge: 'Hors ligne · Confidentiel',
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
    footPrivNote: 'Tout est traité sur cet ordinateur ; vos présentations ne le quittent jamais',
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
    slidesUnit: (n) => `${n} diapositives`,
    doneLabel: 'Toutes les exportations sont terminées', failLabel: 'Échec de l’exportation',
    partialLabel: 'Terminé en partie', skipLine: (what) => `⚠️ Non produit : ${what} (étape ignorée ou en échec)`,
    saveNone: 'Aucun fichier à enregistrer', jobGone: 'Cette tâche n’existe plus (le serveur a peut-être redémarré) ; veuillez recommencer',

    savedTo: (p) => `Enregistré dans ${p}`, shownInFm: 'affiché dans le gestionnaire de fichiers',
    fmNotShown: 'impossible d’ouvrir le gestionnaire de fichiers', opening: 'Ouverture...', openFailed: 'Impossible d’ouvrir'
  },
  es: {
    docTitle: 'Brimsel — Compresor de PPTX · HTML5 en un archivo · PDF vectorial',
    badge: 'Sin conexión · Privado',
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
    footPrivNote: 'Todo se procesa en este equipo; tus presentaciones nunca salen de él',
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
    slidesUnit: (n) => `${n} diapositivas`,
    doneLabel: 'Todas las exportaciones completadas', failLabel: 'Error en la exportación',
    partialLabel: 'Completado en parte', skipLine: (what) => `⚠️ No generado: ${what} (paso omitido o fallido)`,
    saveNone: 'No hay archivos para guardar', jobGone: 'Esta tarea ya no existe (puede que el servidor se haya reiniciado); vuelve a empezar',

    savedTo: (p) => `Guardado en ${p}`, shownInFm: 'se muestra en el gestor de archivos', fmNotShown: 'no se pudo abrir el gestor de archivos',
    opening: 'Abriendo...', openFailed: 'No se pudo abrir'
  }
};

// Output notes rebuilt from the server's Chinese note, by language.
const NOTE_TEXTS = {
  en: {
    pptx: (m) => `${m[1]} → ${m[2]} (-${m[3]} · 100% layout & animations preserved)`,
    html: (sz, cnt) => `${sz} · ${cnt} · Click-to-play animations & embedded video`,
    pdf: (sz, cnt) => `${sz} · ${cnt} · Selectable vector text, ready to share`
  },
  'zh-Hant': {
    pptx: (m) => `${m[1]} → ${m[2]}（省 ${m[3]} · 原排版動畫 100% 保留）`,
    html: (sz, cnt) => `${sz} · ${cnt} · 點擊即播動畫與影音`,
    pdf: (sz, cnt) => `${sz} · ${cnt} · 可選取向量文字，分享秒開`
  },
  ja: {
    pptx: (m) => `${m[1]} → ${m[2]}（${m[3]}削減・レイアウト＆アニメーション完全維持）`,
    html: (sz, cnt) => `${sz} · ${cnt} · 動画・アニメーション対応の単一ファイル`,
    pdf: (sz, cnt) => `${sz} · ${cnt} · テキスト選択可能な高精細ベクターPDF`
  },
  ko: {
    pptx: (m) => `${m[1]} → ${m[2]} (-${m[3]} · 원본 서식·애니메이션 100% 유지)`,
    html: (sz, cnt) => `${sz} · ${cnt} · 애니메이션 및 동영상 바로 재생`,
    pdf: (sz, cnt) => `${sz} · ${cnt} · 텍스트 선택 가능한 고화질 벡터 PDF`
  },
  de: { pptx: (m) => `${m[1]} → ${m[2]} (-${m[3]} · 100% Layout & Animationen erhalten)` },
  fr: { pptx: (m) => `${m[1]} → ${m[2]} (-${m[3]} · 100 % mise en page et animations préservées)` },
  es: { pptx: (m) => `${m[1]} → ${m[2]} (-${m[3]} · 100% diseño y animaciones conservados)` }
};

const KINDS = ['pptx', 'html', 'pdf'];
const STEP_ORDER = ['upload', 'pptx', 'html', 'pdf'];
const KIND_ICON = { pptx: '📦', html: '🌐', pdf: '📄' };
const KIND_TITLE_KEY = { pptx: 'outPptxTitle', html: 'outHtmlTitle', pdf: 'outPdfTitle' };
const LANG_KEY = 'brimsel_lang';
const JOB_KEY = 'brimsel_job';
const IDLE_POLL_MS = 15000;
const MAX_RETRY_MS = 10000;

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

function startTicker() {
  stopTicker();
  tickStart = performance.now();
  $('timer').textContent = '0.0s';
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
    box.classList.remove('active', 'done', 'skip', 'missed');
    if (step !== 'upload' && !curJobPlan[step]) box.classList.add('skip');
    else if (missing && missing.includes(step)) box.classList.add('missed');
    else if (idx >= 0 && i < idx) box.classList.add('done');
    else if (idx >= 0 && i === idx) box.classList.add('active');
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
  showAction('');
  startTicker();
}

function runFailed(text) {
  stopTicker();
  $('bar').classList.remove('running');
  setStatus(text, false);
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
  beginPanel(barPct, phase, statusText, detailText);
  return runGen;
}

function upload(file) {
  if (!isDesktop && $('zeroUploadChk').checked) { runZeroUpload(file); return; }
  const plan = { pptx: $('outPptx').checked, html: $('outHtml').checked, pdf: $('outPdf').checked };
  if (!plan.pptx && !plan.html && !plan.pdf) { alert(L().alertFmt); return; }
  const t = L();
  const gen = beginRun(plan, 2, 'upload', t.uploading + file.name + ' ...', t.fileSize + mib(file.size, 1) + ' MB');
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
  xhr.upload.onprogress = (ev) => {
    if (gen !== runGen || !ev.lengthComputable || !(ev.total > 0)) return;
    const p = Math.min(100, Math.round(ev.loaded * 100 / ev.total));
    // Drawn once per percent: a large upload reports far more often.
    if (p === shown) return;
    shown = p;
    setBar(Math.max(2, Math.round(p * 0.05)));
    setStatus(L().uploading + file.name + ' (' + p + '%)', true);
    setDetail(mib(ev.loaded, 1) + ' MB / ' + mib(ev.total, 1) + ' MB');
  };
  xhr.onload = () => {
    if (gen !== runGen) return;
    const reply = readJson(xhr.responseText);
    if (xhr.status < 200 || xhr.status > 299) {
      runFailed(L().failed + ': ' + (reply.error || xhr.status));
      return;
    }
    watchJob(reply.job_id);
  };
  xhr.onerror = () => { if (gen === runGen) runFailed(L().failed); };
  xhr.send(fd);
}

async function runDemo() {
  const t = L();
  const gen = beginRun({ pptx: true, html: true, pdf: true }, 6, 'pptx', t.demoLoading, t.demoDetail);
  try {
    const resp = await fetch('/api/v1/demo?lang=' + encodeURIComponent(curLang), { method: 'POST' });
    const reply = await resp.json();
    if (gen !== runGen) return;
    if (!resp.ok) { runFailed(L().failed + ': ' + ((reply && reply.error) || resp.status)); return; }
    watchJob(reply.job_id);
  } catch (e) {
    if (gen === runGen) runFailed(L().failed);
  }
}

async function runZeroUpload(file) {
  const gen = beginRun({ pptx: false, html: true, pdf: false }, 4, 'html', '🛡️ 正在浏览器本地零上传处理...',
    '原始大小 ' + mib(file.size, 2) + ' MB · 音视频与图片绝不上传服务器');
  try {
    if (!window.TevloZeroUpload) throw new Error('零上传引擎未能加载');
    const r = await window.TevloZeroUpload.runZeroUploadHtml5(file, {
      preset: $('preset').value,
      theme: $('theme').value,
      watermark: $('watermark').value.trim(),
      disableMediaDownload: $('noMediaDl').checked,
      scorm: $('scorm').checked,
      redactText: $('redactTextChk') ? $('redactTextChk').checked : true,
      onProgress: (pct, msg) => {
        if (gen !== runGen) return;
        setBar(pct);
        setStatus(String(msg) + ' (' + pct + '%)', true);
      }
    });
    if (gen !== runGen) { URL.revokeObjectURL(r.blobUrl); return; }
    lastBlobUrl = r.blobUrl;
    stopTicker(r.elapsedMs);
    setBar(100, false);
    setPhase('done');
    setStatus('✅ 零上传隐私转换完成 (100%)', false);
    const savedPct = r.originalBytes > 0 ? Math.max(0, (1 - r.skeletonBytes / r.originalBytes) * 100).toFixed(1) : '100';
    setDetail(r.slideCount + ' 页 · 原文件 ' + mib(r.originalBytes, 2) + ' MB → 仅发送骨架 ' +
      (r.skeletonBytes / 1024).toFixed(1) + ' KB（零上传 ' + savedPct + '%）· 本地保留 ' + r.mediaLocalCount +
      ' 个媒体 · 脱敏还原 ' + r.redactedCount + ' 处文本');
    const row = outRow('🛡️ 🌐 单文件 HTML5 课件（零上传本地拼装）', r.fileName,
      mib(r.outputBytes, 2) + ' MB · ' + r.slideCount + ' 页 · 媒体 0 字节外传 · 含防下载与真全屏');
    row.actions.append(linkAction('btn', '在线播放', r.blobUrl, { newTab: true }),
      linkAction('btn ghost', '下载 HTML', r.blobUrl, { download: r.fileName }));
    $('result').append(row.row);
  } catch (e) {
    if (gen !== runGen) return;
    runFailed('❌ 零上传转换失败');
    let msg = e && e.message ? e.message : String(e);
    if (e && e.status === 501) {
      msg = '本程序的服务器不含云端编译引擎（HTTP 501），零上传模式在这里无法完成。请取消勾选「零上传隐私模式」后重新选择文件，由本机服务器处理。（' + msg + '）';
    }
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
  // A stream that stays quiet is checked once by a status request.
  const armIdle = () => {
    clearTimeout(idleTimer);
    idleTimer = setTimeout(() => {
      if (gen === runGen) pollOnce(id, gen).then((again) => { if (again && gen === runGen) armIdle(); });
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
async function statusOnce(id, gen) {
  const resp = await fetch(jobUrl(id), { cache: 'no-store' });
  if (gen !== runGen) return false;
  if (resp.status === 404) { jobGone(); return false; }
  if (!resp.ok) throw new Error('HTTP ' + resp.status);
  const j = await resp.json();
  if (gen !== runGen) return false;
  if (renderJob(j)) { stopFollowing(); return false; }
  return true;
}

function pollOnce(id, gen) { return statusOnce(id, gen).catch(() => true); }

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
}

function kindTitle(kind) {
  return (L()[KIND_TITLE_KEY[kind]] || kind).replace(/^\S+\s+/, '');
}

function locNote(entry, slideCount) {
  const note = String(entry.note || '');
  if (curLang === 'zh-Hans') return note;
  const texts = NOTE_TEXTS[curLang] || NOTE_TEXTS.en;
  if (entry.kind === 'pptx') {
    const m = note.match(/([\d.]+\s*MB)\s*→\s*([\d.]+\s*MB).*?([\d.]+%)/);
    return m ? texts.pptx(m) : note;
  }
  if (entry.kind !== 'html' && entry.kind !== 'pdf') return note;
  const fn = texts[entry.kind] || NOTE_TEXTS.en[entry.kind];
  const szm = note.match(/[\d.]+\s*MB/);
  const cnt = slideCount ? L().slidesUnit(slideCount) : '';
  return fn(szm ? szm[0] : '', cnt);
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
    const r = outRow((KIND_ICON[kind] || '📁') + ' ' + label, String(o.file_name || ''), locNote(o, j.slide_count));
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
  // A finished job fills the bar even when its last report said less.
  setBar(j.state === 'done' ? 100 : pct, running);
  setPhase(j.phase || 'pptx', missing);
  const stage = String(j.stage || '');
  if (running) {
    setStatus(stage + ' (' + pct + '%)', true);
  } else {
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
    setPhase('failed');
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

// Where a save went, and whether the file manager could show it.
function showSaved(path, revealed) {
  const t = L();
  showAction(t.savedTo(String(path || '')) + ' · ' + (revealed === false ? t.fmNotShown : t.shownInFm), revealed === false);
}

function saveFailed(text) {
  showAction(text, true);
  return text;
}

function desktopSaveAll(id, btn) {
  return desktopPost(btn, L().savingAll, jobUrl(id) + '/save-all', (resp, reply) => {
    if (resp.ok && reply.ok === true && Number(reply.count) > 0) {
      showSaved(reply.folder, reply.revealed);
      return L().savedAll(Number(reply.count));
    }
    if (resp.ok && reply.ok === true) return saveFailed(L().failed + ': ' + L().saveNone);
    return saveFailed(L().failed + ': ' + (reply.error || resp.status));
  });
}

function desktopSaveKind(id, kind, btn) {
  return desktopPost(btn, L().saving, jobUrl(id) + '/save/' + encodeURIComponent(kind), (resp, reply) => {
    if (!resp.ok || reply.ok !== true) return saveFailed(L().failed + (reply.error ? ': ' + reply.error : ''));
    showSaved(reply.saved_path, reply.revealed);
    return L().saved;
  });
}

// Opens a result with the desktop's own application; the server waits for
// the opener and answers its failure, which is shown on the button and
// under the results.
async function desktopOpenKind(id, kind, btn) {
  if (btn && btn.dataset.busy) return;
  const before = btn ? btn.textContent : '';
  if (btn) { btn.dataset.busy = '1'; btn.textContent = L().opening; }
  let error = null;
  try {
    const resp = await fetch(jobUrl(id) + '/open/' + encodeURIComponent(kind), { method: 'POST' });
    if (!resp.ok) error = readJson(await resp.text()).error || String(resp.status);
  } catch (e) {
    error = L().failed;
  }
  if (btn) { delete btn.dataset.busy; btn.textContent = before; }
  if (!error) { showAction(''); return; }
  showAction(L().openFailed + ': ' + error, true);
  if (btn) {
    btn.textContent = L().failed + ': ' + error;
    setTimeout(() => { btn.textContent = before; }, 4000);
  }
}

// ---- start-up

function start() {
  if (isDesktop) document.body.classList.add('desktop');
  curLang = detectLang();
  for (const [chip, box] of [['chipPptx', 'outPptx'], ['chipHtml', 'outHtml'], ['chipPdf', 'outPdf']]) {
    const sync = () => $(chip).classList.toggle('on', $(box).checked);
    $(box).addEventListener('change', sync);
    sync();
  }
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
    if (files && files.length) upload(files[0]);
  });
  input.addEventListener('click', (e) => e.stopPropagation());
  input.addEventListener('change', () => {
    if (input.files && input.files.length) upload(input.files[0]);
    input.value = '';
  });
  $('demoBtn').addEventListener('click', (e) => { e.stopPropagation(); runDemo(); });
  $('langSel').addEventListener('change', (e) => setLang(e.target.value));
  applyLang();

  if (!isDesktop) {
    $('dlLink').hidden = false;
    $('privacyBar').hidden = false;
    // This program's own server has no compile service, so there the server
    // path is the default.
    $('zeroUploadChk').checked = !isThinClient;
    const toggle = () => {
      const on = $('zeroUploadChk').checked;
      $('redactWrap').hidden = !on;
      $('chipPptx').style.opacity = on ? '0.45' : '1';
      $('chipPdf').style.opacity = on ? '0.45' : '1';
    };
    $('zeroUploadChk').addEventListener('change', toggle);
    toggle();
  }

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
    setStatus('', true);
    startTicker();
    watchJob(saved.id);
  }
}

start();
