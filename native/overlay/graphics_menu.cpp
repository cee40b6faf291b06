#include "overlay/graphics_menu.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <rex/cvar.h>
#include <rex/ui/keybinds.h>
#include <rex/ui/presenter.h>
#include <rex/ui/window.h>
#include <rex/ui/windowed_app_context.h>

#include "os/switches.h"
#include "os/thread_start.h"
#include "os/zq6os.h"
#include "overlay/content_install.h"
#include "overlay/fps_meter.h"
#include "overlay/game_picture.h"
#include "overlay/graphics_dialog.h"
#include "overlay/png_writer.h"
#include "overlay/problem_report.h"
#include "overlay/render_options.h"
#include "platform/keyboard.h"
#include "platform/menu_pad.h"
#include "render/gpu_renderer.h"
#include "render/renderer.h"
#include "rt/host_services.h"

namespace {

bool NativeGpu() { return Zq6MenuGetPointers().native_gpu; }

// Flag callbacks and the pad's toggle live for the process and run on any thread: they reach the UI
// thread through the context the installation keeps.
void PostToUI(std::function<void()> job) {
  if (rex::ui::WindowedAppContext* context = Zq6MenuGetPointers().context) context->CallInUIThread(std::move(job));
}

// How long a report waits for the native renderer's next picture: it comes at a present two frames
// after the request, so only a renderer that no longer presents makes the wait run out.
constexpr auto kNativePictureWait = std::chrono::seconds(5);

// The native renderer's game picture (internal resolution, without the overlay), or false when no
// renderer is active or none came in time.
bool CaptureNativePicture(Zq6PictureRgb* out) {
  zq6render::Renderer* renderer = zq6rt::gpu::ActiveRenderer();
  if (!renderer) return false;
  // Shared with the callback, which may come after a wait that ran out.
  struct Delivery {
    std::mutex mutex;
    std::condition_variable arrived;
    bool done = false;
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgb;
  };
  auto delivery = std::make_shared<Delivery>();
  renderer->RequestScreenshot([delivery](uint32_t width, uint32_t height, std::vector<uint8_t> rgb) {
    std::lock_guard lock(delivery->mutex);
    delivery->width = width;
    delivery->height = height;
    delivery->rgb = std::move(rgb);
    delivery->done = true;
    delivery->arrived.notify_all();
  });
  std::unique_lock lock(delivery->mutex);
  if (!delivery->arrived.wait_for(lock, kNativePictureWait, [&] { return delivery->done; })) return false;
  const size_t stride = size_t(delivery->width) * 3;
  return Zq6PictureToRgb({delivery->width, delivery->height, stride, delivery->rgb.data(), delivery->rgb.size(), 3},
                         out);
}

// The SDK presenter's capture of the guest output picture.
bool CapturePresenterPicture(Zq6PictureRgb* out) {
  rex::ui::Presenter* presenter = Zq6MenuGetPointers().presenter;
  if (!presenter) return false;
  rex::ui::RawImage image;
  if (!presenter->CaptureGuestOutput(&image) || image.data.empty()) return false;
  return Zq6PictureToRgb({image.width, image.height, image.stride, image.data.data(), image.data.size()}, out);
}

// The problem report's screenshot: the game's own picture as a PNG. The native renderer does not draw
// through the SDK presenter, so with the native GPU the picture comes from the renderer's screenshot path.
bool CaptureGamePng(const std::string& path) {
  Zq6PictureRgb picture;
  if (!(NativeGpu() ? CaptureNativePicture(&picture) : CapturePresenterPicture(&picture))) return false;
  return Zq6WritePngRgb(path, picture.width, picture.height, picture.rgb.data());
}

// The FPS window follows show_fps: posted to the UI thread, whoever changed the flag.
void UpdateFpsWindow(rex::ui::ImGuiDrawer* drawer) {
  Zq6UpdateFpsWindow(drawer, rex::cvar::GetFlagByName("show_fps") == "true");
}

// Seconds as whole milliseconds (0 for negative times); nothing for a text that is not a number.
std::optional<int64_t> Milliseconds(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  const double seconds = std::strtod(begin, &end);
  if (end == begin || !std::isfinite(seconds)) return std::nullopt;
  return std::clamp<int64_t>(std::llround(seconds * 1000.0), 0, UINT32_MAX);
}

// The test aids' threads. None may outlive what it reads: the session's end stops them (their waits
// end at once) and joins them before the runtime goes. What belongs to the UI thread (the controllers'
// assignment, read by the problem report) they reach only through a job posted to that thread.
class TestAids {
 public:
  void Start(std::function<void()> body) {
    std::lock_guard lock(mutex_);
    std::thread thread = zq6os::StartOptionalThread("MENU test aid thread", std::move(body));
    if (thread.joinable()) threads_.push_back(std::move(thread));
  }

