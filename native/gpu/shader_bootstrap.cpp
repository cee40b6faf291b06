/*
 * Plans, runs and shows the first-start build of the shader pack. Zq6ShaderBuildBegin runs
 * PlanBuild's checks and keeps the resulting command line under the planning mutex.
 * Zq6ShaderBuildStart takes that plan once, adds the executable image and hands it to RunBuild on
 * a detached thread. RunBuild starts the pipeline process and feeds its output through
 * LineSplitter into OutputReader, which moves the shared Build record's stage. It then copies the
 * products into the pack folder and asks the registered renderer to reload them. ShaderBuildDialog
 * reads the same record every frame to draw progress or the failure text, and Fail writes the
 * marker that stops later plans.
 */
#include "gpu/shader_bootstrap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <imgui.h>
#include <rex/cvar.h>
#include <rex/ui/imgui_drawer.h>

#include "gpu/renderer_reach.h"
#include "gpu/shader_cache.h"
#include "os/process.h"
#include "os/switches.h"
#include "os/thread_start.h"
#include "os/zq6os.h"
#include "rt/flags.h"

namespace fs = std::filesystem;

namespace zq6gfx::shader_build {

// The spans chain from 0 to 1 in the order listed, so stages announced in this order only ever
// move the bar forward. Each span eases toward its `to` with the given time constant in seconds.
const std::array<StageInfo, 5> kStages = {{
    {"extract", "Reading the game's shaders", 0.00f, 0.12f, 4.0f},
    {"xex", "Looking for shaders in the executable", 0.12f, 0.15f, 1.0f},
    {"recompile", "Translating the shaders for the graphics card", 0.15f, 0.96f, 14.0f},
    {"validate", "Checking the translated shaders", 0.96f, 0.97f, 1.0f},
    {"cache", "Saving", 0.97f, 1.00f, 1.0f},
}};

namespace {

constexpr char kPackName[] = "shaders.pak";
// Files copied from work/cache into the pack folder. A product the pipeline did not make is
// skipped; only shaders.pak is required, both before and after the copy.
constexpr const char* kProducts[] = {"shaders.pak", "manifest.json", "index.tsv"};
constexpr char kStagesArg[] = "extract,xex,recompile,cache";
// Taken relative to the tools folder's parent; PlanBuild refuses to plan when this file is absent.
constexpr char kTranslator[] = "third_party/build/xenosrecomp/XenosRecomp/XenosRecomp";
constexpr size_t kReadPiece = 2048;
constexpr int kReadTimeoutMs = 1000;
// How often RunBuild polls for the child's exit once its output has ended.
constexpr auto kPollEvery = std::chrono::milliseconds(20);
// The progress window stays up 3 s after a successful build, so "Ready" at 100% can be seen before
// it closes.
constexpr int64_t kCloseAfterNs = 3'000'000'000;

// Uses the error_code overload, so a path that cannot be examined counts as absent instead of
// throwing.
bool Exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// Accepts only a regular file the process may execute; a directory or a non-executable file named
// python3 does not count.
bool ExecutableFile(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Writes the bytes exactly as given; callers supply the trailing newline.
void PrintLine(const std::string& line) { std::fwrite(line.data(), 1, line.size(), stderr); }

// Under the planning mutex: the plan Zq6ShaderBuildBegin made and Zq6ShaderBuildStart takes.
std::mutex g_planned_mutex;
// Zq6ShaderBuildStart empties this with std::exchange, so a plan is started at most once and a
// second call finds nothing.
std::vector<std::string> g_planned_args;  // empty: nothing planned
fs::path g_planned_work;
fs::path g_planned_dir;

}  // namespace

// A linear search over the five stages. OutputReader uses -1 to keep the progress unchanged for a
// stage name it does not know.
int StageIndex(std::string_view name) {
  for (size_t i = 0; i < kStages.size(); ++i) {
    if (name == kStages[i].name) return int(i);
  }
  return -1;
}

Build& ProcessBuild() {
  static Build* build = new Build;  // never destroyed: the detached build may still write it at exit
  return *build;
}

// Uses the steady clock, so changes to the wall clock cannot stretch or reverse the build's
// durations or the progress easing.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

fs::path DataHome() { return fs::path(zq6os::DataDir()); }

fs::path FailureMarker() { return DataHome() / "shader_build_failed"; }

// stat follows symbolic links, so the owner and mode checked are those of the link targets. Both
// the folder and the script must pass.
bool TrustedFixedTools(const fs::path& dir) {
  const auto trusted = [](const fs::path& path) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) return false;
    return (info.st_uid == 0 || info.st_uid == geteuid()) && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  };
  return trusted(dir) && trusted(dir / "shader_pipeline.py");
}

