// The GRAPHICS tab: with the native GPU the renderer's and the window's flags, all applied at once; with the
// SDK's GPU the presenter's output filter, the window size and the SDK's rendering flags. Every control
// reads its flag when drawn and writes it by name only when the user changes it.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include <rex/cvar.h>

#include "overlay/graphics_dialog.h"
#include "overlay/native_window.h"
#include "overlay/render_options.h"
#include "rt/flags.h"

void MenuHeading(const char* text) {
  ColouredText(kGold, text);
  ImGui::Separator();
}

// Fills a combo from a table of choices: ImGui asks the callback for each row's label, indexing
// into the span's data. The const_cast is there only because the callback's data is a void*.
// `entry` is the row index, and the call returns true only on the frame the user picks a row.
bool MenuChoiceCombo(const char* label, std::span<const zq6menu::Choice> choices, int* entry) {
  return ImGuiCompat_Combo(
      label, entry, [](void* data, int i) { return static_cast<const zq6menu::Choice*>(data)[i].label; },
      const_cast<zq6menu::Choice*>(choices.data()), int(choices.size()));
}

// The same combo over a plain array of labels. The caller maps the chosen index to its own value
// table, which has the same order.
bool MenuLabelCombo(const char* label, std::span<const char* const> labels, int* entry) {
  return ImGuiCompat_Combo(
      label, entry, [](void* data, int i) { return static_cast<const char* const*>(data)[i]; },
      const_cast<const char**>(labels.data()), int(labels.size()));
}

// The same combo over owned strings. The vector is read through the callback only during this
// call, so the returned c_str pointers need not outlive it.
bool MenuTextCombo(const char* label, const std::vector<std::string>& labels, int* entry) {
  return ImGuiCompat_Combo(
      label, entry,
      [](void* data, int i) { return (*static_cast<const std::vector<std::string>*>(data))[size_t(i)].c_str(); },
      const_cast<std::vector<std::string>*>(&labels), int(labels.size()));
}

namespace {

using zq6menu::Choice;

// Flags are read and written as text by name. A write by name is what the flag's change callbacks
// react to.
std::string Flag(const char* name) { return rex::cvar::GetFlagByName(name); }
void SetFlag(const char* name, const std::string& value) { rex::cvar::SetFlagByName(name, value); }

// The display-mode combo of both variants: borderless fullscreen never becomes an exclusive mode switch.
void DisplayMode(std::span<const Choice> modes) {
  int entry = zq6menu::ModeEntry(Flag("fullscreen"));
  if (MenuChoiceCombo("Display mode", modes, &entry)) {
    // Exclusive is turned off before fullscreen is written, so whatever reacts to the fullscreen
    // change already finds exclusive off.
    SetFlag("fullscreen_exclusive", "false");
    SetFlag("fullscreen", modes[size_t(entry)].value);
  }
}

}  // namespace

void GraphicsDialog::DrawGraphics() {
  // The variant is decided anew every frame from the menu's pointers.
  if (Zq6MenuGetPointers().native_gpu) {
    DrawGraphicsNative();
  } else {
    DrawGraphicsSdk();
  }
}

void GraphicsDialog::DrawWindowSize(zq6menu::Variant variant, const char* label, float pair_width) {
  const std::string width = Flag("window_width"), height = Flag("window_height");
  // custom_size_ is passed in so the custom row can stay selected after the user chose it,
  // whatever the flags hold.
  int entry = zq6menu::WindowSizeEntry(variant, width, height, custom_size_);
  zq6menu::DisplaySize display;
  Zq6NativeWindowDisplaySize(&display.width, &display.height);
  const std::vector<std::string> labels = zq6menu::SizeRowLabels(variant, Zq6RenderHeight(), display);
  if (MenuTextCombo(label, labels, &entry)) {
    if (Zq6MenuDebug()) std::fprintf(stderr, "MENU window size row %d chosen\n", entry);
    const zq6menu::SizeChoice choice = zq6menu::ChooseWindowSize(variant, entry, width, Zq6RenderHeight());
    custom_size_ = choice.custom;
    // Dropping the typed pair makes the width and height fields show the flags again.
    size_pair_.Forget();
    // The flags are written only when the chosen row carries a size.
    if (choice.write) {
      SetFlag("window_width", std::to_string(choice.write->first));
      SetFlag("window_height", std::to_string(choice.write->second));
    }
  }
  // What the window got where the size asked for was larger than its display.
  if (const Zq6WindowFit fit = Zq6NativeWindowFit();
      fit.width != fit.asked_width || fit.height != fit.asked_height) {
    DimWrapped("Larger than the display: the window is %ux%u.", fit.width, fit.height);
  }
  // The width and height fields belong only to the last row. On any other row, typed text is
  // forgotten so a later return starts from the flags.
  if (entry != zq6menu::SizeRowCount(variant) - 1) {
    size_pair_.Forget();
    return;
  }
  DrawSizePair(pair_width);
  DimWrapped("Press Enter to apply.");
}

