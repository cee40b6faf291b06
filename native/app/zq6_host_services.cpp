/*
 * Answers the runtime's host-side questions from flags, switches and the platform layers. Whether
 * the native GPU path is used is decided once per process; it falls back to the SDK renderer when
 * no current shader cache exists and no build can be begun. It also resolves the shader cache
 * folder and the audio queue policy, and forwards keyboard, pad, window, frame-timing and mute
 * queries to their modules. One Zq6HostServices object is registered during static initialisation
 * and serves every later call.
 */
#include "app/zq6_host_services.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <SDL3/SDL.h>
#include <rex/chrono/clock.h>
#include <rex/cvar.h>

#include "rt/flags.h"
#include "diagnostics/d3d_probe.h"
#include "diagnostics/observer_install.h"
#include "gpu/shader_bootstrap.h"
#include "os/switches.h"
#include "os/zq6os.h"
#include "overlay/fps_meter.h"
#include "overlay/native_window.h"
#include "platform/controllers.h"
#include "platform/keyboard.h"
#include "platform/native_audio.h"

namespace {

constexpr int32_t kMinAudioQueueFrames = 2;
constexpr int32_t kMaxAudioQueueFrames = 64;

// The gpu flag is overridden by a non-empty ZQ6_GPU switch. "native" is kept only when the folder
// already holds a current cache or a shader build can be begun there, so false means the SDK
// renderer.
bool DecideNativeGpu() {
  std::string choice = FLAGS_gpu_storage_().get();
  if (const char* forced = zq6os::SwitchNonEmpty("ZQ6_GPU")) choice = forced;
  if (choice != "native") return false;
  const std::string folder = Zq6ShaderCacheDir();
  // The short-circuit begins a build only when the cache is not current.
  if (Zq6ShaderCacheCurrent(folder) || Zq6ShaderBuildBegin(folder)) return true;
  std::fprintf(stderr,
               "GPU: native selected but there is no current shader cache (shaders.pak) in '%s': using the SDK's "
               "renderer instead. It is made automatically at the start when the game's tools are available, or "
               "with native/tools/shader_pipeline.py / ZQ6_SHADER_CACHE.\n",
               folder.c_str());
  return false;
}

// Adaptive only while the queue size is left automatic and the ZQ6_AUDIO_ADAPTIVE switch is not
// turned off.
bool AudioAdaptive() {
  return Zq6AudioQueueIsAuto() && !zq6os::SwitchOff("ZQ6_AUDIO_ADAPTIVE");
}

// The flag is read as text and clamped to the 2..64 range, so 100 gives 64 and 1 gives 2.
int32_t AudioQueueFrames() {
  const long frames = zq6flags::LongFromText(rex::cvar::GetFlagByName("audio_maxqframes"));
  return int32_t(std::clamp<long>(frames, kMinAudioQueueFrames, kMaxAudioQueueFrames));
}

}  // namespace

// Precedence is the ZQ6_SHADER_CACHE switch, then the shader_cache flag, then "shaders" under the
// data folder. An empty data folder yields an empty path, not "/shaders".
std::string Zq6ShaderCacheDir() {
  if (const char* forced = zq6os::SwitchNonEmpty("ZQ6_SHADER_CACHE")) return forced;
  std::string configured = FLAGS_shader_cache_storage_().get();
  if (!configured.empty()) return configured;
  const std::string data = zq6os::DataDir();
  return data.empty() ? std::string() : data + "/shaders";
}

bool Zq6NativeGpuSelected() {
  // The choice is made on the first call, so the flag and switch must be set by then, and later
  // changes are not seen.
  static const bool selected = DecideNativeGpu();  // thread-safe, once per process
  return selected;
}

bool Zq6InstallD3DObserver() { return zq6gfx::d3d::InstallObserverFromEnvironment(); }

void Zq6StartD3DProbe() { zq6gfx::d3d::StartProbe(); }