// Order matters because FirstToolsDir takes the first match. For an executable in /opt/zq6/bin,
// the last candidate is /opt/zq6/share/zq6/native/tools.
std::vector<fs::path> ToolsCandidates(const std::string& exe_dir) {
  std::vector<fs::path> candidates;
  if (const char* tools = zq6os::SwitchNonEmpty("ZQ6_NATIVE_TOOLS")) candidates.emplace_back(tools);
  if (!exe_dir.empty()) {
    const fs::path e(exe_dir);
    candidates.push_back(e / "shader-tools" / "native" / "tools");
    candidates.push_back(e / "native" / "tools");
    candidates.push_back(e / "tools");
    candidates.push_back(e.parent_path() / "share" / "zq6" / "native" / "tools");
  }
  return candidates;
}

// A candidate needs only to hold the script; the fixed folder must also pass the ownership and
// mode check.
fs::path FirstToolsDir(const std::vector<fs::path>& candidates, const fs::path& fixed) {
  for (const fs::path& dir : candidates) {
    if (Exists(dir / "shader_pipeline.py")) return dir;
  }
  if (Exists(fixed / "shader_pipeline.py") && TrustedFixedTools(fixed)) return fixed;
  return {};
}

fs::path FindToolsDir() { return FirstToolsDir(ToolsCandidates(zq6os::ExeDir()), kFixedToolsDir); }

