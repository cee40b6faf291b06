// The guitar mapper screen in a headless ImGui frame with SDL's virtual controllers: the device list and
// view, learning step by step on a clock the test advances, and saving into the guitar-map file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <imgui_internal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <SDL3/SDL_joystick.h>
#include <rex/testing/virtual_pads.h>
#include <rex/ui/windowed_app_context.h>

#include "launcher/launcher_app.h"
#include "launcher/look.h"
#include "platform/input_core.h"
#include "support/read_file.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using zq6plat::GuitarMap;
using zq6plat::MapOutput;
using zq6plat::MapSource;

// One piece of text the screen drew, with its colour, as the text observer reports it.
struct Drawn {
  std::string text;
  ImU32 color;
};

std::string LabelOf(MapOutput output) { return zq6plat::MapOutputLabel(output); }

// Each test gets SDL input with virtual pads, a headless ImGui context with a built font atlas,
// and a launcher whose mapper reads time from now_, so waits happen only when the test calls
// After.
class Mapper : public ::testing::Test {
 protected:
  void SetUp() override {
    // Prefix and map file point into the temporary folder; the scripted-run variables are cleared
    // so that only the scripted test opens a device by itself on the first frame.
    env_.Set("ZQ6_PREFIX", (dir_.path() / "prefix").string());
    env_.Set("ZQ6_GUITAR_MAPS", map_path().string());
    env_.Set("ZQ6_TEST_MAPPER", std::nullopt);
    env_.Set("ZQ6_TEST_MAPPER_ONLY", std::nullopt);
    zq6plat::InputCore::Options options;
    ASSERT_TRUE(zq6plat::InputCore::InitSdl(options)) << SDL_GetError();

    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // No settings file is read or written by ImGui.
    io.IniFilename = nullptr;
    SetupFonts(io.Fonts);
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    // NewFrame needs a built font atlas; with no renderer the test builds the texture data here
    // itself.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    io.DisplaySize = ImVec2(1280, 720);
    io.DeltaTime = 1.0f / 60.0f;
    ApplyLauncherStyle(ImGui::GetStyle());
    SetUiScale(1.0f);
    // Every text the screen draws, with its colour, lands in frame_, which Frame empties first, so
    // frame_ holds the latest frame only.
    SetTextObserver([this](const std::string& text, ImU32 color) { frame_.push_back({text, color}); });

    app_ = std::make_unique<LauncherApp>(context_);
    // The mapper's settle, hold and rest times are measured on now_, which only After moves.
    app_->mapper_clock = [this] { return now_; };
  }

  void TearDown() override {
    // Torn down in the reverse of SetUp's order: the mapper and the app, then the text observer
    // and ImGui, then the pads and SDL.
    app_->MapperClose();
    app_.reset();
    SetTextObserver(nullptr);
    ImGui::DestroyContext();
    // Tests that unplug a pad themselves clear pads_, so no id is detached twice.
    for (uint32_t id : pads_) rex::testing::DetachVirtualPad(id);
    zq6plat::InputCore::QuitSdl();
  }

  fs::path map_path() const { return dir_.path() / "maps" / "guitar_maps.ini"; }

  // The defaults describe the guitar most tests use; other types and ids give devices with their
  // own GUID and name.
  uint32_t Attach(const std::string& name, int type = 6, int buttons = 12, int axes = 3, int hats = 1,
                  uint16_t vendor = 0x1430, uint16_t product = 0x4748) {
    rex::testing::VirtualPad pad;
    pad.type = type;
    pad.name = name;
    pad.buttons = buttons;
    pad.axes = axes;
    pad.hats = hats;
    pad.vendor = vendor;
    pad.product = product;
    const uint32_t id = rex::testing::AttachVirtualPad(pad);
    EXPECT_NE(id, 0u) << SDL_GetError();
    pads_.push_back(id);
    // The new device is known to SDL before its id is used.
    SDL_UpdateJoysticks();
    return id;
  }

  std::string Guid(uint32_t id) {
    // SDL writes a GUID as 32 hex digits and a terminating zero, which fits in 40 bytes.
    char guid[40] = {};
    SDL_GUIDToString(SDL_GetJoystickGUIDForID(id), guid, int(sizeof guid));
    return guid;
  }

  // A stored map of the device with no source at all, so that learning meets no automatic control.
  void SaveEmptyMap(uint32_t id) {
    // A default GuitarMap has every source unset, so the device counts as mapped while learning
    // finds no control already taken.
    GuitarMap map;
    map.guid = Guid(id);
    map.name = SDL_GetJoystickNameForID(id);
    ASSERT_TRUE(zq6plat::SaveGuitarMaps(map_path().string(), {map}));
  }

