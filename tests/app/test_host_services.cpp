/*
 * Tests the process-wide host services slot. Host() answers with the services given to
 * SetHostServices, and after SetHostServices(nullptr) with an inert object that returns defaults,
 * "nothing connected" and 1167 from pad calls. The fixture saves whatever the program installed,
 * clears the slot and records the inert object, so each test starts empty and TearDown can restore
 * the program's services.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "rt/host_services.h"

namespace {

using zq6rt::Host;
using zq6rt::HostServices;

// Fills a record with a byte pattern no service would write, to see whether a call wrote to it.
template <typename T>
void Scribble(T& record) {
  // Covers every byte of the record, padding included, with 0xAA.
  std::memset(static_cast<void*>(&record), 0xAA, sizeof record);
}

template <typename T>
bool IsScribbled(const T& record) {
  // Every byte is checked, so a write anywhere in the record, even into padding, shows.
  const auto* bytes = reinterpret_cast<const unsigned char*>(&record);
  for (size_t i = 0; i < sizeof record; ++i) {
    if (bytes[i] != 0xAA) return false;
  }
  return true;
}

// A host that overrides only the nine operations every host must give.
class MinimalHost : public HostServices {
 public:
  zq6rt::Settings GetSettings() override {
    zq6rt::Settings settings;
    settings.gpu = "native";
    return settings;
  }
  void SetGuestTimeScalar(double scale) override { last_scale = scale; }
  // counter is 7 + user, so PollKeyboard(1) gives 8, as the install test expects.
  zq6rt::KeyboardPad PollKeyboard(uint32_t user) override { return {true, 0x1000, true, 7 + user}; }
  int32_t KeyboardSlot() override { return 2; }
  void KeyboardNoteInSong() override {}
  bool UserIsGuitar(uint32_t user) override { return user == 0; }
  bool UserHasRealDevice(uint32_t user) override { return user < 4; }
  void NoteGuestFrame(double) override {}
  void DumpCvars() override {}

  // Records the last scale passed in, so the test can see that a call through Host() reached this
  // object.
  double last_scale = 0.0;
};

// The program installs its own services before main: every test starts from the empty slot and puts
// back what was installed.
class HostSlot : public testing::Test {
 protected:
  void SetUp() override {
    // Host() is read before clearing the slot, to keep whatever the program installed.
    saved_ = &Host();
    zq6rt::SetHostServices(nullptr);
    // After clearing, Host() returns the inert object; its address is kept to recognise it later.
    inert_ = &Host();
  }
  // If nothing had been installed, the saved pointer is the inert object itself; the slot is then
  // cleared again instead of installing the inert object as services.
  void TearDown() override { zq6rt::SetHostServices(saved_ == inert_ ? nullptr : saved_); }

  HostServices* saved_ = nullptr;
  HostServices* inert_ = nullptr;
};

TEST_F(HostSlot, InertSettingsAreTheDefaults) {
  const zq6rt::Settings s = Host().GetSettings();
  EXPECT_FALSE(s.skip_intro);
  EXPECT_FALSE(s.autostart);
  EXPECT_EQ(s.autostart_seconds, 30);
  EXPECT_EQ(s.startup_mode, "normal");
  EXPECT_EQ(s.game_data_root, "");
  EXPECT_EQ(s.sync, "native");
  EXPECT_EQ(s.objects, "native");
  EXPECT_EQ(s.render_height, 720);
  EXPECT_EQ(s.shader_cache, "");
  EXPECT_EQ(s.gpu, "sdk");
  EXPECT_EQ(s.main_thread, "native");
  EXPECT_EQ(s.threads, "native");
  EXPECT_EQ(s.xam_input, "native");
  EXPECT_EQ(s.audio_pump, "native");
  EXPECT_FALSE(s.audio_adaptive);
  EXPECT_EQ(s.audio_maxqframes, 8);
  EXPECT_EQ(s.vfs, "native");
}

TEST_F(HostSlot, InertAnswerNothingConnected) {
  HostServices& host = Host();
  const zq6rt::KeyboardPad pad = host.PollKeyboard(0);
  EXPECT_FALSE(pad.connected);
  EXPECT_EQ(pad.buttons, 0);
  EXPECT_FALSE(pad.whammy);
  EXPECT_EQ(pad.counter, 0u);
  EXPECT_EQ(host.KeyboardSlot(), -1);
  for (uint32_t user : {0u, 3u, 4u}) {
    EXPECT_FALSE(host.UserIsGuitar(user)) << user;
    EXPECT_FALSE(host.UserHasRealDevice(user)) << user;
  }
  EXPECT_FALSE(host.PadSourceAvailable());
  EXPECT_EQ(host.AudioMuteFlag(), nullptr);
  host.SetGuestTimeScalar(16.0);
  host.KeyboardNoteInSong();
  host.NoteGuestFrame(16.7);
  host.DumpCvars();
}

TEST_F(HostSlot, InertPadCallsLeaveTheRecordsUntouched) {
  HostServices& host = Host();
  zq6rt::PadState state;
  zq6rt::PadCaps caps;
  zq6rt::NativeWindow window;
  Scribble(state);
  Scribble(caps);
  Scribble(window);

  // Both pad calls answer 1167 without writing the records, and they also answer 1167 when given a
  // null record.
  EXPECT_EQ(host.PadGetState(0, &state), 1167u);
  EXPECT_EQ(host.PadGetCapabilities(0, 0, &caps), 1167u);
  EXPECT_FALSE(host.GetNativeWindow(&window));
  EXPECT_TRUE(IsScribbled(state));
  EXPECT_TRUE(IsScribbled(caps));
  EXPECT_TRUE(IsScribbled(window));

  EXPECT_EQ(host.PadGetState(1, nullptr), 1167u);
  EXPECT_EQ(host.PadGetCapabilities(1, 1, nullptr), 1167u);
}

TEST_F(HostSlot, HostAnswersWithTheInstalledServicesUntilUninstalled) {
  // Static, so the object lives for the whole process, not just the test that installs it.
  static MinimalHost minimal;
  zq6rt::SetHostServices(&minimal);
  EXPECT_EQ(&Host(), &minimal);
  EXPECT_EQ(Host().GetSettings().gpu, "native");
  EXPECT_EQ(Host().KeyboardSlot(), 2);
  const zq6rt::KeyboardPad pad = Host().PollKeyboard(1);
  EXPECT_TRUE(pad.connected);
  EXPECT_EQ(pad.buttons, 0x1000);
  EXPECT_TRUE(pad.whammy);
  EXPECT_EQ(pad.counter, 8u);
  Host().SetGuestTimeScalar(16.0);
  EXPECT_EQ(minimal.last_scale, 16.0);

  // Operations 10 to 14 keep the base's answers.
  zq6rt::PadState state;
  EXPECT_FALSE(Host().PadSourceAvailable());
  EXPECT_EQ(Host().PadGetState(0, &state), 1167u);
  EXPECT_EQ(Host().PadGetCapabilities(0, 0, nullptr), 1167u);
  EXPECT_EQ(Host().AudioMuteFlag(), nullptr);

  zq6rt::SetHostServices(nullptr);
  // Uninstalling brings back the same inert object that SetUp saw.
  EXPECT_EQ(&Host(), inert_);
  EXPECT_EQ(Host().GetSettings().gpu, "sdk");
  EXPECT_EQ(Host().KeyboardSlot(), -1);
}

TEST_F(HostSlot, ALaterInstallReplacesTheEarlier) {
  static MinimalHost first;
  static MinimalHost second;
  zq6rt::SetHostServices(&first);
  // The second install replaces the first without an uninstall in between; TearDown then restores
  // the saved services.
  zq6rt::SetHostServices(&second);
  EXPECT_EQ(&Host(), &second);
}

}  // namespace