// Returns the bare name "python3", not the folder where it was found. PATH "/usr/bin::/bin" checks
// /usr/bin/python3, skips the empty element, then checks /bin/python3.
std::string FindPython() {
  if (const char* python = zq6os::SwitchNonEmpty("ZQ6_PYTHON"); python && ExecutableFile(python)) return python;
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (true) {
    const size_t colon = rest.find(':');
    const std::string_view element = rest.substr(0, colon);
    if (!element.empty() && ExecutableFile(std::string(element) + "/python3")) return "python3";
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return "";
}

std::optional<Plan> PlanBuild(const std::string& pack_dir) {
  // A current pack or an empty folder means there is nothing to build. This case, the "0" switch
  // and the storage flag are the silent refusals.
  if (pack_dir.empty() || Zq6ShaderCacheCurrent(pack_dir)) return std::nullopt;
  if (const char* autobuild = zq6os::SwitchText("ZQ6_SHADER_AUTOBUILD");
      autobuild && std::strcmp(autobuild, "0") == 0) {
    return std::nullopt;
  }
  if (!FLAGS_shader_autobuild_storage_().get()) return std::nullopt;
  // While the marker exists, every later start refuses here, until the user deletes it.
  if (const fs::path marker = FailureMarker(); Exists(marker)) {
    std::fprintf(stderr,
                 "SHADERS: the last attempt to make shaders.pak failed (%s exists): the compatibility renderer is "
                 "used\n",
                 marker.c_str());
    return std::nullopt;
  }
  const fs::path tools = FindToolsDir();
  // The flag's text; when it is unset, the empty value is refused at the gen/ check below.
  const std::string game = rex::cvar::GetFlagByName("game_data_root");
  const fs::path gen = fs::path(game) / "gen";
  if (tools.empty()) {
    std::fprintf(stderr,
                 "SHADERS: no shaders.pak in '%s' and the shader tools (native/tools/shader_pipeline.py) were not "
                 "found: set ZQ6_NATIVE_TOOLS\n",
                 pack_dir.c_str());
    return std::nullopt;
  }
  std::error_code ec;
  if (game.empty() || !fs::is_directory(gen, ec)) {
    std::fprintf(stderr, "SHADERS: cannot make shaders.pak: the game's folder '%s' has no gen/ (is --game_data_root set?)\n",
                 game.c_str());
    return std::nullopt;
  }
  const std::string python = FindPython();
  if (python.empty()) {
    std::fputs("SHADERS: cannot make shaders.pak: python3 is not installed (and ZQ6_PYTHON is not set)\n", stderr);
    return std::nullopt;
  }
  if (!Exists(tools.parent_path() / kTranslator)) {
    std::fputs("SHADERS: cannot make shaders.pak: the XenosRecomp binary is not built "
               "(native/tools/build_xenosrecomp.sh)\n",
               stderr);
    return std::nullopt;
  }

  Plan plan;
  plan.work = DataHome() / "shader_build";
  plan.pack_dir = pack_dir;
  // Removes any leftovers of an earlier, interrupted build before the new one writes there; errors
  // are collected in ec and not acted on.
  fs::remove_all(plan.work, ec);
  fs::create_directories(plan.work, ec);
  // "-u" makes Python's output unbuffered, so each STAGE line reaches OutputReader when it is
  // printed, not when a buffer flushes.
  plan.args = {python, "-u", (tools / "shader_pipeline.py").string(), "--gen-dir", gen.string(),
               "--out", plan.work.string(), "--stages", kStagesArg, "--no-build"};
  // Says whether an older pack is being replaced or none existed.
  std::fprintf(stderr, "SHADERS: %s: making it from the game in the background (first start, about 15 s)\n",
               Exists(fs::path(pack_dir) / kPackName) ? "shaders.pak is from an older version" : "no shaders.pak");
  return plan;
}

bool WriteExecutableImage(const uint8_t* guest_base, const fs::path& file, std::string* reason) {
  // With no guest memory, returns without setting reason, so WithExecutableImage prints its line
  // without ": why".
  if (!guest_base) return false;
  const int fd = zq6os::OpenForWriting(file.string(), O_WRONLY | O_CREAT | O_TRUNC, 0644, reason);
  if (fd < 0) return false;
  // Straight from guest memory through the kernel: a page the process cannot read fails the write with
  // EFAULT, where a copy in user space would crash the program.
  const std::string_view image(reinterpret_cast<const char*>(guest_base) + kImageGuestAddress, kImageBytes);
  const bool written = zq6os::WriteFully(fd, image) == image.size();
  // errno is saved before close can change it; when the write succeeded but close failed, close's
  // error is the one reported.
  int error = errno;
  const bool closed = close(fd) == 0;
  if (written && !closed) error = errno;
  if (written && closed) return true;
  // Removes the partial file, so the pipeline is never handed a short image.
  unlink(file.c_str());
  if (reason) *reason = "cannot write " + file.string() + ": " + std::strerror(error);
  return false;
}

std::vector<std::string> WithExecutableImage(std::vector<std::string> args, const fs::path& work,
                                             const uint8_t* guest_base) {
  std::string image, why;
  // A path given by ZQ6_SHADER_PE is passed on as it is, without being checked or written.
  if (const char* given = zq6os::SwitchNonEmpty("ZQ6_SHADER_PE")) {
    image = given;
  } else if (const fs::path written = work / "default.pe"; WriteExecutableImage(guest_base, written, &why)) {
    image = written.string();
  }
  // Without an image the build still runs; only the "--pe" pair is left out.
  if (image.empty()) {
    std::fprintf(stderr, "SHADERS: no executable image: the three shaders of the intro video are left out%s%s\n",
                 why.empty() ? "" : ": ", why.c_str());
  } else {
    args.push_back("--pe");
    args.push_back(image);
  }
  return args;
}

// pending_ carries a partial line across calls, so a line split over two reads is joined. A
// 70000-byte line is handed on as 65536 bytes at the limit, then 4464 bytes at its "\n".
void LineSplitter::Feed(const char* data, size_t size, const std::function<void(std::string_view)>& on_line) {
  for (size_t i = 0; i < size; ++i) {
    const char c = data[i];
    if (c == '\n') {
      // After a cut at exactly kMaxLine, the following "\n" finds pending_ empty and produces no
      // empty line.
      if (!pending_.empty()) on_line(pending_);
      pending_.clear();
    } else if (c != '\r') {
      pending_.push_back(c);
      if (pending_.size() >= kMaxLine) {
        on_line(pending_);
        pending_.clear();
      }
    }
  }
}

// Must follow the last Feed; otherwise output that ends without a newline is lost.
void LineSplitter::Finish(const std::function<void(std::string_view)>& on_line) {
  if (!pending_.empty()) on_line(pending_);
  pending_.clear();
}

OutputReader::OutputReader(Build& build, Print print) : build_(build), print_(std::move(print)) {
  if (!print_) print_ = [](std::string_view line) { std::fwrite(line.data(), 1, line.size(), stderr); };
}

void OutputReader::Line(std::string_view line) {
  constexpr std::string_view kStage = "STAGE ";
  if (line.starts_with(kStage)) {
    const std::string_view name = line.substr(kStage.size());
    if (const int index = StageIndex(name); index >= 0) {
      // stage_start is stored before stage, so a reader that sees the new stage also sees its
      // start time, and the bar does not ease from the previous stage's start.
      build_.stage_start.store(NowNs());
      build_.stage.store(index);
    }
    // An unknown stage name is still printed but leaves the progress where it was.
    print_("SHADERS: " + std::string(name) + "\n");
    return;
  }
  print_("SHADERS:   " + std::string(line) + "\n");
  // Each matching line replaces the previous one, so the failure message carries the last
  // error-looking line.
  if (line.starts_with("ERROR") || line.find("Error") != std::string_view::npos ||
      line.find("Traceback") != std::string_view::npos) {
    error_line_ = line;
  }
}

namespace {

void Fail(Build& build, const std::string& message) {
  {
    // The message is stored before state becomes kFailed, so a dialog that sees kFailed finds the
    // text. end is likewise stored before state.
    std::lock_guard lock(build.mutex);
    build.message = message;
  }
  PrintLine("SHADERS: " + message + "\n");
  std::error_code ec;
  fs::create_directories(DataHome(), ec);
  // The marker makes PlanBuild refuse on every later start until it is deleted.
  zq6os::ReplaceFile(FailureMarker().string(), message + "\n");
  build.end.store(NowNs());
  build.state.store(kFailed);
}

// "3" for an exit with code 3; for a child a signal ended (a negative code), "killed by signal" with the
// signal's number and name ("killed by signal 9 SIGKILL"); the process's own text otherwise.
std::string ExitDescription(int code, const std::string& text) {
  constexpr std::string_view kExit = "exit ";
  if (code < 0) {
    // sigabbrev_np gives the abbreviation without "SIG", or null for an unknown number, in which
    // case only the number is shown.
    const char* name = sigabbrev_np(-code);
    return "killed by signal " + std::to_string(-code) + (name ? std::string(" SIG") + name : std::string());
  }
  // A text beginning "exit " loses that prefix, so "exit 3" is reported as "3".
  return text.starts_with(kExit) ? text.substr(kExit.size()) : text;
}

}  // namespace

void RunBuild(Build& build, std::vector<std::string> args, fs::path work, fs::path pack_dir) {
  zq6os::SpawnOptions options;
  options.argv = std::move(args);
  // The child does not inherit the game's library search path or preloaded libraries.
  // ZQ6_PARENT_PID gives it this process's id, and it runs in a process group of its own.
  options.unset_env = {"LD_LIBRARY_PATH", "LD_PRELOAD"};
  options.env = {{"ZQ6_PARENT_PID", std::to_string(zq6os::CurrentProcessId())}};
  options.new_process_group = true;
  zq6os::Process child;
  std::string error;
  // A failure to start also goes through Fail, so it writes the marker as well.
  if (!child.Start(options, &error)) return Fail(build, "cannot start the shader pipeline: " + error);

  OutputReader reader(build);
  LineSplitter lines;
  const auto on_line = [&reader](std::string_view line) { reader.Line(line); };
  char piece[kReadPiece];
  // Reads 2048-byte pieces, waiting up to 1 s each, until ReadOutput reports a negative count.
  for (int32_t n; (n = child.ReadOutput(piece, sizeof piece, kReadTimeoutMs)) >= 0;) lines.Feed(piece, size_t(n), on_line);
  lines.Finish(on_line);

  int code = 0;
  std::string text;
  while (!child.Poll(&code, &text)) std::this_thread::sleep_for(kPollEvery);
  const fs::path results = work / "cache";
  // Success requires both exit code 0 and a shaders.pak in work/cache; a zero exit without the
  // pack still fails.
  if (code != 0 || !Exists(results / kPackName)) {
    std::string message = "the shader pipeline failed (" + ExitDescription(code, text) + ")";
    if (!reader.error_line().empty()) message += ": " + reader.error_line();
    return Fail(build, message);
  }

  std::error_code ec;
  fs::create_directories(pack_dir, ec);
  // Each product reaches its name whole or not at all (a full disk keeps the old one); the first failure's
  // reason goes with the failure below, or is told when only a product beside the pack failed.
  std::string first_failure;
  // Each product is read whole, limited to kShaderPackBytes, and replaced in one step. A failure
  // is remembered, and the loop goes on with the other products.
  for (const char* name : kProducts) {
    if (!Exists(results / name)) continue;
    std::string text, why;
    if ((!zq6os::ReadWholeFile((results / name).string(), kShaderPackBytes, &text, &why) ||
         !zq6os::ReplaceFile((pack_dir / name).string(), text, &why)) &&
        first_failure.empty()) {
      first_failure = why;
    }
  }
  // The work folder is removed once copying is over, whatever the copies did. The failure paths
  // above leave it in place.
  fs::remove_all(work, ec);
  // The verdict rests on the copied pack's header, not on the copies. A failed manifest copy
  // beside a good pack still ends as done and only prints its reason.
  if (!Zq6ShaderCacheCurrent(pack_dir.string())) {
    return Fail(build, "the shader cache could not be saved in " + pack_dir.string() +
                           (first_failure.empty() ? "" : ": " + first_failure));
  }
  if (!first_failure.empty()) PrintLine("SHADERS: " + first_failure + "\n");

  // end is stored before state, so the dialog's close timer never measures from an old end.
  build.end.store(NowNs());
  build.state.store(kDone);
  char line[96];
  std::snprintf(line, sizeof line, "SHADERS: shaders.pak made in %.1f s\n",
                double(build.end.load() - build.start.load()) / 1e9);
  PrintLine(line);
  // When no renderer is registered, this does nothing, and the new pack is used on the next start.
  zq6rt::gpu::RegisteredRenderer().reload_shader_cache(pack_dir.string());
}

ProgressView Progress(const Build& build, int64_t now_ns) {
  // A successful build shows full; a failed one still returns the last stage's eased fraction.
  if (build.state.load() == kDone) return {"Ready", 1.0f};
  const int32_t stage = build.stage.load();
  if (stage < 0 || stage >= int32_t(kStages.size())) return {"Starting", 0.0f};
  const StageInfo& s = kStages[size_t(stage)];
  // The value is clamped at zero in case the start time it reads is newer than now_ns.
  const double t = std::max<double>(0.0, double(now_ns - build.stage_start.load()) / 1e9);
  // The fraction approaches `to` but never reaches it until the next stage. At 14 s into
  // "recompile" it is 0.15 + 0.81 × (1 − e⁻¹) ≈ 0.66.
  return {s.label, float(s.from + (s.to - s.from) * (1.0 - std::exp(-t / s.time_constant)))};
}

float DialogScale(float display_height) {
  // 1080 gives 1.5, 900 gives 1.25, and 2160 gives 3. For 480, 0.667 × 4 rounds to 3, which
  // becomes 0.75 and is clamped to 1.
  return std::clamp(std::round(display_height / 720.0f * 4.0f) / 4.0f, 1.0f, 3.0f);
}

ShaderBuildDialog::ShaderBuildDialog(rex::ui::ImGuiDrawer* drawer, Build& build, fs::path marker)
    : ImGuiDialog(drawer), build_(build), marker_(marker.string()) {}

void ShaderBuildDialog::OnDraw(ImGuiIO& io) {
  const uint32_t state = build_.state.load();
  const int64_t now = NowNs();
  // Only a successful build closes itself; the failure window stays until the drawer removes it.
  if (state == kDone && now - build_.end.load() > kCloseAfterNs) {
    Close();
    return;
  }
  const float s = DialogScale(io.DisplaySize.y);
  // A pivot of 0.5, 0.5 puts the window's centre, not its corner, at the screen's centre.
  ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x * 0.5f, io.DisplaySize.y * 0.5f), ImGuiCond_Always,
                          ImVec2(0.5f, 0.5f));
  // A height of 0 lets the window fit its contents; only the width is fixed, scaled with the
  // display.
  ImGui::SetNextWindowSize(ImVec2(640.0f * s, 0.0f), ImGuiCond_Always);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4(0.04f, 0.02f, 0.02f, 0.96f));
  ImGui::PushStyleColor(ImGuiCol_Border, ImVec4(0.80f, 0.11f, 0.10f, 1.0f));
  ImGui::PushStyleColor(ImGuiCol_PlotHistogram, ImVec4(0.98f, 0.50f, 0.10f, 1.0f));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 2.0f * s);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(18.0f * s, 16.0f * s));
  constexpr ImGuiWindowFlags kFlags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                      ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoScrollbar |
                                      ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
                                      ImGuiWindowFlags_NoNav;
  // ImGui needs End after every Begin whatever Begin returns, and the pops must match the two
  // style variables and three colours pushed above.
  if (ImGui::Begin("##shaderbuild", nullptr, kFlags)) {
    ImGui::SetWindowFontScale(s);
    ImGui::TextColored(ImVec4(1.0f, 0.83f, 0.25f, 1.0f), "QUORVANE II  -  FIRST START");
    ImGui::Spacing();
    ImGui::Spacing();
    if (state == kFailed) {
      std::string message;
      {
        std::lock_guard lock(build_.mutex);
        // The message is copied under the lock, because Fail writes it on the build thread.
        message = build_.message;
      }
      ImGui::TextWrapped("The graphics could not be prepared, so nothing can be drawn with the new renderer this "
                         "time.");
      ImGui::TextWrapped("Close the game and start it again: it will use the compatibility renderer. (%s)",
                         message.c_str());
      ImGui::Spacing();
      ImGui::TextDisabled("To try again later, delete %s", marker_.c_str());
    } else {
      const ProgressView progress = Progress(build_, now);
      ImGui::TextWrapped("Preparing the graphics from your game. This happens only once and takes about 15 seconds; "
                         "the picture appears when it is done.");
      ImGui::Spacing();
      ImGui::TextUnformatted(progress.label);
      char overlay[16];
      std::snprintf(overlay, sizeof overlay, "%.0f%%", double(progress.fraction) * 100.0);
      // A width of -FLT_MIN makes the bar fill the window's available width.
      ImGui::ProgressBar(progress.fraction, ImVec2(-FLT_MIN, 24.0f * s), overlay);
    }
  }
  ImGui::End();
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor(3);
}

}  // namespace zq6gfx::shader_build

