#include "overlay/render_options.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <SDL3/SDL_video.h>
#include <rex/cvar.h>

#include "os/switches.h"
#include "os/thread_start.h"
#include "os/written_file.h"
#include "os/zq6os.h"
#include "overlay/native_window.h"
#include "overlay/png_writer.h"
#include "render/gpu_renderer.h"
#include "render/renderer.h"
#include "rt/flags.h"

namespace {

constexpr int64_t kWindowSettleNs = 600'000'000;

constexpr uint32_t kDefaultRenderHeight = 720;
constexpr uint32_t kMinRenderHeight = 360;
constexpr uint32_t kMaxRenderHeight = 4320;
constexpr uint32_t kAutoMinHeight = 720;
constexpr uint32_t kAutoMaxHeight = 2160;

uint32_t ClampAuto(long height) { return uint32_t(std::clamp<long>(height, kAutoMinHeight, kAutoMaxHeight)); }

// "auto": the fullscreen desktop's height, else the window's, else the configured window height, else 720.
uint32_t AutoRenderHeight() {
  const long window_height = zq6flags::LongFromText(rex::cvar::GetFlagByName("window_height"));
  if (rex::cvar::GetFlagByName("fullscreen") == "true") {
    if (const SDL_DisplayMode* mode = SDL_GetDesktopDisplayMode(SDL_GetPrimaryDisplay())) return ClampAuto(mode->h);
  }
  if (const uint32_t pixels = Zq6NativeWindowPixelHeight()) return ClampAuto(pixels);
  return window_height >= 1 ? ClampAuto(window_height) : kAutoMinHeight;
}

std::optional<uint32_t> NamedRenderHeight(std::string_view name) {
  if (name == "4k" || name == "uhd") return 2160;
  if (name == "2k" || name == "qhd") return 1440;
  if (name == "hd") return 720;
  if (name == "fhd") return 1080;
  return std::nullopt;
}

std::atomic<int64_t> g_options_due_ns{0};
std::atomic<int32_t> g_screenshot_serial{0};

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

const char* PresentName(uint32_t mode) { return mode == 0 ? "fifo" : mode == 2 ? "immediate" : "mailbox"; }

bool SameOptions(const zq6render::RenderOptions& a, const zq6render::RenderOptions& b) {
  return a.height == b.height && a.msaa == b.msaa && a.anisotropy == b.anisotropy && a.present_mode == b.present_mode;
}

// Replaces the file through a new file of the user's own beside it, renamed over it once whole: a link
// planted in the shared folder (the runtime folder falls back to /tmp) is replaced, never followed, and a
// file of another user stays (a shared folder is sticky: the rename is refused). Temporaries of a writer
// that was killed are removed on the way. A file that cannot be made is skipped without a word; a write
// that fails (a full disk) is told once per cause. Unsynced: it is written again at every change.
void WriteRenderFile(const zq6render::RenderOptions& options) {
  static zq6os::FileWriter writer("GFX zq6_render.txt", {zq6os::Durability::kCached, true});
  char line[64];
  const int n = std::snprintf(line, sizeof line, "%ux%u MSAA %s\n", (16 * options.height + 4) / 9, options.height,
                              options.msaa ? "on" : "off");
  writer.Replace(zq6os::RuntimeDir() + "/zq6_render.txt", std::string_view(line, size_t(std::max(n, 0))));
}

// The shots folder with its missing parents; the folder itself is the user's own (mode 0700 when made
// here), never a link: the pictures' names are predictable, and the folder may lie in /tmp.
bool MakeShotsFolder(const std::string& folder) {
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(folder).parent_path(), ignored);
  ::mkdir(folder.c_str(), 0700);
  struct stat st{};
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

// Writes the picture (whole and synced) under a temporary name in the folder and moves it to its own name,
// so that a full disk or a crash never leaves a cut picture under a screenshot's name; a file that already
// has the name is never replaced.
bool SaveShot(const std::string& folder, const std::string& name, uint32_t width, uint32_t height,
              const std::vector<uint8_t>& rgb, std::string* reason) {
  if (rgb.size() < size_t(width) * height * 3) return *reason = "the picture is smaller than its size", false;
  if (!MakeShotsFolder(folder)) return *reason = "the folder cannot be made, or is not the user's own folder", false;
  const std::string path = folder + "/" + name;
  const std::string temporary = folder + "/." + name + ".tmp-" + std::to_string(zq6os::CurrentProcessId());
  auto fail = [&](const std::string& why) {
    ::unlink(temporary.c_str());
    *reason = why;
    return false;
  };
  errno = 0;
  if (!Zq6WritePngRgb(temporary, width, height, rgb.data())) {
    return fail(errno ? std::strerror(errno) : "the picture is too large for a PNG file");
  }
  if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EINVAL && ::link(temporary.c_str(), path.c_str()) == 0) {  // a file system without the flag
    ::unlink(temporary.c_str());
    return true;
  }
  return fail(errno == EEXIST ? "a file of that name is already there" : std::strerror(errno));
}

}  // namespace

std::string Zq6RenderResolution() {
  std::string text = FLAGS_render_resolution_storage_().get();
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return text;
}

