// Registration of the system's 43 flags, module by module. They live in one translation unit so that
// their order in the registry does not depend on the order in which the objects are linked.
#include <rex/cvar.h>

#include "rt/flags.h"
#include "os/zq6os.h"

namespace {

using rex::cvar::Lifecycle;

// SDL installs handlers for SIGINT and SIGTERM unless this variable is set when it initialises; the
// process keeps its own signal handling, and a value the user set stays.
bool Zq6DisableSdlSignalHandlers() {
  // The third argument, false, keeps an existing value. The call runs during static
  // initialisation, before main sets up SDL.
  zq6os::SetEnv("SDL_NO_SIGNAL_HANDLERS", "1", false);
  // The result exists only so the call can initialise the constant below; it says nothing about
  // whether the variable was set.
  return true;
}
// This namespace-scope constant has a dynamic initialiser, so the call runs once per process
// before main starts. The value itself is never read.
[[maybe_unused]] const bool kSdlSignalHandlersDisabled = Zq6DisableSdlSignalHandlers();

}  // namespace

// Host services.
ZQ6_DEFINE_FLAG(bool, skip_intro, false, "ZQ6",
                "Skip the splash screens and the intro video; the game stops at the title screen");
// The default must be one of the allowed values. A new choice needs both the allowed list and the
// help text changed.
ZQ6_DEFINE_FLAG(std::string, startup_mode, "normal", "ZQ6",
                "Start-up: normal (logos and intro video; any button skips the logos) or menu (skip straight "
                "to the main menu)")
    .allowed({"normal", "menu"});
// autostart_seconds, further down, bounds how long this aid keeps pressing.
ZQ6_DEFINE_FLAG(bool, autostart, false, "ZQ6",
                "Testing aid: after the intro, keep pressing A so the menus go into Quickplay and start a song");
// The order of an allowed list does not set the default: here the default, native, is listed last.
ZQ6_DEFINE_FLAG(std::string, vfs, "native", "ZQ6",
                "Who serves the game's files (its main archive and the videos): native (the native VFS; saves "
                "and content still go through the runtime; default), shadow (the runtime, with every read "
                "compared byte by byte against the native VFS) or sdk (the runtime)")
    .allowed({"sdk", "shadow", "native"});
// objects and sync both name zq6k::sync as their native side, but they are separate flags, so
// either can be switched to sdk alone.
ZQ6_DEFINE_FLAG(std::string, objects, "native", "ZQ6",
                "Who answers events, semaphores and their waits (KeSetEvent, KeWaitForSingleObject, "
                "NtCreateEvent ...): native (zq6k::sync; default) or sdk (the runtime)")
    .allowed({"sdk", "native"});
// main_thread=native relies on this flag staying native, as that flag's help text says.
ZQ6_DEFINE_FLAG(std::string, threads, "native", "ZQ6",
                "Who creates and schedules the game's own threads (ExCreateThread, suspend/resume, delays): "
                "native (zq6k; default) or sdk (the runtime)")
    .allowed({"sdk", "native"});
// With no allowed list, any path text is accepted. An empty value selects the fallback folder
// named in the help text, and the environment variable named there overrides both.
ZQ6_DEFINE_FLAG(std::string, shader_cache, "", "ZQ6",
                "Directory with shaders.pak (the translated shaders) for gpu=native; ZQ6_SHADER_CACHE "
                "overrides it; empty: <data home>/zq6/shaders");
// No allowed list is chained, because the accepted forms include any height followed by p.
ZQ6_DEFINE_FLAG(std::string, render_resolution, "720p", "ZQ6",
                "Internal resolution of the native renderer, and the size of the window in windowed mode: "
                "720p (the console's image), 900p, 1080p, 1440p, 2160p, any <height>p (16:9), or auto (the "
                "window's own height, e.g. the monitor's in borderless fullscreen)");
// auto ties this flag to render_resolution, so changing the resolution default can also change
// whether multisampling is on by default.
ZQ6_DEFINE_FLAG(std::string, msaa, "auto", "ZQ6",
                "The multisampling (2x/4x MSAA) the game asks for, with the native renderer: auto (on, but "
                "off from 2160p up, where edges are already fine and it costs the frame-time peaks), on, or off")
    .allowed({"auto", "on", "off"});
// The range 0 to 16 also admits values between the listed steps, such as 3.
ZQ6_DEFINE_FLAG(int32_t, render_anisotropy, 0, "ZQ6",
                "Anisotropic filtering of the native renderer: 0 = as the game sets each texture, 2/4/8/16 = "
                "at least that for every filtered texture")
    .range(0, 16);
