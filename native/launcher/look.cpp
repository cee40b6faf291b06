/*
 * Draws the launcher's interface: it loads the fonts, sets the ImGui style, converts colours and
 * scale, and provides widgets that paint straight into the window's draw list, plus an animated
 * stage background. Widgets read a file-wide UI scale set by SetUiScale and multiply their lengths
 * by it. Their text goes through DrawText, Text, TextPlain, Eyebrow or StyledButton, and each of
 * these reports the text and colour to a per-thread observer. Fonts come from g_fonts once
 * SetupFonts has run; until then FontOr falls back to ImGui's current font. The stage repeats a
 * fixed chart: ForEachNoteInView picks the note instances near time t, and DrawStage paints its
 * layers back to front, so later layers cover earlier ones.
 */
#include "launcher/look.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "launcher/fonts.h"

// Indexed like kFontSizes; a slot stays null until SetupFonts fills it.
ImFont* g_fonts[6] = {};

namespace {

// Read at draw time by every widget and by PushLauncherFont; it stays 1.0 until SetUiScale is
// called.
float g_scale = 1.0f;
// Each thread has its own observer, and an empty one makes Observe do nothing.
thread_local TextObserver g_text_observer;

void Observe(const std::string& text, ImU32 color) {
  if (g_text_observer) g_text_observer(text, color);
}

// Keeps the RGB bits and replaces only the alpha byte, clamped first: 300 becomes 255 and -5
// becomes 0.
ImU32 WithAlpha(ImU32 color, int alpha) {
  return (color & ~IM_COL32_A_MASK) | (ImU32(std::clamp(alpha, 0, 255)) << IM_COL32_A_SHIFT);
}

// i must be within 0..5.
ImFont* FontOr(int i) { return g_fonts[i] ? g_fonts[i] : ImGui::GetFont(); }

// Measures one unwrapped line (wrap width 0), which the widgets use to right-align captions.
ImVec2 TextSize(ImFont* font, float size, const char* text) {
  return font->CalcTextSizeA(size, FLT_MAX, 0.0f, text);
}

}  // namespace

void SetupFonts(ImFontAtlas* atlas) {
  struct Face {
    const unsigned char* data;
    const size_t* size;
  };
  // Faces come in pairs, so slots 0 and 1 share one file at 64 and 34 px, and so on; each slot
  // still becomes its own atlas font at its own size.
  const Face faces[6] = {{kRocker, &kRockerSize},         {kRocker, &kRockerSize},
                         {kBarlowSemi, &kBarlowSemiSize}, {kBarlowSemi, &kBarlowSemiSize},
                         {kBarlowMedium, &kBarlowMediumSize}, {kBarlowMedium, &kBarlowMediumSize}};
  for (int i = 0; i < 6; ++i) {
    ImFontConfig config;
    config.FontDataOwnedByAtlas = false;  // the arrays live as long as the program
    config.OversampleH = 2;
    config.OversampleV = 1;
    // ImGui takes the data as writable but only reads it when the atlas does not own it.
    g_fonts[i] = atlas->AddFontFromMemoryTTF(const_cast<unsigned char*>(faces[i].data), int(*faces[i].size),
                                             kFontSizes[size_t(i)], &config);
  }
}

// Padding, rounding and borders are zeroed so windows reach their edges, and window, child and
// scrollbar backgrounds get alpha 0, so whatever lies behind them shows through.
void ApplyLauncherStyle(ImGuiStyle& style) {
  style.WindowPadding = ImVec2(0, 0);
  style.WindowRounding = 0;
  style.WindowBorderSize = 0;
  style.FramePadding = ImVec2(16, 10);
  style.FrameRounding = 8;
  style.FrameBorderSize = 0;
  style.ItemSpacing = ImVec2(10, 12);
  style.ScrollbarSize = 10;
  style.ScrollbarRounding = 6;
  // Maps 0..255 channels to ImGui's 0..1 floats.
  auto rgba = [](int r, int g, int b, int a) { return ImVec4(r / 255.0f, g / 255.0f, b / 255.0f, a / 255.0f); };
  style.Colors[ImGuiCol_WindowBg] = rgba(0x0B, 0x06, 0x06, 0x00);
  style.Colors[ImGuiCol_ChildBg] = rgba(0x0B, 0x06, 0x06, 0x00);
  style.Colors[ImGuiCol_Text] = rgba(0xF7, 0xF2, 0xEA, 0xFF);
  style.Colors[ImGuiCol_TextDisabled] = rgba(0x8B, 0x8F, 0x98, 0xFF);
  style.Colors[ImGuiCol_Button] = rgba(0x1A, 0x0B, 0x0B, 0xF2);
  style.Colors[ImGuiCol_ButtonHovered] = rgba(0x26, 0x12, 0x12, 0xFF);
  style.Colors[ImGuiCol_ButtonActive] = rgba(0x66, 0x10, 0x10, 0xFF);
  style.Colors[ImGuiCol_FrameBg] = rgba(0x2A, 0x15, 0x15, 0xFF);
  style.Colors[ImGuiCol_NavCursor] = rgba(0xFF, 0xD4, 0x40, 0xFF);
  style.Colors[ImGuiCol_Border] = rgba(0xF7, 0xF2, 0xEA, 0x1F);
  style.Colors[ImGuiCol_ScrollbarBg] = rgba(0x0B, 0x06, 0x06, 0x00);
  style.Colors[ImGuiCol_ScrollbarGrab] = rgba(0x2A, 0x15, 0x15, 0xFF);
}

