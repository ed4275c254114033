// The launcher page's controller: talks to the native side only through
// window.brelix (see docs/bridge.md) and owns every text the page shows.
'use strict';

// Filled in when the page is compiled into the launcher (and by the page tests).
const NEWS_URL = '@BRELIX_NEWS_URL@';
const NEWS_ORIGIN = '@BRELIX_NEWS_ORIGIN@';

const RECHECK_MS = 60000;
const NEWS_WAIT_MS = 9000;
const NEWS_RETRY_MS = 30000;
const CLOSE_AFTER_PLAY_MS = 1500;
const RATE_SMOOTHING_MS = 5000;
const TIME_LEFT_AFTER_MS = 3000;

// Every text the page shows, by language code and key; placeholders are {a}, {b}, {e}.
const TEXTS = {
  en: {
    play: "Play",
    settings: "Settings",
    repair: "Repair files",
    checking: "Checking for updates…",
    verifying: "Checking game files…",
    downloading: "Downloading {a} of {b}",
    installing: "Installing Brelix: {a} of {b}",
    ready: "Ready to play",
    offline: "Can't reach the update server. You can still play.",
    failed: "Update failed: {e}",
    retry: "Retry",
    inuse: "Close the game, then press Retry.",
    setup: "Choose your graphics settings, then close that window to start the game.",
    preparing: "Preparing Windows compatibility (first start only)…",
    starting: "Starting Brelix…",
    launcherUpdate: "Updating the launcher…",
    language: "Game language",
    music: "Music",
    minimize: "Minimize",
    close: "Close",
    langLocked: "You can change the language once updates have finished.",
    newsOff: "News can't load right now.",
    newsHint: "Check your internet connection. We'll keep trying.",
    news: "News",
    statusArea: "Game status",
    leftS: "{a} s left",
    leftM: "{a} min left",
    leftH: "{a} h {b} min left",
    updated: "Updated: {a} downloaded, {b} reused",
    pause: "Pause",
    resume: "Resume",
    paused: "Update paused",
    limit: "Download speed limit",
    limitOff: "No limit",
    limitAt: "Max {a}/s",
    preloading: "Pre-loading the next update: {a} % (release on {b})",
    preloadingNoDate: "Pre-loading the next update: {a} %",
    preloaded: "Next update pre-loaded (release on {b})",
    preloadPaused: "Pre-load paused",
    updatedPreloaded: "Updated: {b} pre-loaded, {a} downloaded",
  },
  es_es: {
    play: "Jugar",
    settings: "Configuración",
    repair: "Reparar archivos",
    checking: "Buscando actualizaciones…",
    verifying: "Comprobando los archivos del juego…",
    downloading: "Descargando {a} de {b}",
    installing: "Instalando Brelix: {a} de {b}",
    ready: "Listo para jugar",
    offline: "No se puede conectar con el servidor de actualizaciones. Aun así puedes jugar.",
    failed: "Error al actualizar: {e}",
    retry: "Reintentar",
    inuse: "Cierra el juego y pulsa Reintentar.",
    setup: "Elige la configuración gráfica y cierra esa ventana para empezar a jugar.",
    preparing: "Preparando la compatibilidad con Windows (solo la primera vez)…",
    starting: "Iniciando Brelix…",
    launcherUpdate: "Actualizando el launcher…",
    language: "Idioma del juego",
    music: "Música",
    minimize: "Minimizar",
    close: "Cerrar",
    langLocked: "Podrás cambiar el idioma cuando terminen las actualizaciones.",
    newsOff: "No se pueden cargar las noticias ahora mismo.",
    newsHint: "Comprueba tu conexión a internet. Lo seguiremos intentando.",
    news: "Noticias",
    statusArea: "Estado del juego",
    leftS: "quedan {a} s",
    leftM: "quedan {a} min",
    leftH: "quedan {a} h {b} min",
    updated: "Actualizado: {a} descargados, {b} reutilizados",
    pause: "Pausar",
    resume: "Reanudar",
    paused: "Actualización en pausa",
    limit: "Límite de velocidad de descarga",
    limitOff: "Sin límite",
    limitAt: "Máx. {a}/s",
    preloading: "Precargando la próxima actualización: {a} % (disponible el {b})",
    preloadingNoDate: "Precargando la próxima actualización: {a} %",
    preloaded: "Próxima actualización precargada (disponible el {b})",
    preloadPaused: "Precarga en pausa",
    updatedPreloaded: "Actualizado: {b} precargados, {a} descargados",
  },
  pt_br: {
    play: "Jogar",
    settings: "Configurações",
    repair: "Reparar arquivos",
    checking: "Procurando atualizações…",
    verifying: "Verificando os arquivos do jogo…",
    downloading: "Baixando {a} de {b}",
    installing: "Instalando o Brelix: {a} de {b}",
    ready: "Pronto para jogar",
    offline: "Não foi possível conectar ao servidor de atualizações. Você ainda pode jogar.",
    failed: "Falha na atualização: {e}",
    retry: "Tentar de novo",
    inuse: "Feche o jogo e clique em Tentar de novo.",
    setup: "Escolha as configurações gráficas e feche essa janela para começar a jogar.",
    preparing: "Preparando a compatibilidade com o Windows (só na primeira vez)…",
    starting: "Iniciando o Brelix…",
    launcherUpdate: "Atualizando o launcher…",
    language: "Idioma do jogo",
    music: "Música",
    minimize: "Minimizar",
    close: "Fechar",
    langLocked: "Você poderá mudar o idioma quando as atualizações terminarem.",
    newsOff: "Não foi possível carregar as notícias agora.",
    newsHint: "Verifique sua conexão com a internet. Vamos continuar tentando.",
    news: "Notícias",
    statusArea: "Status do jogo",
    leftS: "faltam {a} s",
    leftM: "faltam {a} min",
    leftH: "faltam {a} h {b} min",
    updated: "Atualizado: {a} baixados, {b} reaproveitados",
    pause: "Pausar",
    resume: "Retomar",
    paused: "Atualização pausada",
    limit: "Limite de velocidade de download",
    limitOff: "Sem limite",
    limitAt: "Máx. {a}/s",
    preloading: "Pré-carregando a próxima atualização: {a} % (lançamento em {b})",
    preloadingNoDate: "Pré-carregando a próxima atualização: {a} %",
    preloaded: "Próxima atualização pré-carregada (lançamento em {b})",
    preloadPaused: "Pré-carregamento pausado",
    updatedPreloaded: "Atualizado: {b} pré-carregados, {a} baixados",
  },
  id_id: {
    play: "Main",
    settings: "Pengaturan",
    repair: "Perbaiki file",
    checking: "Memeriksa pembaruan…",
    verifying: "Memeriksa file game…",
    downloading: "Mengunduh {a} dari {b}",
    installing: "Memasang Brelix: {a} dari {b}",
    ready: "Siap dimainkan",
    offline: "Tidak dapat terhubung ke server pembaruan. Kamu tetap bisa bermain.",
    failed: "Pembaruan gagal: {e}",
    retry: "Coba lagi",
    inuse: "Tutup game, lalu tekan Coba lagi.",
    setup: "Pilih pengaturan grafis, lalu tutup jendela itu untuk mulai bermain.",
    preparing: "Menyiapkan kompatibilitas Windows (hanya saat pertama kali)…",
    starting: "Memulai Brelix…",
    launcherUpdate: "Memperbarui launcher…",
    language: "Bahasa game",
    music: "Musik",
    minimize: "Perkecil",
    close: "Tutup",
    langLocked: "Bahasa bisa diganti setelah pembaruan selesai.",
    newsOff: "Berita tidak dapat dimuat saat ini.",
    newsHint: "Periksa koneksi internetmu. Kami akan terus mencoba.",
    news: "Berita",
    statusArea: "Status game",
    leftS: "{a} detik lagi",
    leftM: "{a} menit lagi",
    leftH: "{a} jam {b} menit lagi",
    updated: "Diperbarui: {a} diunduh, {b} dipakai ulang",
    pause: "Jeda",
    resume: "Lanjutkan",
    paused: "Pembaruan dijeda",
    limit: "Batas kecepatan unduhan",
    limitOff: "Tanpa batas",
    limitAt: "Maks. {a}/s",
    preloading: "Pra-unduh pembaruan berikutnya: {a} % (rilis {b})",
    preloadingNoDate: "Pra-unduh pembaruan berikutnya: {a} %",
    preloaded: "Pembaruan berikutnya sudah diunduh (rilis {b})",
    preloadPaused: "Pra-unduh dijeda",
    updatedPreloaded: "Diperbarui: {b} dari pra-unduh, {a} diunduh",
  },
  th_th: {
    play: "เล่นเกม",
    settings: "ตั้งค่า",
    repair: "ซ่อมแซมไฟล์",
    checking: "กำลังตรวจหาอัปเดต…",
    verifying: "กำลังตรวจสอบไฟล์เกม…",
    downloading: "กำลังดาวน์โหลด {a} จาก {b}",
    installing: "กำลังติดตั้ง Brelix: {a} จาก {b}",
    ready: "พร้อมเล่น",
    offline: "ไม่สามารถเชื่อมต่อเซิร์ฟเวอร์อัปเดตได้ แต่ยังเล่นเกมได้",
    failed: "อัปเดตไม่สำเร็จ: {e}",
    retry: "ลองอีกครั้ง",
    inuse: "ปิดเกมก่อน แล้วกดลองอีกครั้ง",
    setup: "เลือกการตั้งค่ากราฟิก แล้วปิดหน้าต่างนั้นเพื่อเริ่มเกม",
    preparing: "กำลังเตรียมความเข้ากันได้กับ Windows (เฉพาะครั้งแรก)…",
    starting: "กำลังเริ่ม Brelix…",
    launcherUpdate: "กำลังอัปเดตตัวเปิดเกม…",
    language: "ภาษาของเกม",
    music: "เพลง",
    minimize: "ย่อหน้าต่าง",
    close: "ปิด",
    langLocked: "เปลี่ยนภาษาได้หลังจากอัปเดตเสร็จแล้ว",
    newsOff: "ไม่สามารถโหลดข่าวได้ในขณะนี้",
    newsHint: "โปรดตรวจสอบการเชื่อมต่ออินเทอร์เน็ต ระบบจะลองใหม่อัตโนมัติ",
    news: "ข่าว",
    statusArea: "สถานะเกม",
    leftS: "เหลืออีก {a} วินาที",
    leftM: "เหลืออีก {a} นาที",
    leftH: "เหลืออีก {a} ชม. {b} นาที",
    updated: "อัปเดตแล้ว: ดาวน์โหลด {a} ใช้ซ้ำ {b}",
    pause: "หยุดชั่วคราว",
    resume: "ดำเนินการต่อ",
    paused: "หยุดอัปเดตชั่วคราว",
    limit: "จำกัดความเร็วในการดาวน์โหลด",
    limitOff: "ไม่จำกัด",
    limitAt: "สูงสุด {a}/s",
    preloading: "กำลังโหลดอัปเดตถัดไปล่วงหน้า: {a} % (เปิดให้เล่น {b})",
    preloadingNoDate: "กำลังโหลดอัปเดตถัดไปล่วงหน้า: {a} %",
    preloaded: "โหลดอัปเดตถัดไปไว้แล้ว (เปิดให้เล่น {b})",
    preloadPaused: "หยุดการโหลดล่วงหน้าชั่วคราว",
    updatedPreloaded: "อัปเดตแล้ว: โหลดไว้ล่วงหน้า {b} ดาวน์โหลด {a}",
  },
  vi_vn: {
    play: "Chơi",
    settings: "Cài đặt",
    repair: "Sửa lỗi tệp",
    checking: "Đang kiểm tra cập nhật…",
    verifying: "Đang kiểm tra tệp trò chơi…",
    downloading: "Đang tải {a} / {b}",
    installing: "Đang cài đặt Brelix: {a} / {b}",
    ready: "Sẵn sàng chơi",
    offline: "Không kết nối được máy chủ cập nhật. Bạn vẫn có thể chơi.",
    failed: "Cập nhật thất bại: {e}",
    retry: "Thử lại",
    inuse: "Hãy đóng trò chơi rồi bấm Thử lại.",
    setup: "Chọn cài đặt đồ họa, sau đó đóng cửa sổ đó để bắt đầu chơi.",
    preparing: "Đang chuẩn bị khả năng tương thích Windows (chỉ lần đầu)…",
    starting: "Đang khởi động Brelix…",
    launcherUpdate: "Đang cập nhật trình khởi chạy…",
    language: "Ngôn ngữ trò chơi",
    music: "Nhạc",
    minimize: "Thu nhỏ",
    close: "Đóng",
    langLocked: "Bạn có thể đổi ngôn ngữ sau khi cập nhật xong.",
    newsOff: "Hiện không tải được tin tức.",
    newsHint: "Hãy kiểm tra kết nối mạng. Chúng tôi sẽ tiếp tục thử lại.",
    news: "Tin tức",
    statusArea: "Trạng thái trò chơi",
    leftS: "còn {a} giây",
    leftM: "còn {a} phút",
    leftH: "còn {a} giờ {b} phút",
    updated: "Đã cập nhật: tải {a}, dùng lại {b}",
    pause: "Tạm dừng",
    resume: "Tiếp tục",
    paused: "Đã tạm dừng cập nhật",
    limit: "Giới hạn tốc độ tải xuống",
    limitOff: "Không giới hạn",
    limitAt: "Tối đa {a}/s",
    preloading: "Đang tải trước bản cập nhật tiếp theo: {a} % (phát hành ngày {b})",
    preloadingNoDate: "Đang tải trước bản cập nhật tiếp theo: {a} %",
    preloaded: "Đã tải trước bản cập nhật tiếp theo (phát hành ngày {b})",
    preloadPaused: "Đã tạm dừng tải trước",
    updatedPreloaded: "Đã cập nhật: tải trước {b}, tải {a}",
  },
  zh_cn: {
    play: "开始游戏",
    settings: "设置",
    repair: "修复文件",
    checking: "正在检查更新…",
    verifying: "正在检查游戏文件…",
    downloading: "正在下载 {a} / {b}",
    installing: "正在安装 Brelix：{a} / {b}",
    ready: "准备就绪",
    offline: "无法连接更新服务器，但仍可进入游戏。",
    failed: "更新失败：{e}",
    retry: "重试",
    inuse: "请先关闭游戏，再点击重试。",
    setup: "请选择画面设置，关闭该窗口后即可开始游戏。",
    preparing: "正在准备 Windows 兼容环境（仅首次启动）…",
    starting: "正在启动 Brelix…",
    launcherUpdate: "正在更新启动器…",
    language: "游戏语言",
    music: "音乐",
    minimize: "最小化",
    close: "关闭",
    langLocked: "更新完成后即可切换语言。",
    newsOff: "暂时无法加载新闻。",
    newsHint: "请检查网络连接，我们会自动重试。",
    news: "新闻",
    statusArea: "游戏状态",
    leftS: "剩余 {a} 秒",
    leftM: "剩余 {a} 分钟",
    leftH: "剩余 {a} 小时 {b} 分钟",
    updated: "更新完成：已下载 {a}，复用 {b}",
    pause: "暂停",
    resume: "继续",
    paused: "更新已暂停",
    limit: "下载限速",
    limitOff: "不限速",
    limitAt: "最高 {a}/s",
    preloading: "正在预下载下一次更新：{a}%（{b}发布）",
    preloadingNoDate: "正在预下载下一次更新：{a}%",
    preloaded: "下一次更新已预下载（{b}发布）",
    preloadPaused: "预下载已暂停",
    updatedPreloaded: "更新完成：预下载 {b}，已下载 {a}",
  },
  zh_tw: {
    play: "開始遊戲",
    settings: "設定",
    repair: "修復檔案",
    checking: "正在檢查更新…",
    verifying: "正在檢查遊戲檔案…",
    downloading: "正在下載 {a} / {b}",
    installing: "正在安裝 Brelix：{a} / {b}",
    ready: "準備就緒",
    offline: "無法連線到更新伺服器，但仍可進入遊戲。",
    failed: "更新失敗：{e}",
    retry: "重試",
    inuse: "請先關閉遊戲，再按重試。",
    setup: "請選擇畫面設定，關閉該視窗後即可開始遊戲。",
    preparing: "正在準備 Windows 相容環境（僅首次啟動）…",
    starting: "正在啟動 Brelix…",
    launcherUpdate: "正在更新啟動器…",
    language: "遊戲語言",
    music: "音樂",
    minimize: "最小化",
    close: "關閉",
    langLocked: "更新完成後即可切換語言。",
    newsOff: "暫時無法載入新聞。",
    newsHint: "請檢查網路連線，我們會自動重試。",
    news: "新聞",
    statusArea: "遊戲狀態",
    leftS: "剩餘 {a} 秒",
    leftM: "剩餘 {a} 分鐘",
    leftH: "剩餘 {a} 小時 {b} 分鐘",
    updated: "更新完成：已下載 {a}，重複使用 {b}",
    pause: "暫停",
    resume: "繼續",
    paused: "更新已暫停",
    limit: "下載限速",
    limitOff: "不限速",
    limitAt: "最高 {a}/s",
    preloading: "正在預先下載下一次更新：{a}%（{b}發布）",
    preloadingNoDate: "正在預先下載下一次更新：{a}%",
    preloaded: "下一次更新已預先下載（{b}發布）",
    preloadPaused: "預先下載已暫停",
    updatedPreloaded: "更新完成：預先下載 {b}，已下載 {a}",
  },
};