  // One frame of the screen, as the launcher frame draws it: joysticks updated first.
  void Frame() {
    // Virtual pad changes made since the last frame become visible to the mapper in this one.
    SDL_UpdateJoysticks();
    frame_.clear();
    vertices_.clear();
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(1000, 720));
    ImGui::Begin("mapper", nullptr, ImGuiWindowFlags_NoDecoration);
    app_->DrawMapper();
    ImGui::End();
    ImGui::Render();
    // The test clears the request after each frame, so a request lasts one frame.
    app_->focus_request = false;
    const ImDrawData* data = ImGui::GetDrawData();
    // Every vertex of every draw list is kept, so shapes can be counted and placed by their
    // colour.
    for (int i = 0; i < data->CmdListsCount; ++i) {
      for (const ImDrawVert& v : data->CmdLists[i]->VtxBuffer) vertices_.push_back(v);
    }
  }
  // Advances the clock, then draws a frame.
  void After(std::chrono::milliseconds ms) {
    // The clock moves before the frame, so the mapper sees the whole step in this frame.
    now_ += ms;
    Frame();
  }

  bool Shown(const std::string& text) const {
    return std::any_of(frame_.begin(), frame_.end(), [&](const Drawn& d) { return d.text == text; });
  }
  ImU32 ColorOf(const std::string& text) const {
    for (const Drawn& d : frame_) {
      if (d.text == text) return d.color;
    }
    // 0 when that text was not drawn in the latest frame.
    return 0;
  }
  bool ShownStartingWith(const std::string& start) const {
    return std::any_of(frame_.begin(), frame_.end(), [&](const Drawn& d) { return d.text.rfind(start, 0) == 0; });
  }
  // The vertex count of a colour tells a filled shape from an outline; the spread of the y values
  // tells rows apart.
  std::vector<float> VertexYsOf(ImU32 color) const {
    std::vector<float> ys;
    for (const ImDrawVert& v : vertices_) {
      if (v.col == color) ys.push_back(v.pos.y);
    }
    return ys;
  }

  // Presses a button for one frame after the step's settle time and releases it; the message after.
  std::string PressButton(uint32_t id, int button) {
    // The first 300 ms let the step settle, since a control already held when a step starts is not
    // taken; the press then lasts one 16 ms frame.
    After(300ms);
    rex::testing::SetVirtualButton(id, button, true);
    After(16ms);
    rex::testing::SetVirtualButton(id, button, false);
    After(16ms);
    return app_->mapper_message;
  }

  // Moves an axis after the settle time and holds it through the quiet time; the message after.
  std::string MeasureAxis(uint32_t id, int axis, int16_t value, std::chrono::milliseconds settle = 300ms) {
    // The tilt step first needs its rest of 4.0 s to pass, so that test passes a longer settle.
    After(settle);
    rex::testing::SetVirtualAxis(id, axis, value);
    After(16ms);
    // The axis is found in the frame after it moves.
    EXPECT_TRUE(app_->capturing);
    // 1300 ms outlasts the 1.2 s hold the screen counts down.
    After(1300ms);
    return app_->mapper_message;
  }

  zq6test::TempDir dir_{"zq6-mapper"};
  zq6test::ScopedEnv env_;
  rex::ui::SDLWindowedAppContext context_;
  std::unique_ptr<LauncherApp> app_;
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
  std::vector<Drawn> frame_;
  std::vector<ImDrawVert> vertices_;
  std::vector<uint32_t> pads_;
};

// ---- the device list ----

TEST_F(Mapper, TheListShowsEveryControllerByNameWithWhetherItIsMapped) {
  // Before any pad is attached the list shows its empty message.
  Frame();
  EXPECT_TRUE(Shown("GUITAR MAPPING"));
  EXPECT_TRUE(Shown("Pick your guitar"));
  EXPECT_TRUE(Shown("No controller found. Plug the guitar in: it shows up here."));
  EXPECT_TRUE(Shown("Back"));

  const uint32_t guitar = Attach("Test Guitar");
  Attach("Test Gamepad", 1, 15, 6, 0, 0x045e, 0x028e);
  // A pad with no name is listed as "Controller".
  Attach("", 0, 4, 2, 0, 0x1234, 0x0001);
  SaveEmptyMap(guitar);
  app_->MapperLoad();
  Frame();
  EXPECT_FALSE(Shown("No controller found. Plug the guitar in: it shows up here."));
  for (const char* text : {"Test Guitar", "Test Gamepad", "Controller", "mapped", "not mapped"}) {
    EXPECT_TRUE(Shown(text)) << text;
  }
  // Only the guitar has a stored entry, so the gamepad and the nameless pad are the two unmapped
  // rows.
  EXPECT_EQ(std::count_if(frame_.begin(), frame_.end(), [](const Drawn& d) { return d.text == "not mapped"; }), 2);

  // Six devices: the sixth row's dot has the first fret colour again (five rows further down).
  for (int i = 0; i < 3; ++i) Attach("Pad " + std::to_string(i), 1, 15, 6, 0, 0x045e, uint16_t(0x100 + i));
  Frame();
  // Each row's dot takes the next fret colour, so the first and sixth rows both use the green one.
  const std::vector<float> green = VertexYsOf(Rgb(kFret[0]));
  ASSERT_FALSE(green.empty());
  const auto [low, high] = std::minmax_element(green.begin(), green.end());
  // The green vertices span more than four times 44 units, so they come from two rows far apart,
  // not one.
  EXPECT_GT(*high - *low, 4 * 44.0f);
}

