// SDL3 rectangles.
#pragma once

extern "C" {

typedef struct SDL_Rect {
  int x, y;
  int w, h;
} SDL_Rect;

}  // extern "C"
