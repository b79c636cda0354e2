#include "desktop/internal/i18n/i18n.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace quorvin::desktop::i18n {
namespace {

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
    Strings s = Load();
    EXPECT_EQ(s.MenuOpenConsole, c.chinese ? "打开控制台" : "Open console")
        << c.language << "|" << c.lc_all << "|" << c.lang;
  }
}

TEST(I18n, PlaceholdersAndFormatting) {
  Strings en = ForLanguage("en_US");
  // A cause holding % shows unchanged, and so does the folder.
  EXPECT_EQ(Format(en.StartupFailedBody, {"open db: 100% full %s %d"}),
            "Quorvin could not start: open db: 100% full %s %d\n"
            "See the log in ~/.local/share/quorvin/logs.");
  EXPECT_EQ(en.ServerStoppedBody,
            "The Quorvin server stopped unexpectedly. See the log in ~/.local/share/quorvin/logs.");
  EXPECT_EQ(en.AlreadyRunningBody,
            "Quorvin is already running but is not responding. Close it from the system monitor and try again.");
  EXPECT_EQ(Format(en.StateWarn, {"3"}), "3 open faults — check the console");
  EXPECT_EQ(Format(en.TooltipFormat, {"ok", "12:00"}), "Quorvin — ok · updated 12:00");
  EXPECT_EQ(Format("100%% %x %s", {}), "100% %x %s");

  Strings zh = ForLanguage("zh_CN");
  EXPECT_EQ(zh.AlreadyRunningBody, "Quorvin 已在运行但未响应。请在系统监视器中将其关闭后重试。");
  EXPECT_EQ(Format(zh.StartupFailedBody, {"x"}), "Quorvin 无法启动：x\n日志见 ~/.local/share/quorvin/logs。");
  EXPECT_EQ(zh.UpdateAvailableAsk, "发现新版本 %s。\n\n现在前往获取吗？");
}

}  // namespace
}  // namespace quorvin::desktop::i18n