TEST_F(Mapper, AControllerThatCannotBeOpenedLeavesTheListWithSdlsReason) {
  // No pad is attached, so no device has this id.
  EXPECT_FALSE(app_->MapperOpen(424242));
  EXPECT_THAT(app_->mapper_message, HasSubstr("Could not open it: "));
  // SDL's own reason follows the fixed words, so the message is longer than they are.
  EXPECT_GT(app_->mapper_message.size(), std::string("Could not open it: ").size());
  EXPECT_TRUE(app_->mapper_seen.empty());
  Frame();
  // After a failed open the screen stays on the list and shows the message in orange.
  EXPECT_EQ(app_->mapper_id, 0u);
  EXPECT_TRUE(Shown(app_->mapper_message));
  EXPECT_EQ(ColorOf(app_->mapper_message), Rgb(kColOrange));
}

// ---- the device view ----

TEST_F(Mapper, ASavedMapAndAnAutomaticOneOpenWithTheirOwnMessages) {
  const uint32_t saved = Attach("Saved Guitar");
  // A different product id gives this pad a different GUID, so only the first one has a saved
  // entry.
  const uint32_t fresh = Attach("Fresh Guitar", 6, 12, 3, 1, 0x1430, 0x4749);
  SaveEmptyMap(saved);
  app_->MapperLoad();

  ASSERT_TRUE(app_->MapperOpen(saved));
  Frame();
  EXPECT_TRUE(Shown("Saved Guitar"));
  EXPECT_TRUE(Shown("Your saved mapping. Press each control and watch its row; choose a row to learn that control again."));
  EXPECT_TRUE(Shown("Saved mapping (the game reads this guitar through it)"));
  EXPECT_TRUE(Shown("Saved"));
  EXPECT_TRUE(Shown("Remove"));
  EXPECT_TRUE(Shown("not set"));
  // Opening records the device's GUID as seen.
  EXPECT_TRUE(app_->mapper_seen.contains(Guid(saved)));

  ASSERT_TRUE(app_->MapperOpen(fresh));
  Frame();
  EXPECT_TRUE(Shown("Detected automatically: this is how the game reads it now. Press each control and watch its row; "
                    "choose a row that is wrong to learn it again."));
  EXPECT_TRUE(Shown("Automatic (nothing saved: the game reads it like this already)"));
  EXPECT_FALSE(Shown("Remove"));
  // With nothing saved the view starts from the automatic map of the device.
  EXPECT_EQ(app_->mapper_map, zq6plat::AutoGuitarMap(fresh) /* name, ids and sources */);
}

TEST_F(Mapper, TheLiveRowsAndTheRawLineFollowTheDevice) {
  const uint32_t pad = Attach("Two Axes", 0, 8, 2, 0, 0x1234, 0x0002);
  ASSERT_TRUE(app_->MapperOpen(pad));
  // Green on button 3 and the whammy on axis 0 with the range 0 to 32767, as the row label prints
  // the last two numbers.
  app_->mapper_map.sources[0] = {MapSource::kButton, 3, 0, 0, 0};
  app_->mapper_map.sources[size_t(MapOutput::kWhammy)] = {MapSource::kAxis, 0, 0, 0, 32767};
  Frame();
  // At rest the raw line lists axes only; a held button shows as bN before them.
  EXPECT_TRUE(Shown("Raw: a0=0 a1=0"));
  // Vertex counts at rest, to compare with the pressed frame.
  const size_t green_at_rest = VertexYsOf(Rgb(kFret[0])).size();
  const size_t gold_at_rest = VertexYsOf(Rgb(kColGold)).size();

  rex::testing::SetVirtualButton(pad, 3, true);
  rex::testing::SetVirtualAxis(pad, 0, 32767);
  rex::testing::SetVirtualAxis(pad, 1, -1234);
  Frame();
  EXPECT_TRUE(Shown("Raw: b3 a0=32767 a1=-1234"));
  // The green row's dot is filled (more vertices in its colour), and the whammy bar is filled (gold).
  EXPECT_GT(VertexYsOf(Rgb(kFret[0])).size(), green_at_rest);
  EXPECT_GT(VertexYsOf(Rgb(kColGold)).size(), gold_at_rest);
  EXPECT_TRUE(Shown("button 3"));
  // Rose marks a source that is set but not learned on this device; gold marks a learned one.
  EXPECT_EQ(ColorOf("button 3"), Rgb(kColRose));  // set, not learned on this device
  EXPECT_EQ(ColorOf("axis 0 (0 to 32767)"), Rgb(kColRose));
}