namespace sb = zq6gfx::shader_build;

namespace {

// The same eight bytes and version 2 that ShaderCache::Open requires, read here without loading
// the pack.
constexpr char kPackMagic[8] = {'Z', 'Q', '6', 'S', 'H', 'D', 'R', '1'};
constexpr std::array<uint8_t, 4> kPackVersion = {2, 0, 0, 0};  // little-endian u32 2

}  // namespace

// Only the 12-byte head is compared. The table and checksum are not, so a current pack here can
// still be refused by ShaderCache::Open.
bool Zq6ShaderCacheCurrent(const std::string& folder) {
  if (folder.empty()) return false;
  const int pack = zq6os::OpenForReading(folder + "/shaders.pak");
  if (pack < 0) return false;
  char head[sizeof kPackMagic + kPackVersion.size()];
  const bool read = pread(pack, head, sizeof head, 0) == ssize_t(sizeof head);
  close(pack);
  if (!read) return false;
  return std::memcmp(head, kPackMagic, sizeof kPackMagic) == 0 &&
         std::memcmp(head + sizeof kPackMagic, kPackVersion.data(), kPackVersion.size()) == 0;
}

// A refused plan leaves the record idle, so no dialog is shown. A planned one is marked running
// already, before its thread exists.
bool Zq6ShaderBuildBegin(const std::string& folder) {
  std::optional<sb::Plan> plan = sb::PlanBuild(folder);
  if (!plan) return false;
  {
    std::lock_guard lock(sb::g_planned_mutex);
    sb::g_planned_args = std::move(plan->args);
    sb::g_planned_work = std::move(plan->work);
    sb::g_planned_dir = std::move(plan->pack_dir);
  }
  sb::Build& build = sb::ProcessBuild();
  build.start.store(sb::NowNs());
  build.state.store(sb::kRunning);
  return true;
}

