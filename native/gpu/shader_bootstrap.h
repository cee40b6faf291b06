// The shader pack's currency check and the first-start build of shaders.pak: when the pack is missing
// or from an older version, the outside shader pipeline makes it from the user's game in the background
// while a progress window shows over the game; the running renderer then reloads it. A failure leaves a
// marker file, so that later starts use the SDK's renderer until the user deletes it.
//
// Threads: planning (Zq6ShaderBuildBegin) and starting run on the UI thread, the build on a detached
// thread of its own, the dialog on the UI thread; the dialog reads the build's record as atomics and its
// message under the record's mutex.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <rex/ui/imgui_dialog.h>

namespace rex::ui {
class ImGuiDrawer;
}

// True when folder/shaders.pak begins with "ZQ6SHDR1" and the little-endian version 2; false for an
// empty folder and for a missing or short file. Prints nothing.
bool Zq6ShaderCacheCurrent(const std::string& folder);

// Plans the first-start build of shaders.pak into folder, at start-up before any window exists; true
// when a build was planned. Each refusal prints its one "SHADERS: " line (none when the pack is current
// or the build is switched off).
bool Zq6ShaderBuildBegin(const std::string& folder);

// Starts the planned build, if any, over the guest memory at guest_base (may be null: the pipeline then
// runs without the executable image); returns at once.
void Zq6ShaderBuildStart(uint8_t* guest_base);

// Adds the build's progress window to the drawer when a build was planned in this run.
void Zq6ShaderBuildShowDialog(rex::ui::ImGuiDrawer* drawer);

namespace zq6gfx::shader_build {

// One stage the pipeline announces with a "STAGE <name>" line: its share of the progress bar and how
// quickly the bar fills it (time constant in seconds).
struct StageInfo {
  const char* name;
  const char* label;
  float from;
  float to;
  float time_constant;
};
extern const std::array<StageInfo, 5> kStages;
// The index in kStages of a stage name, or -1.
int StageIndex(std::string_view name);

// What a build's progress window and its owner read. state: 0 idle, 1 planned or running, 2 done,
// 3 failed; stage: index into kStages, -1 before the first known stage; times in steady-clock ns.
struct Build {
  std::atomic<uint32_t> state{0};
  std::atomic<int32_t> stage{-1};
  std::atomic<int64_t> start{0};
  std::atomic<int64_t> stage_start{0};
  std::atomic<int64_t> end{0};
  std::mutex mutex;
  std::string message;  // the failure text, under mutex
};
enum : uint32_t { kIdle = 0, kRunning = 1, kDone = 2, kFailed = 3 };

// The process's build record (never destroyed: the detached build may outlive main).
Build& ProcessBuild();
int64_t NowNs();

// The user's data folder (zq6os::DataDir) as a path, and the failure marker in it.
std::filesystem::path DataHome();
std::filesystem::path FailureMarker();
// The shader tools' folder: the first candidate holding "shader_pipeline.py" (ZQ6_NATIVE_TOOLS; beside
// the executable E: E/shader-tools/native/tools, E/native/tools, E/tools, E/../share/zq6/native/tools;
// the fixed build folder kFixedToolsDir, only when TrustedFixedTools accepts it), else empty.
std::filesystem::path FindToolsDir();
inline constexpr const char* kFixedToolsDir = "/out/host-build/build/native/tools";
// The candidates before the fixed folder, in order, for an executable in exe_dir ("" when unknown).
std::vector<std::filesystem::path> ToolsCandidates(const std::string& exe_dir);
// The first candidate holding "shader_pipeline.py", else `fixed` when it holds one and is trusted.
std::filesystem::path FirstToolsDir(const std::vector<std::filesystem::path>& candidates,
                                    const std::filesystem::path& fixed);
// A folder outside the user's reach that the program would run a script from: accepted only when the
// folder and its shader_pipeline.py belong to root or to this user and neither is writable by group or
// others.
bool TrustedFixedTools(const std::filesystem::path& dir);
// The interpreter to run the pipeline with: ZQ6_PYTHON when it names an executable regular file, else
// "python3" when a PATH element holds an executable regular file of that name, else empty.
std::string FindPython();

// A planned build: the pipeline's command line, its work folder and the pack folder it fills.
struct Plan {
  std::vector<std::string> args;
  std::filesystem::path work;
  std::filesystem::path pack_dir;
};
// The planning checks in order, each refusal printing its line; on success the work folder is made
// afresh and the "making it" line is printed. Records nothing.
std::optional<Plan> PlanBuild(const std::string& pack_dir);

// Writes the executable image (0x8B0000 bytes from guest address 0x82000000) to `file` straight from
// guest memory; a range the process cannot read fails the write (not the process), and a failed or
// short write leaves no file. True when the whole image was written; otherwise `reason` (when given) says
// why, unless there was no guest memory.
inline constexpr uint32_t kImageGuestAddress = 0x82000000;
inline constexpr uint32_t kImageBytes = 0x8B0000;
bool WriteExecutableImage(const uint8_t* guest_base, const std::filesystem::path& file,
                          std::string* reason = nullptr);
// The command line as started: with "--pe" and the image (ZQ6_SHADER_PE, else the one written from
// guest memory into the work folder), or without it after the intro-video line, which ends with the reason
// when the image could not be written.
std::vector<std::string> WithExecutableImage(std::vector<std::string> args, const std::filesystem::path& work,
                                             const uint8_t* guest_base);

// Splits the pipeline's output into lines: at "\n", "\r" dropped, empty lines ignored; a line that grows
// past kMaxLine bytes without a break is handed on in pieces of that size, so no output grows memory
// without bound.
class LineSplitter {
 public:
  static constexpr size_t kMaxLine = 64 * 1024;
  void Feed(const char* data, size_t size, const std::function<void(std::string_view)>& on_line);
  // The last line, when the output ended without a break.
  void Finish(const std::function<void(std::string_view)>& on_line);

 private:
  std::string pending_;
};

// What the build makes of each line: stages move the progress and print "SHADERS: <name>", every other
// line prints "SHADERS:   <line>" and may become the remembered error line (the last one wins).
class OutputReader {
 public:
  using Print = std::function<void(std::string_view)>;
  // print receives each whole output line of the host, with its line break; empty: standard error.
  explicit OutputReader(Build& build, Print print = {});
  void Line(std::string_view line);
  const std::string& error_line() const { return error_line_; }

 private:
  Build& build_;
  Print print_;
  std::string error_line_;
};

// The build: runs the pipeline, copies its products into the pack folder, removes the work folder and
// asks the active renderer to reload the pack; a failure prints its line and writes the marker.
void RunBuild(Build& build, std::vector<std::string> args, std::filesystem::path work,
              std::filesystem::path pack_dir);

// The progress bar's label and fraction at `now_ns`.
struct ProgressView {
  const char* label;
  float fraction;
};
ProgressView Progress(const Build& build, int64_t now_ns);
// The window's scale for a display height: height / 720 to the nearest quarter, within 1..3.
float DialogScale(float display_height);

// The progress window, drawn over the game through the drawer's overlay; the drawer owns it once made.
class ShaderBuildDialog final : public rex::ui::ImGuiDialog {
 public:
  ShaderBuildDialog(rex::ui::ImGuiDrawer* drawer, Build& build, std::filesystem::path marker);
  void OnDraw(ImGuiIO& io) override;

 private:
  Build& build_;
  std::string marker_;
};

}  // namespace zq6gfx::shader_build