// For example 0xFA8019 gives R 0xFA, G 0x80, B 0x19 and A 0xFF; bits above the low 24 are ignored.
ImU32 Rgb(uint32_t rgb) { return IM_COL32((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF, 0xFF); }

ImU32 Rgba(uint32_t rgb, int alpha) { return WithAlpha(Rgb(rgb), alpha); }

// Rounds to the nearest step: 0.35 gives 89.75, stored as 89, and 0.6 gives 153. Negative
// fractions clamp to 0 and fractions above 1 clamp to 255.
int Alpha(float fraction) { return std::clamp(int(fraction * 255.0f + 0.5f), 0, 255); }

// For example 1920x1080 gives 1.5, 800x600 gives 0.625 and so 0.7, and 3840x2160 gives 3 and so
// 2.0; a negative size also takes the 0.7 floor.
float UiScaleFor(float width, float height) {
  const float s = std::min(width / 1280.0f, height / 720.0f);
  // A NaN (no size yet) takes the floor.
  return std::min(2.0f, std::max(0.7f, s >= 0.0f ? s : 0.0f));
}

void SetUiScale(float s) { g_scale = s; }

// Passing an empty observer stops reporting, but only on the calling thread.
void SetTextObserver(TextObserver observer) { g_text_observer = std::move(observer); }

void ObserveText(const std::string& text, ImU32 color) { Observe(text, color); }

// Draws at absolute screen coordinates and does not move ImGui's layout cursor, so the caller must
// reserve the space. The whole string is passed as a byte range.
void DrawText(ImDrawList* list, ImFont* font, float size, ImVec2 pos, ImU32 color, const std::string& text) {
  list->AddText(font, size, pos, color, text.data(), text.data() + text.size());
  Observe(text, color);
}


// The size is scaled even when slot i is null and ImGui's current font stands in.
void PushLauncherFont(int i) { ImGuiCompat_PushFont(FontOr(i), kFontSizes[size_t(i)] * g_scale); }

// Builds a triangle fan: the centre vertex has the full colour and the 48 rim vertices have alpha
// 0, so the GPU interpolation gives the fade.
void Glow(ImDrawList* list, ImVec2 center, ImVec2 radii, ImU32 color) {
  constexpr int kSegments = 48;
  const ImVec2 uv = list->_Data->TexUvWhitePixel;
  const ImU32 rim = WithAlpha(color, 0);
  // Read before any vertex is written, so the indices below point at this fan's own vertices.
  const ImDrawIdx base = ImDrawIdx(list->_VtxCurrentIdx);
  list->PrimReserve(kSegments * 3, kSegments + 1);
  list->PrimWriteVtx(center, uv, color);
  for (int k = 0; k < kSegments; ++k) {
    // The angle steps by 7.5 degrees, and an ellipse is traced from the two radii.
    const float theta = 2.0f * IM_PI * float(k) / float(kSegments);
    list->PrimWriteVtx(ImVec2(center.x + radii.x * std::cos(theta), center.y + radii.y * std::sin(theta)), uv, rim);
  }
  // Triangle k joins the centre, rim k and rim k+1; the last one wraps back to rim 1 to close the
  // fan, giving 48 triangles and 144 indices.
  for (int k = 1; k <= kSegments; ++k) {
    list->PrimWriteIdx(base);
    list->PrimWriteIdx(ImDrawIdx(base + k));
    list->PrimWriteIdx(ImDrawIdx(base + (k < kSegments ? k + 1 : 1)));
  }
}

// The string goes to TextUnformatted as a byte range, so '%' is never treated as a format. With a
// null font, ImGui's current font and size are used, still multiplied by the scale.
void TextPlain(ImFont* font, uint32_t rgb, const std::string& text) {
  ImGuiCompat_PushFont(font ? font : ImGui::GetFont(), (font ? font->FontSize : ImGui::GetFontSize()) * g_scale);
  ImGui::PushStyleColor(ImGuiCol_Text, Rgb(rgb));
  // A wrap position of 0 wraps at the right edge of the window's content.
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopTextWrapPos();
  Observe(text, Rgb(rgb));
  ImGui::PopStyleColor();
  ImGuiCompat_PopFont();
}

// Output longer than 1023 bytes is cut by vsnprintf, which always leaves room for the terminator.
void Text(ImFont* font, uint32_t rgb, const char* format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  ImGuiCompat_PushFont(font ? font : ImGui::GetFont(), (font ? font->FontSize : ImGui::GetFontSize()) * g_scale);
  ImGui::PushStyleColor(ImGuiCol_Text, Rgb(rgb));
  // The formatted buffer is passed through "%s", so it is not formatted a second time.
  ImGui::TextWrapped("%s", buffer);
  Observe(buffer, Rgb(rgb));
  ImGui::PopStyleColor();
  ImGuiCompat_PopFont();
}

void Eyebrow(const char* text) {
  std::string upper(text);
  // Each byte is cast to unsigned char because std::toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  PushLauncherFont(5);
  ImGui::PushStyleColor(ImGuiCol_Text, Rgb(kColOrange));
  ImGui::TextUnformatted(upper.c_str());
  Observe(upper, Rgb(kColOrange));
  ImGui::PopStyleColor();
  ImGuiCompat_PopFont();
}

// The invisible button reserves the full-width card, 76*s tall, and handles mouse and gamepad or
// keyboard input. The card is then painted over that same rectangle from the saved cursor position
// p.
bool BigButton(const char* id, const char* title, const std::string& line1, const std::string& line2) {
  const float s = g_scale;
  const float h = 76 * s;
  const float w = ImGui::GetContentRegionAvail().x;
  const ImVec2 p = ImGui::GetCursorScreenPos();
  // The width is clamped to 1 because InvisibleButton needs a non-zero size.
  const bool pressed = ImGui::InvisibleButton(id, ImVec2(std::max(w, 1.0f), h), ImGuiButtonFlags_EnableNav);
  const bool active = ImGui::IsItemHovered() || ImGui::IsItemFocused();
  const float r = 10 * s;
  ImDrawList* list = ImGui::GetWindowDrawList();
  const ImVec2 end(p.x + w, p.y + h);
  // When hovered or nav-focused, an orange halo reaching 3*s past the card is drawn under a
  // brighter red.
  if (active) {
    list->AddRectFilled(ImVec2(p.x - 3 * s, p.y - 3 * s), ImVec2(end.x + 3 * s, end.y + 3 * s), Rgba(kColOrange, 89),
                        r + 3);
    list->AddRectFilled(p, end, Rgb(kColRedHot), r);
  } else {
    list->AddRectFilled(p, end, Rgb(kColRed), r);
  }
  // A white sheen covers the top 48% and a dark shade covers the bottom 38%, with only the lower
  // corners rounded; the 2 px insets are not scaled.
  list->AddRectFilled(ImVec2(p.x + 2, p.y + 2), ImVec2(p.x + w - 2, p.y + 0.48f * h), IM_COL32(255, 255, 255, 26), r);
  list->AddRectFilled(ImVec2(p.x, p.y + 0.62f * h), end, IM_COL32(0, 0, 0, 46), r, ImDrawFlags_RoundCornersBottom);
  ImFont* f2 = FontOr(2);
  const float size2 = kFontSizes[2] * s;
  // The title is centred vertically: at scale 1 it sits (76 - 40) / 2 = 18 px from the top.
  DrawText(list, f2, size2, ImVec2(p.x + 22 * s, p.y + (h - size2) / 2), Rgb(kColCream), title);
  ImFont* f5 = FontOr(5);
  const float size5 = kFontSizes[5] * s;
  const ImU32 caption = Rgba(kColCream, 217);
  const float right = end.x - 20 * s;
  const float w1 = TextSize(f5, size5, line1.c_str()).x;
  const float w2 = TextSize(f5, size5, line2.c_str()).x;
  // Both captions end 20*s from the right edge, line1 just above the midline and line2 just below
  // it, each 1 px away.
  DrawText(list, f5, size5, ImVec2(right - w1, p.y + 0.5f * h - size5 - 1), caption, line1);
  DrawText(list, f5, size5, ImVec2(right - w2, p.y + 0.5f * h + 1), caption, line2);
  return pressed;
}

bool Row(const char* label, const std::string& detail, int fret) {
  const float s = g_scale;
  const float h = 44 * s;
  const float w = ImGui::GetContentRegionAvail().x;
  const ImVec2 p = ImGui::GetCursorScreenPos();
  // The label becomes part of the ID, so rows with the same label share one ID.
  ImGui::PushID(label);
  const bool pressed = ImGui::InvisibleButton("row", ImVec2(std::max(w, 1.0f), h), ImGuiButtonFlags_EnableNav);
  ImGui::PopID();
  const bool active = ImGui::IsItemHovered() || ImGui::IsItemFocused();
  ImDrawList* list = ImGui::GetWindowDrawList();
  // A faint hairline marks the top edge of each row.
  list->AddLine(p, ImVec2(p.x + w, p.y), Rgba(kColCream, 31), 1.0f);
  // Out-of-range frets clamp: 7 uses lane 4 (orange) and -1 uses lane 0.
  const uint32_t color = kFret[size_t(std::clamp(fret, 0, 4))];
  uint32_t label_color = kColSilver;
  // The glow alpha is Alpha(0.3) = 77 when idle and Alpha(0.6) = 153 when hovered or focused.
  float glow = 0.3f;
  if (active) {
    list->AddRectFilled(ImVec2(p.x, p.y + 1), ImVec2(p.x + w, p.y + h), Rgba(kColMaroon, 179), 4);
    label_color = kColCream;
    glow = 0.6f;
  }
  // The fret dot is centred 10*s from the left edge: a glow of radius 14*s, a solid disc of 6.5*s
  // and a small cream highlight 1.5*s above centre.
  const ImVec2 c(p.x + 10 * s, p.y + h / 2);
  Glow(list, c, ImVec2(14 * s, 14 * s), Rgba(color, Alpha(glow)));
  list->AddCircleFilled(c, 6.5f * s, Rgb(color));
  list->AddCircleFilled(ImVec2(c.x, c.y - 1.5f * s), 2.5f * s, Rgba(kColCream, 204));
  ImFont* f3 = FontOr(3);
  const float size3 = kFontSizes[3] * s;
  DrawText(list, f3, size3, ImVec2(p.x + 28 * s, p.y + (h - size3) / 2), Rgb(label_color), label);
  ImFont* f5 = FontOr(5);
  const float size5 = kFontSizes[5] * s;
  // The detail text ends 6*s from the right edge.
  const float wd = TextSize(f5, size5, detail.c_str()).x;
  DrawText(list, f5, size5, ImVec2(p.x + w - 6 * s - wd, p.y + (h - size5) / 2), Rgb(kColSlate), detail);
  return pressed;
}

// Pushes four colours and a font, and must pop exactly as many before returning. The observer
// receives the raw label, including any part after "##" that ImGui hides.
bool StyledButton(const char* label, bool primary) {
  PushLauncherFont(3);
  const ImU32 button = primary ? Rgb(kColGold) : Rgba(kColCoal, 230);
  ImGui::PushStyleColor(ImGuiCol_Button, button);
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, primary ? Rgb(kColLightGold) : Rgb(kColMaroon));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, primary ? Rgb(kColOrange) : Rgb(kColBlood));
  ImGui::PushStyleColor(ImGuiCol_Text, primary ? Rgb(kColInk) : Rgb(kColSilver));
  const bool pressed = ImGui::Button(label);
  ImGui::PopStyleColor(4);
  ImGuiCompat_PopFont();
  Observe(label, button);  // the style shows to tests as the button's colour
  return pressed;
}