// "Width x height": two integer fields side by side with one label, as ImGui lays out a pair of numbers,
// over what the player typed (SizePair) rather than over the flags, so that a width typed before moving
// to the height is still there when Enter commits both.
void GraphicsDialog::DrawSizePair(float pair_width) {
  static constexpr const char* kLabel = "Width x height";
  // The flags are read once per frame and serve both what the fields show and the fallback when
  // Enter commits.
  const std::string flags[2] = {Flag("window_width"), Flag("window_height")};
  const ImGuiStyle& style = ImGui::GetStyle();
  ImGui::PushItemWidth(pair_width);
  const float full = ImGui::CalcItemWidth();
  // This splits the width between the two fields around the inner spacing, with at least 1 pixel
  // each. For example, full 260 with spacing 4 gives first = floor(256 / 2) = 128 and second =
  // floor(260 - 128 - 4) = 128.
  const float first = std::max(1.0f, std::floor((full - style.ItemInnerSpacing.x) / 2));
  const float second = std::max(1.0f, std::floor(full - first - style.ItemInnerSpacing.x));
  bool enter = false;
  ImVec2 centres[2];
  ImGui::BeginGroup();
  ImGui::PushID(kLabel);
  for (int field = 0; field < 2; ++field) {
    ImGui::PushID(field);
    if (field > 0) ImGui::SameLine(0, style.ItemInnerSpacing.x);
    const std::string shown = size_pair_.Shown(field, flags[field]);
    // ImGui writes the field's live text back here every frame it is being edited, the frame it loses
    // the focus included.
    char text[32] = {};
    // At most 31 bytes are copied, leaving the buffer's last byte zero. A longer shown text is
    // cut.
    shown.copy(text, sizeof text - 1);
    ImGui::SetNextItemWidth(field == 0 ? first : second);
    // Enter in either field sets enter, and both values are then committed together.
    enter |= ImGui::InputText("", text, sizeof text,
                              ImGuiInputTextFlags_CharsDecimal | ImGuiInputTextFlags_AutoSelectAll |
                                  ImGuiInputTextFlags_EnterReturnsTrue);
    // SizePair compares the live text with what was shown to learn whether the player typed in
    // this field.
    size_pair_.Edited(field, text, shown);
    const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
    // The field's centre is kept only for the debug line below.
    centres[field] = ImVec2((min.x + max.x) / 2, (min.y + max.y) / 2);
    ImGui::PopID();
  }
  ImGui::PopID();
  ImGui::SameLine(0, style.ItemInnerSpacing.x);
  ImGui::TextUnformatted(kLabel);
  ImGui::EndGroup();
  ImGui::PopItemWidth();
  if (enter) {
    zq6menu::DisplaySize display;
    Zq6NativeWindowDisplaySize(&display.width, &display.height);
    // Commit builds the pair from the typed text, the current flags and the display's size. Both
    // flags are then written, even if only one field was typed in.
    const auto [w, h] = size_pair_.Commit(flags[0], flags[1], display);
    SetFlag("window_width", std::to_string(w));
    SetFlag("window_height", std::to_string(h));
  }
  if (Zq6MenuDebug()) {
    char line[96];
    std::snprintf(line, sizeof line, "MENU window size pair at %.0f,%.0f and %.0f,%.0f\n", centres[0].x, centres[0].y,
                  centres[1].x, centres[1].y);
    // A line is printed only when the positions change, so stderr gets one line per move rather
    // than one per frame.
    if (line != size_pair_line_) {
      size_pair_line_ = line;
      std::fputs(line, stderr);
    }
  }
}

