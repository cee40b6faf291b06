// SDL3 file and folder choosers. SDL2 has none: the stand-in answers from the queue of
// rex/ui/testing.h (a path, a cancel or a failure, each on a thread of its own), and without a queued
// answer it fails the way a machine without a chooser does (a null list, SDL_GetError tells why).
#pragma once

#include <SDL3/SDL_video.h>

extern "C" {

typedef struct SDL_DialogFileFilter {
  const char* name;
  const char* pattern;  // extensions without dots, separated by ";" ("*" for any)
} SDL_DialogFileFilter;

// filelist: the chosen paths ended by null; an empty list when the user cancelled; null on a failure.
typedef void (*SDL_DialogFileCallback)(void* userdata, const char* const* filelist, int filter);

#define SDL_ShowOpenFileDialog zq6sdl3_ShowOpenFileDialog
#define SDL_ShowOpenFolderDialog zq6sdl3_ShowOpenFolderDialog

// Both return at once; the callback runs later, on another thread.
void zq6sdl3_ShowOpenFileDialog(SDL_DialogFileCallback callback, void* userdata, SDL_Window* window,
                                const SDL_DialogFileFilter* filters, int nfilters, const char* default_location,
                                bool allow_many);
void zq6sdl3_ShowOpenFolderDialog(SDL_DialogFileCallback callback, void* userdata, SDL_Window* window,
                                  const char* default_location, bool allow_many);

}  // extern "C"