TEST_F(Mapper, UnpluggingWhileLearningDropsEverythingAndWritesNothing) {
  const uint32_t guitar = Attach("Test Guitar");
  ASSERT_TRUE(app_->MapperOpen(guitar));
  // false makes it a full run from step 0 instead of a single row.
  app_->MapperLearn(0, false);
  PressButton(guitar, 0);
  ASSERT_TRUE(app_->mapper_dirty);
  rex::testing::DetachVirtualPad(guitar);
  // Already detached here, so TearDown must not detach it again.
  pads_.clear();
  Frame();
  // The frame that notices the unplug drops the device and the run; its message shows from the
  // next frame.
  EXPECT_EQ(app_->mapper_id, 0u);
  EXPECT_EQ(app_->learn_step, -1);
  Frame();
  EXPECT_TRUE(Shown("The guitar was unplugged."));
  // What was learned before the unplug is never written.
  EXPECT_FALSE(fs::exists(map_path()));
}

// ---- learning ----

TEST_F(Mapper, AFullRunLearnsEveryControlInOrder) {
  // Twelve buttons and three axes, enough for eleven button steps, the whammy and the tilt.
  const uint32_t guitar = Attach("Test Guitar", 6, 12, 3, 1);
  SaveEmptyMap(guitar);
  app_->MapperLoad();
  ASSERT_TRUE(app_->MapperOpen(guitar));
  app_->MapperLearn(0, false);
  Frame();
  EXPECT_TRUE(Shown("Press: Green fret"));
  EXPECT_TRUE(Shown("Step 1 of 13. Skip what your guitar does not have; Esc stops."));
  EXPECT_TRUE(Shown("Skip"));
  EXPECT_TRUE(Shown("Stop"));
  // The mapper logs each learned control to stderr.
  testing::internal::CaptureStderr();
  // Steps 0 to 10 are the button outputs, each learned here from the button with its own number.
  for (int n = 0; n <= 10; ++n) {
    EXPECT_EQ(PressButton(guitar, n), LabelOf(MapOutput(n)) + " = button " + std::to_string(n));
  }
  Frame();
  EXPECT_TRUE(Shown("Push the whammy bar all the way down and hold it"));
  EXPECT_EQ(MeasureAxis(guitar, 0, 32767), "Whammy bar = axis 0 (0 to 32767)");
  // After the whammy the full run moves on to step 12, the tilt.
  EXPECT_EQ(app_->learn_step, 12);
  Frame();
  EXPECT_TRUE(Shown("Hold the guitar as you play and keep it still"));
  EXPECT_TRUE(Shown("4.0 s"));
  // 4100 ms waits out the 4.0 s rest before axis 1 moves.
  EXPECT_EQ(MeasureAxis(guitar, 1, -30000, 4100ms), "All controls learned. Try them below, then save.");
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_THAT(said, HasSubstr("LAUNCHER mapper: Green fret = button 0\n"));
  // The tilt's range runs from the rest value, 0 here, to where it was held.
  EXPECT_THAT(said, HasSubstr("LAUNCHER mapper: " + LabelOf(MapOutput::kTilt) + " = axis 1 (0 to -30000)\n"));
  EXPECT_EQ(app_->learn_step, -1);
  // One bit per step: thirteen steps learned set the low thirteen bits.
  EXPECT_EQ(app_->learned_mask, 0x1FFFu);
  Frame();
  EXPECT_TRUE(Shown("Save"));
  EXPECT_TRUE(Shown("Changed, not saved yet"));
  EXPECT_EQ(ColorOf("button 0"), Rgb(kColGold));  // learned on this device
  // Learning writes nothing; no temporary file is left either.
  EXPECT_FALSE(fs::exists(map_path().string() + ".tmp"));
}

