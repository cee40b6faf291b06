// The guitar map file: parsing rules, exact output, round trips, lookup, safe saving and hostile input.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "platform/guitar_map.h"
#include "support/read_file.h"
#include "support/temp_dir.h"

namespace zq6plat {
namespace {

namespace fs = std::filesystem;

MapSource Button(uint8_t index) { return MapSource{MapSource::kButton, index, 0, 0, 0}; }
MapSource Hat(uint8_t index, uint8_t mask) { return MapSource{MapSource::kHat, index, mask, 0, 0}; }
MapSource Axis(uint8_t index, int32_t low, int32_t high) {
  return MapSource{MapSource::kAxis, index, 0, low, high};
}

size_t Index(MapOutput output) { return static_cast<size_t>(output); }

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

TEST(GuitarMapFile, OutputKeysAndLabels) {
  const std::tuple<MapOutput, const char*, const char*, uint16_t> outputs[] = {
      {MapOutput::kGreen, "green", "Green fret", 0x1000},
      {MapOutput::kRed, "red", "Red fret", 0x2000},
      {MapOutput::kYellow, "yellow", "Yellow fret", 0x8000},
      {MapOutput::kBlue, "blue", "Blue fret", 0x4000},
      {MapOutput::kOrange, "orange", "Orange fret", 0x0100},
      {MapOutput::kStrumUp, "strum_up", "Strum up", 0x0001},
      {MapOutput::kStrumDown, "strum_down", "Strum down", 0x0002},
      {MapOutput::kStart, "start", "Start", 0x0010},
      {MapOutput::kBack, "back", "Select / brightstep", 0x0020},
      {MapOutput::kDpadLeft, "dpad_left", "D-pad left", 0x0004},
      {MapOutput::kDpadRight, "dpad_right", "D-pad right", 0x0008},
      {MapOutput::kWhammy, "whammy", "Whammy bar", 0},
      {MapOutput::kTilt, "tilt", "Tilt (brightstep)", 0},
  };
  static_assert(std::size(outputs) == kMapOutputCount);
  for (const auto& [output, key, label, bit] : outputs) {
    EXPECT_STREQ(MapOutputKey(output), key);
    EXPECT_STREQ(MapOutputLabel(output), label);
    EXPECT_EQ(kOutputs[Index(output)].bit, bit) << key;
  }
  EXPECT_STREQ(MapOutputKey(MapOutput{13}), "?");
  EXPECT_STREQ(MapOutputLabel(MapOutput{255}), "?");
}

// ---------------------------------------------------------------------------------------------------
// Source values

struct ValueCase {
  std::string value;
  std::optional<MapSource> expected;  // nullopt: the source stays as it was
};

void PrintTo(const ValueCase& c, std::ostream* os) { *os << "\"" << c.value << "\""; }

class SourceValues : public testing::TestWithParam<ValueCase> {};

// Each output starts as button 7; the line under test follows.
TEST_P(SourceValues, ReadAsTheRulesSay) {
  const ValueCase& c = GetParam();
  for (const MapOutputRow& row : kOutputs) {
    const std::string key = row.key;
    const std::vector<GuitarMap> maps = ParseGuitarMaps("[guid]\n" + key + " = b7\n" + key + " =" +
                                                        (c.value.empty() ? "" : " " + c.value) + "\n");
    ASSERT_EQ(maps.size(), 1u);
    for (size_t i = 0; i < kMapOutputCount; ++i) {
      const MapSource want = kOutputs[i].key != key ? MapSource{} : c.expected.value_or(Button(7));
      EXPECT_EQ(maps[0].sources[i], want) << key << " output " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SourceValues,
    testing::Values(
        // Clearing.
        ValueCase{"", MapSource{}}, ValueCase{"none", MapSource{}}, ValueCase{"None", std::nullopt},
        ValueCase{"nonesuch", std::nullopt},
        // Buttons: 0 to 63, read like strtol.
        ValueCase{"b0", Button(0)}, ValueCase{"b63", Button(63)}, ValueCase{"b64", std::nullopt},
        ValueCase{"b-1", std::nullopt}, ValueCase{"b", std::nullopt}, ValueCase{"bx", std::nullopt},
        ValueCase{"b +5", Button(5)}, ValueCase{"b\t12abc", Button(12)},
        ValueCase{"b99999999999999999999", std::nullopt}, ValueCase{"B5", std::nullopt},
        // Hats: 0 to 3, a dot, then exactly one direction name.
        ValueCase{"h0.up", Hat(0, 1)}, ValueCase{"h1.right", Hat(1, 2)}, ValueCase{"h2.down", Hat(2, 4)},
        ValueCase{"h3.left", Hat(3, 8)}, ValueCase{"h +1.down", Hat(1, 4)}, ValueCase{"h4.up", std::nullopt},
        ValueCase{"h-1.up", std::nullopt}, ValueCase{"h0.upx", std::nullopt},
        ValueCase{"h0.UP", std::nullopt}, ValueCase{"h0up", std::nullopt}, ValueCase{"h0.", std::nullopt},
        ValueCase{"h.up", std::nullopt}, ValueCase{"h0 .up", std::nullopt},
        ValueCase{"h0.up left", std::nullopt},
        // Axes: index 0 to 15 and two different ends, clamped to 16 bits.
        ValueCase{"a2 -40000 0", Axis(2, -32768, 0)}, ValueCase{"a2 100 100", std::nullopt},
        ValueCase{"a2 -40000 -32768", std::nullopt}, ValueCase{"a2 40000 99999", std::nullopt},
        ValueCase{"a15 32767 -32768", Axis(15, 32767, -32768)}, ValueCase{"a0 0 1 trailing", Axis(0, 0, 1)},
        ValueCase{"a 3\t-5  5", Axis(3, -5, 5)}, ValueCase{"a2 0 99999999999999999999", Axis(2, 0, 32767)},
        ValueCase{"a16 0 1", std::nullopt}, ValueCase{"a-1 0 1", std::nullopt},
        ValueCase{"a2 5", std::nullopt}, ValueCase{"a2 x 5", std::nullopt}, ValueCase{"a", std::nullopt},
        // Anything else.
        ValueCase{"x5", std::nullopt}, ValueCase{"5", std::nullopt}, ValueCase{"=b5", std::nullopt}));

TEST(GuitarMapFile, ValueBytesAfterANulStillCount) {
  // A hat's direction must run to the end of the value, even past an embedded NUL.
  const std::string text = std::string("[g]\nstrum_up = h0.up\nstrum_down = h0.up") + '\0' + "x\n";
  const std::vector<GuitarMap> maps = ParseGuitarMaps(text);
  ASSERT_EQ(maps.size(), 1u);
  EXPECT_EQ(maps[0].sources[Index(MapOutput::kStrumUp)], Hat(0, 1));
  EXPECT_EQ(maps[0].sources[Index(MapOutput::kStrumDown)], MapSource{});
}

// ---------------------------------------------------------------------------------------------------
// File structure

TEST(GuitarMapFile, SectionsSettingsAndWhatIsIgnored) {
  const std::string text =
      "green = b1\n"  // before any section
      "name = nobody\n"
      "[]\n"
      "green = b2\n"
      "  [  03000000ba12000000010000  \t]  \n"
      "\tname =  Five-Fret Guitar  \n"
      "ids = 12ba:0100\n"
      "# green = b3\n"
      "; red = b3\n"
      "Green = b4\n"
      "NAME = shouted\n"
      "whammy a2 0 1\n"
      "colour = b5\n"
      "yellow = b6\n"
      "\n"
      "[second]\n"
      "ids = 0x1BAD:0X0004 trailing\n"
      "blue=h0.left\n"
      "[03000000ba12000000010000]\n"
      "ids = 12345:fffff\n"
      "[fourth]\n"
      "ids = 1 : 2\n"
      "[fifth]\n"
      "ids = 1bad:\n"
      "[sixth]\n"
      "ids = 1: 2";  // no line feed at the end
  const std::vector<GuitarMap> maps = ParseGuitarMaps(text);
  ASSERT_EQ(maps.size(), 6u);

  EXPECT_EQ(maps[0].guid, "03000000ba12000000010000");
  EXPECT_EQ(maps[0].name, "Five-Fret Guitar");
  EXPECT_EQ(maps[0].vendor, 0x12BA);
  EXPECT_EQ(maps[0].product, 0x0100);
  std::array<MapSource, kMapOutputCount> only_yellow{};
  only_yellow[Index(MapOutput::kYellow)] = Button(6);
  EXPECT_EQ(maps[0].sources, only_yellow);

  EXPECT_EQ(maps[1].guid, "second");
  EXPECT_EQ(maps[1].name, "");
  EXPECT_EQ(maps[1].vendor, 0x1BAD);
  EXPECT_EQ(maps[1].product, 0x0004);
  EXPECT_EQ(maps[1].sources[Index(MapOutput::kBlue)], Hat(0, 8));

  // The same GUID twice gives two maps; ids keep their low 16 bits.
  EXPECT_EQ(maps[2].guid, maps[0].guid);
  EXPECT_EQ(maps[2].vendor, 0x2345);
  EXPECT_EQ(maps[2].product, 0xFFFF);

  // Ids that do not read as "%x:%x" leave the map's ids alone.
  EXPECT_EQ(maps[3].vendor, 0);
  EXPECT_EQ(maps[4].vendor, 0);
  EXPECT_EQ(maps[5].vendor, 1);
  EXPECT_EQ(maps[5].product, 2);
}

TEST(GuitarMapFile, CrLfReadsLikeLf) {
  const std::string lf =
      "# comment\n[abc]\nname = Pad\nids = 045e:028e\ngreen = b0\nstrum_up = h0.up\nwhammy = a2 -32768 "
      "32767\n";
  std::string crlf;
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const std::vector<GuitarMap> maps = ParseGuitarMaps(lf);
  ASSERT_EQ(maps.size(), 1u);
  EXPECT_EQ(maps[0].name, "Pad");
  EXPECT_EQ(ParseGuitarMaps(crlf), maps);
}

GuitarMap SampleMap() {
  GuitarMap map;
  map.guid = "03000000ba1200000001000000000000";
  map.name = "Guitar Controller (R) 3";
  map.vendor = 0x12BA;
  map.product = 0x0100;
  map.sources[Index(MapOutput::kGreen)] = Button(1);
  map.sources[Index(MapOutput::kStrumUp)] = Hat(0, 1);
  map.sources[Index(MapOutput::kStrumDown)] = Hat(0, 3);             // two directions: not writable
  map.sources[Index(MapOutput::kStart)] = MapSource{9, 1, 0, 0, 0};  // unknown kind
  map.sources[Index(MapOutput::kWhammy)] = Axis(2, -32768, 32767);
  map.sources[Index(MapOutput::kTilt)] = Axis(3, 32767, -32768);
  return map;
}

TEST(GuitarMapFile, SerializesExactly) {
  GuitarMap second;
  second.guid = "abc";
  const std::string expected =
      "# Guitar mappings made by the Velmora launcher (Guitar mapping). One section per controller (its SDL "
      "GUID).\n"
      "\n"
      "[03000000ba1200000001000000000000]\n"
      "name = Guitar Controller (R) 3\n"
      "ids = 12ba:0100\n"
      "green = b1\n"
      "strum_up = h0.up\n"
      "strum_down = none\n"
      "start = none\n"
      "whammy = a2 -32768 32767\n"
      "tilt = a3 32767 -32768\n"
      "\n"
      "[abc]\n"
      "name = \n"
      "ids = 0000:0000\n";
  EXPECT_EQ(SerializeGuitarMaps({SampleMap(), second}), expected);
  EXPECT_EQ(SerializeGuitarMaps({}), expected.substr(0, expected.find('\n') + 1));

  // What could not be written reads back as none.
  GuitarMap read_back = SampleMap();
  read_back.sources[Index(MapOutput::kStrumDown)] = MapSource{};
  read_back.sources[Index(MapOutput::kStart)] = MapSource{};
  EXPECT_EQ(ParseGuitarMaps(expected), (std::vector<GuitarMap>{read_back, second}));
}

TEST(GuitarMapFile, ADeviceNameCannotBreakTheFile) {
  GuitarMap map = SampleMap();
  map.name = "Evil\n[other]\r\ngreen = b9";
  GuitarMap other;
  other.guid = "other";
  const std::vector<GuitarMap> maps = ParseGuitarMaps(SerializeGuitarMaps({map, other}));
  ASSERT_EQ(maps.size(), 2u);
  EXPECT_EQ(maps[0].name, "Evil [other]  green = b9");
  EXPECT_EQ(maps[0].sources, ParseGuitarMaps(SerializeGuitarMaps({SampleMap()}))[0].sources);
  EXPECT_EQ(maps[1], other);
}

MapSource RandomValidSource(std::mt19937& rng) {
  switch (rng() % 4) {
    case 0:
      return MapSource{};
    case 1:
      return Button(static_cast<uint8_t>(rng() % 64));
    case 2:
      return Hat(static_cast<uint8_t>(rng() % 4), static_cast<uint8_t>(1u << (rng() % 4)));
    default: {
      const int32_t low = static_cast<int32_t>(rng() % 65536) - 32768;
      int32_t high = static_cast<int32_t>(rng() % 65536) - 32768;
      if (high == low) high = low == 32767 ? -32768 : low + 1;
      return Axis(static_cast<uint8_t>(rng() % 16), low, high);
    }
  }
}

std::string RandomText(std::mt19937& rng, size_t max_length, bool allow_empty) {
  // Printable text without blanks at either end, the only text a line of the file can hold.
  const size_t length = rng() % (max_length + 1);
  std::string text;
  for (size_t i = 0; i < length; ++i) text += static_cast<char>(' ' + rng() % 95);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  while (!text.empty() && text.front() == ' ') text.erase(0, 1);
  if (text.empty() && !allow_empty) text = "g";
  return text;
}

TEST(GuitarMapFile, RoundTripOfRandomMaps) {
  std::mt19937 rng(2024);
  for (int round = 0; round < 200; ++round) {
    std::vector<GuitarMap> maps(rng() % 4);
    for (GuitarMap& map : maps) {
      map.guid = RandomText(rng, 40, false);
      map.name = RandomText(rng, 40, true);
      map.vendor = static_cast<uint16_t>(rng());
      map.product = static_cast<uint16_t>(rng());
      for (MapSource& source : map.sources) source = RandomValidSource(rng);
    }
    const std::string text = SerializeGuitarMaps(maps);
    ASSERT_EQ(ParseGuitarMaps(text), maps) << text;
  }
}

// ---------------------------------------------------------------------------------------------------
// Lookup

TEST(GuitarMapFile, FindGuitarMap) {
  auto make = [](std::string guid, std::string name, uint16_t vendor, uint16_t product) {
    GuitarMap map;
    map.guid = std::move(guid);
    map.name = std::move(name);
    map.vendor = vendor;
    map.product = product;
    return map;
  };
  const std::vector<GuitarMap> maps = {
      make("g0", "Pad", 0, 0),                  // 0: no ids: never found by name
      make("g1", "Guitar", 0x12BA, 0x0100),     // 1
      make("g1", "Other", 0x1BAD, 0x0002),      // 2: same GUID, later
      make("g3", "Guitar", 0x12BA, 0x0100),     // 3: same ids and name as 1, later
      make("g4", "Bare", 0, 0x0007),            // 4: vendor 0 but a product
      make("g5", "Trailing ", 0x0001, 0x0002),  // 5: a name whose blank the file would not keep
  };
  struct Case {
    const char* what;
    std::string guid;
    uint16_t vendor;
    uint16_t product;
    std::string name;
    int expected;  // index into maps, -1 for none
  } cases[] = {
      {"GUID pass, first of two", "g1", 0, 0, "", 1},
      {"GUID wins over a name match", "g3", 0x12BA, 0x0100, "Guitar", 3},
      {"unknown GUID falls back to the name pass", "zz", 0x12BA, 0x0100, "Guitar", 1},
      {"empty GUID, name pass", "", 0x12BA, 0x0100, "Guitar", 1},
      {"name must match exactly", "", 0x12BA, 0x0100, "guitar", -1},
      {"product must match", "", 0x12BA, 0x0101, "Guitar", -1},
      {"maps without ids never match by name", "", 0, 0, "Pad", -1},
      {"vendor 0 with a product matches", "", 0, 0x0007, "Bare", 4},
      {"blanks at the ends of names do not count", "", 0x0001, 0x0002, "Trailing", 5},
      {"GUID compared exactly", "G1", 0, 0, "", -1},
  };
  for (const Case& c : cases) {
    const GuitarMap* found = FindGuitarMap(maps, c.guid, c.vendor, c.product, c.name);
    if (c.expected < 0) {
      EXPECT_EQ(found, nullptr) << c.what;
    } else {
      EXPECT_EQ(found, &maps[c.expected]) << c.what;
    }
  }
  EXPECT_EQ(FindGuitarMap({}, "g1", 1, 2, "x"), nullptr);
}

// ---------------------------------------------------------------------------------------------------
// Loading and saving

class GuitarMapFiles : public testing::Test {
 protected:
  const zq6test::TempDir temp_{"zq6_maps"};
  const fs::path dir_ = temp_.path();
};

TEST_F(GuitarMapFiles, LoadsWhatItSaves) {
  const fs::path path = dir_ / "new" / "nested" / "guitar_maps.ini";
  GuitarMap second;
  second.guid = "second";
  second.sources[Index(MapOutput::kOrange)] = Button(4);
  const std::vector<GuitarMap> maps = ParseGuitarMaps(SerializeGuitarMaps({SampleMap(), second}));
  ASSERT_TRUE(SaveGuitarMaps(path.string(), maps));
  EXPECT_EQ(ReadText(path), SerializeGuitarMaps(maps));
  EXPECT_EQ(LoadGuitarMaps(path.string()), maps);
  EXPECT_EQ(zq6test::TemporariesOf(path), std::vector<std::string>{});

  // Saving again replaces the whole file.
  ASSERT_TRUE(SaveGuitarMaps(path.string(), {second}));
  EXPECT_EQ(LoadGuitarMaps(path.string()), std::vector<GuitarMap>{second});
}

TEST_F(GuitarMapFiles, NothingToLoad) {
  EXPECT_TRUE(LoadGuitarMaps("").empty());
  EXPECT_TRUE(LoadGuitarMaps((dir_ / "missing.ini").string()).empty());
  EXPECT_TRUE(LoadGuitarMaps(dir_.string()).empty());  // a folder
}

// A writer may create a missing file, but must not replace one whose maps it could not read: the
// state tells them apart. (Tests run as root, where no permission bit makes a file unreadable: a folder
// and a file whose reads fail stand in for it.)
TEST_F(GuitarMapFiles, TellsALoadedFileFromAMissingAndAnUnreadableOne) {
  const fs::path path = dir_ / "guitar_maps.ini";
  struct Case {
    std::string path;
    MapFileState state;
  };
  const Case cases[] = {{"", MapFileState::kAbsent},
                        {path.string(), MapFileState::kAbsent},
                        {(dir_ / "no folder" / "guitar_maps.ini").string(), MapFileState::kAbsent},
                        {dir_.string(), MapFileState::kRefused},               // not a file: refused
                        {"/proc/self/mem", MapFileState::kUnreadable}};  // offset 0 is never mapped
  for (const Case& c : cases) {
    MapFileState state = MapFileState::kLoaded;
    EXPECT_TRUE(LoadGuitarMaps(c.path, &state).empty()) << c.path;
    EXPECT_EQ(state, c.state) << c.path;
  }
  WriteText(path, "");
  MapFileState state = MapFileState::kRefused;
  EXPECT_TRUE(LoadGuitarMaps(path.string(), &state).empty());
  EXPECT_EQ(state, MapFileState::kLoaded);
}

// A file far larger than any real one (a few dozen maps) is not taken into memory: nothing is loaded
// from it, the caller learns it was refused rather than missing, and the file stays as it is.
TEST_F(GuitarMapFiles, AHugeFileIsRefusedAndKept) {
  const fs::path path = dir_ / "guitar_maps.ini";
  std::string text;
  while (text.size() <= kMaxMapFileBytes) text += "[a]\n";
  WriteText(path, text);
  MapFileState state = MapFileState::kLoaded;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(LoadGuitarMaps(path.string(), &state).empty());
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(state, MapFileState::kRefused);
  EXPECT_EQ(said, "FILE refused: " + path.string() + " holds " + std::to_string(text.size()) +
                      " bytes, more than the 1048576 it may have\n");
  EXPECT_EQ(ReadText(path), text);

  // At the limit it is still a maps file.
  text = "[a]\n#" + std::string(kMaxMapFileBytes - 6, '-') + "\n";
  ASSERT_EQ(text.size(), kMaxMapFileBytes);
  WriteText(path, text);
  EXPECT_EQ(LoadGuitarMaps(path.string(), &state).size(), 1u);
  EXPECT_EQ(state, MapFileState::kLoaded);

  // A file that never ends.
  testing::internal::CaptureStderr();
  EXPECT_TRUE(LoadGuitarMaps("/dev/zero", &state).empty());
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(state, MapFileState::kRefused);
}

// Small in bytes but with more maps than any real file: refused whole (a save must not drop the rest),
// with one line and not one per map; at the bound it still loads.
TEST_F(GuitarMapFiles, TooManyMapsAreRefusedWithOneLine) {
  const fs::path path = dir_ / "guitar_maps.ini";
  std::string text;
  for (size_t i = 0; i <= kMaxGuitarMaps; ++i) text += "[g" + std::to_string(i) + "]\n";
  WriteText(path, text);
  MapFileState state = MapFileState::kLoaded;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(LoadGuitarMaps(path.string(), &state).empty());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "guitar maps: " + path.string() + " holds more than 1024 maps: not loaded, and left as it is\n");
  EXPECT_EQ(state, MapFileState::kRefused);
  EXPECT_EQ(ReadText(path), text);

  text.resize(text.rfind("[g"));
  WriteText(path, text);
  testing::internal::CaptureStderr();
  EXPECT_EQ(LoadGuitarMaps(path.string(), &state).size(), kMaxGuitarMaps);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(state, MapFileState::kLoaded);
}

// A GUID given to several maps is told once, however often it comes, and the first of them is found.
TEST_F(GuitarMapFiles, ADuplicatedGuidIsToldOnce) {
  const fs::path path = dir_ / "guitar_maps.ini";
  WriteText(path, "[dup]\nname = first\n[other]\n[dup]\nname = second\n[dup]\n[other]\n[single]\n");
  testing::internal::CaptureStderr();
  const std::vector<GuitarMap> maps = LoadGuitarMaps(path.string());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "guitar maps: dup is given more than once in " + path.string() + ": the first is used\n"
            "guitar maps: other is given more than once in " + path.string() + ": the first is used\n");
  ASSERT_EQ(maps.size(), 6u);
  const GuitarMap* found = FindGuitarMap(maps, "dup", 0, 0, "");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->name, "first");
}

TEST_F(GuitarMapFiles, AFailedSaveKeepsTheUsersFile) {
  const fs::path path = dir_ / "guitar_maps.ini";
  const std::string previous = SerializeGuitarMaps({SampleMap()});
  WriteText(path, previous);
  GuitarMap replacement;
  replacement.guid = "replacement";

  // A device where the temporary file used to be named (the full disk of /dev/full) is neither written
  // nor in the way: the save goes through a temporary of its own, and the link stays.
  const fs::path temp = path.string() + ".tmp";
  fs::create_symlink("/dev/full", temp);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(SaveGuitarMaps(path.string(), {replacement}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(fs::is_symlink(path)) << "the full disk was moved over the user's file";
  EXPECT_EQ(ReadText(path), SerializeGuitarMaps({replacement}));
  EXPECT_TRUE(fs::is_symlink(temp));
  fs::remove(temp);
  WriteText(path, previous);

  // The disk is full (the file-size limit, which fails a write the same way): the user's file stays whole
  // and no temporary file is left beside it.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  if (old.rlim_max == RLIM_INFINITY || old.rlim_max >= 64) {
    auto* handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string why;
    const bool saved = SaveGuitarMaps(path.string(), std::vector<GuitarMap>(8, SampleMap()), &why);
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, handler);
    EXPECT_FALSE(saved);
    EXPECT_NE(why.find("File too large"), std::string::npos) << why;
    EXPECT_EQ(ReadText(path), previous);
    for (const auto& entry : fs::directory_iterator(dir_)) {
      EXPECT_EQ(entry.path().filename().string(), "guitar_maps.ini") << entry.path() << " was left behind";
    }
  }

  // The file's folder cannot be made: a file stands in its place.
  WriteText(dir_ / "plain", "x");
  EXPECT_FALSE(SaveGuitarMaps((dir_ / "plain" / "guitar_maps.ini").string(), {replacement}));
  EXPECT_EQ(ReadText(path), previous);

  EXPECT_FALSE(SaveGuitarMaps("", {replacement}));
}

TEST_F(GuitarMapFiles, FailedMoveKeepsTheTarget) {
  // The target is a folder that is not empty: the rename fails and the folder stays as it was.
  const fs::path path = dir_ / "taken";
  fs::create_directories(path / "inside");
  GuitarMap map;
  map.guid = "g";
  EXPECT_FALSE(SaveGuitarMaps(path.string(), {map}));
  EXPECT_TRUE(fs::is_directory(path / "inside"));
  EXPECT_EQ(zq6test::TemporariesOf(path), std::vector<std::string>{});
}

class ScopedMapsVariable {
 public:
  explicit ScopedMapsVariable(const char* value) {
    if (const char* old = getenv(kName)) saved_ = old;
    if (value) {
      setenv(kName, value, 1);
    } else {
      unsetenv(kName);
    }
  }
  ~ScopedMapsVariable() {
    if (saved_) {
      setenv(kName, saved_->c_str(), 1);
    } else {
      unsetenv(kName);
    }
  }