  // Waits until the time; false when the aids are being stopped.
  bool WaitUntil(std::chrono::steady_clock::time_point time) {
    std::unique_lock lock(mutex_);
    return !wake_.wait_until(lock, time, [this] { return stopping_; });
  }
  bool WaitMs(int64_t ms) { return WaitUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms)); }

  // Ends every aid and joins it; aids started later run again.
  void StopAll() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      threads.swap(threads_);
    }
    wake_.notify_all();
    for (std::thread& thread : threads) thread.join();
    std::lock_guard lock(mutex_);
    stopping_ = false;
    session_.fetch_add(1);
  }

  // Counts the stops: a job an aid posted to the UI thread runs only in the session that posted it.
  uint64_t Session() const { return session_.load(); }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  std::atomic<uint64_t> session_{0};
};

// Never destroyed: a process that ends without stopping the aids (a test that installs the menu on its
// own) must not destroy joinable threads at exit.
TestAids& Aids() {
  static TestAids* aids = new TestAids;
  return *aids;
}

// Sets flags by name at the times ZQ6_TEST_SET gives.
void StartTestSet(const char* text) {
  Aids().Start([items = Zq6ParseTestSet(text)] {
    for (const Zq6TestSetItem& item : items) {
      if (!Aids().WaitMs(item.wait_ms)) return;
      rex::cvar::SetFlagByName(item.name, item.value);
      std::fprintf(stderr, "TESTSET %s\n", item.item.c_str());
    }
  });
}

// Asks for screenshots at the times ZQ6_TEST_SHOT gives.
void StartTestShot(const char* text) {
  Aids().Start([times = Zq6ParseTestShot(text)] {
    const auto start = std::chrono::steady_clock::now();
    for (uint32_t ms : times) {
      if (!Aids().WaitUntil(start + std::chrono::milliseconds(ms))) return;
      Zq6NativeScreenshot();
    }
  });
}

// Switches the SDK presenter's output filter through its three effects, 4 s apart.
void StartGfxTestSwitch() {
  Aids().Start([] {
    for (const char* effect : {"fsr", "cas", "bilinear"}) {
      if (!Aids().WaitMs(4000)) return;
      rex::cvar::SetFlagByName("present_effect", effect);
    }
  });
}

// Writes a problem report after the delay ZQ6_TEST_REPORT gives, with a screenshot exactly when
// ZQ6_TEST_REPORT_SHOT is set. The report itself runs on the UI thread, like the menu's own: it reads
// the controllers' assignment, which the runtime destroys there.
void StartTestReport(const char* text, bool with_screenshot) {
  Aids().Start([ms = Zq6TestAidDelayMs(text), with_screenshot, session = Aids().Session()] {
    if (!Aids().WaitMs(ms)) return;
    PostToUI([with_screenshot, session] {
      if (Aids().Session() != session) return;
      std::string error;
      bool taken = false;
      const std::string path = Zq6WriteProblemReport(error, with_screenshot, &taken);
      std::fprintf(stderr, "TEST_REPORT %s %s screenshot=%d\n", path.c_str(), error.c_str(), taken ? 1 : 0);
    });
  });
}

// Opens the saves folder after the delay ZQ6_TEST_OPEN_SAVES gives, as the GAME tab's button does.
// LD_LIBRARY_PATH gets ZQ6_TEST_OPEN_SAVES_LIBS in front now, at installation, not on the aid's thread:
// changing the environment while other threads may read it is undefined behaviour.
void StartTestOpenSaves(const char* text) {
  if (const char* libs = zq6os::SwitchText("ZQ6_TEST_OPEN_SAVES_LIBS")) {
    const char* old = std::getenv("LD_LIBRARY_PATH");
    const std::string value = old ? std::string(libs) + ":" + old : std::string(libs);
    zq6os::SetEnv("LD_LIBRARY_PATH", value.c_str(), true);
  }
  Aids().Start([ms = Zq6TestAidDelayMs(text)] {
    if (!Aids().WaitMs(ms)) return;
    const std::string folder = Zq6SaveDir().string();
    OpenFolder(folder);
    std::fprintf(stderr, "TEST_OPEN_SAVES asked to open %s\n", folder.c_str());
  });
}

}  // namespace