void GraphicsDialog::DrawGraphicsNative() {
  // This width and the window size pair's width are multiplied by scale_; the SDK variant uses
  // fixed widths.
  ImGui::PushItemWidth(380 * scale_);
  WrappedText(
      "Everything here applies at once. The defaults reproduce the console's own image (720p); a higher "
      "resolution costs GPU performance.");
  ImGui::Spacing();
  MenuHeading("DISPLAY");
  DisplayMode(zq6menu::kNativeModes);
  DimWrapped(
      "Borderless fullscreen fills the screen at the desktop resolution, with no video mode switch and a quick "
      "alt-tab. The picture keeps its 16:9 shape.");

  int vsync = zq6menu::EntryOf(zq6menu::kVsync, Flag("present_mode"), 1);
  if (MenuChoiceCombo("Vertical sync", zq6menu::kVsync, &vsync)) SetFlag("present_mode", zq6menu::kVsync[vsync].value);
  DimWrapped(
      "How pictures reach the screen. The game itself always runs at 60 frames per second; this only changes "
      "tearing and delay on faster screens.");

  // The window size row appears only while the display mode flag maps to the combo's second entry.
  if (zq6menu::ModeEntry(Flag("fullscreen")) == 1) {
    DrawWindowSize(zq6menu::Variant::kNative, "Window size", 260 * scale_);
  }
  // The current pixel size is shown only when both dimensions are known, that is, nonzero.
  if (const uint32_t w = Zq6NativeWindowPixelWidth(), h = Zq6NativeWindowPixelHeight(); w != 0 && h != 0) {
    DimWrapped("The window is %ux%u pixels now.", w, h);
  }

  ImGui::Spacing();
  MenuHeading("RENDER RESOLUTION");
  const uint32_t height = Zq6RenderHeight();
  const zq6menu::ResolutionEntries entries = zq6menu::RenderResolutionEntries(Zq6RenderResolution(), height);
  int shown = entries.shown;
  if (MenuTextCombo("Render resolution", entries.labels, &shown)) {
    // A row whose value comes back empty writes nothing, so choosing it leaves the flag as it is.
    if (const std::optional<std::string> value = zq6menu::RenderResolutionValue(shown)) {
      SetFlag("render_resolution", *value);
    }
  }
  // The factor is the render height over 720. For example, a height of 1440 prints 2.00x, and 2160
  // prints 3.00x.
  DimWrapped("The game is drawn at %ux%u (%.2fx the console's 1280x720) and fitted to the window.",
             zq6menu::WidthFor(height), height, double(height) / 720.0);
  // At 2160 each side is three times 720p's, so the pixel count is nine times. Heights from 1440
  // up to 2159 get the milder warning.
  if (height >= 2160) {
    ColouredText(kOrange, "Only for powerful graphics cards: this is nine times the pixels of the original image.");
  } else if (height >= 1440) {
    ColouredText(kOrange, "Heavy: mid-range graphics cards may drop below 60 fps.");
  }

  ImGui::Spacing();
  MenuHeading("ANTI-ALIASING");
  int msaa = zq6menu::EntryOf(zq6menu::kMsaa, Flag("msaa"), 0);
  if (MenuChoiceCombo("Multisampling (MSAA)", zq6menu::kMsaa, &msaa)) SetFlag("msaa", zq6menu::kMsaa[msaa].value);
  DimWrapped(
      "The game itself asks for 2x or 4x multisampling, as on the Xbox 360. Auto turns it off from 2160p up, "
      "where edges are already fine and it is what makes the heaviest scenes miss 60 fps. Off is faster "
      "everywhere.");

  ImGui::Spacing();
  MenuHeading("TEXTURE FILTERING");
  // kAfLabels is shared by both variants. The row index picks the value from this variant's own
  // value table, written back as a number.
  int af = zq6menu::NumberEntry(zq6menu::kNativeAfValues, Flag("render_anisotropy"), 0);
  if (MenuLabelCombo("Anisotropic filtering", zq6menu::kAfLabels, &af)) {
    SetFlag("render_anisotropy", std::to_string(zq6menu::kNativeAfValues[af]));
  }
  DimWrapped("Sharper textures at steep angles, such as the note highway. This is not anti-aliasing.");
  ImGui::PopItemWidth();
}