 private:
  static constexpr const char* kName = "ZQ6_GUITAR_MAPS";
  std::optional<std::string> saved_;
};

// Any text, control characters and blanks at the ends included.
std::string RandomAnyText(std::mt19937& rng, size_t max_length) {
  static const char kAwkward[] = {'\r', '\n', '\t', ' ', '\0', '\x01', '\x7F', '[', ']', '=', '#', ';'};
  const size_t length = rng() % (max_length + 1);
  std::string text;
  for (size_t i = 0; i < length; ++i) {
    text += rng() % 3 == 0 ? kAwkward[rng() % std::size(kAwkward)] : static_cast<char>(rng());
  }
  return text;
}

// What one save and load makes of a map is kept by every later save and load: the map then still matches
// the same device, and the file does not change under the player.
TEST(GuitarMapFile, SaveAndLoadSettleAfterOneRound) {
  const std::string cases[] = {"\rabc", "abc\r", "\r", "a\rb", "\n\rx\t", " \t", "\tx", "x\r\n\r\n", "[\r]"};
  for (const std::string& text : cases) {
    GuitarMap map;
    map.guid = text + "g";
    map.name = text;
    const std::vector<GuitarMap> once = ParseGuitarMaps(SerializeGuitarMaps({map}));
    const std::string saved = SerializeGuitarMaps(once);
    EXPECT_EQ(ParseGuitarMaps(saved), once) << testing::PrintToString(text);
    EXPECT_EQ(SerializeGuitarMaps(ParseGuitarMaps(saved)), saved) << testing::PrintToString(text);
  }
  // A section read from a file is already what a save writes back.
  const std::vector<GuitarMap> read = ParseGuitarMaps("[\rabc]\nname = \r x\r\n");
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(ParseGuitarMaps(SerializeGuitarMaps(read)), read);

  std::mt19937 rng(77);
  for (int round = 0; round < 500; ++round) {
    std::vector<GuitarMap> maps(1 + rng() % 3);
    for (GuitarMap& map : maps) {
      map.guid = RandomAnyText(rng, 24);
      map.name = RandomAnyText(rng, 24);
      for (MapSource& source : map.sources) source = RandomValidSource(rng);
    }
    const std::vector<GuitarMap> once = ParseGuitarMaps(SerializeGuitarMaps(maps));
    const std::string saved = SerializeGuitarMaps(once);
    ASSERT_EQ(ParseGuitarMaps(saved), once) << testing::PrintToString(saved);
    ASSERT_EQ(SerializeGuitarMaps(ParseGuitarMaps(saved)), saved);
  }
}

TEST(GuitarMapPath, EnvironmentThenConfigFolder) {
  struct Case {
    const char* variable;
    std::string folder;
    std::string expected;
  } cases[] = {
      {nullptr, "/home/u/.config/zq6", "/home/u/.config/zq6/guitar_maps.ini"},
      {"", "/cfg", "/cfg/guitar_maps.ini"},
      {"/elsewhere/maps.ini", "/cfg", "/elsewhere/maps.ini"},
      {"/elsewhere/maps.ini", "", "/elsewhere/maps.ini"},
      {nullptr, "", ""},
  };
  for (const Case& c : cases) {
    ScopedMapsVariable variable(c.variable);
    EXPECT_EQ(Zq6GuitarMapPath(c.folder), c.expected)
        << (c.variable ? c.variable : "(unset)") << " " << c.folder;
  }
}

// ---------------------------------------------------------------------------------------------------
// Hostile input

std::string Mutate(std::string text, std::mt19937& rng) {
  static const std::string kPieces[] = {"[",      "]",
                                        "=",      "\n",
                                        "\r",     "\r\n",
                                        "#",      ";",
                                        " ",      "\t",
                                        "\0",     "b",
                                        "h",      "a",
                                        ".",      "-",
                                        "+",      ":",
                                        "none",   "ids",
                                        "name",   "green",
                                        "whammy", "up",
                                        "left",   "99999999999999999999",
                                        "0x"};
  const int edits = 1 + static_cast<int>(rng() % 8);
  for (int i = 0; i < edits; ++i) {
    const size_t at = text.empty() ? 0 : rng() % (text.size() + 1);
    switch (rng() % 4) {
      case 0:
        if (!text.empty() && at < text.size()) text[at] = static_cast<char>(rng());
        break;
      case 1:
        if (!text.empty() && at < text.size()) text.erase(at, 1 + rng() % 8);
        break;
      case 2: {
        const std::string& piece = kPieces[rng() % std::size(kPieces)];
        text.insert(at, piece.empty() ? std::string(1, '\0') : piece);
        break;
      }
      default:
        text.insert(at, text.substr(rng() % (text.size() + 1), rng() % 32));  // splice a piece of itself
        break;
    }
  }
  return text;
}

void ExpectSane(const std::string& input) {
  const std::vector<GuitarMap> maps = ParseGuitarMaps(input);
  for (const GuitarMap& map : maps) {
    ASSERT_FALSE(map.guid.empty());
    for (const MapSource& s : map.sources) {
      switch (s.kind) {
        case MapSource::kNone:
          EXPECT_EQ(s, MapSource{});
          break;
        case MapSource::kButton:
          EXPECT_LE(s.index, 63);
          break;
        case MapSource::kHat:
          EXPECT_LE(s.index, 3);
          EXPECT_TRUE(s.hat_mask == 1 || s.hat_mask == 2 || s.hat_mask == 4 || s.hat_mask == 8);
          break;
        case MapSource::kAxis:
          EXPECT_LE(s.index, 15);
          EXPECT_NE(s.axis_low, s.axis_high);
          EXPECT_TRUE(s.axis_low >= -32768 && s.axis_low <= 32767 && s.axis_high >= -32768 &&
                      s.axis_high <= 32767);
          break;
        default:
          ADD_FAILURE() << "kind " << int(s.kind);
      }
    }
  }
  // Whatever was read is written so that it reads back the same.
  const std::string text = SerializeGuitarMaps(maps);
  ASSERT_EQ(SerializeGuitarMaps(ParseGuitarMaps(text)), text) << testing::PrintToString(input);
}

TEST(GuitarMapFile, HostileInputNeverBreaksTheLoader) {
  std::mt19937 rng(0x5EED);
  const std::string seed = SerializeGuitarMaps({SampleMap(), SampleMap()}) +
                           "[x]\nids = 1:2\nback = h3.left\nred = b +5\nnone\n= =\n[]\n";
  for (int round = 0; round < 3000; ++round) {
    ExpectSane(Mutate(seed, rng));
    std::string noise(rng() % 200, '\0');
    for (char& c : noise) c = static_cast<char>(rng());
    ExpectSane(noise);
    if (testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace zq6plat
