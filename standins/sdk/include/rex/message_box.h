// Simple message boxes of the SDK runtime.
#pragma once

#include <string_view>

namespace rex {

enum class SimpleMessageBoxType : int { kInformation = 0, kWarning = 1, kError = 2 };

// Writes "MESSAGEBOX: <text>" to standard error. A real box (which waits for a click) is shown only
// when the environment variable REX_SHOW_MESSAGE_BOXES is "1", so headless runs never block.
void ShowSimpleMessageBox(SimpleMessageBoxType type, std::string_view text);

}  // namespace rex