// Must be called right after the previous item and before the next button, because it compares
// against the last item's rectangle.
void SameLineIfFits(const char* label) {
  PushLauncherFont(3);
  // Predicts the button width the way ImGui sizes it: the visible label in font 3 at the scaled
  // size, plus padding on both sides.
  const float width = ImGui::CalcTextSize(label, nullptr, true).x + 2 * ImGui::GetStyle().FramePadding.x;
  ImGuiCompat_PopFont();
  // GetWindowContentRegionMax is relative to the window, so the window position is added to match
  // the screen-space item rectangle.
  const float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
  // For example, a previous item ending at x=500 with 10 spacing and a 120-wide label needs 630;
  // if the right edge is 620, no SameLine is issued and the button starts a new line.
  if (ImGui::GetItemRectMax().x + ImGui::GetStyle().ItemSpacing.x + width <= right) ImGui::SameLine(0, -1);
}

void Stats(const std::vector<std::pair<std::string, std::string>>& items, int highlight) {
  const float s = g_scale;
  const float h = 58 * s;
  const float w = ImGui::GetContentRegionAvail().x;
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImDrawList* list = ImGui::GetWindowDrawList();
  // This background shows through the 1-px gaps between cells as dividers. With no items, only
  // this strip is drawn.
  list->AddRectFilled(p, ImVec2(p.x + w, p.y + h), Rgba(kColCream, 31), 8 * s);
  const int n = int(items.size());
  if (n > 0) {
    // Splits the width into n cells with n-1 one-pixel gaps: w=302 and n=3 gives cells 100 wide
    // starting at 0, 101 and 202.
    const float c = (w - float(n - 1)) / float(n);
    ImFont* f5 = FontOr(5);
    ImFont* f3 = FontOr(3);
    for (int i = 0; i < n; ++i) {
      const ImVec2 o(p.x + float(i) * (c + 1), p.y);
      ImDrawFlags corners = ImDrawFlags_RoundCornersNone;
      float radius = 0;
      // Only the outer corners are rounded; with a single item, only its left corners are, because
      // i == 0 is tested first.
      if (i == 0) {
        corners = ImDrawFlags_RoundCornersLeft;
        radius = 8 * s;
      } else if (i == n - 1) {
        corners = ImDrawFlags_RoundCornersRight;
        radius = 8 * s;
      }
      list->AddRectFilled(o, ImVec2(o.x + c, o.y + h), Rgba(kColCoal, 245), radius, corners);
      std::string label = items[size_t(i)].first;
      for (char& ch : label) ch = char(std::toupper(static_cast<unsigned char>(ch)));
      DrawText(list, f5, kFontSizes[5] * s * 0.85f, ImVec2(o.x + 12 * s, o.y + 9 * s), Rgb(kColSlate), label);
      // Because the index is compared with highlight - 1, highlight 0 matches no cell.
      DrawText(list, f3, kFontSizes[3] * s, ImVec2(o.x + 12 * s, o.y + 27 * s),
               Rgb(i == highlight - 1 ? kColGreen : kColCream), items[size_t(i)].second);
    }
  }
  // Reserves the strip's space in the layout, since the draw-list calls do not move the cursor.
  ImGui::Dummy(ImVec2(w, h));
}

