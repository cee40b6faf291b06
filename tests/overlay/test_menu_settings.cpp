// The table of menu settings against what the menu does and what the flags are: every setting a widget of
// the options menu changes is saved by the footer's Save and comes back through the SDK's loader, and the
// table's rows name registered flags of the type their writing needs, with the launcher showing the game's
// own defaults.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <rex/cvar.h>

#include "overlay/menu_rules.h"
#include "overlay/menu_settings.h"
#include "overlay/settings_file.h"
#include "overlay/tab_rules.h"
#include "platform/keyboard.h"
#include "rt/flags.h"
#include "support/temp_dir.h"

namespace {

// One change a widget of the menu makes: the flag it writes and a value the user can choose there.
struct WidgetWrite {
  std::string widget;
  std::string flag;
  std::string value;
};

// Every widget of the four tabs that writes a setting, each with a choice other than the flag's default,
// taken from the menu's own value tables. The display-mode combo also writes fullscreen_exclusive, always
// "false": the user chooses nothing there.
std::vector<WidgetWrite> MenuWidgetWrites() {
  using namespace zq6menu;
  const SizeChoice size = ChooseWindowSize(Variant::kNative, 3, "0", 720);  // "1080p (1920x1080)"
  std::vector<WidgetWrite> writes = {
      // GRAPHICS, native GPU
      {"Display mode", "fullscreen", kNativeModes[0].value},
      {"Vertical sync", "present_mode", kVsync[0].value},
      {"Window size", "window_width", std::to_string(size.write->first)},
      {"Window size", "window_height", std::to_string(size.write->second)},
      {"Render resolution", "render_resolution", *RenderResolutionValue(2)},
      {"Multisampling (MSAA)", "msaa", kMsaa[2].value},
      {"Anisotropic filtering (native)", "render_anisotropy", std::to_string(kNativeAfValues[3])},
      // GRAPHICS, SDK GPU
      {"Filter", "present_effect", kFilters[1].value},
      {"Extra CAS sharpness (%)", "gfx_cas_sharpness", "70"},
      {"FSR softness (0 = sharpest)", "gfx_fsr_softness", "11"},
      {"Dithering (reduces colour banding)", "present_dither", "true"},
      {"Anisotropic filtering (SDK)", "anisotropic_override", std::to_string(kSdkAfValues[4])},
      {"Internal resolution (restart required)", "resolution_scale", kScale[1].value},
      {"Native 2x MSAA on the GPU (restart required)", "native_2x_msaa", "false"},
      {"Extra FXAA smoothing (restart required)", "swap_post_effect", kFxaa[2].value},
      // GAME
      {"When the game starts", "startup_mode", kModes[1].value},
      {"Show FPS counter (with graph)", "show_fps", "true"},
      // CONTROLLERS
      {"Guitars take the first player slots", "controller_guitars_first", "false"},
      {"Keyboard plays as", "keyboard_player", kWho[3].value},
      {"Playing style", "keyboard_strum", kStyle[1].value},
  };
  // "Change key" on each row of the key table: ten keys no action has by default.
  const char* const keys[] = {"Q", "W", "E", "R", "T", "Y", "Right Shift", "Keypad \\", "Tab", "\"Quote\""};
  static_assert(std::size(keys) == kZq6KeyActionCount);
  for (size_t i = 0; i < kZq6KeyActionCount; ++i) {
    writes.push_back({std::string("Change key: ") + kZq6KeyActions[i].label, kZq6KeyActions[i].flag, keys[i]});
  }
  return writes;
}

// Writes the value the way its widget does: the two sliders and the guitars checkbox into the flag's
// storage, everything else by name.
bool WriteAsTheWidget(const WidgetWrite& write) {
  if (write.flag == "gfx_cas_sharpness") {
    FLAGS_gfx_cas_sharpness_storage_().set(std::stoi(write.value));
  } else if (write.flag == "gfx_fsr_softness") {
    FLAGS_gfx_fsr_softness_storage_().set(std::stoi(write.value));
  } else if (write.flag == "controller_guitars_first") {
    FLAGS_controller_guitars_first_storage_().set(write.value == "true");
  } else {
    return rex::cvar::SetFlagByName(write.flag, write.value);
  }
  return true;
}

std::map<std::string, rex::cvar::FlagEntry> RegisteredFlags() {
  std::map<std::string, rex::cvar::FlagEntry> flags;
  for (rex::cvar::FlagEntry& entry : rex::cvar::GetRegistry()) flags[entry.name] = std::move(entry);
  return flags;
}

// The registry is the process's: every flag a case changes is put back.
class MenuSettingsSave : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const WidgetWrite& write : MenuWidgetWrites()) before_[write.flag] = rex::cvar::GetFlagByName(write.flag);
  }
  void TearDown() override {
    for (const auto& [name, value] : before_) rex::cvar::SetFlagByName(name, value);
  }
  std::map<std::string, std::string> before_;
  zq6test::TempDir dir_{"zq6-menu-settings"};
};

// Each widget's choice, saved, is what the next start reads: set every one, Save, put every flag back to its
// default, load the file as the program does at start.
TEST_F(MenuSettingsSave, EverySettingAWidgetChangesIsSavedAndReadBack) {
  const std::map<std::string, rex::cvar::FlagEntry> registered = RegisteredFlags();
  const std::vector<WidgetWrite> writes = MenuWidgetWrites();
  for (const WidgetWrite& write : writes) {
    ASSERT_TRUE(registered.count(write.flag)) << write.widget << ": " << write.flag;
    ASSERT_NE(registered.at(write.flag).default_text, write.value) << write.widget << " would change nothing";
    ASSERT_TRUE(WriteAsTheWidget(write)) << write.widget;
    ASSERT_EQ(rex::cvar::GetFlagByName(write.flag), write.value) << write.widget;
  }
  const std::string file = (dir_.path() / "zq6.toml").string();
  const Zq6SaveResult saved = Zq6SaveSettings(file);
  ASSERT_TRUE(saved.ok) << saved.reason;
  ASSERT_TRUE(saved.left_out.empty());

  for (const WidgetWrite& write : writes) ASSERT_TRUE(rex::cvar::ResetToDefault(write.flag)) << write.flag;
  rex::cvar::LoadConfig(file);
  for (const WidgetWrite& write : writes) {
    EXPECT_EQ(rex::cvar::GetFlagByName(write.flag), write.value) << write.widget << " (" << write.flag << ") was not saved";
  }
}

// Every row names a registered flag; a row written bare (by the menu and by the launcher) is a boolean or an
// integer, a quoted one text; the launcher's default of a setting is the flag's own, so its screen shows
// what the game uses when the file names none.
TEST(MenuSettings, EveryRowIsARegisteredFlagOfItsKindAndTheLauncherShowsItsDefault) {
  const std::map<std::string, rex::cvar::FlagEntry> registered = RegisteredFlags();
  for (const zq6menu::MenuSetting& setting : zq6menu::kMenuSettings) {
    SCOPED_TRACE(setting.key);
    const auto found = registered.find(setting.key);
    ASSERT_NE(found, registered.end());
    const rex::cvar::FlagEntry& flag = found->second;
    if (setting.saved == zq6menu::Saved::kPlain) {
      EXPECT_TRUE(flag.type == rex::cvar::kTypeBool || flag.type == rex::cvar::kTypeInt32) << flag.type;
    } else if (setting.saved == zq6menu::Saved::kQuoted) {
      EXPECT_EQ(flag.type, rex::cvar::kTypeString);
    }
    if (setting.launcher_default) { EXPECT_EQ(setting.launcher_default, flag.default_text); }
  }
}

}  // namespace