const DOC_LANG = {
  en: 'en', es_es: 'es', pt_br: 'pt-BR', id_id: 'id',
  th_th: 'th', vi_vn: 'vi', zh_cn: 'zh-CN', zh_tw: 'zh-TW',
};

const bridge = window.brelix;
const $ = (id) => document.getElementById(id);
const el = {
  langbox: $('langbox'), lang: $('lang'), music: $('music'), min: $('min'), close: $('close'),
  news: $('news'), nonews: $('nonews'), newsretry: $('newsretry'),
  status: $('status'), fill: $('fill'), detail: $('detail'), track: document.querySelector('.track'),
  say: $('say'), langtip: $('langtip'),
  play: $('play'), settings: $('settings'), repair: $('repair'), ver: $('ver'), pause: $('pause'),
  limit: $('limit'),
};

// The speed limits the page offers, in bytes per second (0: none); a limit set another way
// (brelixctl limit) joins them.
const LIMITS = [0, 1e6, 2e6, 5e6, 10e6, 20e6, 50e6, 100e6];

let lang = 'en';
let installed = false;
let busy = false;
let offline = false;
let failedAt = null;          // 'install' | 'update' after a failed run
let audio = null;
let musicOn = true;
let volume = 0.35;
let trackNo = 0;
let speed = { first: 0, t: 0, b: 0, v: 0 };
let lastUpdate = null;      // the bytes fetched and reused by the update that just ended
let downloading = false;     // an update's transfers run: Pause is offered
let paused = false;
let speedLimit = 0;          // the saved limit, bytes per second (0: none)
let preload = null;          // the next build, announced ahead of its release: {release_at, done, total}
let preloading = false;      // its pre-load runs beside Play: Pause is offered
let releaseTimer = 0;

