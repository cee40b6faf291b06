// The draw path's debug filters: their parsers (a malformed entry ends the list) and which draws they
// leave out (the 640 x 720 rule, strict mode, the clear shader, ONLY_VS ranges counted per frame).
#include <gtest/gtest.h>

#include "render/draw_state.h"

namespace {

using zq6render::DrawFilters;
using zq6render::FilterDraw;

// Scissor words hold y in the high 16 bits and x in the low 16. A top-left of 0,0 with a
// bottom-right of 640,720 is the half-screen window the ONLY rule looks for; 1280,720 is the full
// one.
constexpr uint32_t kHalfTl = 0, kHalfBr = (720u << 16) | 640;  // a 640 x 720 window scissor
constexpr uint32_t kFullBr = (720u << 16) | 1280;

// The values fill the fields in declaration order. The default vertex-shader hash ends in 4444,
// which the skip and ONLY_VS entries below match by ending.
FilterDraw Draw(uint64_t frame, uint64_t number, uint32_t br = kHalfBr, uint64_t vs = 0x1111222233334444ull) {
  return {frame, number, kHalfTl, br, vs, 0xAAAABBBBCCCCDDDDull, 0x00010001, false};
}

// Entries are frame:first-last, separated by commas. One malformed entry drops itself and all
// after it, so 'x' leaves one range and '5:0-3junk' leaves none.
TEST(DrawFilters, OnlyRangesStopAtTheFirstMalformedEntry) {
  const struct {
    const char* text;
    size_t ranges;
  } cases[] = {
      {nullptr, 0}, {"", 0}, {"5:0-3", 1}, {"5:0-3,7:2-2", 2}, {"5:0-3,x,7:2-2", 1}, {"5:0", 0}, {"5:0-3junk,7:1-1", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(zq6render::ParseOnlyRanges(c.text).size(), c.ranges) << (c.text ? c.text : "null");
  const auto r = zq6render::ParseOnlyRanges("12:3-9");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].frame, 12u);
  EXPECT_EQ(r[0].first, 3u);
  EXPECT_EQ(r[0].last, 9u);
}

// The entry without a colon ends the list after three entries.
TEST(DrawFilters, SkipListUpperCasesValues) {
  const auto s = zq6render::ParseSkipList("vs:4444,blend:00010001,ps:dddd,bad");
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].kind, "vs");
  EXPECT_EQ(s[2].value, "DDDD");
}

// An entry is frame:hash, with + between hashes. @first-last on a hash gives it a range, and hash
// endings are upper-cased.
TEST(DrawFilters, OnlyVsEntriesWithRanges) {
  const auto e = zq6render::ParseOnlyVs("3:4444@2-3+beef,9:1234");
  ASSERT_EQ(e.size(), 2u);
  ASSERT_EQ(e[0].hashes.size(), 2u);
  EXPECT_TRUE(e[0].hashes[0].ranged);
  EXPECT_EQ(e[0].hashes[0].first, 2u);
  EXPECT_EQ(e[0].hashes[1].suffix, "BEEF");
  EXPECT_EQ(zq6render::ParseOnlyVs("3:4444@2,9:1").size(), 0u);  // a range needs both ends
}

// Only frame 5's draws inside the half-screen scissor are judged: numbers 2 and 3 are kept and 1
// is left out. Strict mode applies the range to any scissor, and the clear shader is kept.
TEST(DrawFilters, OnlyKeepsTheRangeOfItsFrameUnderTheHalfScreenRule) {
  DrawFilters f(zq6render::ParseOnlyRanges("5:2-3"), false, {}, {});
  EXPECT_TRUE(f.LeavesOut(Draw(5, 1)));
  EXPECT_FALSE(f.LeavesOut(Draw(5, 2)));
  EXPECT_FALSE(f.LeavesOut(Draw(5, 3)));
  EXPECT_FALSE(f.LeavesOut(Draw(6, 1)));           // another frame
  EXPECT_FALSE(f.LeavesOut(Draw(5, 1, kFullBr)));  // not 640 x 720
  FilterDraw clear = Draw(5, 1);
  clear.clear_shader = true;
  EXPECT_FALSE(f.LeavesOut(clear));
  DrawFilters strict(zq6render::ParseOnlyRanges("5:2-3"), true, {}, {});
  EXPECT_TRUE(strict.LeavesOut(Draw(5, 1, kFullBr)));
}

TEST(DrawFilters, SkipByHashEndingAndBlendWord) {
  DrawFilters f({}, false, zq6render::ParseSkipList("vs:4444"), {});
  EXPECT_TRUE(f.LeavesOut(Draw(1, 0, kFullBr)));
  EXPECT_FALSE(f.LeavesOut(Draw(1, 0, kFullBr, 0x5555)));
  DrawFilters blend({}, false, zq6render::ParseSkipList("blend:00010001"), {});
  EXPECT_TRUE(blend.LeavesOut(Draw(1, 0)));
}

// Matching draws of frame 4 are counted from 1, so only the second is kept. A draw with another
// hash is left out as well, and NewFrame resets the count.
TEST(DrawFilters, OnlyVsCountsMatchesPerFrame) {
  DrawFilters f({}, false, {}, zq6render::ParseOnlyVs("4:4444@2-2"));
  EXPECT_TRUE(f.LeavesOut(Draw(4, 0)));   // first match
  EXPECT_FALSE(f.LeavesOut(Draw(4, 1)));  // second
  EXPECT_TRUE(f.LeavesOut(Draw(4, 2)));   // third
  EXPECT_TRUE(f.LeavesOut(Draw(4, 3, kHalfBr, 0x9999)));  // no match
  f.NewFrame();
  EXPECT_TRUE(f.LeavesOut(Draw(4, 0)));
  EXPECT_FALSE(f.LeavesOut(Draw(4, 1)));
}

}  // namespace
