// The menu's texts keep their sizes and glyph quads between frames: what they draw must stay exactly what
// ImGui's own text items draw, the first time and from what was kept, in a window of any width, at any
// font scale, and after a text, its colour, its place or the order of the texts changed.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <imgui.h>

#include "overlay/graphics_dialog.h"
#include "overlay/kept_text.h"

namespace {

struct Drawn {
  std::vector<ImDrawVert> vertices;
  std::vector<ImDrawIdx> indices;
  std::vector<ImDrawCmd> commands;
  ImVec2 cursor;  // where the next item goes
};

// The window's draw data, byte for byte (ImDrawVert and ImDrawCmd have no padding that ImGui leaves unset:
// the fields are compared one by one).
bool Same(const Drawn& a, const Drawn& b) {
  if (a.vertices.size() != b.vertices.size() || a.indices != b.indices || a.commands.size() != b.commands.size()) {
    return false;
  }
  if (a.cursor.x != b.cursor.x || a.cursor.y != b.cursor.y) return false;
  for (size_t i = 0; i < a.vertices.size(); ++i) {
    const ImDrawVert& x = a.vertices[i];
    const ImDrawVert& y = b.vertices[i];
    if (x.pos.x != y.pos.x || x.pos.y != y.pos.y || x.uv.x != y.uv.x || x.uv.y != y.uv.y || x.col != y.col) return false;
  }
  for (size_t i = 0; i < a.commands.size(); ++i) {
    const ImDrawCmd& x = a.commands[i];
    const ImDrawCmd& y = b.commands[i];
    if (std::memcmp(&x.ClipRect, &y.ClipRect, sizeof x.ClipRect) != 0 || x.TextureId != y.TextureId ||
        x.VtxOffset != y.VtxOffset || x.IdxOffset != y.IdxOffset || x.ElemCount != y.ElemCount) {
      return false;
    }
  }
  return true;
}

// One frame of a 600-high window of the given width, its content drawn by `body`, a button after it.
Drawn Frame(float width, float font_scale, float scroll_y, const std::function<void()>& body) {
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(1280, 720);
  io.DeltaTime = 1.0f / 60.0f;
  ImGui::NewFrame();
  ImGui::SetNextWindowPos(ImVec2(10, 10));
  ImGui::SetNextWindowSize(ImVec2(width, 600));
  ImGui::Begin("kept", nullptr, ImGuiWindowFlags_NoSavedSettings);
  ImGui::SetWindowFontScale(font_scale);
  if (scroll_y >= 0) ImGui::SetScrollY(scroll_y);
  body();
  ImGui::Button("after");
  Drawn drawn;
  drawn.cursor = ImGui::GetCursorScreenPos();
  const ImDrawList* list = ImGui::GetWindowDrawList();
  ImGui::End();
  ImGui::Render();
  drawn.vertices.assign(list->VtxBuffer.begin(), list->VtxBuffer.end());
  drawn.indices.assign(list->IdxBuffer.begin(), list->IdxBuffer.end());
  drawn.commands.assign(list->CmdBuffer.begin(), list->CmdBuffer.end());
  return drawn;
}

const char kParagraph[] =
    "Everything here applies at once. The defaults reproduce the console's own image (720p); a higher "
    "resolution costs GPU performance.";
const ImVec4 kRed(1.0f, 0.2f, 0.1f, 1.0f);

// The texts of a frame, drawn by ImGui or by the menu's functions: a paragraph, wrapped printf text, a
// changing text, a coloured one, the same word at several places, text as data ("%s%n"), a disabled
// text, a text wider than the window (clipped), and a long unwrapped one (ImGui's own road).
void Texts(bool menu, const std::string& changing, bool reversed, bool disabled) {
  std::vector<std::function<void()>> items;
  items.push_back([&] { menu ? WrappedText(kParagraph) : ImGui::TextWrapped("%s", kParagraph); });
  items.push_back([&] {
    if (menu) {
      DimWrapped("The game is drawn at %ux%u (%.2fx): %s", 1920u, 1080u, 1.5, changing.c_str());
    } else {
      ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyle().Colors[ImGuiCol_TextDisabled]);
      ImGui::PushTextWrapPos(0.0f);
      ImGui::Text("The game is drawn at %ux%u (%.2fx): %s", 1920u, 1080u, 1.5, changing.c_str());
      ImGui::PopTextWrapPos();
      ImGui::PopStyleColor();
    }
  });
  items.push_back([&] { menu ? KeptText(changing) : ImGui::TextUnformatted(changing.c_str()); });
  items.push_back([&] { menu ? ColouredText(kRed, "INSTALLED") : ImGui::TextColored(kRed, "INSTALLED"); });
  for (int i = 0; i < 3; ++i) {
    items.push_back([&] { menu ? KeptText("LOADED") : ImGui::TextUnformatted("LOADED"); });
  }
  items.push_back([&] { menu ? KeptText("100%s%n %x \xc3\xa9t\xc3\xa9") : ImGui::TextUnformatted("100%s%n %x \xc3\xa9t\xc3\xa9"); });
  items.push_back([&] {
    ImGui::BeginDisabled(disabled);
    menu ? KeptText("Install package(s)...") : ImGui::TextUnformatted("Install package(s)...");
    ImGui::EndDisabled();
  });
  items.push_back([&] {
    const std::string wide(300, 'W');
    menu ? KeptText(wide) : ImGui::TextUnformatted(wide.c_str());
  });
  items.push_back([&] {
    std::string lines;
    for (int i = 0; i < 120; ++i) lines += "line " + std::to_string(i) + " of a long text\n";
    menu ? KeptText(lines) : ImGui::TextUnformatted(lines.c_str());
  });
  if (reversed) std::reverse(items.begin(), items.end());
  for (const auto& item : items) item();
}

