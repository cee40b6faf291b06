// The render options and screenshots the UI side gives the native renderer.
//
// Render options: flags render_resolution, msaa, render_anisotropy and present_mode become one
// zq6render::RenderOptions handed to the active renderer: at the first overlay tick, when one of the
// flags changes, and (resolution "auto") 600 ms after the window last changed size. Every apply writes
// "<width>x<height> MSAA <on|off>" into zq6_render.txt in the runtime folder.
//
// Screenshots: the game's picture at internal resolution, without the overlay, saved as
// ~/zq6_shots/zq6_<date>_<time>_<w>x<h>_msaa-<on|off>_vsync-<fifo|off|mailbox>_<serial>.png by a detached
// writer, so that the renderer never waits for the disk.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "render/overlay.h"

// Flag render_resolution as every reader takes it: its text, in lower case. Any thread.
std::string Zq6RenderResolution();
// The native renderer's internal height in pixels, from Zq6RenderResolution(): "hd" 720, "fhd" 1080,
// "2k"/"qhd" 1440, "4k"/"uhd" 2160; "auto" the fullscreen desktop's height, else the window's pixel
// height, else flag window_height, clamped to 720..2160; else the number (after an "x" when there is
// one) when it lies in 360..4320; else 720. Never fails.
uint32_t Zq6RenderHeight();

// The record for the flags' texts: msaa "on"/"true" on, "auto"/"" on below 2160 lines, else off, and off
// whatever the flag says when `msaa_env` (ZQ6_MSAA) is "off" or "0"; anisotropy below 2 is 0, above 16
// is 16; present mode "fifo" 0, "immediate" 2, else 1 (mailbox). Exact, case-sensitive texts.
zq6render::RenderOptions Zq6RenderOptionsFromFlags(uint32_t height, const std::string& msaa,
                                                   const std::string& anisotropy, const std::string& present_mode,
                                                   const char* msaa_env);

// Builds the record from the flags and the render height and hands it to the active renderer; prints
// "GFX render options: ..." when it differs from the renderer's previous options, and writes
// zq6_render.txt (best effort). Nothing without an active renderer. Any thread.
void Zq6ApplyRenderOptions();

// The window changed size: with render_resolution "auto" (any case) the options are due again 600 ms
// from now; each further change pushes that out.
void Zq6RenderOptionsWindowChanged();
// Whether the due time has passed at `now_ns` (steady clock); when it has, it is cleared. UI thread.
bool Zq6RenderOptionsTakeDue(int64_t now_ns);

// The screenshot key's action: asks the active renderer for its next picture; nothing without one.
void Zq6NativeScreenshot();

// The name's tag for options: "_msaa-on|off" and "_vsync-fifo" (present mode 0), "-off" (2) or
// "-mailbox" (otherwise).
std::string Zq6ScreenshotTag(const zq6render::RenderOptions& options);
// "<home>/zq6_shots", or "<runtime>/zq6_shots" when home is empty.
std::string Zq6ScreenshotFolder(const std::string& home, const std::string& runtime);
// "zq6_%Y%m%d_%H%M%S_<w>x<h><tag>_<serial>.png" at local time `when`.
std::string Zq6ScreenshotFileName(std::time_t when, uint32_t width, uint32_t height, const std::string& tag,
                                  int32_t serial);
// The writer's work: takes the next serial, saves the picture into the shots folder (made with mode
// 0700, refused when another user owns it) and prints "SCREENSHOT saved|FAILED <path>". The path.
std::string Zq6SaveScreenshot(uint32_t width, uint32_t height, const std::string& tag, const std::vector<uint8_t>& rgb);