uint32_t Zq6RenderHeight() {
  const std::string text = Zq6RenderResolution();
  if (const std::optional<uint32_t> named = NamedRenderHeight(text)) return *named;
  if (text == "auto") return AutoRenderHeight();
  const size_t x = text.find('x');
  const long height = zq6flags::LongFromText(x == std::string::npos ? text : text.substr(x + 1));
  return height >= kMinRenderHeight && height <= kMaxRenderHeight ? uint32_t(height) : kDefaultRenderHeight;
}

zq6render::RenderOptions Zq6RenderOptionsFromFlags(uint32_t height, const std::string& msaa,
                                                   const std::string& anisotropy, const std::string& present_mode,
                                                   const char* msaa_env) {
  zq6render::RenderOptions o;
  o.height = height;
  if (msaa == "on" || msaa == "true") {
    o.msaa = true;
  } else if (msaa == "auto" || msaa.empty()) {
    o.msaa = height < 2160;
  } else {
    o.msaa = false;
  }
  if (msaa_env && (std::strcmp(msaa_env, "off") == 0 || std::strcmp(msaa_env, "0") == 0)) o.msaa = false;
  const long level = std::strtol(anisotropy.c_str(), nullptr, 10);
  o.anisotropy = level < 2 ? 0 : uint32_t(std::min(level, 16L));
  o.present_mode = present_mode == "fifo" ? 0 : present_mode == "immediate" ? 2 : 1;
  return o;
}

void Zq6ApplyRenderOptions() {
  zq6render::Renderer* renderer = zq6rt::gpu::ActiveRenderer();
  if (!renderer) return;
  static const char* const msaa_env = zq6os::SwitchText("ZQ6_MSAA");
  const zq6render::RenderOptions options = Zq6RenderOptionsFromFlags(
      Zq6RenderHeight(), rex::cvar::GetFlagByName("msaa"), rex::cvar::GetFlagByName("render_anisotropy"),
      rex::cvar::GetFlagByName("present_mode"), msaa_env);
  const zq6render::RenderOptions previous = renderer->GetOptions();
  renderer->SetOptions(options);
  WriteRenderFile(options);
  if (!SameOptions(options, previous)) {
    std::fprintf(stderr, "GFX render options: %up, msaa %s, anisotropy %ux (0 = as the game sets), present %s\n",
                 options.height, options.msaa ? "on" : "off", options.anisotropy, PresentName(options.present_mode));
  }
}

void Zq6RenderOptionsWindowChanged() {
  if (Zq6RenderResolution() == "auto") g_options_due_ns.store(SteadyNs() + kWindowSettleNs);
}

namespace {
// Every resize of the native window re-arms the delayed apply, from the program's load.
[[maybe_unused]] const bool g_resize_listener_set =
    (Zq6SetNativeWindowResizeListener(&Zq6RenderOptionsWindowChanged), true);
}  // namespace

bool Zq6RenderOptionsTakeDue(int64_t now_ns) {
  int64_t due = g_options_due_ns.load();
  while (due != 0 && now_ns >= due) {
    if (g_options_due_ns.compare_exchange_weak(due, 0)) return true;
  }
  return false;
}

std::string Zq6ScreenshotTag(const zq6render::RenderOptions& options) {
  std::string tag = options.msaa ? "_msaa-on" : "_msaa-off";
  tag += options.present_mode == 0 ? "_vsync-fifo" : options.present_mode == 2 ? "_vsync-off" : "_vsync-mailbox";
  return tag;
}

std::string Zq6ScreenshotFolder(const std::string& home, const std::string& runtime) {
  return (std::filesystem::path(home.empty() ? runtime : home) / "zq6_shots").string();
}

std::string Zq6ScreenshotFileName(std::time_t when, uint32_t width, uint32_t height, const std::string& tag,
                                  int32_t serial) {
  std::tm local{};
  localtime_r(&when, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
  return "zq6_" + std::string(stamp) + "_" + std::to_string(width) + "x" + std::to_string(height) + tag + "_" +
         std::to_string(serial) + ".png";
}

std::string Zq6SaveScreenshot(uint32_t width, uint32_t height, const std::string& tag, const std::vector<uint8_t>& rgb) {
  const std::string folder = Zq6ScreenshotFolder(zq6os::HomeDir(), zq6os::RuntimeDir());
  const int32_t serial = g_screenshot_serial.fetch_add(1);
  const std::string name = Zq6ScreenshotFileName(std::time(nullptr), width, height, tag, serial);
  const std::string path = (std::filesystem::path(folder) / name).string();
  std::string reason;
  if (!SaveShot(folder, name, width, height, rgb, &reason)) {
    std::fprintf(stderr, "SCREENSHOT FAILED %s: %s\n", path.c_str(), reason.c_str());
  } else {
    std::fprintf(stderr, "SCREENSHOT saved %s\n", path.c_str());
  }
  return path;
}

void Zq6NativeScreenshot() {
  zq6render::Renderer* renderer = zq6rt::gpu::ActiveRenderer();
  if (!renderer) return;
  std::string tag = Zq6ScreenshotTag(renderer->GetOptions());
  renderer->RequestScreenshot([tag = std::move(tag)](uint32_t width, uint32_t height, std::vector<uint8_t> rgb) {
    std::fprintf(stderr, "SCREENSHOT captured at %.3f s (steady clock)\n", double(SteadyNs()) / 1e9);
    zq6os::DetachOptionalThread("SCREENSHOT writer thread", [width, height, tag, rgb = std::move(rgb)] {
      Zq6SaveScreenshot(width, height, tag, rgb);
    });
  });
}