let recheckTimer = 0;
let newsTimer = 0;
let retryFlag = false;
let firstTrack = null;        // the pending load of track 0, shared by overlapping starts
let focusReturn = null;       // the control whose focus waits on the status line until it is usable again
let spoken = { phase: '', step: -1 };  // what the live region last said of a running phase

const own = (obj, key) => Object.prototype.hasOwnProperty.call(obj, key);

function t(key, values) {
  const table = own(TEXTS, lang) ? TEXTS[lang] : TEXTS.en;
  let text = own(table, key) ? table[key] : own(TEXTS.en, key) ? TEXTS.en[key] : key;
  for (const [name, value] of Object.entries(values || {})) {
    // A function keeps "$&" and friends in error texts literal.
    text = text.replace('{' + name + '}', () => String(value));
  }
  return text;
}

function size(bytes) {
  const units = ['B', 'KB', 'MB', 'GB'];
  let value = bytes;
  let unit = 0;
  while (value >= 1000 && unit < units.length - 1) {
    value /= 1000;
    unit++;
  }
  // Rates are fractional: bytes still show as a whole number.
  const number = unit === 0 ? String(Math.round(value)) : value.toFixed(value < 10 ? 2 : 1);
  return number + ' ' + units[unit];
}

// "1 February" in the page's language, in local time; null for a time that does not read.
function releaseDay(text) {
  const when = new Date(text);
  if (!text || Number.isNaN(when.getTime())) return null;
  // English days as "1 February", the form its texts use.
  const locale = lang === 'en' || !own(DOC_LANG, lang) ? 'en-GB' : DOC_LANG[lang];
  return new Intl.DateTimeFormat(locale, { day: 'numeric', month: 'long' }).format(when);
}

