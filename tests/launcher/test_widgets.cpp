// The launcher's widgets in a headless ImGui context with the launcher's own fonts: what they add to the
// draw lists, when they report a press, and the stage's lit targets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>

#include "launcher/look.h"

namespace {

class Widgets : public ::testing::Test {
 protected:
  void SetUp() override {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    SetupFonts(io.Fonts);
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    io.DisplaySize = ImVec2(1280, 720);
    // Keyboard navigation needs the named keys mapped (here to their virtual-key numbers).
    io.KeyMap[ImGuiKey_Space] = 0x20;
    io.KeyMap[ImGuiKey_Enter] = 0x0D;
    io.KeyMap[ImGuiKey_Escape] = 0x1B;
    io.KeyMap[ImGuiKey_Tab] = 0x09;
    io.KeyMap[ImGuiKey_UpArrow] = 0x26;
    io.KeyMap[ImGuiKey_DownArrow] = 0x28;
    io.KeyMap[ImGuiKey_LeftArrow] = 0x25;
    io.KeyMap[ImGuiKey_RightArrow] = 0x27;
    io.DeltaTime = 1.0f / 60.0f;
    ApplyLauncherStyle(ImGui::GetStyle());
    SetUiScale(1.0f);
  }
  void TearDown() override { ImGui::DestroyContext(); }

  // One frame with `body` inside a plain window; returns what body returned.
  bool Frame(const std::function<bool()>& body) {
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(600, 700));
    ImGui::Begin("test", nullptr, ImGuiWindowFlags_NoDecoration);
    const bool result = body();
    ImGui::End();
    ImGui::Render();
    return result;
  }
};

TEST_F(Widgets, TheFontsComeFromTheEmbeddedFilesAtTheirSizes) {
  for (int i = 0; i < 6; ++i) {
    ASSERT_NE(g_fonts[i], nullptr) << i;
    EXPECT_EQ(g_fonts[i]->FontSize, kFontSizes[size_t(i)]) << i;
    EXPECT_GT(g_fonts[i]->Glyphs.Size, 90) << i;  // Basic Latin at least
  }
}

TEST_F(Widgets, GlowWrites49VerticesAnd144Indices) {
  Frame([] {
    ImDrawList* list = ImGui::GetWindowDrawList();
    const int vertices = list->VtxBuffer.Size, indices = list->IdxBuffer.Size;
    const unsigned base = list->_VtxCurrentIdx;
    Glow(list, ImVec2(100, 100), ImVec2(40, 20), Rgba(kColRed, 77));
    EXPECT_EQ(list->VtxBuffer.Size - vertices, 49);
    EXPECT_EQ(list->IdxBuffer.Size - indices, 144);
    // Centre in the colour, rim transparent; the last triangle closes the fan on vertex 1.
    EXPECT_EQ(list->VtxBuffer[vertices].col, Rgba(kColRed, 77));
    EXPECT_EQ(list->VtxBuffer[vertices + 1].col, Rgba(kColRed, 0));
    EXPECT_FLOAT_EQ(list->VtxBuffer[vertices + 1].pos.x, 140.0f);
    EXPECT_EQ(list->IdxBuffer[list->IdxBuffer.Size - 1], ImDrawIdx(base + 1));
    EXPECT_EQ(list->IdxBuffer[list->IdxBuffer.Size - 2], ImDrawIdx(base + 48));
    return true;
  });
}

TEST_F(Widgets, StatsWithNoItemsDrawsThePanelAndKeepsItsHeight) {
  Frame([] {
    ImDrawList* list = ImGui::GetWindowDrawList();
    const float y = ImGui::GetCursorPosY();
    const int indices = list->IdxBuffer.Size;
    Stats({}, 0);
    EXPECT_GT(list->IdxBuffer.Size, indices);  // the panel
    EXPECT_GE(ImGui::GetCursorPosY() - y, 58.0f);
    return true;
  });
}

TEST_F(Widgets, StatsCellCornersAndTheHighlightedValue) {
  // With one item its cell is rounded on the left only: a vertex lies at the bottom-right corner (within
  // the anti-aliasing fringe), none near the rounded bottom-left one.
  Frame([] {
    ImDrawList* list = ImGui::GetWindowDrawList();
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const float w = ImGui::GetContentRegionAvail().x;
    const int vertices = list->VtxBuffer.Size;
    Stats({{"Game", "Built"}}, 1);
    bool square_right = false, square_left = false;
    int green = 0;
    for (int i = vertices; i < list->VtxBuffer.Size; ++i) {
      const ImDrawVert& v = list->VtxBuffer[i];
      const bool cell = (v.col & 0x00FFFFFF) == (Rgb(kColCoal) & 0x00FFFFFF);
      auto near = [&](float x, float y) { return std::abs(v.pos.x - x) <= 1.0f && std::abs(v.pos.y - y) <= 1.0f; };
      if (cell && near(p.x + w, p.y + 58)) square_right = true;
      if (cell && near(p.x, p.y + 58)) square_left = true;
      if (v.col == Rgb(kColGreen)) ++green;
    }
    EXPECT_TRUE(square_right);
    EXPECT_FALSE(square_left);
    EXPECT_GT(green, 0);
    return true;
  });
}

// What a widget wrote as text, through ImGui's log.
std::string Logged(const std::function<void()>& draw) {
  ImGui::LogToBuffer();
  draw();
  std::string text = GImGui->LogBuffer.c_str();
  ImGui::LogFinish();
  return text;
}

