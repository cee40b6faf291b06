#include "platform/keyboard.h"

#include <atomic>
#include <chrono>

namespace {
std::atomic<int64_t> g_last_note_ms{0};
}  // namespace

// The keyboard plays no slot until keyboard play is set up by the native controller reader.
zq6rt::KeyboardPad Zq6KeyboardPoll(uint32_t) { return zq6rt::KeyboardPad{}; }

int32_t Zq6KeyboardSlot() { return -1; }

void Zq6KeyboardNoteInSong() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  g_last_note_ms.store(std::chrono::duration_cast<std::chrono::milliseconds>(now).count(), std::memory_order_relaxed);
}
