// Keyboard play: ten bound keys as one player's guitar, the key capture of the options menu and the
// developer hotkey Ctrl+R.
//
// Every function may be called from any thread; the poll runs on the game's pad-reading thread, the
// capture on the UI thread and the refresh on whichever thread changes a flag. They share atomics and
// SDL's key-state array only. The automatic-strum, change-counter and hotkey memories are single values:
// the keyboard plays for one player.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace rex::ui {
class WindowInputListener;
}  // namespace rex::ui

struct Zq6KeyAction {
  const char* label;  // what the options menu shows
  const char* flag;   // the text flag holding the SDL key name
  uint32_t bit;       // XInput button bit; 0 for the whammy bar
};

inline constexpr size_t kZq6KeyActionCount = 10;
// Frets first (indices 0 to 4 form the fret mask), then strums, start, select and the whammy bar.
extern const Zq6KeyAction kZq6KeyActions[kZq6KeyActionCount];

// What one poll gives: word bit 0 connected, bits 16-31 the XInput buttons, bit 32 the whammy bar;
// counter is the number of changes of (buttons, whammy) seen so far.
struct Zq6KeyboardPollResult {
  uint64_t word = 0;
  uint32_t counter = 0;
};

// The player slot (0 to 3) the keyboard plays, -1 for none.
int32_t Zq6KeyboardSlot();
void Zq6SetKeyboardSlot(int32_t slot);

// Records now as the time of the last song note the game reported (for the automatic strum).
void Zq6KeyboardNoteInSong();

// Re-reads the ten key flags (scancode 0 for an empty or unknown name) and keyboard_strum.
void Zq6KeyboardRefreshBindings();

// The keyboard's pad for a player: 0 unless the keyboard plays that slot; 1 (connected, nothing held)
// while capturing, without keyboard focus or without key states, and while the options menu has the
// pads (its counter then stays, as a pad's packet number does). Checks the Ctrl+R hotkey first.
Zq6KeyboardPollResult Zq6KeyboardPoll(uint32_t user);

// The keyboard's change counter as the last poll left it.
uint32_t Zq6KeyboardChanges();

// Key capture for rebinding, from the key events (SDL's event watch), so that a tap between two polls
// counts: Begin starts it afresh, Poll returns the SDL name of the next key (scancodes 1 to 511) pressed
// since Begin and not yet returned, or "", End stops. A key held since before Begin is not a press (its
// repeats are not). Keyboard play sends no buttons meanwhile.
void Zq6KeyboardCaptureBegin();
std::string Zq6KeyboardCapturePoll();
void Zq6KeyboardCaptureEnd();

// The window's input listener that gives a waiting capture every key first: while a capture runs it
// takes the key presses and typed characters, so that neither the overlay nor the key binds (F2, F3,
// ...) act on them. Add it to the game's window above every other listener (kZq6KeyCaptureZOrder; the
// ImGui drawer listens at 64, the app's binds at 0). UI thread.
inline constexpr size_t kZq6KeyCaptureZOrder = 1024;
rex::ui::WindowInputListener& Zq6KeyboardCaptureGate();

// For tests: replaces the millisecond clock of the note time and the automatic strum (null: the
// steady clock), and forgets the strum, counter and hotkey memories, the note time and capturing.
void Zq6KeyboardSetClockForTest(int64_t (*now_ms)());
void Zq6KeyboardResetForTest();