// The card while the next build pre-loads, or once it is here.
function showPreload() {
  const day = releaseDay(preload.release_at);
  if (preload.done >= preload.total) {
    status(t('ready'), day ? t('preloaded', { b: day }) : '');
    bar(1);
    return;
  }
  if (paused) {
    status(t('preloadPaused'));
  } else {
    const fraction = preload.total ? preload.done / preload.total : 0;
    const percent = Math.floor(fraction * 100);
    status(day ? t('preloading', { a: percent, b: day }) : t('preloadingNoDate', { a: percent }), '',
      { phase: 'preload', fraction });
  }
  bar(preload.total ? preload.done / preload.total : 0);
}

// Fetches the announced build in the background; Play stays enabled. An update or a check that
// needs the store stops it ("stopped"), and the check after them starts it again.
async function startPreload() {
  preloading = true;
  paused = false;
  pauseButton();
  showPreload();
  try {
    await bridge.invoke('preload', {});
    preload.done = preload.total;
    if (!busy) showPreload();
  } catch (err) {
    // Never an error that keeps the player from playing: said under "ready" at most.
    const text = String(err);
    if (!busy && text !== 'stopped' && text !== 'busy') status(t('ready'), text);
  } finally {
    preloading = false;
    paused = false;
    pauseButton();
  }
}