// ---- the stage ----

const std::array<ChartNote, 14> kChart = {{{0, 0x01, 0},
                                           {1, 0x02, 0},
                                           {2, 0x04, 0},
                                           {3, 0x02, 0},
                                           {4, 0x05, 1.5f},
                                           {6, 0x04, 0},
                                           {7, 0x08, 0},
                                           {8, 0x04, 0},
                                           {8.5f, 0x02, 0},
                                           {9, 0x04, 0},
                                           {10, 0x10, 1.5f},
                                           {12, 0x08, 0},
                                           {13, 0x04, 0},
                                           {14, 0x0A, 1.0f}}};

namespace {

// Beat length, in the same units as t.
constexpr float kBeat = 0.625f;
// Loop length, 16 beats; the chart's last note ends at beat 15, so each loop ends with a one-beat
// rest.
constexpr float kLoop = 10.0f;
// How far ahead notes appear, 4.5 beats.
constexpr float kLookAhead = 2.8125f;
// The highway depth u where the strike targets sit and where notes arrive at their start time.
constexpr float kStrike = 0.86f;
// The perspective curve: a depth u maps to u^1.8, which crowds far rows near the horizon.
constexpr float kExponent = 1.8f;
// How long a lane stays lit after a note ends.
constexpr float kHitFade = 0.15f;

// One instance of a chart note, with its absolute start and end times.
struct Visible {
  uint8_t mask;
  float start;
  float end;
};

// Every chart note in view at t (three loops around it), with the lanes it lights.
template <typename Fn>
void ForEachNoteInView(float t, Fn&& fn) {
  // k is the loop holding t. Loops k-1 to k+1 cover notes still fading from the previous loop and
  // coming notes from the next one; negative t also works through floor.
  const int k = int(std::floor(t / kLoop));
  for (int c = k - 1; c <= k + 1; ++c) {
    for (const ChartNote& note : kChart) {
      const float t0 = kLoop * float(c) + kBeat * note.start;
      const float t1 = t0 + kBeat * note.sustain;
      // Drops notes that ended more than kHitFade ago or start more than kLookAhead ahead. At
      // t=9.5, the next loop's first note (t0=10) is kept, and so is the note at beat 14
      // (t1=9.375).
      if (t - kHitFade > t1 || t0 - t > kLookAhead) continue;
      fn(note, t0, t1);
    }
  }
}

// Draws two triangles, 0-1-2 and 0-2-3, so the corners must be given in order around the quad;
// per-corner colours blend into gradients.
void Quad(ImDrawList* list, const ImVec2 (&pos)[4], const ImU32 (&col)[4]) {
  const ImVec2 uv = list->_Data->TexUvWhitePixel;
  const ImDrawIdx base = ImDrawIdx(list->_VtxCurrentIdx);
  list->PrimReserve(6, 4);
  for (int i = 0; i < 4; ++i) list->PrimWriteVtx(pos[i], uv, col[i]);
  const int idx[6] = {0, 1, 2, 0, 2, 3};
  for (int i : idx) list->PrimWriteIdx(ImDrawIdx(base + i));
}

}  // namespace

