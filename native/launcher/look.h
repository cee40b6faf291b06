// The launcher's look: palette, fonts, UI scale, and the widgets every screen draws with.
//
// Widgets draw into the current ImGui window at the UI scale set for the frame (SetUiScale); every
// length is multiplied by it unless noted. UI thread only.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <rex/ui/imgui_compat.h>

// Palette, as 0xRRGGBB.
inline constexpr uint32_t kColInk = 0x0B0606;
inline constexpr uint32_t kColCoal = 0x1A0B0B;
inline constexpr uint32_t kColMaroon = 0x261212;
inline constexpr uint32_t kColRed = 0xCC1C1A;
inline constexpr uint32_t kColRedHot = 0xE2281F;
inline constexpr uint32_t kColBlood = 0x661010;
inline constexpr uint32_t kColOrange = 0xFA8019;
inline constexpr uint32_t kColGold = 0xFFD440;
inline constexpr uint32_t kColCream = 0xF7F2EA;
inline constexpr uint32_t kColSilver = 0xC9CCD2;
inline constexpr uint32_t kColSlate = 0x8B8F98;
inline constexpr uint32_t kColRose = 0xB09893;
inline constexpr uint32_t kColGreen = 0x2FBF3A;
inline constexpr uint32_t kColLightGold = 0xFFE27A;  // hovered primary buttons
inline constexpr uint32_t kColPlum = 0x2A1515;       // rails of the screens' controls
// The five fret lanes: green, red, yellow, blue, orange.
inline constexpr std::array<uint32_t, 5> kFret = {0x2FBF3A, 0xE5322D, 0xF5D321, 0x2F7BF0, 0xF58A1F};

// The six fonts: 0 title (64 px), 1 headings (34), 2 big button titles (40), 3 row labels and values (22),
// 4 body copy (19), 5 captions (15). Filled by SetupFonts.
extern ImFont* g_fonts[6];
inline constexpr std::array<float, 6> kFontSizes = {64, 34, 40, 22, 19, 15};
// Adds the six fonts from the embedded files to the atlas (the atlas does not own the data).
void SetupFonts(ImFontAtlas* atlas);
// The launcher's ImGui style and colours.
void ApplyLauncherStyle(ImGuiStyle& style);

// The opaque ImGui colour of 0xRRGGBB; with an alpha 0..255.
ImU32 Rgb(uint32_t rgb);
ImU32 Rgba(uint32_t rgb, int alpha);
// An alpha from a fraction: trunc(f * 255 + 0.5), within 0..255.
int Alpha(float fraction);

// The UI scale of a display: min(w / 1280, h / 720) within 0.7 and 2.0.
float UiScaleFor(float width, float height);
void SetUiScale(float s);

// Pushes font i at its nominal size times the UI scale (pop with ImGuiCompat_PopFont).
void PushLauncherFont(int i);

// Text drawn into a draw list at a size; every widget's text goes through here or through Text.
void DrawText(ImDrawList* list, ImFont* font, float size, ImVec2 pos, ImU32 color, const std::string& text);
// For tests: sees every text the launcher draws in this thread, with its colour (null: none).
using TextObserver = std::function<void(const std::string& text, ImU32 color)>;
void SetTextObserver(TextObserver observer);
// Reports a text that ImGui itself draws (a button's label) to the observer, with a colour that shows
// its state.
void ObserveText(const std::string& text, ImU32 color);

// A filled ellipse fading from `color` at the centre to transparent at the rim: 49 vertices, 144 indices.
void Glow(ImDrawList* list, ImVec2 center, ImVec2 radii, ImU32 color);
// printf-style text, cut at 1023 bytes, wrapped to the window in the font and colour.
void Text(ImFont* font, uint32_t rgb, const char* format, ...) IM_FMTARGS(3);
// Text that comes from outside (paths, names, installer output): drawn as it is, never read as a format.
void TextPlain(ImFont* font, uint32_t rgb, const std::string& text);
// A small upper-case orange line above a heading.
void Eyebrow(const char* text);
// The full-width primary card; true in the frame it is activated.
bool BigButton(const char* id, const char* title, const std::string& line1, const std::string& line2);
// A full-width menu row with a fret dot; true in the frame it is activated.
bool Row(const char* label, const std::string& detail, int fret);
// A strip of label/value cells; `highlight` is 1-based (0: none), its value drawn green.
void Stats(const std::vector<std::pair<std::string, std::string>>& items, int highlight);

// A text button of automatic size in font 3, in the primary (gold) or secondary (dark) style.
bool StyledButton(const char* label, bool primary);
// Before a styled button that follows another: keeps it on that line when its whole label fits inside
// the window there, else lets it start the next line (our fonts are wide and the panel narrow).
void SameLineIfFits(const char* label);

// The stage chart: start in beats, lane mask, sustain in beats.
struct ChartNote {
  float start;
  uint32_t mask;
  float sustain;
};
static_assert(sizeof(ChartNote) == 12);
extern const std::array<ChartNote, 14> kChart;
// How strongly each strike target is lit by the notes being hit at stage time t.
std::array<float, 5> StageFlares(float t);
// The animated background: stage, spotlights, note highway, chart and vignettes.
void DrawStage(ImDrawList* list, ImVec2 size, float t, bool narrow, float flash);