// Once the release time has come, a check within a minute of it (spread, so that launchers do not
// all ask at the same second) finds the release without a restart; then one a minute until it does.
function watchRelease() {
  clearTimeout(releaseTimer);
  const when = preload ? new Date(preload.release_at).getTime() : NaN;
  if (Number.isNaN(when)) return;
  const due = Math.max(when, Date.now()) + RECHECK_MS * Math.random();
  releaseTimer = setTimeout(() => {
    if (busy || Date.now() < when) {
      watchRelease();
    } else {
      run(false);
    }
  }, Math.min(due - Date.now(), 0x7fffffff));  // a longer timer would fire at once
}

function texts() {
  document.documentElement.lang = own(DOC_LANG, lang) ? DOC_LANG[lang] : 'en';
  for (const node of document.querySelectorAll('[data-t]')) node.textContent = t(node.dataset.t);
  for (const node of document.querySelectorAll('[data-t-label]')) node.setAttribute('aria-label', t(node.dataset.tLabel));
  limitOptions();
  for (const [button, key] of [[el.music, 'music'], [el.min, 'minimize'], [el.close, 'close'], [el.limit, 'limit']]) {
    button.title = t(key);
    button.setAttribute('aria-label', t(key));
  }
  el.langbox.dataset.tip = t('langLocked');
  lockLang();
}

// `tick`, for an event of a running phase ({phase, fraction}): the live region says the phase once
// as it starts and then at every tenth of its progress, not at every event.
function status(text, detail, tick) {
  el.status.textContent = text;
  // Keeps the detail line's height when there is nothing to say.
  el.detail.textContent = detail || '\u00a0';
  // A detail takes a second line only where it must be read whole (what an update cost); a
  // download's detail, which changes several times a second, keeps to one.
  el.detail.classList.remove('wrap');
  if (tick) {
    const step = tick.fraction === null ? 0 : Math.floor(tick.fraction * 10);
    if (tick.phase === spoken.phase && step <= spoken.step) return;
    spoken = { phase: tick.phase, step };
    say(text);
    return;
  }
  spoken = { phase: '', step: -1 };
  say(detail ? text + (/[.…:。：]$/.test(text) ? ' ' : '. ') + detail : text);
}

// The polite live region: what it is given is spoken without moving the focus.
function say(message) {
  if (el.say.textContent !== message) el.say.textContent = message;
}

function bar(fraction) {
  if (fraction === null) {
    el.fill.classList.add('busy');
    el.fill.style.width = '';
    el.track.removeAttribute('aria-valuenow');  // no value: the bar says "busy"
    return;
  }
  const clamped = Math.min(1, Math.max(0, fraction));
  el.fill.classList.remove('busy');
  el.fill.style.width = clamped * 100 + '%';
  el.track.setAttribute('aria-valuenow', String(Math.round(clamped * 100)));
}

function controls() {
  keepFocus(() => {
    el.play.disabled = busy || !installed || failedAt === 'install';
    el.settings.disabled = busy || !installed;
    el.repair.disabled = busy;
    el.langbox.classList.toggle('locked', busy);
    el.langbox.dataset.tip = t('langLocked');
    lockLang();
  });
}

