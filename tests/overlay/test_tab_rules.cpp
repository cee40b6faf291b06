// The options menu's GAME, CONTROLLERS and DOWNLOADABLE CONTENT rules from tables: the saves folder as
// shown, the "Saved" line, the players rows, the key capture, the packs heading and its refresh.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "overlay/tab_rules.h"

namespace {

using namespace std::chrono_literals;

// ShownPath swaps a leading home for "~" even when the path equals the home or both are "/", so
// the root case gives "~"; an empty home leaves every path as given.
TEST(TabRules, SavesFolderAndSavedLine) {
  struct Case {
    const char* path;
    const char* home;
    const char* shown;
  };
  const Case cases[] = {
      {"/home/ab/.local/share/zq6", "/home/ab", "~/.local/share/zq6"},
      {"/home/ab/.local/share/zq6", "", "/home/ab/.local/share/zq6"},  // no home: in full
      {"/home/ab", "/home/ab", "~"},                                    // the home itself
      {"/home/abc/x", "/home/ab", "~c/x"},                              // a prefix of characters, as the rule says
      {"/data/zq6", "/home/ab", "/data/zq6"},
      {"/", "/", "~"},
      {"/home/a\xff/zq6", "/home/a\xff", "~/zq6"},  // not UTF-8: compared as bytes
  };
  // Each case streams its path and home, so a failing expectation names the input that broke.
  for (const Case& c : cases) EXPECT_EQ(zq6menu::ShownPath(c.path, c.home), c.shown) << c.path << " " << c.home;
  EXPECT_EQ(zq6menu::SavedLine("/w/logs/report-1.zip", true),
            "Saved: /w/logs/report-1.zip  (and a screenshot next to it)");
  EXPECT_EQ(zq6menu::SavedLine("/w/logs/report-1.zip", false), "Saved: /w/logs/report-1.zip");
  // The path is copied into the line as text and is not read as a format, so "%s%n" comes back
  // unchanged.
  EXPECT_EQ(zq6menu::SavedLine("%s%n", false), "Saved: %s%n");
}

TEST(TabRules, PlayerRowsTakeTheLastRowOfEachPlayer) {
  const std::vector<Zq6ControllerRow> snapshot = {
      {1, "First Pad", "Gamepad", 1, false}, {3, "Guitar", "Guitar", 8, true},   {1, "Later Pad", "Gamepad", 1, false},
      {0, "Nobody", "Gamepad", 1, false},    {5, "Fifth", "Gamepad", 1, false}, {4, std::string(300, 'n'), "", 0, false}};
  // Player numbers 1 to 4 fill indices 0 to 3. Player 1 appears twice, "First Pad" then "Later
  // Pad", and the later row wins. No row has player 2, so index 1 stays empty. The rows for
  // players 0 and 5 show up in none of the checked slots.
  const auto rows = zq6menu::PlayerRows(snapshot);
  ASSERT_TRUE(rows[0]);
  EXPECT_EQ(rows[0]->name, "Later Pad");
  EXPECT_FALSE(rows[1]);
  ASSERT_TRUE(rows[2]);
  EXPECT_TRUE(rows[2]->guitar);
  ASSERT_TRUE(rows[3]);
  // The 300-character name is kept at full length.
  EXPECT_EQ(rows[3]->name.size(), 300u);
  // An empty snapshot leaves every slot empty.
  for (const auto& row : zq6menu::PlayerRows({})) EXPECT_FALSE(row);
}

TEST(TabRules, KeyCapture) {
  const std::array<std::string, kZq6KeyActionCount> defaults = {"A",  "S",    "D",      "F",     "G",
                                                                "Up", "Down", "Return", "Space", "Left Shift"};
  std::array<std::string, kZq6KeyActionCount> twice = defaults;
  twice[2] = "H";
  twice[4] = "H";  // two other actions use H: the last one's message stays
  struct Case {
    const char* what;
    size_t row;
    std::string key;
    std::array<std::string, kZq6KeyActionCount> values;
    // The expected writes are (row, key) pairs in order. Any action that held the captured key
    // first takes the capturing row's old key, then the capturing row takes the new key.
    std::vector<std::pair<size_t, std::string>> writes;
    bool message_changed;
    std::string message;
    bool ends;
    // Only F9 depends on this flag; F2 stays reserved whether it is true or false.
    bool screenshot_bind = true;
  };
  // A worked case: row 0 holds "A" and captures "S", which row 1 ("Red fret") held. The writes are
  // {1,"A"} and then {0,"S"}, and the message names Red fret. With the twice table, rows 2 and 4
  // both receive "A", and the message names row 4.
  const Case cases[] = {
      {"nothing pressed yet", 0, "", defaults, {}, false, "", false},
      {"F2 is reserved", 0, "F2", defaults, {}, true, "F2 is reserved for the game's own menus; pick another key.",
       false},
      {"the backquote is reserved", 3, "`", defaults, {}, true,
       "` is reserved for the game's own menus; pick another key.", false},
      {"F7 is reserved", 9, "F7", defaults, {}, true, "F7 is reserved for the game's own menus; pick another key.",
       false},
      {"Escape", 0, "Escape", defaults, {}, false, "", true},
      {"a free key", 0, "H", defaults, {{0, "H"}}, true, "", true},
      {"the red fret's key for the green fret", 0, "S", defaults, {{1, "A"}, {0, "S"}}, true,
       "S was used for \"Red fret\", which now uses A.", true},
      {"a key two others use", 0, "H", twice, {{2, "A"}, {4, "A"}, {0, "H"}}, true,
       "H was used for \"Orange fret\", which now uses A.", true},
      {"its own key again", 1, "S", defaults, {{1, "S"}}, true, "", true},
      {"a backslash", 0, "\\", defaults, {{0, "\\"}}, true, "", true},
      {"a name with a format", 0, "%s%n", defaults, {{0, "%s%n"}}, true, "", true},
      {"a row past the table", kZq6KeyActionCount, "H", defaults, {}, false, "", false},
      // F9 saves a screenshot while its bind exists (the native GPU); without it F9 is a key as any other.
      {"F9 with the screenshot bind", 0, "F9", defaults, {}, true,
       "F9 is reserved for the game's own menus; pick another key.", false},
      {"F9 without the screenshot bind", 0, "F9", defaults, {{0, "F9"}}, true, "", true, false},
      {"F2 without the screenshot bind", 0, "F2", defaults, {}, true,
       "F2 is reserved for the game's own menus; pick another key.", false, false},
      {"F10 is free", 0, "F10", defaults, {{0, "F10"}}, true, "", true},
  };
  for (const Case& c : cases) {
    // A reserved key sets a message, writes nothing and keeps capture running. Escape ends capture
    // with no writes and no message change. A row index at kZq6KeyActionCount produces nothing at
    // all. An accepted key reports a changed but empty message, including when a row re-captures
    // its own key.
    const zq6menu::KeyCaptureOutcome out = zq6menu::KeyCaptureStep(c.row, c.key, c.values, c.screenshot_bind);
    EXPECT_EQ(out.writes, c.writes) << c.what;
    EXPECT_EQ(out.message_changed, c.message_changed) << c.what;
    EXPECT_EQ(out.message, c.message) << c.what;
    EXPECT_EQ(out.capture_ends, c.ends) << c.what;
  }
}

TEST(TabRules, PacksHeadingAndRefresh) {
  EXPECT_EQ(zq6menu::PacksHeading(0, 0), "INSTALLED PACKS  (0 installed, 0 loaded now)");
  EXPECT_EQ(zq6menu::PacksHeading(20, 3), "INSTALLED PACKS  (20 installed, 3 loaded now)");
  // The largest size_t, printed here as a 64-bit value, and the smallest int are both written in
  // full with no wrap.
  EXPECT_EQ(zq6menu::PacksHeading(size_t(-1), -2147483647 - 1),
            "INSTALLED PACKS  (18446744073709551615 installed, -2147483648 loaded now)");
  // t sits 100 s after the clock's zero point, so a default time_point stays distinct from t.
  const auto t = std::chrono::steady_clock::time_point{} + 100s;
  EXPECT_TRUE(zq6menu::PacksRefreshDue(false, t, {})) << "the first frame lists";
  // The interval is strictly more than 3 s: exactly 3 s later is not due, while 3001 ms later is
  // due.
  EXPECT_FALSE(zq6menu::PacksRefreshDue(false, t + 3s, t));
  EXPECT_TRUE(zq6menu::PacksRefreshDue(false, t + 3001ms, t));
  // The first argument forces a refresh even when no time has passed.
  EXPECT_TRUE(zq6menu::PacksRefreshDue(true, t, t)) << "an installation run marked the list";
}

}  // namespace
