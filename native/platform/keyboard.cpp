#include "platform/keyboard.h"

// Keyboard play comes with the native controller reader, which this build does not have: the keyboard
// plays no slot, and song notes have nobody to tell.
zq6rt::KeyboardPad Zq6KeyboardPoll(uint32_t) { return zq6rt::KeyboardPad{}; }

int32_t Zq6KeyboardSlot() { return -1; }

void Zq6KeyboardNoteInSong() {}