// The locked language select keeps its place in the Tab order, so that keyboard and screen-reader
// users meet the reason it is locked (its description, and the tooltip shown on focus); it takes
// no key, click or change meanwhile.
function lockLang() {
  el.lang.setAttribute('aria-disabled', String(busy));
  el.langtip.textContent = busy ? t('langLocked') : '';
}

function langLocked(event) {
  if (el.lang.getAttribute('aria-disabled') !== 'true') return;
  if (event.type === 'keydown' && event.key === 'Tab') return;
  event.preventDefault();
}

const usable = (node) => node.isConnected && !node.disabled && !node.closest('[hidden]');

// A focused control that is disabled or hidden hands the focus to the status line (read out from
// there), and gets it back once it is usable again, unless the player has moved on meanwhile.
function keepFocus(change) {
  const had = document.activeElement;
  change();
  if (had && had !== document.body && had !== el.status && !usable(had)) {
    focusReturn = had;
    el.status.focus();
  } else if (focusReturn && usable(focusReturn) && [el.status, document.body].includes(document.activeElement)) {
    const back = focusReturn;
    focusReturn = null;
    back.focus();
  }
}

// Once the page is ready Play has the focus, unless the player holds it somewhere else.
function focusPlay() {
  if (!el.play.disabled && [el.status, document.body, null].includes(document.activeElement)) el.play.focus();
}

function setRetry(on) {
  retryFlag = on;
  el.repair.dataset.t = on ? 'retry' : 'repair';
  el.repair.textContent = t(el.repair.dataset.t);
}

// Browser language → one of the offered codes.
function pickLang(codes) {
  const nav = (navigator.language || 'en').toLowerCase();
  let pick;
  if (nav.startsWith('zh')) {
    pick = ['tw', 'hk', 'mo', 'hant'].some((part) => nav.includes(part)) ? 'zh_tw' : 'zh_cn';
  } else {
    const byPrefix = new Map([['es', 'es_es'], ['pt', 'pt_br'], ['id', 'id_id'], ['in', 'id_id'],
      ['th', 'th_th'], ['vi', 'vi_vn']]);
    pick = byPrefix.get(nav.slice(0, 2)) || 'en';
  }
  return codes.includes(pick) ? pick : codes[0];
}

async function start() {
  const info = await bridge.invoke('info', {});
  installed = info.installed === true;
  speedLimit = typeof info.speed_limit === 'number' ? info.speed_limit : 0;
  musicOn = info.music === true;
  volume = info.volume;

  const codes = [];
  for (const option of info.langs) {
    const item = document.createElement('option');
    item.value = option.code;
    item.textContent = option.name;
    el.lang.append(item);
    codes.push(option.code);
  }

  lang = info.lang;
  if (!lang || !codes.includes(lang)) {
    lang = pickLang(codes);
    try {
      await bridge.invoke('set_lang', { code: lang });
    } catch {
      // The check still runs; the language is asked for again next start.
    }
  }

  el.lang.value = lang;
  el.ver.textContent = 'v' + info.version;
  texts();
  openNews();
  controls();
  el.music.setAttribute('aria-pressed', String(musicOn));
  if (installed) applyMusic();
  run(false);
}

async function run(repair) {
  busy = true;
  failedAt = null;
  controls();
  status(t('checking'));
  bar(null);
  try {
    const plan = await bridge.invoke('check', { repair: repair === true });
    if (plan.launcher_update) {
      status(t('launcherUpdate'));
      bar(null);
      // The new build restarts the launcher: this page stays busy until it goes.
      await bridge.invoke('self_update', {});
      return;
    }
    offline = plan.offline === true;
    if (offline) {
      busy = false;
      controls();
      clearTimeout(recheckTimer);
      recheckTimer = setTimeout(() => {
        if (offline && !busy) run(false);
      }, RECHECK_MS);
      status(t('offline'));
      bar(1);
      focusPlay();
      return;
    }
    lastUpdate = null;
    if (plan.get_files || plan.delete_files) {
      speed = { first: 0, t: 0, b: 0, v: 0 };
      const announced = preload !== null;
      try {
        await bridge.invoke('update', {});
      } finally {
        downloading = false;
        paused = false;
        pauseButton();
      }
      // An update that was not the release (a language switch, a repair) stopped the pre-load:
      // the check after it starts the pre-load again for what is installed now.
      if (announced && lastUpdate && !(lastUpdate.preloaded > 0)) {
        run(false);
        return;
      }
    }
    installed = true;
    busy = false;
    controls();
    // What the update cost, under "ready" until the next action writes the status again.
    let cost = '';
    if (lastUpdate && lastUpdate.preloaded > 0) {
      cost = t('updatedPreloaded', { a: size(lastUpdate.fetched), b: size(lastUpdate.preloaded) });
    } else if (lastUpdate && lastUpdate.fetched > 0) {
      cost = t('updated', { a: size(lastUpdate.fetched), b: size(lastUpdate.reused) });
    }
    status(t('ready'), cost);
    el.detail.classList.add('wrap');
    bar(1);
    focusPlay();
    applyMusic();
    preload = plan.preload
      ? { release_at: plan.preload.release_at, done: plan.preload.here_bytes, total: plan.preload.total_bytes }
      : null;
    watchRelease();
    if (preload && !preloading) {
      startPreload();
    } else if (preload) {
      showPreload();
    }
  } catch (err) {
    const text = String(err);
    busy = false;
    failedAt = installed ? 'update' : 'install';
    controls();
    status(text.startsWith('in use') ? t('inuse') : t('failed', { e: text }));
    bar(0);
    setRetry(true);
  }
}

