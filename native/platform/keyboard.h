// Keyboard play: the keyboard as one player's guitar.
#pragma once

#include <cstdint>

#include "rt/host_services.h"

// The keyboard's pad for a user slot: connected, buttons held and whammy when the keyboard plays that
// slot; all zero for any other slot.
zq6rt::KeyboardPad Zq6KeyboardPoll(uint32_t user);

// The user slot (0 to 3) the keyboard plays, -1 for none.
int32_t Zq6KeyboardSlot();

// Records now (steady clock, milliseconds) as the time of the last song note the game reported.
void Zq6KeyboardNoteInSong();
