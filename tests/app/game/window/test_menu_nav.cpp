// The menu drivers' reading of the menu's focus lines (menu_nav.h), on the lines a loaded run printed
// while the walk went down the CONTROLLERS tab's key table: a move that scrolled, repeated by a slow
// frame, showed no focus for one frame.
#include <gtest/gtest.h>

#include <string>

#include "menu_nav.h"

namespace game_test {
namespace {

// The walk from the tab's first control (position 0) down to position 10, one item a line.
std::string WalkToTen() {
  std::string out = "MENU nav landed focus=35d592df tab=2\n";
  const char* items[] = {"35d592df", "71477223", "7ea1d6de", "50159638", "5838a5d2", "7194c035",
                         "7c0d6ea3", "e1028fd5", "9d63aa0e", "006c4b78", "65a1e1b8"};
  int frame = 4;
  for (const char* item : items) {
    out += std::string("MENU nav focus=") + item + " held= keys=game frame=" + std::to_string(frame++) + "\n";
  }
  return out;
}

struct Walk {
  MenuNav nav;
  std::string out = WalkToTen();

  Walk() {
    nav.Scan(out);
    const auto landing = nav.TakeLanding();
    nav.Place(landing->focus);
    nav.Moving(1);
    nav.Follow();
  }
  void Lines(int direction, const std::string& lines) {
    out += lines;
    nav.Scan(out);
    nav.Moving(direction);
    nav.Follow();
  }
};

const std::string kDroppedThenOn =
    "MENU nav focus=65a1e1b8 held=down keys=game frame=47\n"
    "MENU nav focus=00000000 held=down keys=game frame=48\n"
    "MENU nav focus=84cf2515 held= keys=game frame=49\n";

TEST(MenuNav, AFocusDroppedOnTheWayIsRegainedByAMoveUpThatPlacesTheItemsItPasses) {
  Walk walk;
  ASSERT_EQ(walk.nav.index(), 10);
  walk.Lines(+1, kDroppedThenOn);
  EXPECT_TRUE(walk.nav.lost()) << "the drop may have skipped an item: 84cf2515 has no known position";
  EXPECT_EQ(walk.nav.Focus(), 0x84cf2515u);

  // Up from there: the item the drop skipped, then one known.
  walk.Lines(-1,
             "MENU nav focus=84cf2515 held=up keys=game frame=52\n"
             "MENU nav focus=aaaa0011 held=up keys=game frame=53\n"
             "MENU nav focus=65a1e1b8 held= keys=game frame=54\n");
  EXPECT_FALSE(walk.nav.lost());
  EXPECT_EQ(walk.nav.index(), 10);

  // Down again: the same drop lands on items with positions now.
  walk.Lines(+1,
             "MENU nav focus=65a1e1b8 held=down keys=game frame=57\n"
             "MENU nav focus=aaaa0011 held=down keys=game frame=58\n"
             "MENU nav focus=00000000 held=down keys=game frame=59\n"
             "MENU nav focus=84cf2515 held= keys=game frame=60\n");
  EXPECT_FALSE(walk.nav.lost());
  EXPECT_EQ(walk.nav.index(), 12);
  walk.Lines(+1, "MENU nav focus=bbbb0013 held= keys=game frame=63\n");
  EXPECT_EQ(walk.nav.index(), 13) << "a new item below the lowest known one";
}

TEST(MenuNav, NewItemsAfterADropWhileMovingDownStayUnplacedUntilAKnownItem) {
  Walk walk;
  walk.Lines(+1, kDroppedThenOn + "MENU nav focus=bbbb0013 held= keys=game frame=51\n");
  EXPECT_TRUE(walk.nav.lost());
  // Back on a known item moving down: the new ones are not given positions.
  walk.Lines(+1, "MENU nav focus=9d63aa0e held= keys=game frame=54\n");
  EXPECT_FALSE(walk.nav.lost());
  EXPECT_EQ(walk.nav.index(), 8);
}

}  // namespace
}  // namespace game_test
