// The game application's host services (what the game-side hooks reach through zq6rt::Host()) and the
// start-up selectors several modules share.
#pragma once

#include <cstdint>
#include <string>

#include "overlay/render_options.h"  // Zq6RenderHeight
#include "rt/host_services.h"

// The folder that holds (or will hold) shaders.pak: ZQ6_SHADER_CACHE when set and not empty, else flag
// shader_cache when not empty, else the user's data folder followed by "/shaders" (empty without one).
std::string Zq6ShaderCacheDir();

// Whether the native GPU command processor and renderer run instead of the SDK's graphics. Decided once
// per process, on the first call: flag gpu (or a non-empty ZQ6_GPU) must be "native" and the shader pack
// must be current, or its first-start build planned; otherwise one line on standard error says why not.
bool Zq6NativeGpuSelected();

// Installs the diagnostic D3D observer the environment asks for; true when one was installed.
bool Zq6InstallD3DObserver();
// Starts the D3D call probe when the environment asks for it; the game-hosting process calls it once
// before the game's code runs.
void Zq6StartD3DProbe();

class Zq6HostServices final : public zq6rt::HostServices {
 public:
  zq6rt::Settings GetSettings() override;
  void SetGuestTimeScalar(double scale) override;
  zq6rt::KeyboardPad PollKeyboard(uint32_t user) override;
  int32_t KeyboardSlot() override;
  void KeyboardNoteInSong() override;
  bool UserIsGuitar(uint32_t user) override;
  bool UserHasRealDevice(uint32_t user) override;
  void NoteGuestFrame(double frame_ms) override;
  // One line per registered flag on standard error, in registry order.
  void DumpCvars() override;
  bool PadSourceAvailable() override;
  uint32_t PadGetState(uint32_t user, zq6rt::PadState* out) override;
  uint32_t PadGetCapabilities(uint32_t user, uint32_t flags, zq6rt::PadCaps* out) override;
  bool GetNativeWindow(zq6rt::NativeWindow* out) override;
  const std::atomic<bool>* AudioMuteFlag() override;
};