// A context that writes no imgui.ini into the folder the test runs in.
void CreateContext() {
  ImGui::CreateContext();
  ImGui::GetIO().IniFilename = nullptr;
}

TEST(KeptText, DrawsWhatImGuiDrawsTheFirstTimeAndFromWhatWasKept) {
  CreateContext();
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  struct Case {
    float width, font_scale, scroll_y;
    const char* changing;
    bool reversed, disabled;
  };
  const Case cases[] = {
      {720, 1.0f, 0, "a", false, false},          {720, 1.0f, 0, "a", false, false},
      {720, 1.0f, 0, "b b b", false, false},      {300, 1.0f, 0, "b b b", false, false},
      {300, 1.5f, 0, "b b b", false, false},      {60, 1.5f, 0, "word", false, false},
      {1080, 3.0f, 0, "word", false, false},      {720, 1.0f, 40, "a", false, false},   // scrolled: all moved
      {720, 1.0f, 0, "a", true, false},           {720, 1.0f, 0, "a", false, true},     // another order; disabled
      {720, 1.0f, 900, "a", false, false},        {720, 1.0f, 0, "", false, false},    // most out of view; empty
  };
  for (const Case& c : cases) {
    const auto body = [&](bool menu) { return [&, menu] { Texts(menu, c.changing, c.reversed, c.disabled); }; };
    // The window settles (its size, its scroll bar) over the frames before.
    for (int frame = 0; frame < 3; ++frame) Frame(c.width, c.font_scale, c.scroll_y, body(false));
    const Drawn imgui = Frame(c.width, c.font_scale, c.scroll_y, body(false));
    for (int frame = 0; frame < 3; ++frame) {  // made by the font, then from what was kept
      const Drawn menu = Frame(c.width, c.font_scale, c.scroll_y, body(true));
      EXPECT_GT(menu.vertices.size(), 100u);
      EXPECT_TRUE(Same(imgui, menu)) << c.width << " " << c.font_scale << " " << c.scroll_y << " '" << c.changing
                                     << "' reversed " << c.reversed << " disabled " << c.disabled << " frame "
                                     << frame << ": " << imgui.vertices.size() << " vs " << menu.vertices.size();
    }
  }
  ImGui::DestroyContext();
}

// What was kept goes with its context, and with its font atlas: a later context, or an atlas built again
// with its glyphs laid out elsewhere (the same font object at the same size) and a texture of its own,
// draws its own glyphs.
TEST(KeptText, ANewContextOrANewAtlasDrawsItsOwnGlyphs) {
  const auto check = [](const char* what) {
    for (int frame = 0; frame < 3; ++frame) Frame(720, 1.0f, -1, [] { ImGui::TextUnformatted(kParagraph); });
    const Drawn imgui = Frame(720, 1.0f, -1, [] { ImGui::TextUnformatted(kParagraph); });
    for (int frame = 0; frame < 2; ++frame) {
      EXPECT_TRUE(Same(imgui, Frame(720, 1.0f, -1, [] { KeptText(kParagraph); }))) << what << " frame " << frame;
    }
  };
  // The atlas built again in place: the same font objects, their glyphs baked into a texture of another width.
  const auto build = [](int atlas_width, intptr_t texture) {
    ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    atlas.ClearTexData();
    atlas.TexDesiredWidth = atlas_width;
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    atlas.GetTexDataAsRGBA32(&pixels, &w, &h);
    atlas.SetTexID(reinterpret_cast<ImTextureID>(texture));
    ASSERT_EQ(w, atlas_width);
  };
  for (int atlas_width : {512, 2048}) {
    CreateContext();
    build(atlas_width, 1);
    check("new context");
    build(atlas_width == 512 ? 1024 : 512, 2);
    check("new atlas");
    ImGui::DestroyContext();
  }
}

}  // namespace
