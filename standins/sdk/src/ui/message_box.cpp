/*
 * Logs every message box text to stderr, then shows a native SDL box only when
 * REX_SHOW_MESSAGE_BOXES is exactly "1".
 */
#include <rex/message_box.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <SDL2/SDL.h>

namespace rex {

void ShowSimpleMessageBox(SimpleMessageBoxType type, std::string_view text) {
  std::fprintf(stderr, "MESSAGEBOX: %.*s\n", int(text.size()), text.data());
  const char* show = std::getenv("REX_SHOW_MESSAGE_BOXES");
  if (!show || std::strcmp(show, "1") != 0) return;
  // kError and kWarning get their own SDL icon; any other type shows as information.
  uint32_t flags = type == SimpleMessageBoxType::kError     ? SDL_MESSAGEBOX_ERROR
                   : type == SimpleMessageBoxType::kWarning ? SDL_MESSAGEBOX_WARNING
                                                            : SDL_MESSAGEBOX_INFORMATION;
  // SDL needs a NUL-terminated string, which a string_view need not end with.
  std::string copy(text);
  SDL_ShowSimpleMessageBox(flags, "rex", copy.c_str(), nullptr);
}

}  // namespace rex
