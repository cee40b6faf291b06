// The menu's wrapped texts keep their sizes between frames: what they draw must stay exactly what
// ImGui::TextWrapped draws, the first time and from the kept size, in a window of any width, at any font
// scale, and after the text or the width changed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <imgui.h>

#include "overlay/graphics_dialog.h"

namespace {

struct Drawn {
  std::vector<ImDrawVert> vertices;
  std::vector<ImDrawIdx> indices;
  ImVec2 cursor;  // where the next item goes
};

// One frame of a window of the given width with four texts and a button after them, drawn by ImGui or
// by the menu's functions.
Drawn Frame(bool menu, float width, float font_scale, const char* changing) {
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(1280, 720);
  io.DeltaTime = 1.0f / 60.0f;
  ImGui::NewFrame();
  ImGui::SetNextWindowPos(ImVec2(10, 10));
  ImGui::SetNextWindowSize(ImVec2(width, 600));
  ImGui::Begin("wrapped", nullptr, ImGuiWindowFlags_NoSavedSettings);
  ImGui::SetWindowFontScale(font_scale);
  const char* texts[] = {"Everything here applies at once. The defaults reproduce the console's own image (720p); a "
                         "higher resolution costs GPU performance.",
                         "", "one", changing};
  for (const char* text : texts) {
    if (menu) {
      WrappedText(text);
      DimWrapped("The game is drawn at %ux%u (%.2fx the console's 1280x720): %s", 1920u, 1080u, 1.5, text);
    } else {
      ImGui::TextWrapped("%s", text);
      ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyle().Colors[ImGuiCol_TextDisabled]);
      ImGui::PushTextWrapPos(0.0f);
      ImGui::Text("The game is drawn at %ux%u (%.2fx the console's 1280x720): %s", 1920u, 1080u, 1.5, text);
      ImGui::PopTextWrapPos();
      ImGui::PopStyleColor();
    }
  }
  ImGui::Button("after");
  Drawn drawn;
  drawn.cursor = ImGui::GetCursorScreenPos();
  const ImDrawList* list = ImGui::GetWindowDrawList();
  ImGui::End();
  ImGui::Render();
  drawn.vertices.assign(list->VtxBuffer.begin(), list->VtxBuffer.end());
  drawn.indices.assign(list->IdxBuffer.begin(), list->IdxBuffer.end());
  return drawn;
}

bool Same(const Drawn& a, const Drawn& b) {
  if (a.vertices.size() != b.vertices.size() || a.indices != b.indices) return false;
  if (a.cursor.x != b.cursor.x || a.cursor.y != b.cursor.y) return false;
  for (size_t i = 0; i < a.vertices.size(); ++i) {
    const ImDrawVert& x = a.vertices[i];
    const ImDrawVert& y = b.vertices[i];
    if (x.pos.x != y.pos.x || x.pos.y != y.pos.y || x.uv.x != y.uv.x || x.uv.y != y.uv.y || x.col != y.col) return false;
  }
  return true;
}

TEST(WrappedText, DrawsWhatImGuiDrawsWithTheSizeKeptOrMeasuredAgain) {
  ImGui::CreateContext();
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  struct Case {
    float width, font_scale;
    const char* changing;
  };
  const Case cases[] = {{720, 1.0f, "a"},   {720, 1.0f, "a"},  {720, 1.0f, "b b b"}, {300, 1.0f, "b b b"},
                        {300, 1.5f, "b b b"}, {60, 1.5f, "word"}, {1080, 3.0f, "word"}, {720, 1.0f, "a"}};
  for (const Case& c : cases) {
    // The window settles (its size, its scroll bar) over the frames before.
    for (int frame = 0; frame < 3; ++frame) Frame(false, c.width, c.font_scale, c.changing);
    const Drawn imgui = Frame(false, c.width, c.font_scale, c.changing);
    for (int frame = 0; frame < 2; ++frame) {  // measured, then from the kept size
      const Drawn menu = Frame(true, c.width, c.font_scale, c.changing);
      EXPECT_GT(menu.vertices.size(), 100u);
      EXPECT_TRUE(Same(imgui, menu)) << c.width << " " << c.font_scale << " " << c.changing << " frame " << frame
                                     << ": " << imgui.vertices.size() << " vs " << menu.vertices.size();
    }
  }
  ImGui::DestroyContext();
}

}  // namespace
