// The options menu's rules from tables: the scale, the moved rule, the tab forced by ZQ6_OPEN_TAB, the
// entry each GRAPHICS control shows for a flag's text (known, unknown, empty, upper case, huge), what a
// choice writes, the output filter, Restore and Undo over the flag registry, and the footer's test aids.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <rex/cvar.h>

#include "overlay/menu_rules.h"

namespace {

using namespace zq6menu;

TEST(MenuRules, ScaleIsTheDisplayHeightOver720ToTheNearestQuarterWithinOneToThree) {
  const std::pair<float, float> cases[] = {
      {1080, 1.5f}, {2160, 3.0f}, {600, 1.0f}, {810, 1.25f}, {0, 1.0f}, {720, 1.0f}, {1, 1.0f},
      {4320, 3.0f}, {-5, 1.0f}, {1260, 1.75f},  // 1.75 exactly
      {855, 1.25f},                             // 1.1875 -> 1.25 (a half quarter rounds away from zero)
      {std::numeric_limits<float>::quiet_NaN(), 1.0f}, {std::numeric_limits<float>::infinity(), 3.0f}};
  for (const auto& [height, scale] : cases) EXPECT_EQ(MenuScale(height), scale) << height;
}

TEST(MenuRules, MovedOnlyFromTheFourthFrameWithTheButtonDownAndOnlyWhileFocused) {
  struct Case {
    MoveInput in;
    bool moved;
  };
  const Case cases[] = {
      {{3, true, 50, 0, true, true}, false},   // before the fourth frame nothing counts
      {{4, true, 5, 0, false, true}, true},    // 5 pixels off centre
      {{4, true, 0, -5, false, true}, true},
      {{4, true, 4, 4, false, true}, false},   // 4 pixels is still centred
      {{4, true, 0, 0, true, true}, true},     // a drag of 3 pixels (ImGui's test above 2)
      {{9, true, 0, 0, true, false}, false},   // a drag over another window
      {{9, true, 80, 0, false, false}, false},
      {{9, false, 80, 0, true, true}, false},  // the button is up
  };
  for (const Case& c : cases) EXPECT_EQ(MovedAfter(false, c.in), c.moved) << c.in.frame << " " << c.in.centre_dx;
  // Once moved it stays so.
  EXPECT_TRUE(MovedAfter(true, {1, false, 0, 0, false, false}));
}

TEST(MenuRules, OpenTabForcesItsTabOnlyOnTheFirstAsk) {
  OpenTabOnce once;
  EXPECT_FALSE(once.Forced(0, "content"));
  EXPECT_FALSE(once.Forced(2, "content"));  // uses up CONTROLLERS' chance
  EXPECT_TRUE(once.Forced(3, "content"));
  EXPECT_FALSE(once.Forced(3, "content"));  // a later frame or menu
  OpenTabOnce unset;
  EXPECT_FALSE(unset.Forced(2, nullptr));
  EXPECT_FALSE(unset.Forced(2, "controllers"));  // the first frame had no variable
  OpenTabOnce other;
  EXPECT_FALSE(other.Forced(2, "CONTROLLERS"));
  EXPECT_FALSE(other.Forced(3, "dlc"));
  OpenTabOnce controllers;
  EXPECT_TRUE(controllers.Forced(2, "controllers"));
  EXPECT_FALSE(controllers.Forced(3, "controllers"));
}

TEST(MenuRules, EachComboShowsItsDocumentedEntryForAnyText) {
  struct Case {
    std::span<const Choice> table;
    int fallback;
    const char* text;
    int entry;
  };
  const Case cases[] = {
      {kVsync, 1, "fifo", 0},         {kVsync, 1, "mailbox", 1}, {kVsync, 1, "immediate", 2},
      {kVsync, 1, "FIFO", 1},         {kVsync, 1, "", 1},        {kVsync, 1, "xyz", 1},
      {kMsaa, 0, "auto", 0},          {kMsaa, 0, "on", 1},       {kMsaa, 0, "off", 2},
      {kMsaa, 0, "OFF", 0},           {kMsaa, 0, "", 0},         {kMsaa, 0, "4x", 0},
      {kFilters, 0, "bilinear", 0},   {kFilters, 0, "cas", 1},   {kFilters, 0, "fsr", 2},
      {kFilters, 0, "FSR", 0},        {kFilters, 0, "", 0},      {kFxaa, 0, "none", 0},
      {kFxaa, 0, "fxaa", 1},          {kFxaa, 0, "fxaa_extreme", 2}, {kFxaa, 0, "smaa", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(EntryOf(c.table, c.text, c.fallback), c.entry) << c.text;
  EXPECT_EQ(ModeEntry("true"), 0);
  EXPECT_EQ(ModeEntry("false"), 1);
  EXPECT_EQ(ModeEntry("TRUE"), 1);
  EXPECT_EQ(ModeEntry(""), 1);
}

TEST(MenuRules, NumberCombosReadIntegersWithoutOverflow) {
  struct Case {
    const char* text;
    int native_entry;
    int sdk_entry;
  };
  const Case cases[] = {{"0", 0, 0},   {"2", 1, 1},  {"4", 2, 3}, {"8", 3, 0},          {"16", 4, 0},
                        {"5", 0, 4},   {"-1", 0, 0}, {"", 0, 0},  {"abc", 0, 0},       {"99999999999", 0, 0},
                        {"2abc", 1, 1}, {" 16", 4, 0}, {"-99999999999999999999999", 0, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(NumberEntry(kNativeAfValues, c.text, 0), c.native_entry) << c.text;
    EXPECT_EQ(NumberEntry(kSdkAfValues, c.text, -1), c.sdk_entry) << c.text;
  }
  EXPECT_EQ(ReadInteger("99999999999999999999999"), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(ReadInteger("", -1), -1);
}

TEST(MenuRules, WindowSizeEntriesAndWrites) {
  // Shown rows.
  EXPECT_EQ(WindowSizeEntry(Variant::kNative, "0", "0", false), 0);
  EXPECT_EQ(WindowSizeEntry(Variant::kNative, "", "", false), 0);
  EXPECT_EQ(WindowSizeEntry(Variant::kNative, "1280", "720", false), 1);
  EXPECT_EQ(WindowSizeEntry(Variant::kNative, "3840", "2160", false), 5);
  EXPECT_EQ(WindowSizeEntry(Variant::kNative, "1280", "721", false), 6);
  EXPECT_EQ(WindowSizeEntry(Variant::kNative, "1280", "720", true), 6);  // "Custom..." while chosen
  EXPECT_EQ(WindowSizeEntry(Variant::kNative, "abc", "99999999999", false), 6);
  EXPECT_EQ(WindowSizeEntry(Variant::kSdk, "0", "0", false), 0);
  EXPECT_EQ(WindowSizeEntry(Variant::kSdk, "1280", "720", false), 5);  // not a row of the SDK table
  EXPECT_EQ(WindowSizeEntry(Variant::kSdk, "1600", "900", false), 1);

  struct Case {
    Variant variant;
    int row;
    const char* width;
    uint32_t render_height;
    bool custom;
    std::optional<std::pair<int32_t, int32_t>> write;
  };
  const Case cases[] = {
      {Variant::kNative, 0, "1280", 1080, false, {{1920, 1080}}},
      {Variant::kNative, 0, "1280", 900, false, {{1600, 900}}},
      {Variant::kNative, 0, "0", 1000, false, {{1778, 1000}}},  // (16 * 1000 + 4) / 9
      {Variant::kNative, 3, "0", 720, false, {{1920, 1080}}},
      {Variant::kNative, 6, "0", 720, true, {{1280, 720}}},     // "Custom..." from 0 x 0
      {Variant::kNative, 6, "", 720, true, {{1280, 720}}},
      {Variant::kNative, 6, "1600", 720, true, std::nullopt},   // keeps a set size
      {Variant::kSdk, 0, "1600", 720, false, {{0, 0}}},
      {Variant::kSdk, 4, "0", 720, false, {{3840, 2160}}},
      {Variant::kSdk, 5, "0", 720, true, {{1280, 720}}},
      {Variant::kNative, 7, "0", 720, false, std::nullopt},     // no such row
      {Variant::kSdk, -1, "0", 720, false, std::nullopt},
  };
  for (const Case& c : cases) {
    const SizeChoice choice = ChooseWindowSize(c.variant, c.row, c.width, c.render_height);
    EXPECT_EQ(choice.custom, c.custom) << c.row;
    EXPECT_EQ(choice.write, c.write) << c.row << " " << c.width;
  }
  EXPECT_EQ(ClampWindowSize(100, 100000), std::make_pair(640, 4320));
  EXPECT_EQ(ClampWindowSize(INT64_MAX, INT64_MIN), std::make_pair(7680, 360));
  EXPECT_EQ(ClampWindowSize(1000, 700), std::make_pair(1000, 700));
}

// A size typed into "Width x height" stays within the display the window is on, so that the centred menu
// stays on the screen; the menu's own range still holds, and an unknown display (0 x 0) bounds nothing.
TEST(MenuRules, TheCustomSizeStaysWithinTheDisplay) {
  struct Case {
    const char* what;
    int64_t width, height;
    DisplaySize display;
    std::pair<int32_t, int32_t> written;
  };
  const Case cases[] = {
      {"a slip of the hand on a 720p display", 99999, 99999, {1280, 720}, {1280, 720}},
      {"within the display", 1000, 600, {1280, 720}, {1000, 600}},
      {"the display's own size", 1280, 720, {1280, 720}, {1280, 720}},
      {"one side too large", 1920, 600, {1280, 720}, {1280, 600}},
      {"a tall display", 5000, 5000, {1080, 1920}, {1080, 1920}},
      {"too small still grows to the menu's least", 100, 100, {1280, 720}, {640, 360}},
      {"a display smaller than the least", 99999, 99999, {320, 200}, {640, 360}},
      {"a display beyond the range", 99999, 99999, {15360, 8640}, {7680, 4320}},
      {"an unknown display", 99999, 99999, {0, 0}, {7680, 4320}},
      {"one side unknown", 99999, 99999, {0, 720}, {7680, 720}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClampWindowSize(c.width, c.height, c.display), c.written) << c.what;
    // Enter in the pair commits the typed numbers within the same display.
    SizePair pair;
    pair.Edited(0, std::to_string(c.width), "1280");
    pair.Edited(1, std::to_string(c.height), "720");
    EXPECT_EQ(pair.Commit("1280", "720", c.display), c.written) << c.what;
  }
}

// A window asked to be larger than the room its display has is scaled down until it fits, its shape kept
// (16:9 stays 16:9, to the nearest pixel); a size that fits, or a room not known, is left as asked.
TEST(MenuRules, AWindowLargerThanItsRoomIsScaledDownWithItsShapeKept) {
  struct Case {
    const char* what;
    uint32_t width, height;
    DisplaySize room, got;
  };
  const Case cases[] = {
      {"4K on 720p", 3840, 2160, {1280, 720}, {1280, 720}},
      {"1080p on 720p", 1920, 1080, {1280, 720}, {1280, 720}},
      {"4K on 1080p", 3840, 2160, {1920, 1080}, {1920, 1080}},
      {"4K under a title bar of 23", 3840, 2160, {1280, 697}, {1239, 697}},
      {"4K on a 16:10 display", 3840, 2160, {1920, 1200}, {1920, 1080}},
      {"4K on a tall display", 3840, 2160, {1080, 1920}, {1080, 608}},
      {"only too wide", 2000, 600, {1920, 1080}, {1920, 576}},
      {"only too tall", 800, 1200, {1920, 1080}, {720, 1080}},
      {"square on 1080p", 99999, 99999, {1920, 1080}, {1080, 1080}},
      {"fits", 1000, 600, {1920, 1080}, {1000, 600}},
      {"the room's own size", 1280, 720, {1280, 720}, {1280, 720}},
      {"a sliver still has a pixel", 4000, 1, {100, 100}, {100, 1}},
      {"room not known", 3840, 2160, {0, 0}, {3840, 2160}},
      {"one side of the room known", 3840, 2160, {0, 720}, {1280, 720}},
  };
  for (const Case& c : cases) {
    const DisplaySize got = FitWindowSize(c.width, c.height, c.room);
    EXPECT_EQ(std::make_pair(got.width, got.height), std::make_pair(c.got.width, c.got.height)) << c.what;
  }
  // The room is the display's usable area less the frame around the window, never below a pixel.
  const DisplaySize room = RoomFor({0, 0, 1280, 720}, {23, 1, 1, 1});
  EXPECT_EQ(std::make_pair(room.width, room.height), std::make_pair(1278u, 696u));
  const DisplaySize none = RoomFor({0, 0, 10, 10}, {20, 20, 20, 20});
  EXPECT_EQ(std::make_pair(none.width, none.height), std::make_pair(1u, 1u));
}

// A window whose frame lies wholly on the display's area stays where it is; one whose frame crosses an
// edge (a window grown from the middle, one SDL centred too large) is centred on the area, its frame
// inside it.
TEST(MenuRules, AWindowCrossingAnEdgeOfItsDisplayIsCentredOnIt) {
  struct Case {
    const char* what;
    std::pair<int32_t, int32_t> at;
    DisplaySize size;
    ScreenArea area;
    FrameBorders borders;
    std::pair<int32_t, int32_t> placed;
  };
  const Case cases[] = {
      {"on the display", {100, 50}, {1000, 600}, {0, 0, 1920, 1080}, {}, {100, 50}},
      {"grown from the middle", {460, 240}, {1920, 1080}, {0, 0, 1920, 1080}, {}, {0, 0}},
      {"grown past the right edge", {1000, 100}, {1000, 600}, {0, 0, 1920, 1080}, {}, {460, 240}},
      {"centred by SDL while too large", {-1280, -720}, {1280, 720}, {0, 0, 1280, 720}, {}, {0, 0}},
      {"its title bar above the top", {0, 10}, {1239, 697}, {0, 0, 1280, 720}, {23, 0, 0, 0}, {20, 23}},
      {"its frame on the display", {1, 23}, {1000, 600}, {0, 0, 1280, 720}, {23, 1, 1, 1}, {1, 23}},
      {"a second display to the right", {100, 100}, {1000, 600}, {1920, 0, 1280, 720}, {}, {2060, 60}},
      {"a panel at the top", {100, 0}, {1000, 600}, {0, 30, 1280, 690}, {}, {140, 75}},
      {"larger than the area", {50, 50}, {2000, 1000}, {0, 0, 1280, 720}, {}, {0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(PlaceWindow(c.at, c.size, c.area, c.borders), c.placed) << c.what;
  // A window just opened is centred wherever a window manager put it.
  EXPECT_EQ(PlaceWindow({1, 20}, {1236, 695}, {0, 0, 1280, 720}, {20, 1, 5, 1}, true), std::make_pair(22, 20));
  EXPECT_EQ(PlaceWindow({100, 50}, {1000, 600}, {0, 0, 1920, 1080}, {}, true), std::make_pair(460, 240));
}

// The list marks the rows larger than the display, the native first row at the render height's size; an
// unknown display marks none.
TEST(MenuRules, SizeRowsLargerThanTheDisplayAreMarked) {
  const std::string mark = " - larger than the display";
  const std::vector<std::string> native = SizeRowLabels(Variant::kNative, 2160, {1280, 720});
  ASSERT_EQ(native.size(), 7u);
  EXPECT_EQ(native[0], std::string(kNativeSizeLabels[0]) + mark);
  EXPECT_EQ(native[1], "720p (1280x720)");
  for (int row = 2; row <= 5; ++row) EXPECT_EQ(native[size_t(row)], std::string(kNativeSizeLabels[row]) + mark) << row;
  EXPECT_EQ(native[6], "Custom...");
  EXPECT_EQ(SizeRowLabels(Variant::kNative, 720, {1920, 1080})[0], kNativeSizeLabels[0]);
  const std::vector<std::string> on_1080 = SizeRowLabels(Variant::kNative, 720, {1920, 1080});
  EXPECT_EQ(on_1080[3], "1080p (1920x1080)");
  EXPECT_EQ(on_1080[4], "1440p (2560x1440)" + mark);
  // A side alone larger is larger: 1600 x 900 on a tall display of 1080 x 1920.
  EXPECT_EQ(SizeRowLabels(Variant::kNative, 720, {1080, 1920})[2], "900p (1600x900)" + mark);
  const std::vector<std::string> sdk = SizeRowLabels(Variant::kSdk, 0, {1024, 768});
  ASSERT_EQ(sdk.size(), 6u);
  EXPECT_EQ(sdk[0], "Default (1280x720)" + mark);
  EXPECT_EQ(sdk[4], "4K (3840x2160)" + mark);
  EXPECT_EQ(sdk[5], "Custom...");
  const std::vector<std::string> unknown = SizeRowLabels(Variant::kNative, 2160, {0, 0});
  EXPECT_EQ(unknown, std::vector<std::string>(std::begin(kNativeSizeLabels), std::end(kNativeSizeLabels)));
}

// "Width x height" as one input: what was typed in either field waits for Enter in either, which writes
// both, clamped; choosing another size drops it. Each case types (field 0 width, 1 height, -1 another
// size chosen) over the flags' texts, then shows both fields and commits.
TEST(MenuRules, TheSizePairKeepsBothFieldsUntilEnter) {
  struct Step {
    int field;
    const char* text;
  };
  struct Case {
    const char* what;
    const char* flag_width;
    const char* flag_height;
    std::vector<Step> steps;
    std::pair<const char*, const char*> shown;  // before Enter
    std::pair<int32_t, int32_t> written;
  };
  const Case cases[] = {
      {"a width, then the height", "1280", "720", {{0, "7"}, {0, "70"}, {0, "700"}, {1, "410"}}, {"700", "410"},
       {700, 410}},
      {"the height first", "1280", "720", {{1, "410"}, {0, "700"}}, {"700", "410"}, {700, 410}},
      {"only the width typed", "1280", "720", {{0, "700"}}, {"700", "720"}, {700, 720}},
      {"nothing typed: the flags again", "1000", "600", {}, {"1000", "600"}, {1000, 600}},
      {"clamped low and high", "1280", "720", {{0, "100"}, {1, "100000"}}, {"100", "100000"}, {640, 4320}},
      {"beyond 64 bits and negative", "1280", "720", {{0, "99999999999999999999"}, {1, "-5"}},
       {"99999999999999999999", "-5"}, {7680, 360}},
      {"a field emptied keeps its flag", "1000", "600", {{0, ""}, {1, "-"}}, {"", "-"}, {1000, 600}},
      {"typed back to what it showed", "1280", "720", {{0, "1280"}, {1, "500"}}, {"1280", "500"}, {1280, 500}},
      {"another size chosen drops the typing", "1600", "900", {{0, "700"}, {1, "410"}, {-1, ""}},
       {"1600", "900"}, {1600, 900}},
      {"typed again after a choice", "1600", "900", {{0, "700"}, {-1, ""}, {1, "410"}}, {"1600", "410"},
       {1600, 410}},
      {"odd flags", "abc", "99999999999", {}, {"0", "2147483647"}, {640, 4320}},
      {"empty flags", "", "", {{1, "400"}}, {"0", "400"}, {640, 400}},
  };
  for (const Case& c : cases) {
    SizePair pair;
    for (const Step& step : c.steps) {
      if (step.field < 0) {
        pair.Forget();
      } else {
        pair.Edited(step.field, step.text, pair.Shown(step.field, step.field == 0 ? c.flag_width : c.flag_height));
      }
    }
    EXPECT_EQ(pair.Shown(0, c.flag_width), c.shown.first) << c.what;
    EXPECT_EQ(pair.Shown(1, c.flag_height), c.shown.second) << c.what;
    EXPECT_EQ(pair.Commit(c.flag_width, c.flag_height), c.written) << c.what;
    // Enter forgets what was typed: the fields show the flags (as written) again.
    EXPECT_FALSE(pair.typing()) << c.what;
    EXPECT_EQ(pair.Shown(0, "1234"), "1234") << c.what;
  }
  // Typing is pending until Enter; a field's own text again is no typing.
  SizePair pair;
  pair.Edited(0, "1280", "1280");
  EXPECT_FALSE(pair.typing());
  pair.Edited(1, "41", "720");
  EXPECT_TRUE(pair.typing());
  EXPECT_EQ(pair.Shown(1, "720"), "41");
  EXPECT_EQ(pair.Shown(2, "720"), "");  // no third field
}

TEST(MenuRules, RenderResolutionEntries) {
  struct Case {
    const char* value;
    uint32_t height;
    size_t count;
    int shown;
    const char* shown_label;
  };
  const Case cases[] = {
      {"720p", 720, 6, 0, "720p - the console's image (1x)"},
      {"1080p", 1080, 6, 2, "1080p - Full HD (1.5x)"},
      {"fhd", 1080, 6, 2, "1080p - Full HD (1.5x)"},
      {"auto", 900, 6, 5, "Auto - as the window (900p now)"},
      {"AUTO", 1080, 6, 5, "Auto - as the window (1080p now)"},
      {"1000", 1000, 7, 6, "1000p (1.39x)"},
      {"", 720, 6, 0, "720p - the console's image (1x)"},
  };
  for (const Case& c : cases) {
    const ResolutionEntries entries = RenderResolutionEntries(c.value, c.height);
    ASSERT_EQ(entries.labels.size(), c.count) << c.value;
    EXPECT_EQ(entries.shown, c.shown) << c.value;
    EXPECT_EQ(entries.labels[size_t(entries.shown)], c.shown_label);
  }
  EXPECT_EQ(RenderResolutionValue(0), "720p");
  EXPECT_EQ(RenderResolutionValue(4), "2160p");
  EXPECT_EQ(RenderResolutionValue(5), "auto");
  EXPECT_EQ(RenderResolutionValue(6), std::nullopt);  // the seventh entry writes nothing
}

TEST(MenuRules, PaintConfigClampsAndKeepsTheOtherFields) {
  using Config = rex::ui::Presenter::GuestOutputPaintConfig;
  Config base;
  base.allow_overscan_cutoff = true;
  base.fsr_max_upsampling_passes = 7;
  struct Case {
    const char* effect;
    int32_t cas, fsr;
    const char* dither;
    Config::Effect want_effect;
    float want_cas, want_fsr;
    bool want_dither;
    const char* line;
  };
  const Case cases[] = {
      {"bilinear", 0, 2, "false", Config::Effect::kBilinear, 0.0f, 0.2f, false,
       "GFX output filter=bilinear cas=0% fsr_softness=2/10 dither=0\n"},
      {"cas", 150, -3, "true", Config::Effect::kCas, 1.0f, 0.0f, true,
       "GFX output filter=cas cas=150% fsr_softness=-3/10 dither=1\n"},
      {"fsr", 50, 25, "1", Config::Effect::kFsr, 0.5f, 2.0f, false,
       "GFX output filter=fsr cas=50% fsr_softness=25/10 dither=0\n"},
      {"FSR", -1, 0, "", Config::Effect::kBilinear, 0.0f, 0.0f, false,
       "GFX output filter=FSR cas=-1% fsr_softness=0/10 dither=0\n"},
  };
  for (const Case& c : cases) {
    const Config config = PaintConfig(base, c.effect, c.cas, c.fsr, c.dither);
    EXPECT_EQ(config.effect, c.want_effect) << c.effect;
    EXPECT_FLOAT_EQ(config.cas_additional_sharpness, c.want_cas);
    EXPECT_FLOAT_EQ(config.fsr_sharpness_reduction, c.want_fsr);
    EXPECT_EQ(config.dither, c.want_dither);
    EXPECT_TRUE(config.allow_overscan_cutoff);
    EXPECT_EQ(config.fsr_max_upsampling_passes, 7u);
    EXPECT_EQ(PaintConfigLine(c.effect, c.cas, c.fsr, c.dither), c.line);
  }
}

// The registry is the process's: each value set here is put back.
class RestoreRules : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kRestoreFlags) before_.emplace_back(name, rex::cvar::GetFlagByName(name));
    fullscreen_ = rex::cvar::GetFlagByName("fullscreen");
  }
  void TearDown() override {
    for (const auto& [name, value] : before_) rex::cvar::SetFlagByName(name, value);
    rex::cvar::SetFlagByName("fullscreen", fullscreen_);
  }
  FlagBackup before_;
  std::string fullscreen_;
};

TEST_F(RestoreRules, RestoreThenUndoGivesBackAll29FlagsAndLeavesFullscreenAlone) {
  ASSERT_EQ(std::size(kRestoreFlags), 29u);
  const std::pair<const char*, const char*> changed[] = {
      {"present_effect", "fsr"}, {"present_dither", "true"}, {"anisotropic_override", "4"},
      {"resolution_scale", "2"}, {"window_width", "1600"}, {"window_height", "900"},
      {"native_2x_msaa", "false"}, {"gfx_cas_sharpness", "70"}, {"gfx_fsr_softness", "11"},
      {"controller_guitars_first", "false"}, {"show_fps", "true"}, {"startup_mode", "menu"},
      {"keyboard_player", "2"}, {"keyboard_strum", "frets_only"}, {"swap_post_effect", "fxaa"},
      {"render_resolution", "1080p"}, {"msaa", "off"}, {"render_anisotropy", "8"}, {"present_mode", "fifo"},
      {"kb_green", "\\"}, {"kb_red", "Q"}, {"kb_yellow", "W"}, {"kb_blue", "E"}, {"kb_orange", "R"},
      {"kb_strum_up", "I"}, {"kb_strum_down", "K"}, {"kb_start", "P"}, {"kb_select", "O"}, {"kb_whammy", "L"}};
  for (const auto& [name, value] : changed) ASSERT_TRUE(rex::cvar::SetFlagByName(name, value)) << name;
  ASSERT_TRUE(rex::cvar::SetFlagByName("fullscreen", "true"));

  FlagBackup backup{{"stale", "x"}};
  RestoreOriginals(&backup);
  ASSERT_EQ(backup.size(), 29u);
  for (size_t i = 0; i < backup.size(); ++i) {
    EXPECT_EQ(backup[i].first, kRestoreFlags[i]);
    EXPECT_EQ(backup[i].second, changed[i].second);
  }
  EXPECT_EQ(rex::cvar::GetFlagByName("kb_green"), "A");
  EXPECT_EQ(rex::cvar::GetFlagByName("present_mode"), "mailbox");
  EXPECT_EQ(rex::cvar::GetFlagByName("fullscreen"), "true");
  UndoRestore(&backup);
  EXPECT_TRUE(backup.empty());
  for (const auto& [name, value] : changed) EXPECT_EQ(rex::cvar::GetFlagByName(name), value) << name;
  EXPECT_EQ(rex::cvar::GetFlagByName("fullscreen"), "true");
}

TEST_F(RestoreRules, RestoringTwiceKeepsOnlyTheDefaultsForUndo) {
  rex::cvar::SetFlagByName("msaa", "off");
  rex::cvar::SetFlagByName("kb_red", "Q");
  FlagBackup backup;
  RestoreOriginals(&backup);
  RestoreOriginals(&backup);
  UndoRestore(&backup);
  EXPECT_EQ(rex::cvar::GetFlagByName("msaa"), "auto");
  EXPECT_EQ(rex::cvar::GetFlagByName("kb_red"), "S");
}

TEST(MenuRules, QuitYesSecondsAcceptsOnlyNonNegativeNumbers) {
  EXPECT_EQ(QuitYesSeconds("0"), 0.0);
  EXPECT_EQ(QuitYesSeconds("3"), 3.0);
  EXPECT_EQ(QuitYesSeconds("1.5"), 1.5);
  for (const char* bad : {"abc", "-1", "", "3s", "nan", "inf", " "}) EXPECT_EQ(QuitYesSeconds(bad), std::nullopt) << bad;
  EXPECT_EQ(QuitYesSeconds(nullptr), std::nullopt);
}

TEST(MenuRules, FooterAidsOpenOnThe301stFrameAndCloseAfterSixSeconds) {
  FooterAids aids(true, true, 0.0);
  EXPECT_FALSE(aids.CloseNow(100.0));  // the first draw
  for (int frame = 1; frame <= 300; ++frame) ASSERT_FALSE(aids.OpenQuitNow()) << frame;
  EXPECT_TRUE(aids.OpenQuitNow());  // the 301st frame finds 300 counted
  aids.NoteQuitOpened();
  EXPECT_TRUE(aids.YesNow(103.0, 103.0));  // 0 s: the same frame
  EXPECT_FALSE(aids.OpenQuitNow());          // once per process
  EXPECT_FALSE(aids.CloseNow(106.0));  // 6 s exactly is not later
  EXPECT_TRUE(aids.CloseNow(106.25));

  FooterAids waiting(false, false, 3.0);
  EXPECT_FALSE(waiting.CloseNow(1e9));
  EXPECT_FALSE(waiting.OpenQuitNow());
  EXPECT_FALSE(waiting.YesNow(10.0, 12.9));
  EXPECT_TRUE(waiting.YesNow(10.0, 13.0));
  FooterAids none(false, true, std::nullopt);
  EXPECT_FALSE(none.YesNow(0, 1e9));
  none.NoteQuitOpened();  // the button's opening ends the count
  for (int frame = 0; frame < 400; ++frame) EXPECT_FALSE(none.OpenQuitNow());
}

}  // namespace
