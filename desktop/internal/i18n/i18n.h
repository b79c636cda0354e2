// The desktop's user-facing texts in English or Chinese, chosen once at start from the user's
// locale, and the filling of their %s/%d places. Load runs once before other tasks start; a
// Strings record is a plain value, read freely from any thread afterwards.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace quorvin::desktop::i18n {

// One text per key. Texts with %d or %s are formats for Format.
struct Strings {
  std::string StateOK;
  std::string StateWarn;
  std::string StateBusy;
  std::string StateError;
  std::string TooltipFormat;
  std::string StaleSuffix;
  std::string MenuOpenConsole;
  std::string MenuRetryAgent;
  std::string MenuAutostart;
  std::string MenuCheckUpdate;
  std::string MenuUpdateNotify;
  std::string MenuAbout;
  std::string MenuExit;
  std::string BrowserFailTitle;
  std::string BrowserFailBody;
  std::string LoginFailBody;
  std::string AgentSuperseded;
  std::string AgentFailed;
  std::string ListenChangedTitle;
  std::string ListenChangedBody;
  std::string ListenFallbackBody;
  std::string UpdateAvailable;
  std::string UpdateAvailableNoVersion;
  std::string UpdateAvailablePlain;
  std::string UpdateAvailablePlainNoVersion;
  std::string UpdateAvailableAsk;
  std::string UpdateAvailableAskNoVersion;
  std::string UpdateNone;
  std::string UpdateChecking;
  std::string UpdateFailed;
  std::string UpdateNotifyFailed;
  std::string AboutBody;
  std::string AutostartFailed;
  std::string FatalTitle;
  std::string AlreadyRunningBody;
  std::string StartupFailedBody;
  std::string ServerStoppedBody;
  std::string TrayLostBody;
  std::string PortBusyBody;
};

// The locale's language as the user's environment gives it: the first entry of LANGUAGE, else
// the first non-empty of LC_ALL, LC_MESSAGES and LANG; empty when there is none.
std::string uiLanguage();

// Chinese exactly when the language text begins with "zh" or "ZH".
bool isChinese(std::string_view lang);

// The table of one language with its placeholders filled. logs is the directory of the log
// file the texts point to; empty when there is no log file, whose lines then go to standard
// error, and the texts say so.
Strings ForLanguage(std::string_view lang, std::string_view logs);

// The record of the user's language (see ForLanguage for logs). Never fails: anything
// unreadable gives English.
Strings Load(std::string_view logs);

// The format with each %s or %d replaced by the next argument, as it stands, and %% by %.
// Arguments are never read as formats, so a cause holding "%" shows unchanged.
std::string Format(std::string_view format, std::initializer_list<std::string_view> args);

}  // namespace quorvin::desktop::i18n
