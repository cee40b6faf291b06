#include "overlay/graphics_menu.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include <rex/cvar.h>
#include <rex/ui/keybinds.h>

#include "overlay/render_options.h"
#include "rt/host_services.h"

namespace {

// Seconds as whole milliseconds (0 for negative times); nothing for a text that is not a number.
std::optional<int64_t> Milliseconds(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  const double seconds = std::strtod(begin, &end);
  if (end == begin || !std::isfinite(seconds)) return std::nullopt;
  return std::clamp<int64_t>(std::llround(seconds * 1000.0), 0, UINT32_MAX);
}

void SleepMs(int64_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Sets flags by name at the times ZQ6_TEST_SET gives.
void StartTestSet(const char* text) {
  std::thread([items = Zq6ParseTestSet(text)] {
    for (const Zq6TestSetItem& item : items) {
      SleepMs(item.wait_ms);
      rex::cvar::SetFlagByName(item.name, item.value);
      std::fprintf(stderr, "TESTSET %s\n", item.item.c_str());
    }
  }).detach();
}

// Asks for screenshots at the times ZQ6_TEST_SHOT gives.
void StartTestShot(const char* text) {
  std::thread([times = Zq6ParseTestShot(text)] {
    const auto start = std::chrono::steady_clock::now();
    for (uint32_t ms : times) {
      std::this_thread::sleep_until(start + std::chrono::milliseconds(ms));
      Zq6NativeScreenshot();
    }
  }).detach();
}

}  // namespace

std::vector<Zq6TestSetItem> Zq6ParseTestSet(const std::string& text) {
  std::vector<Zq6TestSetItem> items;
  int64_t previous_ms = 0;
  size_t begin = 0;
  while (begin <= text.size()) {
    size_t end = text.find(';', begin);
    if (end == std::string::npos) end = text.size();
    const std::string item = text.substr(begin, end - begin);
    begin = end + 1;
    const size_t equals = item.find('=');
    const size_t at = item.find('@', equals == std::string::npos ? 0 : equals);
    if (equals == std::string::npos || at == std::string::npos) continue;
    const std::optional<int64_t> ms = Milliseconds(item.substr(at + 1));
    if (!ms) continue;
    items.push_back({item, item.substr(0, equals), item.substr(equals + 1, at - equals - 1),
                     uint32_t(std::max<int64_t>(*ms - previous_ms, 0))});
    previous_ms = *ms;
  }
  return items;
}

std::vector<uint32_t> Zq6ParseTestShot(const std::string& text) {
  std::vector<uint32_t> times;
  size_t begin = 0;
  while (begin <= text.size()) {
    size_t end = text.find(',', begin);
    if (end == std::string::npos) end = text.size();
    if (const std::optional<int64_t> ms = Milliseconds(text.substr(begin, end - begin))) times.push_back(uint32_t(*ms));
    begin = end + 1;
  }
  return times;
}

void Zq6InstallGraphicsMenu(rex::Runtime* /*runtime*/, rex::ui::Presenter* /*presenter*/, rex::ui::Window* /*window*/,
                            rex::ui::WindowedAppContext& /*context*/, rex::ui::ImGuiDrawer* /*drawer*/,
                            const std::filesystem::path& /*config_path*/) {
  if (zq6rt::Host().GetSettings().gpu == "native") {
    rex::ui::RegisterBind("bind_zq6_screenshot", "F9",
                          "Save the game's picture (internal resolution, no menu) to ~/zq6_shots",
                          [] { Zq6NativeScreenshot(); });
    for (const char* name : {"render_resolution", "msaa", "render_anisotropy", "present_mode"}) {
      rex::cvar::RegisterChangeCallback(name, [](const std::string&, const std::string&) { Zq6ApplyRenderOptions(); });
    }
    rex::cvar::RegisterChangeCallback("fullscreen",
                                      [](const std::string&, const std::string&) { Zq6RenderOptionsWindowChanged(); });
  }
  if (const char* text = std::getenv("ZQ6_TEST_SET")) StartTestSet(text);
  if (const char* text = std::getenv("ZQ6_TEST_SHOT")) StartTestShot(text);
}