// Pause while an update downloads or the next build pre-loads, Resume while it is paused.
function pauseButton() {
  keepFocus(() => {
    el.pause.hidden = !downloading && !preloading;
    el.limit.hidden = !downloading && !preloading;
    el.pause.dataset.t = paused ? 'resume' : 'pause';
    el.pause.textContent = t(el.pause.dataset.t);
  });
}

// A size without the zeros that say nothing: "5 MB", "1.5 MB", "500 KB".
function shortSize(bytes) {
  const [number, unit] = size(bytes).split(' ');
  return (number.includes('.') ? number.replace(/\.?0+$/, '') : number) + ' ' + unit;
}

function limitOptions() {
  const values = LIMITS.includes(speedLimit) ? LIMITS : [...LIMITS, speedLimit].sort((a, b) => a - b);
  el.limit.replaceChildren(...values.map((value) => {
    const option = document.createElement('option');
    option.value = String(value);
    option.textContent = value === 0 ? t('limitOff') : t('limitAt', { a: shortSize(value) });
    return option;
  }));
  el.limit.value = String(speedLimit);
}

// Held by the running update within a second, and saved for the next ones.
async function changeLimit() {
  const chosen = Number(el.limit.value);
  try {
    await bridge.invoke('set_limit', { bytes_per_second: chosen });
  } catch {
    el.limit.value = String(speedLimit);
    return;
  }
  speedLimit = chosen;
  speed = { first: 0, t: 0, b: 0, v: 0 };  // the rate and the time left start afresh
}

async function pauseOrResume() {
  if (!downloading && !preloading) return;
  paused = !paused;
  pauseButton();
  if (!downloading) {
    if (!busy) showPreload();
  } else if (paused) {
    status(t('paused'));
    speed = { first: 0, t: 0, b: 0, v: 0 };  // the rate starts afresh after the pause
  }
  await bridge.invoke(paused ? 'pause' : 'resume', {}).catch(() => {});
}

// The download rate as an exponentially weighted average over about 5 s of the network bytes'
// rate, so that it does not jump with every sample; events closer than 250 ms say too little.
function sampleSpeed(bytes, now) {
  if (speed.t === 0) {
    speed = { first: now, t: now, b: bytes, v: 0 };
    return;
  }
  const ms = now - speed.t;
  if (ms < 250) return;
  const instant = ((bytes - speed.b) * 1000) / ms;
  const weight = speed.v === 0 ? 1 : 1 - Math.exp(-ms / RATE_SMOOTHING_MS);
  speed.v += weight * (instant - speed.v);
  speed.t = now;
  speed.b = bytes;
}

// "45 s left", "3 min left", "1 h 5 min left": rounded up, seconds in steps of 5.
function timeLeft(seconds) {
  const steps = Math.max(5, Math.ceil(seconds / 5) * 5);
  if (steps < 60) return t('leftS', { a: steps });
  const minutes = Math.ceil(seconds / 60);
  if (minutes < 60) return t('leftM', { a: minutes });
  return t('leftH', { a: Math.floor(minutes / 60), b: minutes % 60 });
}

function onProgress(p) {
  if (p.phase === 'verify') {
    status(t('verifying'), p.file, { phase: 'verify', fraction: null });
    bar(p.total ? p.done / p.total : null);
  } else if (p.phase === 'download') {
    if (!downloading) {
      downloading = true;
      pauseButton();
    }
    // A paused update still reports; the card keeps saying it is paused.
    if (paused) return;
    const now = performance.now();
    sampleSpeed(typeof p.fetched === 'number' ? p.fetched : p.done, now);
    const key = installed ? 'downloading' : 'installing';
    const rate = speed.v > 0 ? size(speed.v) + '/s · ' : '';
    // Bytes reused from files on disk count as done the moment they are found, so what is left of
    // the total is what is still to fetch.
    const sampled = speed.v > 0 && now - speed.first >= TIME_LEFT_AFTER_MS;
    const left = sampled ? timeLeft((p.total - p.done) / speed.v) + ' · ' : '';
    status(t(key, { a: size(p.done), b: size(p.total) }), rate + left + p.files_done + ' / ' + p.files_total,
      { phase: 'download', fraction: p.total ? p.done / p.total : null });
    bar(p.total ? p.done / p.total : null);
  } else if (p.phase === 'preload') {
    if (!preload) return;
    preload.done = p.done;
    preload.total = p.total;
    // A check or the start of the game owns the card meanwhile.
    if (!busy) showPreload();
  } else if (p.phase === 'done') {
    lastUpdate = typeof p.fetched === 'number'
      ? { fetched: p.fetched, reused: p.reused || 0, preloaded: p.preloaded || 0 } : null;
  } else if (p.phase === 'prepare') {
    status(t('preparing'));
    bar(null);
  } else if (p.phase === 'setup') {
    status(t('setup'));
    bar(null);
  }
}

