/*
 * Checks normalizeGameProfile's rules case by case, how process and monitor lists are deduplicated
 * and counted, how stored list text is read, and the service's profile lifecycle: each successful
 * change raises the site's game serial once and publishes once, failures do neither, and
 * gameConfigFor reports the stored profiles ordered by name. Errors are compared by their full
 * text, so changing a message means changing its case here.
 */
#include <gtest/gtest.h>

#include "server-core/config/service_internal.h"
#include "server-core/config/testing_fixture.h"

namespace quorvin::servercore::config {
namespace {

using Strings = std::vector<std::string>;

// Only name and process names are set, so the tier starts empty and normalizes to diag.
GameProfileRec Game(std::string name = "Counter-Strike 2", Strings exe = {"cs2.exe"}) {
  return GameProfileRec{.Name = std::move(name), .Exe = std::move(exe)};
}

// Gives n distinct names, prefix0 through prefix followed by n-1.
Strings Numbered(const std::string& prefix, int n) {
  Strings out;
  for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(NormalizeGameProfile, Rules) {
  struct Case {
    const char* name;
    GameProfileRec in;
    std::string err;      // empty: accepted
    GameProfileRec want;  // compared when accepted
  } cases[] = {
      {"trim and case-insensitive dedupe keep the first spelling",
       Game("  CS2 ", {"cs2.exe", "CS2.EXE", " cs2.exe "}), "",
       GameProfileRec{.Name = "CS2", .Exe = {"cs2.exe"}, .Tier = "diag"}},
      {"lower-casing beyond ASCII", Game("Äpfel", {"ÄPFEL.EXE", "äpfel.exe"}), "",
       GameProfileRec{.Name = "Äpfel", .Exe = {"ÄPFEL.EXE"}, .Tier = "diag"}},
      {"200 two-byte characters", Game(Repeat("é", 200)), "",
       GameProfileRec{.Name = Repeat("é", 200), .Exe = {"cs2.exe"}, .Tier = "diag"}},
      {"201 characters", Game(Repeat("é", 201)), "invalid game profile: name is longer than 200 characters", {}},
      {"no name", Game(" \t"), "invalid game profile: name is required", {}},
      {"no process names", Game("G", {}), "invalid game profile: at least one process name is required", {}},
      {"a blank process name", Game("G", {"  "}), "invalid game profile: a process name cannot be empty", {}},
      {"a long process name", Game("G", {Repeat("x", 201)}),
       "invalid game profile: process name \"" + Repeat("x", 201) + "\" is too long", {}},
      {"64 process names", Game("G", Numbered("p", 64)), "",
       GameProfileRec{.Name = "G", .Exe = Numbered("p", 64), .Tier = "diag"}},
      {"65 process names", Game("G", Numbered("p", 65)), "invalid game profile: at most 64 process names", {}},
      {"fps 0 is unset, base tier kept",
       GameProfileRec{.Name = "G", .Exe = {"g"}, .TargetFPS = 0, .Tier = "base"}, "",
       GameProfileRec{.Name = "G", .Exe = {"g"}, .Tier = "base"}},
      {"fps 1000", GameProfileRec{.Name = "G", .Exe = {"g"}, .TargetFPS = 1000}, "",
       GameProfileRec{.Name = "G", .Exe = {"g"}, .TargetFPS = 1000, .Tier = "diag"}},
      {"fps 1001", GameProfileRec{.Name = "G", .Exe = {"g"}, .TargetFPS = 1001},
       "invalid game profile: target FPS must be between 0 and 1000", {}},
      {"fps -1", GameProfileRec{.Name = "G", .Exe = {"g"}, .TargetFPS = -1},
       "invalid game profile: target FPS must be between 0 and 1000", {}},
      {"tier with a capital", GameProfileRec{.Name = "G", .Exe = {"g"}, .Tier = "Base"},
       "invalid game profile: tier must be \"base\" or \"diag\"", {}},
      {"tier with a blank", GameProfileRec{.Name = "G", .Exe = {"g"}, .Tier = " base"},
       "invalid game profile: tier must be \"base\" or \"diag\"", {}},
  };
  // é is two bytes, so the 200-copy name is 400 bytes and passes only because the limit counts
  // characters; 201 copies fail. Every refusal must also match ErrInvalidGameProfile through
  // errors::Is.
  for (const Case& c : cases) {
    GameProfileRec p = c.in;
    Error err = normalizeGameProfile(p);
    if (!c.err.empty()) {
      EXPECT_EQ(err.text(), c.err) << c.name;
      EXPECT_TRUE(base::errors::Is(err, ErrInvalidGameProfile())) << c.name;
      continue;
    }
    EXPECT_FALSE(err) << c.name << ": " << err.text();
    // Accepted cases compare the whole record, so fields the rules leave alone must stay at their
    // zero values.
    EXPECT_EQ(p, c.want) << c.name;
  }
}

TEST(NormalizeGameProfile, LinkedMonitorsCountAfterDroppingBlanksAndRepeats) {
  GameProfileRec p = Game();
  p.MonitorIDs = Numbered("m", 64);
  // Of the four extras, " m0 " trims to a repeat, two are blank and m63 repeats, so 68 entries
  // normalize back to the original 64.
  p.MonitorIDs.insert(p.MonitorIDs.end(), {" m0 ", "", "  ", "m63"});
  ASSERT_FALSE(normalizeGameProfile(p));
  EXPECT_EQ(p.MonitorIDs, Numbered("m", 64));
  // 65 distinct ids exceed the limit.
  p.MonitorIDs = Numbered("m", 65);
  EXPECT_EQ(normalizeGameProfile(p).text(), "invalid game profile: at most 64 linked monitors");
}

TEST(StringLists, UnreadableListsAreEmpty) {
  EXPECT_EQ(encodeStringList({}), "[]");
  EXPECT_EQ(encodeStringList({"a", "b"}), R"(["a","b"])");
  // None of these reads as a list of strings, so each gives an empty list.
  for (const char* text : {"", "null", "{}", "[1]", "nope"}) EXPECT_TRUE(decodeStringList(text).empty()) << text;
  EXPECT_EQ(decodeStringList(R"(["x"])"), Strings{"x"});
}

class GamesTest : public ConfigTest {
 protected:
  // Reads the serial that gameConfigFor reports as the config version.
  int64_t GameSerial(const std::string& site = "s1") {
    return QueryInt("SELECT game_config_serial FROM sites WHERE id=?", {site});
  }
};

TEST_F(GamesTest, EachChangeMovesTheGameSerialOnce) {
  // The fixture's clock is fixed so stored times can be compared as exact Unix seconds.
  now_ = base::time::Time::Unix(1'700'000'000);
  Result<GameProfileRec> made = svc_.CreateGameProfile(ctx_, "s1", Game());
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_TRUE(made->ID.starts_with("gprof_"));
  EXPECT_EQ(made->CreatedAt, 1'700'000'000);
  EXPECT_EQ(made->Tier, "diag");
  EXPECT_EQ(made->TargetFPS, std::nullopt);
  Result<GameProfileRec> read = svc_.GameProfile(ctx_, made->ID);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, *made);

  GameProfileRec edit = *made;
  edit.MonitorIDs = {"probe_1"};
  // Moving the clock 5 s shows that an update changes updated_at but keeps created_at.
  now_ = now_.Add(base::time::Second * 5);
  Result<GameProfileRec> updated = svc_.UpdateGameProfile(ctx_, made->ID, edit);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->MonitorIDs, Strings{"probe_1"});
  EXPECT_EQ(updated->CreatedAt, 1'700'000'000);
  EXPECT_EQ(updated->UpdatedAt, 1'700'000'005);
  ASSERT_FALSE(svc_.SetGameCollection(ctx_, "s1", false));
  Result<bool> collect = svc_.GameCollection(ctx_, "s1");
  ASSERT_TRUE(collect);
  EXPECT_FALSE(*collect);
  ASSERT_TRUE(svc_.DeleteGameProfile(ctx_, made->ID));
  // Create, update, collection setting and delete each moved the game serial once, none touched
  // the site serial, and each published one config.changed for s1.
  EXPECT_EQ(GameSerial(), 4);
  EXPECT_EQ(SiteSerial(), 0);
  EXPECT_EQ(TakeLog(), Strings(4, "config.changed s1"));

  // Failures move nothing and publish nothing.
  EXPECT_TRUE(base::errors::Is(svc_.DeleteGameProfile(ctx_, made->ID).error(), store::ErrNoRows()));
  // Game() is a valid profile, so the no-rows error comes from the deleted id, not from
  // validation.
  EXPECT_TRUE(base::errors::Is(svc_.UpdateGameProfile(ctx_, made->ID, Game()).error(), store::ErrNoRows()));
  EXPECT_TRUE(base::errors::Is(svc_.CreateGameProfile(ctx_, "s1", Game("")).error(), ErrInvalidGameProfile()));
  EXPECT_TRUE(base::errors::Is(svc_.SetGameCollection(ctx_, "nowhere", true), store::ErrNoRows()));
  EXPECT_EQ(GameSerial(), 4);
  EXPECT_TRUE(TakeLog().empty());

  // A site that does not exist has no setting to read either.
  EXPECT_TRUE(base::errors::Is(svc_.GameCollection(ctx_, "nowhere").error(), site::ErrNotFound()));
}

TEST_F(GamesTest, GameConfigOfASite) {
  ASSERT_TRUE(svc_.CreateGameProfile(ctx_, "s1", GameProfileRec{.Name = "B", .Exe = {"b.exe"}, .TargetFPS = 144,
                                                                .Tier = "base", .MonitorIDs = {"m1"}}));
  ASSERT_TRUE(svc_.CreateGameProfile(ctx_, "s1", Game("A", {"a.exe", "a64.exe"})));
  Result<protocol::config::GameConfig> cfg = gameConfigFor(ctx_, *db_, "s1");
  ASSERT_TRUE(cfg);
  // Two creates raised the serial to 2, which becomes the version.
  EXPECT_EQ(cfg->Version, 2);
  EXPECT_TRUE(cfg->RecordUnmatched);
  ASSERT_EQ(cfg->Profiles.size(), 2u);
  // Ordered by name, A comes before B although it was created second.
  EXPECT_EQ(cfg->Profiles[0].Name, "A");
  EXPECT_EQ(cfg->Profiles[0].Exe, (Strings{"a.exe", "a64.exe"}));
  // An unset frame rate reads as 0 in the config.
  EXPECT_EQ(cfg->Profiles[0].TargetFPS, 0);
  EXPECT_EQ(cfg->Profiles[1].TargetFPS, 144);
  EXPECT_EQ(cfg->Profiles[1].Tier, "base");

  Result<std::vector<GameProfileRec>> list = svc_.GameProfiles(ctx_, "s1");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // The console list is ordered the same way, so B at index 1 carries its linked monitor.
  EXPECT_EQ((*list)[1].MonitorIDs, Strings{"m1"});

  cfg = gameConfigFor(ctx_, *db_, "nowhere");
  ASSERT_TRUE(cfg);
  // A missing site gives the default config, not an error.
  EXPECT_EQ(*cfg, (protocol::config::GameConfig{.Version = 0, .RecordUnmatched = true}));
}

}  // namespace
}  // namespace quorvin::servercore::config
