#include "platform/intro_skip.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "kernel/file_records.h"
#include "kernel/mem/guest_bytes.h"
#include "os/zq6os.h"
#include "rt/host_services.h"

namespace {
const std::chrono::steady_clock::time_point g_process_start = std::chrono::steady_clock::now();

std::string_view Trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

const std::string& ConfigText() {
  static const std::string text = [] {
    const std::string dir = zq6os::ConfigDir();
    if (dir.empty()) return std::string();
    std::ifstream in(dir + "/config.toml", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }();
  return text;
}

bool EnvOn(const char* name) {
  const char* v = std::getenv(name);
  return v && v[0] != '0';
}

}  // namespace

namespace zq6rt::hooks {

double SinceStart() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - g_process_start).count();
}

namespace detail {

std::atomic<bool> g_fast_forward{false};
std::atomic<uint32_t> g_intro_video_handle{0};
std::atomic<bool> g_intro_done{false};
std::atomic<double> g_menu_reached_s{-1.0};
std::atomic<double> g_video_open_s{-1.0};

void FastForwardEnd(const char* reason) {
  if (!g_fast_forward.exchange(false)) return;
  Host().SetGuestTimeScalar(1.0);
  std::fprintf(stderr, "T+%.1fs intro fast-forward off (%s)\n", SinceStart(), reason);
}

bool ConfigKeyTrue(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (const size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (Trim(line.substr(0, eq)) != key) continue;
    const std::string_view value = Trim(line.substr(eq + 1));
    return value == "1" || value == "yes" || value == "true";
  }
  return false;
}

}  // namespace detail

bool SkipIntroEnabled() {
  static const bool enabled = [] {
    const Settings s = Host().GetSettings();
    if (s.skip_intro || EnvOn("ZQ6_SKIP_INTRO")) return true;
    if (detail::ConfigKeyTrue(ConfigText(), "skip_intro")) return true;
    const bool autostart = s.autostart || EnvOn("ZQ6_AUTOSTART") || detail::ConfigKeyTrue(ConfigText(), "autostart");
    return autostart || s.startup_mode != "normal";
  }();
  return enabled;
}

}  // namespace zq6rt::hooks

void NoteIntroOpen(uint8_t* base, uint32_t object_attributes, uint32_t handle_address, uint32_t status) {
  using namespace zq6rt::hooks;
  using namespace zq6rt::hooks::detail;
  if (!SkipIntroEnabled() && !g_fast_forward.load() && g_video_open_s.load() >= 0 && !std::getenv("ZQ6_TIMELINE")) {
    return;
  }
  if (status != 0 || handle_address == 0 || uint64_t(handle_address) + 4 > (uint64_t{1} << 32)) return;
  const std::string path = zq6k::file::GuestPath(base, object_attributes);
  if (path.size() < 9 || path.find("intro.wmv") == std::string::npos) return;
  const uint32_t handle = zq6k::mem::LoadBE<uint32_t>(base + handle_address);
  g_intro_video_handle.store(handle);
  double unset = -1.0;
  const double now = SinceStart();
  while (unset < 0 && !g_video_open_s.compare_exchange_weak(unset, now)) {
  }
  std::fprintf(stderr, "T+%.1fs open intro.wmv handle=%x\n", now, handle);
}

// The logo skip presses buttons through the native controller reader, which this build does not have.
void Zq6StartLogoSkipWatcher(rex::Runtime*) {}
