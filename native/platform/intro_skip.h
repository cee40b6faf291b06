// Start-up aids: intro and logo skip, and the intro state the file hooks share.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace rex {
class Runtime;
}

namespace zq6rt::hooks {
// Seconds since process start on the monotonic clock, from a start time taken by this module's static
// initialiser at load time; the "T+" prefixes of the start-up timeline are read from it.
double SinceStart();

// The intro skip, decided once: the setting `skip_intro`; ZQ6_SKIP_INTRO set and not beginning with
// "0"; `skip_intro` true in the user's config.toml; autostart; a start-up mode other than "normal".
bool SkipIntroEnabled();

namespace detail {
// True while the start-up fast-forward runs.
extern std::atomic<bool> g_fast_forward;
// Guest handle of the open intro video, 0 when none.
extern std::atomic<uint32_t> g_intro_video_handle;
// The intro counts as done.
extern std::atomic<bool> g_intro_done;
// Seconds since start at which the intro ended, negative until then.
extern std::atomic<double> g_menu_reached_s;
// Seconds since start at which the intro video was first opened, negative until then (read by the frame
// hook on another thread).
extern std::atomic<double> g_video_open_s;

// Ends the fast-forward when it runs: the guest clock back to 1.0 and one "intro fast-forward off" line.
void FastForwardEnd(const char* reason);

// The value of `key` in config.toml text: true exactly for "1", "yes" or "true" on the first line
// naming the key (comments after "#" cut, spaces, tabs and carriage returns trimmed).
bool ConfigKeyTrue(std::string_view text, std::string_view key);
}  // namespace detail
}  // namespace zq6rt::hooks

// Called by the open hook after every open it lets through, native or SDK, with the final status: notes
// the intro video's handle and the time it first opened.
void NoteIntroOpen(uint8_t* base, uint32_t object_attributes, uint32_t handle_address, uint32_t status);

// Starts the detached logo-skip watcher when the runtime has an input system and the intro skip is
// off; otherwise does nothing. runtime may be null.
void Zq6StartLogoSkipWatcher(rex::Runtime* runtime);