TEST_F(Mapper, AHeldFretIsNotTakenAndALearnedOneIsRefused) {
  const uint32_t guitar = Attach("Test Guitar");
  SaveEmptyMap(guitar);
  app_->MapperLoad();
  ASSERT_TRUE(app_->MapperOpen(guitar));
  app_->MapperLearn(0, false);
  // Pressing green's button after the settle time learns green and moves to step 1.
  After(300ms);
  rex::testing::SetVirtualButton(guitar, 0, true);
  After(16ms);
  ASSERT_EQ(app_->learn_step, 1);
  // Still held into the red step: not taken, however long.
  After(300ms);
  After(300ms);
  EXPECT_EQ(app_->learn_step, 1);
  // Released and pressed again: the same control, learned for green already.
  rex::testing::SetVirtualButton(guitar, 0, false);
  After(16ms);
  testing::internal::CaptureStderr();
  rex::testing::SetVirtualButton(guitar, 0, true);
  After(16ms);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "LAUNCHER mapper: button 0 is already Green fret: press another control, or Skip.\n");
  EXPECT_EQ(app_->mapper_message, "button 0 is already Green fret: press another control, or Skip.");
  EXPECT_EQ(app_->learn_step, 1);
  // The refused press leaves red unset.
  EXPECT_EQ(app_->mapper_map.sources[1], MapSource{});
  rex::testing::SetVirtualButton(guitar, 0, false);
  // After release, a different button is learned for red.
  EXPECT_EQ(PressButton(guitar, 1), "Red fret = button 1");
}

TEST_F(Mapper, AControlOfTheAutomaticMapIsTakenOverAndTheOtherOutputUnset) {
  const uint32_t guitar = Attach("Auto Guitar");
  ASSERT_TRUE(app_->MapperOpen(guitar));
  // Some button that the automatic map gives to an output other than green.
  int owner = -1, button = -1;
  for (int k = 1; k <= 10 && owner < 0; ++k) {
    const MapSource& source = app_->mapper_map.sources[size_t(k)];
    if (source.kind == MapSource::kButton) owner = k, button = source.index;
  }
  ASSERT_GE(owner, 0) << "the automatic map has no button beyond green";
  app_->MapperLearn(0, true);
  EXPECT_EQ(PressButton(guitar, button), "Green fret = button " + std::to_string(button) + " (" +
                                              LabelOf(MapOutput(owner)) + " is now unset: learn it too)");
  EXPECT_EQ(app_->mapper_map.sources[size_t(owner)], MapSource{});
  EXPECT_EQ(app_->learn_step, -1);  // a single run ends after its row
}

TEST_F(Mapper, StepsBeforeTheWhammyIgnoreAxesAndSmallWobbles) {
  const uint32_t guitar = Attach("Test Guitar");
  SaveEmptyMap(guitar);
  app_->MapperLoad();
  ASSERT_TRUE(app_->MapperOpen(guitar));
  // A single run at a button step; the two axes moved at full travel below never count there.
  app_->MapperLearn(3, true);
  After(300ms);
  rex::testing::SetVirtualAxis(guitar, 0, 32767);
  rex::testing::SetVirtualAxis(guitar, 1, -32768);
  After(16ms);
  After(500ms);
  EXPECT_EQ(app_->learn_step, 3);
  EXPECT_FALSE(app_->capturing);
  EXPECT_EQ(app_->mapper_message, "");

  // The whammy alone: a wobble of 5000 is not detected.
  app_->MapperStop();
  rex::testing::SetVirtualAxis(guitar, 0, 0);
  rex::testing::SetVirtualAxis(guitar, 1, 0);
  Frame();
  app_->MapperLearn(int(MapOutput::kWhammy), true);
  After(300ms);
  // 5000 stays undetected; 20000 is enough in the next test.
  rex::testing::SetVirtualAxis(guitar, 0, 5000);
  After(16ms);
  After(16ms);
  EXPECT_FALSE(app_->capturing);
}