async function play() {
  if (busy) return;
  busy = true;
  controls();
  status(t('starting'));
  bar(null);
  try {
    await bridge.invoke('play', {});
    if (audio) audio.pause();
    if (preloading) {
      // The pre-load goes on while the game runs: the window steps aside instead of closing.
      busy = false;
      controls();
      showPreload();
      setTimeout(() => bridge.minimize(), CLOSE_AFTER_PLAY_MS);
      return;
    }
    setTimeout(() => bridge.close(), CLOSE_AFTER_PLAY_MS);
  } catch (err) {
    busy = false;
    controls();
    status(t('failed', { e: String(err) }));
    bar(0);
  }
}

async function settings() {
  try {
    await bridge.invoke('settings', {});
  } catch (err) {
    status(t('failed', { e: String(err) }));
  }
}

function repairOrRetry() {
  if (retryFlag) {
    setRetry(false);
    run(false);
  } else {
    run(true);
  }
}

async function changeLang() {
  if (el.lang.getAttribute('aria-disabled') === 'true') {
    el.lang.value = lang;     // locked: a change that got through anyway is undone
    return;
  }
  const code = el.lang.value;
  try {
    await bridge.invoke('set_lang', { code });
  } catch {
    el.lang.value = lang;     // the select keeps showing the language in force
    return;
  }
  lang = code;
  texts();
  openNews();
  run(false);
}

function toggleMusic() {
  musicOn = !musicOn;
  bridge.invoke('set_music', { on: musicOn, volume }).catch(() => {});
  applyMusic();
}

// Music: the installed client's tracks in a loop, each wrapped in an object URL.
async function loadTrack(n) {
  let bytes;
  try {
    bytes = await bridge.invoke('bgm', { n });
  } catch {
    return null;
  }
  trackNo = n;
  const element = new Audio(URL.createObjectURL(new Blob([bytes], { type: 'audio/mpeg' })));
  element.addEventListener('ended', () => nextTrack(element));
  return element;
}

async function nextTrack(finished) {
  const next = (await loadTrack(trackNo + 1)) || (await loadTrack(0));
  if (!next) return;
  URL.revokeObjectURL(finished.src);
  audio = next;
  if (musicOn) {
    audio.volume = volume;
    audio.play().catch(() => {});
  }
}

async function applyMusic() {
  el.music.setAttribute('aria-pressed', String(musicOn));
  if (!musicOn) {
    if (audio) audio.pause();
    return;
  }
  if (!audio) {
    // Overlapping starts (page start, then a quick check) share one load.
    firstTrack = firstTrack || loadTrack(0).finally(() => { firstTrack = null; });
    const loaded = await firstTrack;
    if (!loaded) return;
    if (!audio) audio = loaded;
    if (!musicOn) return;
  }
  audio.volume = volume;
  audio.play().catch(() => {});
}

// News: the website in a frame, shown only once it says it is ready.
function openNews() {
  el.news.classList.remove('ready');
  el.nonews.hidden = true;
  el.news.src = NEWS_URL + '&hl=' + encodeURIComponent(lang);
  clearTimeout(newsTimer);
  newsTimer = setTimeout(newsDown, NEWS_WAIT_MS);
}

function newsDown() {
  el.nonews.hidden = false;
  newsTimer = setTimeout(openNews, NEWS_RETRY_MS);
}

function onMessage(event) {
  if (event.origin !== NEWS_ORIGIN || event.source !== el.news.contentWindow) return;
  const data = event.data;
  if (data === null || typeof data !== 'object') return;
  if (data.type === 'ready') {
    clearTimeout(newsTimer);
    el.news.classList.add('ready');
    el.nonews.hidden = true;
  } else if (data.type === 'open' && typeof data.url === 'string') {
    // The native side decides which links may open.
    bridge.invoke('open_link', { url: data.url }).catch(() => {});
  }
}

el.play.addEventListener('click', play);
el.settings.addEventListener('click', settings);
el.repair.addEventListener('click', repairOrRetry);
el.pause.addEventListener('click', pauseOrResume);
el.limit.addEventListener('change', changeLimit);
el.lang.addEventListener('change', changeLang);
for (const type of ['keydown', 'mousedown']) el.lang.addEventListener(type, langLocked);
document.addEventListener('focusin', (event) => {
  if (event.target !== el.status) focusReturn = null;
});
el.music.addEventListener('click', toggleMusic);
el.min.addEventListener('click', () => bridge.minimize());
el.close.addEventListener('click', () => bridge.close());
el.newsretry.addEventListener('click', openNews);
window.addEventListener('message', onMessage);
window.addEventListener('contextmenu', (event) => event.preventDefault());
window.addEventListener('online', () => {
  if (!el.nonews.hidden) openNews();
  if (offline && !busy) run(false);
});
bridge.listen('progress', onProgress);

start();