// The choice affects only how frames are presented; the game's own 60 fps pace stays the same.
ZQ6_DEFINE_FLAG(std::string, present_mode, "mailbox", "ZQ6",
                "How the native renderer's pictures reach the screen (the game itself always runs at 60 fps): "
                "fifo (vertical sync on: no tearing, the picture waits for the refresh), mailbox (no tearing, "
                "the newest picture wins: lower latency; the default) or immediate (vertical sync off: "
                "tearing, lowest latency)")
    .allowed({"fifo", "mailbox", "immediate"});
// native falls back to sdk when there is no shader cache, so this flag alone does not tell which
// GPU path runs. shader_autobuild and shader_cache decide whether the cache exists.
ZQ6_DEFINE_FLAG(std::string, gpu, "native", "ZQ6",
                "Who runs the GPU: native (our command processor and Vulkan renderer, the runtime has no "
                "graphics system; default; needs the shader cache) or sdk (the runtime's graphics system; also "
                "what native falls back to when there is no shader cache)")
    .allowed({"sdk", "native"});
// This flag is valid only together with threads=native. The allowed list cannot express that
// pairing, so it is not checked here.
ZQ6_DEFINE_FLAG(std::string, main_thread, "native", "ZQ6",
                "Where the game's main thread runs: native (a thread of ours; the runtime's main thread only "
                "waits for it; default; needs threads=native) or sdk (the runtime's own main thread)")
    .allowed({"sdk", "native"});
// The switch covers only the two imports named in the help text.
ZQ6_DEFINE_FLAG(std::string, xam_input, "native", "ZQ6",
                "Who implements the XamInputGetState / XamInputGetCapabilities imports: native (the hooks; the "
                "pad itself comes from the application; default) or sdk (the runtime's own entries)")
    .allowed({"sdk", "native"});
// native here needs audio_output=native, and no chained rule enforces that pairing.
ZQ6_DEFINE_FLAG(std::string, audio_pump, "native", "ZQ6",
                "Who runs the game's audio render-driver callback: native (a native thread of ours feeding the "
                "SDL3 sink; default; needs audio_output=native) or sdk (the runtime's AudioSystem)")
    .allowed({"sdk", "native"});
// Like objects, its native side is zq6k::sync, but it covers a different set of kernel calls.
ZQ6_DEFINE_FLAG(std::string, sync, "native", "ZQ6",
                "Who answers the kernel's IRQL, spin lock, critical section and TLS slot calls: native "
                "(zq6k::sync; default) or sdk (the runtime)")
    .allowed({"sdk", "native"});
// Unlike the Graphics integers, this flag has no range chained, so the value is taken as given.
ZQ6_DEFINE_FLAG(int32_t, autostart_seconds, 30, "ZQ6", "How long the autostart testing aid keeps pressing A");

// Options menu.
ZQ6_DEFINE_FLAG(int32_t, gfx_cas_sharpness, 0, "Graphics",
                "Extra sharpness of the CAS output filter, percent (0..100)")
    .range(0, 100);
// The default, 2, lies inside the range 0 to 20: two tenths of a stop softer than the sharpest
// setting.
ZQ6_DEFINE_FLAG(int32_t, gfx_fsr_softness, 2, "Graphics",
                "FSR output filter: sharpness reduction in tenths of a stop (0 = sharpest, 20 = softest)")
    .range(0, 20);
// The empty default installs nothing. Several packages share this one flag as text split at ';'.
ZQ6_DEFINE_FLAG(std::string, install_content, "", "ZQ6",
                "Install downloadable content before the game starts: path(s) of STFS packages "
                "(LIVE/CON/PIRS), separated by ';'");
// The default, low, is the first allowed value. The help text sends users to the command line, not
// the menu.
ZQ6_DEFINE_FLAG(std::string, audio_latency, "low", "ZQ6",
                "Audio buffering: low (least delay, the default), balanced, or safe (for crackling on slow "
                "machines); not in the menu, use --audio_latency=balanced on the command line")
    .allowed({"low", "balanced", "safe"});
// A plain switch with no range or list; false keeps the frame-rate display hidden.
ZQ6_DEFINE_FLAG(bool, show_fps, false, "ZQ6",
                "Show the frame rate of the game itself (measured in the game, not by the screen) with a graph");

// Controllers.
ZQ6_DEFINE_FLAG(bool, controller_guitars_first, true, "ZQ6",
                "Give guitars the first player slots, even when a gamepad was connected first");