TEST_F(Mapper, TheWhammyMeasurementRestartsOnALeadChangeAndKeepsTheDeepestValue) {
  const uint32_t guitar = Attach("Test Guitar");
  SaveEmptyMap(guitar);
  app_->MapperLoad();
  ASSERT_TRUE(app_->MapperOpen(guitar));
  app_->MapperLearn(int(MapOutput::kWhammy), true);
  After(300ms);
  rex::testing::SetVirtualAxis(guitar, 0, 20000);
  After(16ms);
  ASSERT_TRUE(app_->capturing);
  After(0ms);  // the measurement shows from the frame after the one that found the axis
  EXPECT_TRUE(Shown("Hold it there... 1.2 s"));
  // 600 ms into the hold, a further axis takes the lead; 1016 ms later the count reads 0.2 s of
  // its 1.2 s, so it started again at the change.
  After(600ms);
  // Another axis takes the lead: the count starts again.
  rex::testing::SetVirtualAxis(guitar, 2, -32768);
  After(16ms);
  After(1000ms);
  EXPECT_TRUE(app_->capturing);
  EXPECT_TRUE(Shown("Hold it there... 0.2 s"));
  // Coming back part of the way keeps the deepest value.
  rex::testing::SetVirtualAxis(guitar, 2, -20000);
  After(300ms);
  EXPECT_FALSE(app_->capturing);
  EXPECT_EQ(app_->mapper_message, "Whammy bar = axis 2 (0 to -32768)");
  EXPECT_EQ(app_->mapper_map.sources[size_t(MapOutput::kWhammy)], (MapSource{MapSource::kAxis, 2, 0, 0, -32768}));
}

TEST_F(Mapper, TheTiltRestMovesOnlyTheBaselineAndTheWhammyAxisIsNeverTheTilt) {
  const uint32_t guitar = Attach("Test Guitar");
  SaveEmptyMap(guitar);
  app_->MapperLoad();
  ASSERT_TRUE(app_->MapperOpen(guitar));
  // Whammy then tilt, in one run from the whammy step.
  app_->learn_single = false;
  app_->MapperStartStep(int(MapOutput::kWhammy));
  EXPECT_EQ(MeasureAxis(guitar, 0, -32768), "Whammy bar = axis 0 (0 to -32768)");
  // The whammy is released, so only the tilt's axis moves from here on.
  rex::testing::SetVirtualAxis(guitar, 0, 0);
  ASSERT_EQ(app_->learn_step, int(MapOutput::kTilt));
  // Tilting during the rest only moves the baseline.
  After(1000ms);
  EXPECT_TRUE(Shown("Hold the guitar as you play and keep it still"));
  EXPECT_TRUE(Shown("3.0 s"));
  rex::testing::SetVirtualAxis(guitar, 1, -20000);
  After(2000ms);
  EXPECT_FALSE(app_->capturing);
  // 1000 + 2000 + 1100 ms end the rest; the axis held during it became the baseline, -20000.
  After(1100ms);
  EXPECT_TRUE(Shown("Now raise the neck straight up and hold it"));
  EXPECT_FALSE(app_->capturing);
  EXPECT_EQ(app_->learn_baseline.axes[1], -20000);
  // The whammy's axis moves furthest but is never chosen.
  rex::testing::SetVirtualAxis(guitar, 0, 32767);
  After(16ms);
  EXPECT_FALSE(app_->capturing);
  rex::testing::SetVirtualAxis(guitar, 1, 20000);
  After(16ms);
  ASSERT_TRUE(app_->capturing);
  After(1300ms);
  // The tilt's range runs from the baseline, -20000, to the held 20000.
  EXPECT_EQ(app_->mapper_map.sources[size_t(MapOutput::kTilt)], (MapSource{MapSource::kAxis, 1, 0, -20000, 20000}));
  EXPECT_EQ(app_->mapper_message, "All controls learned. Try them below, then save.");
}

TEST_F(Mapper, SkipStopAndSingleRuns) {
  const uint32_t guitar = Attach("Test Guitar");
  ASSERT_TRUE(app_->MapperOpen(guitar));
  const GuitarMap automatic = app_->mapper_map;
  // Skipping every step ends the run with nothing changed.
  app_->MapperLearn(0, false);
  // Thirteen skips cover steps 0 to 12.
  for (int n = 0; n < 13; ++n) {
    ASSERT_EQ(app_->learn_step, n);
    app_->MapperSkip();
  }
  EXPECT_EQ(app_->learn_step, -1);
  EXPECT_EQ(app_->mapper_message, "All controls learned. Try them below, then save.");
  // Skipping everything leaves the map as opened and nothing to save.
  EXPECT_EQ(app_->mapper_map, automatic);
  EXPECT_FALSE(app_->mapper_dirty);
  Frame();
  EXPECT_TRUE(Shown("Saved"));

  // A single run ends after its row, skipped or learned.
  app_->MapperLearn(4, true);
  Frame();
  EXPECT_TRUE(Shown("Skip keeps it as it was; Esc stops."));
  app_->MapperSkip();
  EXPECT_EQ(app_->learn_step, -1);
  EXPECT_EQ(app_->mapper_message, "Orange fret skipped");

  // Stop keeps what was learned.
  app_->MapperLearn(0, false);
  // A full run learns button 11 for green and has moved to red when it is stopped.
  PressButton(guitar, 11);
  ASSERT_EQ(app_->learn_step, 1);
  app_->MapperStop();
  EXPECT_EQ(app_->mapper_message, "Learning stopped.");
  EXPECT_TRUE(app_->mapper_dirty);
  EXPECT_EQ(app_->mapper_map.sources[0], (MapSource{MapSource::kButton, 11, 0, 0, 0}));
}