void GraphicsDialog::DrawGraphicsSdk() {
  ImGui::PushItemWidth(300);
  WrappedText(
      "The defaults reproduce the original console image (720p). Everything here is optional and costs GPU "
      "performance.");
  ImGui::Spacing();
  MenuHeading("OUTPUT FILTER  (applies immediately)");
  int filter = zq6menu::EntryOf(zq6menu::kFilters, Flag("present_effect"), 0);
  if (MenuChoiceCombo("Filter", zq6menu::kFilters, &filter)) SetFlag("present_effect", zq6menu::kFilters[filter].value);
  // The sliders write the storage itself: no change callback, the filter is applied here at once.
  if (filter == 1) {
    int cas = FLAGS_gfx_cas_sharpness_storage_().get();
    if (ImGui::SliderInt("Extra CAS sharpness (%)", &cas, 0, 100, "%d")) {
      // The value is clamped before storing, so the storage stays in 0..100 even if the slider
      // hands back more, for example when a value is typed in.
      FLAGS_gfx_cas_sharpness_storage_().set(std::clamp(cas, 0, 100));
      ApplyPaintConfig();
    }
  } else if (filter == 2) {
    int fsr = FLAGS_gfx_fsr_softness_storage_().get();
    if (ImGui::SliderInt("FSR softness (0 = sharpest)", &fsr, 0, 20, "%d")) {
      // Clamped the same way, to 0..20.
      FLAGS_gfx_fsr_softness_storage_().set(std::clamp(fsr, 0, 20));
      ApplyPaintConfig();
    }
    DimWrapped("FSR already includes a sharpening pass, so it replaces CAS.");
  }
  // Only the exact text "true" checks the box; anything else shows it unchecked.
  bool dither = Flag("present_dither") == "true";
  if (ImGui::Checkbox("Dithering (reduces colour banding)", &dither)) SetFlag("present_dither", dither ? "true" : "false");

  DisplayMode(zq6menu::kSdkModes);
  DimWrapped(
      "Borderless fullscreen fills the screen at the desktop resolution (no mode switch, quick alt-tab). "
      "Windowed uses the size chosen below.");

  ImGui::Spacing();
  MenuHeading("TEXTURE FILTERING");
  int af = zq6menu::NumberEntry(zq6menu::kSdkAfValues, Flag("anisotropic_override"), -1);
  if (MenuLabelCombo("Anisotropic filtering", zq6menu::kAfLabels, &af)) {
    SetFlag("anisotropic_override", std::to_string(zq6menu::kSdkAfValues[af]));
  }
  DimWrapped("Sharper textures at steep angles (up to 16x). This is not anti-aliasing.");

  ImGui::Spacing();
  MenuHeading("OUTPUT RESOLUTION");
  // The pair width here is a fixed 220, unscaled, unlike the native variant's.
  DrawWindowSize(zq6menu::Variant::kSdk, "Window size (windowed mode)", 220);
  DimWrapped(
      "Applies immediately in windowed mode. The game still renders at the internal resolution below and is "
      "scaled to fit.");

  ImGui::Spacing();
  MenuHeading("INTERNAL RESOLUTION");
  // Only a resolution_scale of exactly 2 selects the second row. Any other value, or text that is
  // not a number, shows the first row.
  int scale = zq6menu::ReadInteger(Flag("resolution_scale")) == 2 ? 1 : 0;
  if (MenuChoiceCombo("Internal resolution (restart required)", zq6menu::kScale, &scale)) {
    SetFlag("resolution_scale", zq6menu::kScale[scale].value);
  }
  // The warning follows the row now chosen, before the restart that applies it.
  if (scale == 1) ColouredText(kOrange, "Only recommended for high-end GPUs: mid-range cards drop below 60 fps.");

  ImGui::Spacing();
  MenuHeading("ANTI-ALIASING");
  WrappedText(
      "Method: MSAA (multisampling, requested by the game itself, as on the Xbox 360). FXAA is not used.");
  bool native_msaa = Flag("native_2x_msaa") == "true";
  if (ImGui::Checkbox("Native 2x MSAA on the GPU (restart required)", &native_msaa)) {
    SetFlag("native_2x_msaa", native_msaa ? "true" : "false");
  }
  DimWrapped("Off = 2x MSAA is emulated with 4 samples (slower).");
  // The FXAA choice is written at once but, as its label says, takes effect only after a restart.
  int fxaa = zq6menu::EntryOf(zq6menu::kFxaa, Flag("swap_post_effect"), 0);
  if (MenuChoiceCombo("Extra FXAA smoothing (restart required)", zq6menu::kFxaa, &fxaa)) {
    SetFlag("swap_post_effect", zq6menu::kFxaa[fxaa].value);
  }
  DimWrapped("FXAA is a post-process filter on top of MSAA; it also softens the picture slightly.");
  // This pops the item width pushed at the start of this variant, keeping ImGui's item width stack
  // balanced.
  ImGui::PopItemWidth();
}