// Keyboard play.
ZQ6_DEFINE_FLAG(std::string, keyboard_player, "auto", "ZQ6",
                "Who plays on the keyboard: auto (player 1, only when no controller is connected), off, or 1..4")
    .allowed({"auto", "off", "1", "2", "3", "4"});
// frets_only matters only when someone plays on the keyboard, which keyboard_player decides.
ZQ6_DEFINE_FLAG(std::string, keyboard_strum, "pick", "ZQ6",
                "Keyboard style: pick (strum keys needed) or frets_only (a fret key press strums by itself)")
    .allowed({"pick", "frets_only"});
// Like the other kb_ flags, this is free text with no allowed list, so a misspelt key name is not
// refused when the flag is registered.
ZQ6_DEFINE_FLAG(std::string, kb_green, "A", "ZQ6", "Keyboard key: green fret");
ZQ6_DEFINE_FLAG(std::string, kb_red, "S", "ZQ6", "Keyboard key: red fret");
ZQ6_DEFINE_FLAG(std::string, kb_yellow, "D", "ZQ6", "Keyboard key: yellow fret");
ZQ6_DEFINE_FLAG(std::string, kb_blue, "F", "ZQ6", "Keyboard key: blue fret");
ZQ6_DEFINE_FLAG(std::string, kb_orange, "G", "ZQ6", "Keyboard key: orange fret");
ZQ6_DEFINE_FLAG(std::string, kb_strum_up, "Up", "ZQ6", "Keyboard key: strum up (also menu up)");
ZQ6_DEFINE_FLAG(std::string, kb_strum_down, "Down", "ZQ6", "Keyboard key: strum down (also menu down)");
ZQ6_DEFINE_FLAG(std::string, kb_start, "Return", "ZQ6", "Keyboard key: start / pause");
ZQ6_DEFINE_FLAG(std::string, kb_select, "Space", "ZQ6", "Keyboard key: select (star power)");
// The default contains a space, so on a shell command line the value needs quoting.
ZQ6_DEFINE_FLAG(std::string, kb_whammy, "Left Shift", "ZQ6", "Keyboard key: whammy bar");

// Native input.
ZQ6_DEFINE_FLAG(std::string, input_reader, "native", "ZQ6",
                "Who reads the controllers: native (a dedicated SDL3 thread, ~1 kHz, lock-free snapshots; the "
                "default) or sdk (the SDK's SDL driver, refreshed by the UI thread on every guest poll; kept as "
                "a fallback)")
    .allowed({"native", "sdk"});

// Native arena.
ZQ6_DEFINE_FLAG(std::string, arena, "native", "ZQ6",
                "Who reserves the guest's 4 GB address space: native (zq6k::mem; the runtime's heaps are laid "
                "over it; default) or sdk (the runtime makes its own)")
    .allowed({"sdk", "native"});
// heaps and arena are separate switches, though both name zq6k::mem as their native side.
ZQ6_DEFINE_FLAG(std::string, heaps, "native", "ZQ6",
                "Who decides where guest allocations go and keeps their registry: native (zq6k::mem; the "
                "runtime's page tables only mirror it; default) or sdk (the runtime)")
    .allowed({"sdk", "native"});

// Native audio.
ZQ6_DEFINE_FLAG(std::string, audio_output, "native", "ZQ6",
                "Who plays the game's audio: native (a lock-free SDL3 sink of ours; the default) or sdk (the "
                "SDK's SDL audio driver; kept as a fallback)")
    .allowed({"native", "sdk"});

// Launcher.
ZQ6_DEFINE_FLAG(bool, launcher, false, "ZQ6",
                "Open the launcher (install the game, settings, updates, play) instead of starting the game");
// Like launcher, a true value replaces starting the game; the help text also names a dashed
// spelling.
ZQ6_DEFINE_FLAG(bool, guitar_mapper, false, "ZQ6",
                "Open only the launcher's guitar mapping screen (--guitar-mapper works too) instead of starting "
                "the game");

// Shader bootstrap.
ZQ6_DEFINE_FLAG(bool, shader_autobuild, true, "ZQ6",
                "Make the translated shaders (shaders.pak) from the game when they are missing or from an older "
                "version, at start-up, with a progress window (the native renderer needs them)");

// App base.
ZQ6_DEFINE_FLAG(std::string, gpu_plugin, "", "GPU",
                "GPU emulation plugin to load at startup (e.g. 'xenos'); empty disables GPU emulation")
    .lifecycle(Lifecycle::kStartup);