TEST_F(Widgets, TextIsCutAt1023BytesAndOutsideTextIsNeverAFormat) {
  const std::string long_text(3000, 'x');
  Frame([&] {
    const std::string logged = Logged([&] { Text(g_fonts[4], kColRose, "%s", long_text.c_str()); });
    EXPECT_EQ(std::count(logged.begin(), logged.end(), 'x'), 1023);
    const std::string formatted = Logged([] { Text(g_fonts[4], kColRose, "%d%%", 42); });
    EXPECT_THAT(formatted, ::testing::HasSubstr("42%"));
    // Texts from outside: drawn byte for byte, "%" signs and invalid UTF-8 included.
    const std::string outside = "100% %s %n %x \xff\xfe";
    EXPECT_THAT(Logged([&] { TextPlain(g_fonts[5], kColRose, outside); }), ::testing::HasSubstr(outside));
    return true;
  });
}

TEST_F(Widgets, BigButtonAndRowReportAPressOnlyInTheFrameOfTheClick) {
  ImGuiIO& io = ImGui::GetIO();
  for (int which = 0; which < 2; ++which) {
    auto widget = [which] {
      return which == 0 ? BigButton("##play", "PLAY", "Green fret or Enter", "Ready")
                        : Row("Settings", "Resolution, fullscreen, intro", 0);
    };
    io.MousePos = ImVec2(100, 20);
    std::vector<bool> pressed;
    for (int frame = 0; frame < 6; ++frame) {
      io.MouseDown[0] = frame == 2 || frame == 3;  // down in frames 2 and 3, released in frame 4
      pressed.push_back(Frame(widget));
    }
    EXPECT_THAT(pressed, ::testing::ElementsAre(false, false, false, false, true, false)) << which;
  }
}

TEST_F(Widgets, AFocusedRowTakesTheActiveLook) {
  ImGuiIO& io = ImGui::GetIO();
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  int maroon = 0;
  for (int frame = 0; frame < 3; ++frame) {
    Frame([&] {
      if (frame == 0) ImGui::SetKeyboardFocusHere(0);
      ImDrawList* list = ImGui::GetWindowDrawList();
      const int before = list->VtxBuffer.Size;
      Row("Settings", "detail", 0);
      if (frame == 2) {
        for (int i = before; i < list->VtxBuffer.Size; ++i) maroon += list->VtxBuffer[i].col == Rgba(kColMaroon, 179);
      }
      return true;
    });
  }
  EXPECT_GT(maroon, 0);
}

TEST_F(Widgets, EnterPressesTheFocusedItem) {
  ImGuiIO& io = ImGui::GetIO();
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  std::vector<bool> pressed;
  for (int frame = 0; frame < 5; ++frame) {
    io.KeysDown[0x0D] = frame == 2;
    ImGuiCompat_NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(600, 700));
    ImGui::Begin("test", nullptr, ImGuiWindowFlags_NoDecoration);
    if (frame == 0) ImGui::SetKeyboardFocusHere(0);
    pressed.push_back(BigButton("##play", "PLAY", "", ""));
    ImGui::End();
    ImGui::Render();
  }
  EXPECT_THAT(pressed, ::testing::Contains(true));
  EXPECT_EQ(std::count(pressed.begin(), pressed.end(), true), 1);
}

TEST_F(Widgets, ScaleFollowsTheTighterAxisWithinItsBounds) {
  struct Case {
    float w, h, s;
  };
  const Case cases[] = {{1280, 720, 1.0f}, {640, 360, 0.7f},  {3840, 2160, 2.0f}, {1920, 720, 1.0f},
                        {1280, 1440, 1.0f}, {0, 0, 0.7f},     {1, 1, 0.7f},       {100000, 100000, 2.0f},
                        {759, 720, 0.7f},       {1000, 720, 1000.0f / 1280.0f}};
  for (const Case& c : cases) EXPECT_FLOAT_EQ(UiScaleFor(c.w, c.h), c.s) << c.w << "x" << c.h;
  EXPECT_EQ(Alpha(0.0f), 0);
  EXPECT_EQ(Alpha(1.0f), 255);
  EXPECT_EQ(Alpha(0.3f), 77);   // 76.5 + 0.5
  EXPECT_EQ(Alpha(0.45f), 115);
}

TEST_F(Widgets, TheStageAt3Point1LightsGreenAndYellowFullyAndNothingElse) {
  const std::array<float, 5> flares = StageFlares(3.1f);
  EXPECT_THAT(flares, ::testing::ElementsAre(1.0f, 0.0f, 1.0f, 0.0f, 0.0f));
  // A sustain fades over 0.15 s after its end (beat 4 + 1.5 beats = 3.4375 s).
  EXPECT_NEAR(StageFlares(3.4375f + 0.075f)[0], 0.5f, 1e-3);
  EXPECT_EQ(StageFlares(3.4375f + 0.16f)[0], 0.0f);
  // Drawing the stage at any size, narrow or not, stays within the list.
  for (ImVec2 size : {ImVec2(1280, 720), ImVec2(759, 720), ImVec2(1, 1), ImVec2(0, 0)}) {
    Frame([&] {
      DrawStage(ImGui::GetBackgroundDrawList(), size, 3.1f, size.x < 760, 0.0f);
      return true;
    });
  }
}

}  // namespace
