/*
 * Builds the English and Chinese text tables, picks one from the locale environment variables,
 * fills its {LOGS} and kill-hint placeholders once, and later fills %s and %d places through
 * Format. Load reads the language through uiLanguage and hands it to ForLanguage, which copies the
 * chosen table and rewrites its placeholder fields in place; the returned Strings is only read
 * afterwards. Format is the only step that consumes arguments, so any text inserted into a format
 * must have its percent signs doubled first, which ForLanguage does for the log place it puts into
 * StartupFailedBody.
 */
#include "desktop/internal/i18n/i18n.h"

#include <cstdlib>

namespace quorvin::desktop::i18n {

namespace {

// Every field is set. Fields holding %d or %s are formats for Format, while {LOGS} and
// {KILLHINT_EN} are filled by ForLanguage and never by Format.
Strings English() {
  return Strings{
      .StateOK = "all targets reachable — monitoring normally",
      .StateWarn = "%d open faults — check the console",
      .StateBusy = "starting / reconnecting…",
      .StateError = "monitoring stopped — click to retry",
      .TooltipFormat = "Quorvin — %s · updated %s",
      .StaleSuffix = " (data may be stale)",
      .MenuOpenConsole = "Open console",
      .MenuRetryAgent = "Retry agent",
      .MenuAutostart = "Start at login",
      .MenuCheckUpdate = "Check for updates",
      .MenuUpdateNotify = "Notify about new versions",
      .MenuAbout = "About Quorvin",
      .MenuExit = "Exit (stops monitoring)",
      .BrowserFailTitle = "Quorvin",
      .BrowserFailBody = "Couldn't open your browser — click the tray icon to retry.",
      .LoginFailBody = "Couldn't prepare a secure login — click the tray icon to try again.",
      .AgentSuperseded = "Local agent stopped: another instance owns this identity.",
      .AgentFailed = "Local agent failed to start: %s. Retrying — see logs.",
      .ListenChangedTitle = "Quorvin",
      .ListenChangedBody = "Listen address changed — the console is now at %s. Use \"Open console\" to reopen it.",
      .ListenFallbackBody = "The saved listen address could not be used — the console is at %s instead. Check the listen setting.",
      .UpdateAvailable = "New version %s is available — click this notification to get it.",
      .UpdateAvailableNoVersion = "A new version is available — click this notification to get it.",
      .UpdateAvailablePlain = "New version %s is available.",
      .UpdateAvailablePlainNoVersion = "A new version is available.",
      .UpdateAvailableAsk = "New version %s is available.\n\nGet it now?",
      .UpdateAvailableAskNoVersion = "A new version is available.\n\nGet it now?",
      .UpdateNone = "You are up to date (%s).",
      .UpdateChecking = "Checking for updates…",
      .UpdateFailed = "Update check failed — please try again later.",
      .UpdateNotifyFailed = "Couldn't update the new-version notification setting.",
      .AboutBody = "Quorvin Desktop %s\nAll-in-one local network monitoring.",
      .AutostartFailed = "Couldn't update the start-at-login setting.",
      .FatalTitle = "Quorvin",
      .AlreadyRunningBody = "Quorvin is already running but is not responding. {KILLHINT_EN}",
      .StartupFailedBody = "Quorvin could not start: %s\nSee the log in {LOGS}.",
      .ServerStoppedBody = "The Quorvin server stopped unexpectedly. See the log in {LOGS}.",
      .TrayLostBody = "Quorvin lost its tray icon and could not restore it. Monitoring is shutting down — relaunch Quorvin. See the log in {LOGS}.",
      .PortBusyBody = "Quorvin could not listen on its port — another program is using it. Close that program or free the port, then launch Quorvin again. See the log in {LOGS}.",
  };
}

// Has the same fields as English; its placeholders are {LOGS} and {KILLHINT_ZH}, so only the
// Chinese hint replacement in ForLanguage changes this table.
Strings Chinese() {
  return Strings{
      .StateOK = "一切正常，所有目标可达",
      .StateWarn = "有 %d 个进行中的故障，请查看",
      .StateBusy = "正在启动 / 重连，请稍候…",
      .StateError = "监测已停止，点击图标重试",
      .TooltipFormat = "Quorvin — %s · 更新于 %s",
      .StaleSuffix = "（数据可能过期）",
      .MenuOpenConsole = "打开控制台",
      .MenuRetryAgent = "重试探针",
      .MenuAutostart = "开机启动",
      .MenuCheckUpdate = "检查更新",
      .MenuUpdateNotify = "新版本提醒",
      .MenuAbout = "关于 Quorvin",
      .MenuExit = "退出（停止监测）",
      .BrowserFailTitle = "Quorvin",
      .BrowserFailBody = "无法打开浏览器——点击托盘图标重试。",
      .LoginFailBody = "无法准备安全登录——点击托盘图标重试。",
      .AgentSuperseded = "本地探针已停止：该身份已被另一个实例占用。",
      .AgentFailed = "本地探针启动失败：%s。正在重试——详见日志。",
      .ListenChangedTitle = "Quorvin",
      .ListenChangedBody = "监听地址已变更——控制台现位于 %s。请通过「打开控制台」重新打开。",
      .ListenFallbackBody = "保存的监听地址无法使用——控制台现改用 %s。请检查监听设置。",
      .UpdateAvailable = "发现新版本 %s——点击此通知前往获取。",
      .UpdateAvailableNoVersion = "发现新版本——点击此通知前往获取。",
      .UpdateAvailablePlain = "发现新版本 %s。",
      .UpdateAvailablePlainNoVersion = "发现新版本。",
      .UpdateAvailableAsk = "发现新版本 %s。\n\n现在前往获取吗？",
      .UpdateAvailableAskNoVersion = "发现新版本。\n\n现在前往获取吗？",
      .UpdateNone = "当前已是最新版本（%s）。",
      .UpdateChecking = "正在检查更新……",
      .UpdateFailed = "检查更新失败——请稍后重试。",
      .UpdateNotifyFailed = "无法更新新版本提醒设置。",
      .AboutBody = "Quorvin 桌面版 %s\n本地网络监测一体化应用。",
      .AutostartFailed = "无法更新开机启动设置。",
      .FatalTitle = "Quorvin",
      .AlreadyRunningBody = "Quorvin 已在运行但未响应。{KILLHINT_ZH}",
      .StartupFailedBody = "Quorvin 无法启动：%s\n日志见 {LOGS}。",
      .ServerStoppedBody = "Quorvin 服务器意外停止。日志见 {LOGS}。",
      .TrayLostBody = "Quorvin 丢失了托盘图标且无法恢复。监测正在关闭——请重新启动 Quorvin。日志见 {LOGS}。",
      .PortBusyBody = "Quorvin 无法监听其端口——该端口正被其他程序占用。请关闭该程序或释放端口后重新启动 Quorvin。日志见 {LOGS}。",
  };
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes just past the inserted text, so a replacement that contains from is not
  // scanned again and cannot loop: replacing % with %% in 100% gives 100%%, and the next search
  // starts after both signs.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable and one set to the empty string both come back empty, so callers treat them
  // alike.
  return v != nullptr ? v : "";
}

}  // namespace

std::string uiLanguage() {
  std::string language = Env("LANGUAGE");
  // LANGUAGE is a colon list and wins when non-empty: for zh_CN:en_GB only zh_CN is returned, even
  // if LC_ALL or LANG names another language.
  if (!language.empty()) return language.substr(0, language.find(':'));
  // The order is LC_ALL, then LC_MESSAGES, then LANG. Each value is returned whole, such as
  // zh_CN.UTF-8, because only its first two letters are examined later.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::string v = Env(name);
    if (!v.empty()) return v;
  }
  // With nothing set the language is empty, which isChinese rejects, so the texts fall back to
  // English.
  return "";
}