// ---- saving ----

TEST_F(Mapper, SaveMovesTheDevicesEntryToTheEndAndRemoveErasesIt) {
  const uint32_t guitar = Attach("Test Guitar");
  GuitarMap other_a, other_b, old_entry;
  other_a.guid = "0300000000000000000000000000aaaa";
  other_a.name = "A";
  other_a.sources[0] = {MapSource::kButton, 7, 0, 0, 0};
  other_b.guid = "0300000000000000000000000000bbbb";
  other_b.name = "B";
  old_entry.guid = Guid(guitar);
  old_entry.name = "Test Guitar";
  // The file holds the guitar's entry twice, between and after two other devices.
  ASSERT_TRUE(zq6plat::SaveGuitarMaps(map_path().string(), {other_a, old_entry, other_b, old_entry}));
  app_->MapperLoad();
  ASSERT_TRUE(app_->MapperOpen(guitar));
  app_->MapperLearn(0, true);
  PressButton(guitar, 2);
  testing::internal::CaptureStderr();
  app_->MapperSave();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "LAUNCHER guitar map saved: Test Guitar -> " + map_path().string() + "\n");
  EXPECT_EQ(app_->mapper_message, "Saved to " + map_path().string() + ". The game uses it the next time it starts.");
  EXPECT_FALSE(app_->mapper_dirty);
  const std::vector<GuitarMap> stored = zq6plat::LoadGuitarMaps(map_path().string());
  // The two old entries become one, placed last; the others keep their order.
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0], other_a);
  EXPECT_EQ(stored[1], other_b);
  EXPECT_EQ(stored[2], app_->mapper_map);
  EXPECT_EQ(stored[2].sources[0], (MapSource{MapSource::kButton, 2, 0, 0, 0}));
  // The app's maps are the file as read back after the save.
  EXPECT_EQ(app_->maps, stored);  // read back

  app_->MapperRemove();
  EXPECT_EQ(app_->mapper_message, "Mapping removed: the game reads this controller as before.");
  EXPECT_EQ(zq6plat::LoadGuitarMaps(map_path().string()), (std::vector<GuitarMap>{other_a, other_b}));
  Frame();
  EXPECT_TRUE(Shown("Automatic (nothing saved: the game reads it like this already)"));
  // Removing the entry erases it from the file while the rows keep the sources shown.
  EXPECT_TRUE(Shown("button 2"));  // the rows keep the removed map's sources
}

TEST_F(Mapper, AMapFoundByIdsAndNameIsSavedUnderItsOwnEntry) {
  const uint32_t guitar = Attach("Named Guitar", 6, 12, 3, 1, 0x1430, 0x4748);
  GuitarMap entry;
  entry.guid = "03000000de0000000000000000000000";
  entry.name = "Named Guitar";
  entry.vendor = 0x1430;
  entry.product = 0x4748;
  // The entry is listed as mapped for the guitar although Guid(guitar) is not written anywhere in
  // this file.
  ASSERT_TRUE(zq6plat::SaveGuitarMaps(map_path().string(), {entry}));
  app_->MapperLoad();
  Frame();
  EXPECT_TRUE(Shown("mapped"));
  ASSERT_TRUE(app_->MapperOpen(guitar));
  EXPECT_EQ(app_->mapper_map.guid, entry.guid);
  app_->MapperLearn(0, true);
  PressButton(guitar, 1);
  app_->MapperSave();
  const std::vector<GuitarMap> stored = zq6plat::LoadGuitarMaps(map_path().string());
  ASSERT_EQ(stored.size(), 1u);
  // The save keeps the entry's own GUID and leaves one entry, now with button 1 for green.
  EXPECT_EQ(stored[0].guid, entry.guid);
  EXPECT_EQ(stored[0].sources[0], (MapSource{MapSource::kButton, 1, 0, 0, 0}));
}