std::array<float, 5> StageFlares(float t) {
  std::array<float, 5> flare{};
  ForEachNoteInView(t, [&](const ChartNote& note, float t0, float t1) {
    // A note lights its lanes at full strength from t0 to t1, then fades linearly over kHitFade.
    // At t=9.5 the beat-14 note gives 1 - 0.125/0.15 ≈ 0.17.
    if (t0 <= t && t <= t1 + kHitFade) {
      // A mask bit per lane: 0x05 lights lanes 0 and 2, and 0x0A lights lanes 1 and 3. Overlapping
      // notes keep the largest value.
      const float f = 1.0f - std::max(t - t1, 0.0f) / kHitFade;
      for (int lane = 0; lane < 5; ++lane) {
        if (note.mask & (1u << lane)) flare[size_t(lane)] = std::max(flare[size_t(lane)], f);
      }
    }
  });
  return flare;
}

void DrawStage(ImDrawList* list, ImVec2 size, float t, bool narrow, float flash) {
  // Everything is drawn in coordinates from (0,0) to size.
  const float w = size.x, h = size.y;
  // 1. Base.
  list->AddRectFilled(ImVec2(0, 0), ImVec2(w, h), Rgb(kColInk));
  // 2. Horizon glow.
  const ImVec2 C = narrow ? ImVec2(0.5f * w, 0.12f * h) : ImVec2(0.66f * w, 0.2f * h);
  // C is the vanishing point where the highway starts; it is centred and higher on narrow layouts.
  Glow(list, C, ImVec2(0.95f * h, 0.75f * h), Rgba(kColRed, 77));
  Glow(list, C, ImVec2(0.45f * h, 0.3f * h), Rgba(kColOrange, 26));
  // 3. Spotlights.
  for (int i = 0; i < 4; ++i) {
    // The beams hang from x = 0.38, 0.60, 0.82 and 1.04 of the width, so the last starts just past
    // the right edge.
    const float x = (0.38f + 0.22f * float(i)) * w;
    // Each beam swings within ±0.35 radians over time, with a different phase per beam.
    const float a = 0.35f * std::sin(1.7f * float(i) + 0.5f * t);
    const float L = 0.95f * h;
    const ImVec2 E(x + L * std::sin(a), -10 + L * std::cos(a));
    const uint32_t beam = (i % 2 == 0) ? kColOrange : kColGold;
    const float ca = std::cos(a), sa = std::sin(a);
    // The beam is about 12 px wide at its source and 0.44*h wide at its far end, fading from alpha
    // 43 to 0.
    const ImVec2 pos[4] = {ImVec2(x - 6 * ca, -10 + 6 * sa), ImVec2(x + 6 * ca, -10 - 6 * sa),
                           ImVec2(E.x + 0.22f * h * ca, E.y - 0.22f * h * sa),
                           ImVec2(E.x - 0.22f * h * ca, E.y + 0.22f * h * sa)};
    const ImU32 col[4] = {Rgba(beam, 43), Rgba(beam, 43), Rgba(beam, 0), Rgba(beam, 0)};
    Quad(list, pos, col);
  }
  // 4. Highway mapping.
  const float k = narrow ? 0.46f : 0.3f;
  // H is the highway's half-width at the bottom, capped by the height.
  const float H = std::min(k * w, 0.62f * h);
  const float D = 0.88f * H;
  // V spans from the horizon to 4 px below the bottom edge, so the far end of the highway leaves
  // the screen.
  const float V = h + 4 - C.y;
  auto half_width = [&](float u) { return 0.12f * H + D * std::pow(u, kExponent); };
  // P maps depth u (0 at the horizon, 1 at the bottom) and lane position x (-1..1) to screen. At
  // u=0 it gives C with half-width 0.12H; at u=1 it gives y = h+4 with half-width H.
  auto P = [&](float u, float x) {
    const float e = std::pow(u, kExponent);
    return ImVec2(C.x + x * (0.12f * H + D * e), C.y + V * e);
  };
  // 5. Surface and shade.
  {
    // The surface fades from transparent at the horizon to maroon at the bottom; the shade darkens
    // its far part from u=0.25.
    const ImVec2 pos[4] = {P(0, -1), P(0, 1), P(1, 1), P(1, -1)};
    const ImU32 col[4] = {Rgba(kColCoal, 0), Rgba(kColCoal, 0), Rgba(kColMaroon, 245), Rgba(kColMaroon, 245)};
    Quad(list, pos, col);
    const ImVec2 shade[4] = {P(0.25f, -1), P(0.25f, 1), P(1, 1), P(1, -1)};
    const ImU32 shade_col[4] = {Rgba(kColCoal, 128), Rgba(kColCoal, 128), Rgba(kColMaroon, 0), Rgba(kColMaroon, 0)};
    Quad(list, shade, shade_col);
  }
  // 6. Rails and lane separators.
  list->AddLine(P(0.02f, -1), P(1, -1), Rgba(kColSilver, 140), 2.0f);
  // Four separators split the highway into five lanes 0.4 wide, centred at -0.8, -0.4, 0, 0.4 and
  // 0.8, the same centres the targets and notes use.
  for (float x : {-0.6f, -0.2f, 0.2f, 0.6f}) list->AddLine(P(0.02f, x), P(1, x), Rgba(kColSilver, 31), 1.0f);
  list->AddLine(P(0.02f, 1), P(1, 1), Rgba(kColSilver, 140), 2.0f);
  // 7. Beat lines.
  for (long n = long(std::ceil(t / kBeat));; ++n) {
    // Starts at the first beat at or after t. A beat d ahead sits at u = kStrike*(1 -
    // d/kLookAhead), so d=0 lands on the strike line.
    const float d = kBeat * float(n) - t;
    // The negated test also ends the loop if d is NaN.
    if (!(d < 1.05f * kLookAhead)) break;
    const float u = kStrike * (1 - d / kLookAhead);
    if (u < 0.03f || u > 1) continue;
    // Every fourth beat is a bar line, drawn brighter and 1 px thicker; line width also grows with
    // depth.
    const bool bar = n % 4 == 0;
    list->AddLine(P(u, -1), P(u, 1), Rgba(kColSilver, Alpha(0.12f * u + (bar ? 0.12f : 0.05f))), u + (bar ? 2 : 1));
  }
  // 8. Chart.
  std::array<float, 5> flare{};
  // The same flare rule as StageFlares, computed while collecting every note in view, including
  // ones being held or fading.
  std::vector<Visible> visible;
  ForEachNoteInView(t, [&](const ChartNote& note, float t0, float t1) {
    if (t0 <= t && t <= t1 + kHitFade) {
      const float f = 1.0f - std::max(t - t1, 0.0f) / kHitFade;
      for (int lane = 0; lane < 5; ++lane) {
        if (note.mask & (1u << lane)) flare[size_t(lane)] = std::max(flare[size_t(lane)], f);
      }
    }
    visible.push_back(Visible{uint8_t(note.mask), t0, t1});
  });
  // 9. Strike targets.
  const float q86 = half_width(kStrike);
  // The targets sit at depth kStrike, and their size follows the highway's half-width there.
  const float y86 = C.y + V * std::pow(kStrike, kExponent);
  const float rx = 0.17f * q86, ry = 0.085f * q86;
  for (int i = 0; i < 5; ++i) {
    const ImVec2 c(C.x + (0.4f * float(i) - 0.8f) * q86, y86);
    ImGuiCompat_AddEllipseFilled(list, c, ImVec2(rx, ry), Rgba(kColInk, 230));
    ImGuiCompat_AddEllipse(list, c, ImVec2(rx, ry), Rgb(kFret[size_t(i)]), 0.0f, 0, 3.0f);
    // A flash lights every target at once; otherwise each lane uses its own flare.
    const float g = std::max(flash, flare[size_t(i)]);
    if (g > 0) {
      ImGuiCompat_AddEllipseFilled(list, c, ImVec2(0.8f * rx, 0.8f * ry), Rgba(kFret[size_t(i)], Alpha(0.85f * g)));
      Glow(list, ImVec2(c.x, c.y - 1.4f * ry), ImVec2(0.9f * rx, 3.2f * ry), Rgba(kFret[size_t(i)], Alpha(0.45f * g)));
    }
  }
  // 10. Notes, latest first so that nearer notes cover farther ones.
  std::sort(visible.begin(), visible.end(), [](const Visible& a, const Visible& b) { return a.start > b.start; });
  // Sorted by descending start time, so farther notes are drawn first and nearer ones cover them.
  for (const Visible& note : visible) {
    for (int lane = 0; lane < 5; ++lane) {
      if (!(note.mask & (1u << lane))) continue;
      const float x = 0.4f * float(lane) - 0.8f;
      const uint32_t color = kFret[size_t(lane)];
      if (note.end > note.start) {
        // Once a note has started, its head is held at the strike line; the tail's depth is
        // clamped to the horizon's edge at 0.03.
        const float u_head = kStrike * (1 - std::max(note.start - t, 0.0f) / kLookAhead);
        const float u_tail = std::max(kStrike * (1 - (note.end - t) / kLookAhead), 0.03f);
        // After the sustain ends, the tail passes the strike line, this test fails and the tail
        // disappears.
        if (u_head > u_tail) {
          list->AddLine(P(std::max(u_head, 0.0f), x), P(u_tail, x), Rgba(color, 153),
                        std::max(0.05f * half_width(u_head), 2.0f));
        }
      }
      // The gem is drawn only before its start time; after that, the lit target shows the hit.
      if (t < note.start) {
        const float u = kStrike * (1 - (note.start - t) / kLookAhead);
        // Every lane of a note shares one depth, so a gem too near the horizon is skipped in all
        // of its lanes.
        if (u < 0.03f) continue;
        const float q = half_width(u);
        const ImVec2 M = P(u, x);
        // The gem is a flat ellipse sized from the local half-width, with a shadow below and a
        // cream highlight above.
        const ImVec2 radii(0.15f * q, 0.0675f * q);
        ImGuiCompat_AddEllipseFilled(list, ImVec2(M.x, M.y + 0.5f * radii.y), radii, IM_COL32(0, 0, 0, 128));
        ImGuiCompat_AddEllipseFilled(list, M, radii, Rgb(color));
        ImGuiCompat_AddEllipseFilled(list, ImVec2(M.x, M.y - 0.15f * radii.y),
                                     ImVec2(0.42f * radii.x, 0.36f * radii.y), Rgba(kColCream, 217));
      }
    }
  }
  // 11. Flash.
  if (flash > 0) list->AddRectFilled(ImVec2(0, 0), ImVec2(w, h), Rgba(kColGold, Alpha(0.16f * flash)));
  // 12. Vignettes.
  const ImU32 clear = IM_COL32(0, 0, 0, 0), dark = IM_COL32(0, 0, 0, 160);
  // Multi-colour corners run upper-left, upper-right, lower-right, lower-left, so this darkens
  // downward over the bottom 30%.
  list->AddRectFilledMultiColor(ImVec2(0, 0.7f * h), ImVec2(w, h), clear, clear, dark, dark);
  // This darkens upward over the top 18%.
  list->AddRectFilledMultiColor(ImVec2(0, 0), ImVec2(w, 0.18f * h), dark, dark, clear, clear);
  // This darkens toward the right over the last 15% of the width.
  list->AddRectFilledMultiColor(ImVec2(0.85f * w, 0), ImVec2(w, h), clear, dark, dark, clear);
}