zq6rt::Settings Zq6HostServices::GetSettings() {
  zq6rt::Settings s;
  s.skip_intro = FLAGS_skip_intro_storage_().get();
  s.autostart = FLAGS_autostart_storage_().get();
  s.autostart_seconds = FLAGS_autostart_seconds_storage_().get();
  s.startup_mode = FLAGS_startup_mode_storage_().get();
  s.game_data_root = rex::cvar::GetFlagByName("game_data_root");
  s.vfs = FLAGS_vfs_storage_().get();
  s.sync = FLAGS_sync_storage_().get();
  s.objects = FLAGS_objects_storage_().get();
  s.threads = FLAGS_threads_storage_().get();
  // Reports the resolved choices rather than the raw flags, with "sdk" whenever the native path is
  // off.
  s.gpu = Zq6NativeGpuSelected() ? "native" : "sdk";
  s.shader_cache = Zq6ShaderCacheDir();
  s.render_height = int32_t(Zq6RenderHeight());
  s.main_thread = FLAGS_main_thread_storage_().get();
  s.xam_input = FLAGS_xam_input_storage_().get();
  // The pump flag counts only when native audio is selected.
  s.audio_pump = Zq6NativeAudioSelected() ? FLAGS_audio_pump_storage_().get() : "sdk";
  s.audio_maxqframes = AudioQueueFrames();
  s.audio_adaptive = AudioAdaptive();
  return s;
}

void Zq6HostServices::SetGuestTimeScalar(double scale) { rex::chrono::Clock::set_guest_time_scalar(scale); }

// Only the connected bit, the buttons and the whammy bit cross; the counter goes on unchanged.
zq6rt::KeyboardPad Zq6HostServices::PollKeyboard(uint32_t user) {
  const Zq6KeyboardPollResult poll = Zq6KeyboardPoll(user);
  zq6rt::KeyboardPad pad;
  // Bit 0 is the connected bit, bits 16 to 31 are the buttons, and bit 32 is the whammy bit. For
  // example, word 0x100030001 gives connected, buttons 3 and whammy set.
  pad.connected = (poll.word & 1) != 0;
  pad.buttons = uint16_t(poll.word >> 16);
  pad.whammy = ((poll.word >> 32) & 1) != 0;
  pad.counter = poll.counter;
  return pad;
}

int32_t Zq6HostServices::KeyboardSlot() { return Zq6KeyboardSlot(); }

void Zq6HostServices::KeyboardNoteInSong() { Zq6KeyboardNoteInSong(); }

bool Zq6HostServices::UserIsGuitar(uint32_t user) { return Zq6UserIsGuitar(user); }

bool Zq6HostServices::UserHasRealDevice(uint32_t user) { return Zq6UserHasRealDevice(user); }

void Zq6HostServices::NoteGuestFrame(double frame_ms) { Zq6FpsNoteFrame(frame_ms); }

void Zq6HostServices::DumpCvars() {
  for (const rex::cvar::FlagEntry& entry : rex::cvar::GetRegistry()) {
    // An entry without a format callback prints an empty value.
    const std::string value = entry.format ? entry.format() : std::string();
    std::fprintf(stderr, "CVAR [%s] %s = %s (default %s) -- %s\n", entry.category.c_str(), entry.name.c_str(),
                 value.c_str(), entry.default_text.c_str(), entry.help.c_str());
  }
}

bool Zq6HostServices::PadSourceAvailable() { return Zq6PadSourceAvailable(); }

uint32_t Zq6HostServices::PadGetState(uint32_t user, zq6rt::PadState* out) { return Zq6PadGetState(user, out); }

uint32_t Zq6HostServices::PadGetCapabilities(uint32_t user, uint32_t flags, zq6rt::PadCaps* out) {
  return Zq6PadGetCapabilities(user, flags, out);
}

bool Zq6HostServices::GetNativeWindow(zq6rt::NativeWindow* out) { return Zq6GetNativeWindow(out); }

const std::atomic<bool>* Zq6HostServices::AudioMuteFlag() { return Zq6AudioMuteFlag(); }

namespace {

// Installed before main, after the flags are registered (the flag table's object is linked first), and
// never destroyed: guest threads may still ask for the services while the process exits.
[[maybe_unused]] const bool kInstalled = [] {
  // The heap object is referenced but never deleted, so no destructor runs for it at exit.
  static Zq6HostServices& services = *new Zq6HostServices;
  zq6rt::SetHostServices(&services);
  return true;
}();

}  // namespace