// A save that cannot be written, or that would replace a file whose maps were never read, changes
// nothing: the old file stays byte for byte and Save can be pressed again.
TEST_F(Mapper, ASaveThatCannotWriteOrMustNotReplaceKeepsTheFile) {
  const uint32_t guitar = Attach("Test Guitar");
  struct Case {
    const char* name;
    std::function<std::string()> prepare;  // the map file's path
  };
  const Case cases[] = {
      {"the folder is a file",
       [&] {
         // A plain file stands where the map file's folder should be.
         std::ofstream(dir_.path() / "not a folder") << "x";
         return (dir_.path() / "not a folder" / "guitar_maps.ini").string();
       }},
      {"a file refused as too large",
       [&] {
         std::string text = "[" + Guid(guitar) + "]\ngreen = b0\n";
         while (text.size() <= zq6plat::kMaxMapFileBytes) text += "# padding\n";
         std::ofstream(map_path(), std::ios::binary) << text;
         return map_path().string();
       }},
  };
  // The second case writes into the maps folder, which must exist first.
  fs::create_directories(map_path().parent_path());
  for (const Case& c : cases) {
    const std::string path = c.prepare();
    env_.Set("ZQ6_GUITAR_MAPS", path);
    // An absent file counts as empty text, so "still absent" also compares equal.
    const std::string before = fs::exists(path) ? zq6test::ReadWhole(path) : "";
    testing::internal::CaptureStderr();
    app_->MapperLoad();
    ASSERT_TRUE(app_->MapperOpen(guitar));
    app_->MapperLearn(0, true);
    PressButton(guitar, 3);
    app_->MapperSave();
    // The log text is not checked; capturing only keeps it out of the test output.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(app_->mapper_message, "Could not write " + path) << c.name;
    EXPECT_TRUE(app_->mapper_dirty) << c.name;
    EXPECT_EQ(fs::exists(path) ? zq6test::ReadWhole(path) : "", before) << c.name;
    // Remove rewrites the same file, so it fails the same way and changes nothing.
    app_->MapperRemove();
    EXPECT_EQ(app_->mapper_message, "Could not write " + path) << c.name;
    EXPECT_EQ(fs::exists(path) ? zq6test::ReadWhole(path) : "", before) << c.name;
    Frame();
    EXPECT_TRUE(Shown("Could not write " + path)) << c.name;
  }
}

// As root no permission bit makes a file unreadable; the reader's answer is what the mapper goes by, so
// the test gives that answer itself.
TEST_F(Mapper, AFileThatCouldNotBeReadIsNeverReplaced) {
  const uint32_t guitar = Attach("Test Guitar");
  GuitarMap other;
  other.guid = "0300000000000000000000000000aaaa";
  ASSERT_TRUE(zq6plat::SaveGuitarMaps(map_path().string(), {other}));
  const std::string before = zq6test::ReadWhole(map_path());
  ASSERT_TRUE(app_->MapperOpen(guitar));
  // A failed read leaves no maps, and the state marks the file unreadable, which blocks every
  // write over it.
  app_->maps.clear();  // what a failed read gives
  app_->map_state = zq6plat::MapFileState::kUnreadable;
  app_->MapperLearn(0, true);
  PressButton(guitar, 3);
  app_->MapperSave();
  EXPECT_EQ(app_->mapper_message, "Could not write " + map_path().string());
  EXPECT_EQ(zq6test::ReadWhole(map_path()), before);
}

// ---- the scripted run ----

TEST_F(Mapper, TheScriptedRunOpensTheNamedDeviceOnceAndSavesAtTheEnd) {
  // The first variable picks the pad whose name contains "Guitar"; the second limits learning to
  // the whammy, as a single run.
  env_.Set("ZQ6_TEST_MAPPER", "Guitar");
  env_.Set("ZQ6_TEST_MAPPER_ONLY", "whammy");
  Attach("Some Pad", 1, 15, 6, 0, 0x045e, 0x028e);
  const uint32_t guitar = Attach("Scripted Guitar");
  testing::internal::CaptureStderr();
  // This first frame opens the guitar and starts the whammy step without any call from the test.
  Frame();
  EXPECT_EQ(app_->mapper_id, guitar);
  EXPECT_EQ(app_->learn_step, int(MapOutput::kWhammy));
  EXPECT_TRUE(app_->learn_single);
  // Ending the step also saves, as the third log line shows.
  MeasureAxis(guitar, 0, 32767);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(said, "LAUNCHER test: learning 'Scripted Guitar' only whammy\n"
                  "LAUNCHER mapper: Whammy bar = axis 0 (0 to 32767)\n"
                  "LAUNCHER guitar map saved: Scripted Guitar -> " + map_path().string() + "\n");
  // Closed and back on the list: not opened a second time.
  app_->MapperClose();
  // Back on the list, the scripted run does not open the device again.
  Frame();
  EXPECT_EQ(app_->mapper_id, 0u);
}

}  // namespace