void Zq6ShaderBuildStart(uint8_t* guest_base) {
  std::vector<std::string> args;
  fs::path work, pack_dir;
  {
    std::lock_guard lock(sb::g_planned_mutex);
    // The exchange leaves the plan empty, so a later call returns at the check below.
    args = std::exchange(sb::g_planned_args, {});
    work = sb::g_planned_work;
    pack_dir = sb::g_planned_dir;
  }
  if (args.empty()) return;
  args = sb::WithExecutableImage(std::move(args), work, guest_base);
  sb::Build& build = sb::ProcessBuild();
  // Restarts the clock at launch, so the reported build time does not include the wait between
  // planning and starting.
  build.start.store(sb::NowNs());
  std::string reason;
  std::thread thread =
      zq6os::TryStartThread(&reason, sb::RunBuild, std::ref(build), std::move(args), std::move(work), std::move(pack_dir));
  // A thread that cannot be started counts as a failed build and writes the marker.
  if (!thread.joinable()) return sb::Fail(build, "cannot start the shader build: " + reason);
  thread.detach();
}

void Zq6ShaderBuildShowDialog(rex::ui::ImGuiDrawer* drawer) {
  sb::Build& build = sb::ProcessBuild();
  // An idle record means no build was planned in this run, and no window is made.
  if (!drawer || build.state.load() == sb::kIdle) return;
  new sb::ShaderBuildDialog(drawer, build, sb::FailureMarker());  // the drawer owns it
}
