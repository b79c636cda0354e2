/*
 * Checks how the language is chosen from the environment and how both tables look once filled. The
 * first test sets LANGUAGE, LC_ALL and LANG for each case and clears LC_MESSAGES, so every case
 * starts from a known environment, and it compares one menu text to tell the tables apart. The
 * other tests call ForLanguage directly, so the environment plays no part in them.
 */
#include "desktop/internal/i18n/i18n.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace quorvin::desktop::i18n {
namespace {

// Each row gives LANGUAGE, LC_ALL and LANG and whether the Chinese table is expected. An empty
// value sets the variable to empty, which uiLanguage treats as unset.
TEST(I18n, LanguageTable) {
  struct Case {
    const char *language, *lc_all, *lang;
    bool chinese;
  } cases[] = {
      {"", "", "zh_CN.UTF-8", true},
      {"", "zh-TW", "en_US.UTF-8", true},  // LC_ALL before LANG
      {"ZH-cn", "", "", true},
      {"", "", "Zh-CN", false},
      {"", "", "en_US.UTF-8", false},
      {"", "", "C", false},
      {"", "", "", false},
      {"en_GB:zh_CN", "", "zh_CN.UTF-8", false},  // only LANGUAGE's first entry counts
      {"zh_CN:en_GB", "", "en_US.UTF-8", true},
  };
  for (const auto& c : cases) {
    ::setenv("LANGUAGE", c.language, 1);
    ::setenv("LC_ALL", c.lc_all, 1);
    ::unsetenv("LC_MESSAGES");
    ::setenv("LANG", c.lang, 1);
    Strings s = Load("/home/u/.local/share/quorvin/logs");
    EXPECT_EQ(s.MenuOpenConsole, c.chinese ? "打开控制台" : "Open console")
        << c.language << "|" << c.lc_all << "|" << c.lang;
  }
}

TEST(I18n, PlaceholdersAndFormatting) {
  Strings en = ForLanguage("en_US", "/home/u/.local/share/quorvin/logs");
  // A cause holding % shows unchanged, and so does the folder.
  EXPECT_EQ(Format(en.StartupFailedBody, {"open db: 100% full %s %d"}),
            "Quorvin could not start: open db: 100% full %s %d\n"
            "See the log in /home/u/.local/share/quorvin/logs.");
  EXPECT_EQ(en.ServerStoppedBody,
            "The Quorvin server stopped unexpectedly. See the log in /home/u/.local/share/quorvin/logs.");
  EXPECT_EQ(en.AlreadyRunningBody,
            "Quorvin is already running but is not responding. Close it from the system monitor and try again.");
  // %d is filled with the text "3" exactly as given.
  EXPECT_EQ(Format(en.StateWarn, {"3"}), "3 open faults — check the console");
  EXPECT_EQ(Format(en.TooltipFormat, {"ok", "12:00"}), "Quorvin — ok · updated 12:00");
  // Format on its own: %% becomes %, the unknown %x keeps its %, and %s with no argument left
  // stays as written.
  EXPECT_EQ(Format("100%% %x %s", {}), "100% %x %s");

  Strings zh = ForLanguage("zh_CN", "/home/u/.local/share/quorvin/logs");
  // The Chinese table receives the Chinese hint; the English placeholder never appears in it.
  EXPECT_EQ(zh.AlreadyRunningBody, "Quorvin 已在运行但未响应。请在系统监视器中将其关闭后重试。");
  EXPECT_EQ(Format(zh.StartupFailedBody, {"x"}), "Quorvin 无法启动：x\n日志见 /home/u/.local/share/quorvin/logs。");
  // ForLanguage leaves formats without a placeholder untouched, so the %s is still there for
  // Format.
  EXPECT_EQ(zh.UpdateAvailableAsk, "发现新版本 %s。\n\n现在前往获取吗？");
}

// The texts point where the log really is: the directory they are given (XDG_DATA_HOME moves
// it), percent signs and all, or standard error when no log file could be opened.
TEST(I18n, TheLogsPlaceNamesTheRealLogOrStandardError) {
  // Each row gives the language, the log directory and the expected startup and port-busy texts.
  // In the first row, the % in the directory must come back single from Format and also stay
  // single in PortBusyBody, which is not a format.
  struct Case {
    const char *lang, *logs, *startup, *port;
  } cases[] = {
      {"en", "/data/100%/quorvin/logs", "Quorvin could not start: x\nSee the log in /data/100%/quorvin/logs.",
       "Quorvin could not listen on its port — another program is using it. Close that program or free the "
       "port, then launch Quorvin again. See the log in /data/100%/quorvin/logs."},
      {"en", "", "Quorvin could not start: x\nSee the log in standard error.",
       "Quorvin could not listen on its port — another program is using it. Close that program or free the "
       "port, then launch Quorvin again. See the log in standard error."},
      {"zh_CN", "", "Quorvin 无法启动：x\n日志见 标准错误输出。",
       "Quorvin 无法监听其端口——该端口正被其他程序占用。请关闭该程序或释放端口后重新启动 Quorvin。日志见 标准错误输出。"},
  };
  for (const auto& c : cases) {
    Strings s = ForLanguage(c.lang, c.logs);
    // The cause is always x, so only the log place differs between rows.
    EXPECT_EQ(Format(s.StartupFailedBody, {"x"}), c.startup) << c.lang << " " << c.logs;
    EXPECT_EQ(s.PortBusyBody, c.port) << c.lang << " " << c.logs;
  }
}

}  // namespace
}  // namespace quorvin::desktop::i18n
