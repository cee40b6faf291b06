// Guitar maps applied to raw joystick snapshots, detection of the moved control, the axis tracker and
// maps made from SDL mapping texts: pure functions over hand-built snapshots.
#include <gtest/gtest.h>

#include "platform/guitar_map.h"

namespace zq6plat {
namespace {

// The helpers fill MapSource in its field order: kind, index, hat mask, axis low end, axis high
// end, with the unused fields left at zero.
MapSource ButtonSource(uint8_t i) { return {MapSource::kButton, i, 0, 0, 0}; }
MapSource HatSource(uint8_t i, uint8_t mask) { return {MapSource::kHat, i, mask, 0, 0}; }
MapSource AxisSource(uint8_t i, int32_t low, int32_t high) { return {MapSource::kAxis, i, 0, low, high}; }

// Only the counts are set. Each test then sets the buttons, hats and axes it reads, and the rest
// keep RawJoystick's defaults.
RawJoystick Snapshot(int buttons = 16, int hats = 1, int axes = 6) {
  RawJoystick raw;
  raw.button_count = buttons;
  raw.hat_count = hats;
  raw.axis_count = axes;
  return raw;
}

// SourceLevel gives 1 or 0 for a button bit or a hat mask bit. For an axis it gives the position
// scaled from the low end to the high end and clamped. The middle case is (0 + 32768) / 65535,
// just over one half. The inverted case is (-32768 - 32767) / (-65535) = 1. Equal ends give 0, not
// a division by zero, and any index at or past its count reads 0.
TEST(SourceLevel, ReadsEachKindWithinTheCounts) {
  RawJoystick raw = Snapshot(16, 2, 6);
  raw.buttons = 1u << 3;
  // Hat 0 reads 3 here: masks 1 and 2 both read 1.0, while mask 4 reads 0.
  raw.hats[0] = 3;  // up-right
  raw.axes[2] = 0;
  raw.axes[4] = -32768;
  struct Case {
    const char* what;
    MapSource source;
    float level;
  } cases[] = {
      {"button down", ButtonSource(3), 1.0f},
      {"button up", ButtonSource(4), 0.0f},
      {"button past the count", ButtonSource(20), 0.0f},
      {"hat up while up-right", HatSource(0, 1), 1.0f},
      {"hat right while up-right", HatSource(0, 2), 1.0f},
      {"hat down while up-right", HatSource(0, 4), 0.0f},
      {"hat past the count", HatSource(3, 1), 0.0f},
      {"axis in the middle", AxisSource(2, -32768, 32767), 32768.0f / 65535.0f},
      {"inverted axis at its high end", AxisSource(4, 32767, -32768), 1.0f},
      {"half axis below its low end", AxisSource(4, 0, 32767), 0.0f},
      {"axis with equal ends", AxisSource(2, 5, 5), 0.0f},
      {"axis past the count", AxisSource(6, -32768, 32767), 0.0f},
      {"none", MapSource{}, 0.0f},
  };
  for (const Case& c : cases) EXPECT_FLOAT_EQ(SourceLevel(c.source, raw), c.level) << c.what;
}

// Green, strum up and orange set 0x1000, 0x0001 and 0x0100 in pad.buttons. Whammy drives thumb_rx
// and tilt drives thumb_ry, and a level of 0 or no source gives -32768 there.
TEST(ApplyGuitarMap, DigitalBitsAnalogEndsAndUnusedFields) {
  GuitarMap map;
  map.sources[size_t(MapOutput::kGreen)] = ButtonSource(0);
  map.sources[size_t(MapOutput::kStrumUp)] = HatSource(0, 1);
  // An inverted axis: its bit is set from the middle of the range downwards.
  map.sources[size_t(MapOutput::kOrange)] = AxisSource(1, 32767, -32768);
  map.sources[size_t(MapOutput::kWhammy)] = ButtonSource(5);

  RawJoystick raw = Snapshot();
  // 32767 is the inverted axis's low end, so its level is 0 and orange stays clear.
  raw.axes[1] = 32767;
  Pad pad = ApplyGuitarMap(map, raw);
  EXPECT_EQ(pad.buttons, 0);
  EXPECT_EQ(pad.thumb_rx, -32768) << "whammy on a released button";
  EXPECT_EQ(pad.thumb_ry, -32768) << "tilt without a source";
  EXPECT_EQ(pad.left_trigger | pad.right_trigger | pad.thumb_lx | pad.thumb_ly, 0);

  raw.buttons = 1u << 0 | 1u << 5;
  raw.hats[0] = 3;
  // The level is (-1 - 32767) / (-65535) = 32768/65535, just above one half, so the orange bit is
  // set.
  raw.axes[1] = -1;  // just past the middle towards the high end
  pad = ApplyGuitarMap(map, raw);
  EXPECT_EQ(pad.buttons, 0x1000 | 0x0001 | 0x0100);
  EXPECT_EQ(pad.thumb_rx, 32767) << "whammy on a pressed button";

  // The level is 32766/65535, just below one half, so the bit clears.
  raw.axes[1] = 1;  // just short of the middle
  EXPECT_EQ(ApplyGuitarMap(map, raw).buttons & 0x0100, 0);
}

// 32000 on a 0 to 16000 range is a level of 2. The bit is still set (red, 0x2000), and the analog
// output is clamped to 32767.
TEST(ApplyGuitarMap, AnAxisPastItsHighEndStillSetsItsBit) {
  GuitarMap map;
  map.sources[size_t(MapOutput::kRed)] = AxisSource(0, 0, 16000);
  map.sources[size_t(MapOutput::kTilt)] = AxisSource(0, 0, 16000);
  RawJoystick raw = Snapshot();
  raw.axes[0] = 32000;
  const Pad pad = ApplyGuitarMap(map, raw);
  EXPECT_EQ(pad.buttons, 0x2000);
  EXPECT_EQ(pad.thumb_ry, 32767) << "the analog value is clamped";
}

// Changes are tried in order: newly pressed buttons, then hat directions, then axes. An axis
// result takes the before value as its low end and the after value as its high end.
TEST(DetectSource, ButtonsThenHatsThenTheLargestAxis) {
  RawJoystick before = Snapshot(16, 2, 4);
  RawJoystick after = before;
  MapSource found;
  EXPECT_FALSE(DetectSource(before, after, 1000, &found));

  after.axes[1] = 20000;
  after.axes[3] = -20000;
  MapSource untouched = ButtonSource(9);
  // On failure the out-parameter is left as it was.
  EXPECT_FALSE(DetectSource(before, after, 0, &untouched)) << "min travel 0 never picks an axis";
  EXPECT_EQ(untouched, ButtonSource(9));
  ASSERT_TRUE(DetectSource(before, after, 1000, &found));
  EXPECT_EQ(found, AxisSource(1, 0, 20000)) << "equal travel: the lower index";
  // A travel of 20000 against a minimum of 20000 fails, because the travel must be strictly
  // greater.
  EXPECT_FALSE(DetectSource(before, after, 20000, &found)) << "travel must exceed the minimum";

  after.hats[1] = 8 | 4;
  ASSERT_TRUE(DetectSource(before, after, 1000, &found));
  EXPECT_EQ(found, HatSource(1, 4)) << "down is tried before left";

  // Bit 2 is held in both snapshots, so it is not a change. Of the new bits 7 and 12, the lower is
  // taken.
  before.buttons = 1u << 2;
  after.buttons = 1u << 2 | 1u << 7 | 1u << 12;
  ASSERT_TRUE(DetectSource(before, after, 1000, &found));
  EXPECT_EQ(found, ButtonSource(7));

  // With buttons 7 and 12 now outside the count, the hat change found earlier wins.
  after.button_count = 5;  // button 7 lies beyond the after-snapshot's count
  ASSERT_TRUE(DetectSource(before, after, 1000, &found));
  EXPECT_EQ(found.kind, MapSource::kHat);
}

// The third Start argument is a mask of axes to ignore. Update returns true when the reported axis
// or its value changes. A rival axis must lead by more than 2500, and the reported axis must move
// by more than 2500. Result adds a travel check, with the start value as the low end.
TEST(AxisCapture, CurrentModeHoldsItsAxisWithinTheHysteresis) {
  RawJoystick start = Snapshot(0, 0, 4);
  AxisCapture capture;
  capture.Start(start, AxisCapture::Mode::kCurrent, 0);
  MapSource result;
  EXPECT_FALSE(capture.Result(100, &result));

  RawJoystick now = start;
  now.axes[1] = 10000;
  EXPECT_TRUE(capture.Update(now));
  EXPECT_EQ(capture.best, 1);

  now.axes[2] = 12500;  // 2500 more than axis 1: not enough to take over
  EXPECT_FALSE(capture.Update(now));
  EXPECT_EQ(capture.best, 1);
  now.axes[2] = 12501;
  EXPECT_TRUE(capture.Update(now));
  EXPECT_EQ(capture.best, 2);

  now.axes[2] = 15001;  // the reported axis moved by 2500: no change yet
  EXPECT_FALSE(capture.Update(now));
  now.axes[2] = 15002;
  EXPECT_TRUE(capture.Update(now));
  ASSERT_TRUE(capture.Result(100, &result));
  EXPECT_EQ(result, AxisSource(2, 0, 15002));
  // A travel of exactly 15002 does not exceed the minimum of 15002.
  EXPECT_FALSE(capture.Result(15002, &result));
}

// Axis 0's bit in the ignore mask keeps its full swing out of the result. Extreme mode keeps the
// farthest value seen, so the release to -100 changes nothing.
TEST(AxisCapture, ExtremeModeKeepsTheFarthestValueAndSkipsIgnoredAxes) {
  RawJoystick start = Snapshot(0, 0, 3);
  start.axes[0] = 32767;  // a strum bar resting at one end: ignored
  AxisCapture capture;
  capture.Start(start, AxisCapture::Mode::kExtreme, 1u << 0);
  RawJoystick now = start;
  now.axes[0] = -32768;
  now.axes[2] = -30000;
  EXPECT_TRUE(capture.Update(now));
  EXPECT_EQ(capture.best, 2);
  now.axes[2] = -100;  // released: the extreme stays
  EXPECT_FALSE(capture.Update(now));
  MapSource result;
  ASSERT_TRUE(capture.Result(1000, &result));
  EXPECT_EQ(result, AxisSource(2, 0, -30000));
}

// The first two comma fields are skipped, and blanks and a trailing carriage return around a piece
// are trimmed. A plus or minus prefix takes a half range, and a tilde swaps the ends. Tilt reads
// inverted unless a tilde is given, and a hat mask is kept as written, even 12. The map's guid is
// never touched.
TEST(MapFromSdlMapping, ReadsTheValuesOfTheTargets) {
  struct Case {
    const char* mapping;
    MapOutput output;
    MapSource expected;
  } cases[] = {
      {"guid,name,a:b0", MapOutput::kGreen, ButtonSource(0)},
      {"guid,name, leftshoulder:b9 \r", MapOutput::kOrange, ButtonSource(9)},
      {"guid,name,dpup:h0.1", MapOutput::kStrumUp, HatSource(0, 1)},
      {"guid,name,dpleft:h1.12", MapOutput::kDpadLeft, HatSource(1, 12)},
      {"guid,name,rightx:a2", MapOutput::kWhammy, AxisSource(2, -32768, 32767)},
      {"guid,name,rightx:+a2", MapOutput::kWhammy, AxisSource(2, 0, 32767)},
      {"guid,name,rightx:-a2", MapOutput::kWhammy, AxisSource(2, 0, -32768)},
      {"guid,name,rightx:a2~", MapOutput::kWhammy, AxisSource(2, 32767, -32768)},
      {"guid,name,righty:a3", MapOutput::kTilt, AxisSource(3, 32767, -32768)},
      {"guid,name,righty:a3~", MapOutput::kTilt, AxisSource(3, -32768, 32767)},
  };
  for (const Case& c : cases) {
    GuitarMap map;
    map.guid = "kept";
    EXPECT_TRUE(MapFromSdlMapping(c.mapping, &map)) << c.mapping;
    EXPECT_EQ(map.sources[size_t(c.output)], c.expected) << c.mapping;
    EXPECT_EQ(map.guid, "kept");
  }
}

// Each rejected text returns false and leaves the map equal to a default one. The accepted ranges
// are button below 64, hat below 4, mask below 16 and axis below 16.
TEST(MapFromSdlMapping, MalformedPiecesSetNothing) {
  const char* mappings[] = {
      "03000000de280000ff11000001000000,Steam Virtual Gamepad",  // GUID and name only
      "guid,name,",
      "guid,name,a",             // no colon
      "guid,name,a:",            // empty value
      "guid,name,guide:b5",      // not a target
      "guid,name,a:b64",         // button out of range
      "guid,name,a:b",           // no number
      "guid,name,dpup:h4.1",     // hat out of range
      "guid,name,dpup:h0.16",    // mask out of range
      "guid,name,dpup:h0",       // no mask
      "guid,name,rightx:a16",    // axis out of range
      "guid,name,rightx:x2",     // unknown kind
      "guid,name,platform:Linux",
  };
  for (const char* mapping : mappings) {
    GuitarMap map;
    EXPECT_FALSE(MapFromSdlMapping(mapping, &map)) << mapping;
    EXPECT_EQ(map, GuitarMap{}) << mapping;
  }
  GuitarMap map;
  // The call returns true when any piece parses. The rejected b99 leaves green unset.
  EXPECT_TRUE(MapFromSdlMapping("guid,name,a:b99,b:b1,x:,y:b3", &map)) << "only what parses is set";
  EXPECT_EQ(map.sources[size_t(MapOutput::kGreen)].kind, MapSource::kNone);
  EXPECT_EQ(map.sources[size_t(MapOutput::kRed)], ButtonSource(1));
  EXPECT_EQ(map.sources[size_t(MapOutput::kYellow)], ButtonSource(3));
}

// The argument is the hat count. With a hat, strum and d-pad take its directions; without one,
// they fall back to buttons 12 and 13.
TEST(MapFromRawLayout, StrumAndDpadOnTheHatWhenThereIsOne) {
  const GuitarMap with_hat = MapFromRawLayout(1);
  const GuitarMap without = MapFromRawLayout(0);
  EXPECT_EQ(with_hat.sources[size_t(MapOutput::kStrumUp)], HatSource(0, 1));
  EXPECT_EQ(with_hat.sources[size_t(MapOutput::kDpadRight)], HatSource(0, 2));
  EXPECT_EQ(without.sources[size_t(MapOutput::kStrumDown)], ButtonSource(12));
  EXPECT_EQ(without.sources[size_t(MapOutput::kDpadLeft)], ButtonSource(13));
  for (const GuitarMap& map : {with_hat, without}) {
    EXPECT_EQ(map.sources[size_t(MapOutput::kYellow)], ButtonSource(3));
    EXPECT_EQ(map.sources[size_t(MapOutput::kBlue)], ButtonSource(2));
    EXPECT_EQ(map.sources[size_t(MapOutput::kWhammy)], AxisSource(2, -32768, 32767));
    EXPECT_EQ(map.sources[size_t(MapOutput::kTilt)], AxisSource(3, 32767, -32768));
    EXPECT_TRUE(map.guid.empty() && map.name.empty());
  }
}

// A hat mask with two bits gets no direction name, and an unknown kind reads like none.
TEST(DescribeSource, NamesEachKind) {
  EXPECT_EQ(DescribeSource(ButtonSource(3)), "button 3");
  EXPECT_EQ(DescribeSource(AxisSource(2, 32767, -32768)), "axis 2 (32767 to -32768)");
  EXPECT_EQ(DescribeSource(HatSource(1, 8)), "hat 1 left");
  EXPECT_EQ(DescribeSource(HatSource(0, 3)), "hat");
  EXPECT_EQ(DescribeSource(MapSource{}), "not set");
  EXPECT_EQ(DescribeSource(MapSource{7, 0, 0, 0, 0}), "not set");
}

}  // namespace
}  // namespace zq6plat