bool isChinese(std::string_view lang) {
  // The two letters are compared as a pair: zh and ZH match, but Zh and zH do not, and a
  // one-letter text never matches.
  return lang.size() >= 2 && (lang.substr(0, 2) == "zh" || lang.substr(0, 2) == "ZH");
}

Strings ForLanguage(std::string_view lang, std::string_view logs) {
  const bool zh = isChinese(lang);
  Strings s = zh ? Chinese() : English();
  // With no log directory, the texts name standard error in the table's own language.
  const std::string where = !logs.empty() ? std::string(logs) : zh ? "标准错误输出" : "standard error";
  // StartupFailedBody is itself a format: a % in the folder's text must survive Format.
  std::string where_in_format = where;
  // A directory such as /data/100%/logs becomes /data/100%%/logs here, and Format turns it back
  // into a single %. Without the doubling, a %s inside a directory name would consume the cause
  // argument.
  ReplaceAll(where_in_format, "%", "%%");
  ReplaceAll(s.StartupFailedBody, "{LOGS}", where_in_format);
  // These three bodies never pass through Format, so they take the directory unescaped.
  for (std::string* body : {&s.ServerStoppedBody, &s.TrayLostBody, &s.PortBusyBody})
    ReplaceAll(*body, "{LOGS}", where);
  // Both hints are replaced in either table. Each table holds only its own placeholder, so the
  // other replacement finds nothing.
  ReplaceAll(s.AlreadyRunningBody, "{KILLHINT_EN}", "Close it from the system monitor and try again.");
  ReplaceAll(s.AlreadyRunningBody, "{KILLHINT_ZH}", "请在系统监视器中将其关闭后重试。");
  return s;
}

// The environment is read on every call, so the result follows the variables as they are at that
// moment.
Strings Load(std::string_view logs) { return ForLanguage(uiLanguage(), logs); }

// Walks the format once, copying text and taking arguments left to right. A %d takes its argument
// as the given text, with no number conversion.
std::string Format(std::string_view format, std::initializer_list<std::string_view> args) {
  std::string out;
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); i++) {
    // A % that is the last character is copied as it stands.
    if (format[i] != '%' || i + 1 == format.size()) {
      out += format[i];
      continue;
    }
    const char verb = format[i + 1];
    if (verb == '%') {
      out += '%';
      i++;
    } else if ((verb == 's' || verb == 'd') && next != args.end()) {
      out += *next++;
      i++;
    } else {
      // For an unknown verb such as %x the % is kept. Because i is not advanced, the following
      // letter is copied on the next pass.
      out += '%';
    }
  }
  return out;
}

}  // namespace quorvin::desktop::i18n