uint32_t Zq6TestAidDelayMs(const char* text) {
  const std::optional<int64_t> ms = Milliseconds(text ? text : "");
  return uint32_t(ms && *ms >= 2000 ? *ms : 1000);
}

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

void Zq6InstallGraphicsMenu(rex::Runtime* runtime, rex::ui::Presenter* presenter, rex::ui::Window* window,
                            rex::ui::WindowedAppContext& context, rex::ui::ImGuiDrawer* drawer,
                            const std::filesystem::path& config_path) {
  g_runtime.store(runtime);  // the content packages read it too
  Zq6MenuSetPointers({presenter, window, &context, drawer, config_path, zq6rt::Host().GetSettings().gpu == "native"});
  Zq6SetScreenshotFn(CaptureGamePng);
  ApplyPaintConfig();

  // The output filter follows its flags on the UI thread, whoever changes them. Each change hands over
  // the values it left: read only when the UI thread gets to the job, two changes in a row would both
  // apply the second (a late UI thread would never show the first). Reading and posting under one lock
  // keeps the jobs in the order of their readings, so the last applied is the latest.
  for (const char* name : {"present_effect", "present_dither", "gfx_cas_sharpness", "gfx_fsr_softness"}) {
    rex::cvar::RegisterChangeCallback(name, [](const std::string&, const std::string&) {
      static std::mutex order;
      std::lock_guard lock(order);
      PostToUI([flags = Zq6CurrentPaintFlags()] { ApplyPaintConfig(flags); });
    });
  }

  if (NativeGpu()) {
    rex::ui::RegisterBind(kZq6ScreenshotBind, "F9",
                          "Save the game's picture (internal resolution, no menu) to ~/zq6_shots",
                          [] { Zq6NativeScreenshot(); });
    for (const char* name : {"render_resolution", "msaa", "render_anisotropy", "present_mode"}) {
      rex::cvar::RegisterChangeCallback(name, [](const std::string&, const std::string&) { Zq6ApplyRenderOptions(); });
    }
    rex::cvar::RegisterChangeCallback("fullscreen",
                                      [](const std::string&, const std::string&) { Zq6RenderOptionsWindowChanged(); });
  }
  rex::cvar::RegisterChangeCallback("show_fps", [](const std::string&, const std::string&) {
    PostToUI([] { UpdateFpsWindow(Zq6MenuGetPointers().drawer); });
  });
  UpdateFpsWindow(drawer);

  rex::ui::RegisterBind("bind_zq6_graphics", "F2", "Toggle options menu", [] { Zq6ToggleGraphicsMenu(); });
  // A key capture of the CONTROLLERS tab takes every key before the binds: F2 is a key the player
  // tried, not the menu's toggle.
  if (window) window->AddInputListener(&Zq6KeyboardCaptureGate(), kZq6KeyCaptureZOrder);
  // The pad calls this on its own thread.
  Zq6MenuPadSetToggle([] { PostToUI([] { Zq6ToggleGraphicsMenu(); }); });
  if (zq6os::SwitchSet("ZQ6_OPEN_GFX_MENU")) Zq6ToggleGraphicsMenu();

  if (zq6os::SwitchSet("ZQ6_GFX_TEST_SWITCH")) StartGfxTestSwitch();
  if (const char* text = zq6os::SwitchText("ZQ6_TEST_SET")) StartTestSet(text);
  if (const char* text = zq6os::SwitchText("ZQ6_TEST_SHOT")) StartTestShot(text);
  if (const char* text = zq6os::SwitchText("ZQ6_TEST_OPEN_SAVES")) StartTestOpenSaves(text);
  if (const char* text = zq6os::SwitchText("ZQ6_TEST_REPORT")) {
    StartTestReport(text, zq6os::SwitchSet("ZQ6_TEST_REPORT_SHOT"));
  }

  if (drawer) new HintDialog(drawer, Zq6MenuNow());  // the drawer owns it; it closes itself after 8 s
}

void Zq6StopGraphicsMenuAids() { Aids().StopAll(); }
