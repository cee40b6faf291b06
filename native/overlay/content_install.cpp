/*
 * Installs downloadable-content packages named by the start-up flag or picked in file dialogs, and
 * lists the installed ones, all through the content manager of the runtime held in g_runtime. A
 * run expands folders into their larger regular files and sorts the candidates. It checks each
 * header for tag, title and content type, skips names already installed and installs the rest,
 * then stores and logs a summary. g_run_lock lets one run go at a time, a counter keeps
 * g_install_busy set while any run is started or waiting, and Zq6EndContentInstalls clears the
 * runtime and joins the dialog workers.
 */
#include "overlay/content_install.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include <rex/runtime.h>
#include <rex/string.h>
#include <rex/system/kernel_state.h>
#include <rex/system/xam/content_manager.h>

#include "os/printable.h"
#include "os/thread_start.h"
#include "os/zq6os.h"
#include "rt/flags.h"
#include "rt/hooks_misc.h"

// Set by Zq6InstallRequestedContent and cleared by Zq6EndContentInstalls; Manager loads it once,
// so a runtime and its content manager always come from the same value.
std::atomic<rex::Runtime*> g_runtime{nullptr};
std::atomic<bool> g_install_busy{false};
std::mutex g_install_mutex;
std::string g_install_status;
// Set after every finished run, whether or not anything was installed; nothing in this file clears
// it.
std::atomic<bool> g_dlc_dirty{false};

namespace {

namespace fs = std::filesystem;
using rex::system::xam::ContentManager;
using rex::system::xam::XCONTENT_AGGREGATE_DATA;

constexpr size_t kHeaderSize = 896;
// Files inside a chosen folder smaller than this are passed over unopened, so they are not counted
// at all, not even as non-packages.
constexpr uint64_t kFolderMinimum = 4096;
constexpr uint32_t kMarketplaceContent = 2;

// Runs started or under way; busy is set while it is not 0. One run installs at a time.
std::mutex g_runs_mutex;
int g_runs = 0;
// Held for a whole RunInstall: a second run waits here and then reads an installed list that
// already holds the first run's packs.
std::mutex g_run_lock;

// The workers the file dialogs' answers start. They call the runtime's content manager, so none may
// outlive the runtime: the session's end takes the runtime away and joins them (a run under way ends
// first: a pack is never left half installed). Under the mutex, a worker is started only while a
// runtime is there, so none can start after the end has looked.
struct Workers {
  std::mutex mutex;
  std::vector<std::thread> threads;
};
// Never destroyed: a process that ends without ending a session (a test of the installer alone) must
// not destroy joinable threads at exit.
Workers& TheWorkers() {
  static auto* workers = new Workers;
  return *workers;
}

// Count and flag change under one mutex, so a run ending while another starts cannot leave busy
// cleared with a run still counted.
void RunStarted() {
  std::lock_guard lock(g_runs_mutex);
  ++g_runs;
  g_install_busy.store(true);
}

void RunEnded() {
  std::lock_guard lock(g_runs_mutex);
  if (--g_runs == 0) g_install_busy.store(false);
}

ContentManager* Manager(rex::Runtime** runtime_out = nullptr) {
  rex::Runtime* runtime = g_runtime.load();
  if (runtime_out) *runtime_out = runtime;
  return runtime ? runtime->content_manager() : nullptr;
}

uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

enum class Header { kNotPackage, kAnotherGame, kNotDlc, kDlc };

// Reads the header from a regular file only: a FIFO or device would block or never end. Whatever is not
// one is no package, without a word (a folder picked by the user may hold anything).
Header CheckHeader(const fs::path& path, uint32_t title_id) {
  // Passing a reason string keeps a refusal (a FIFO, a folder) off standard error, so odd entries
  // in a picked folder are passed over silently.
  std::string refusal;
  const int fd = zq6os::OpenForReading(path.string(), &refusal);
  if (fd < 0) return Header::kNotPackage;
  uint8_t h[kHeaderSize];
  size_t got = 0;
  while (got < kHeaderSize) {
    // Resumes after a signal and after a short read; end of file or an error stops the loop, and
    // the byte count then decides.
    const ssize_t n = pread(fd, h + got, kHeaderSize - got, off_t(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  close(fd);
  if (got < kHeaderSize) return Header::kNotPackage;
  // The file must begin with one of the three tags; the title is checked before the content type,
  // so another game's package is reported as such even when it is not DLC either.
  if (std::memcmp(h, "CON ", 4) && std::memcmp(h, "LIVE", 4) && std::memcmp(h, "PIRS", 4)) return Header::kNotPackage;
  if (Be32(h + 0x360) != title_id) return Header::kAnotherGame;
  if (Be32(h + 0x344) != kMarketplaceContent) return Header::kNotDlc;
  return Header::kDlc;
}

// Recursive walk that skips folders it may not enter; any other error ends the walk with what was
// found so far, and an entry whose status cannot be read sets e and is left out.
void ExpandFolder(const fs::path& folder, std::vector<fs::path>* out) {
  std::error_code error;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
  for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    std::error_code e;
    if (it->is_regular_file(e) && it->file_size(e) >= kFolderMinimum && !e) out->push_back(it->path());
  }
}

std::string Summary(bool single_file, int installed, int already, int failed, int other_game, int not_dlc,
                    int not_package) {
  // Only a single file that was neither installed, present nor failed gets one sentence, naming
  // the first of not a package, another game or not DLC that applies. Otherwise counts: installed
  // 2, already 1 and one of another game give "Installed 2, already installed 1, skipped 1 (...).
  // Restart the game to load new packs."; files that are no package go unmentioned.
  if (single_file && installed == 0 && already == 0 && failed == 0) {
    if (not_package) return "That file is not an Xbox 360 content package.";
    if (other_game) return "That package belongs to another game.";
    return "That package is not downloadable content.";
  }
  std::string s = "Installed " + std::to_string(installed) + ", already installed " + std::to_string(already);
  if (other_game + not_dlc) s += ", skipped " + std::to_string(other_game + not_dlc) + " (not Quorvane II DLC)";
  if (failed) s += ", FAILED " + std::to_string(failed);
  return s + ". Restart the game to load new packs.";
}

std::string RunInstall(ContentManager* manager, rex::Runtime* runtime, const std::vector<std::string>& inputs) {
  std::lock_guard run(g_run_lock);
  // Packs are matched by file name alone, so a candidate whose name is already installed, from any
  // folder, counts as already installed.
  std::set<std::string> installed_names;
  for (const DlcEntry& e : ListDlc()) installed_names.insert(e.folder);

  std::vector<fs::path> candidates;
  bool any_folder = false;
  for (const std::string& input : inputs) {
    std::error_code error;
    if (fs::is_directory(input, error)) {
      any_folder = true;
      ExpandFolder(input, &candidates);
    } else {
      candidates.emplace_back(input);
    }
  }
  // Sorting fixes the install order; a path given twice is met twice, and the second counts as
  // already installed once the first succeeded.
  std::sort(candidates.begin(), candidates.end());
  const bool single_file = inputs.size() == 1 && !any_folder;

  // Without kernel state the title is 0, so only headers whose title field is 0 pass that check.
  const uint32_t title_id = runtime->kernel_state() ? runtime->kernel_state()->title_id() : 0;
  int installed = 0, already = 0, failed = 0, other_game = 0, not_dlc = 0, not_package = 0;
  for (const fs::path& path : candidates) {
    switch (CheckHeader(path, title_id)) {
      case Header::kNotPackage:
        ++not_package;
        continue;
      case Header::kAnotherGame:
        ++other_game;
        std::fprintf(stderr, "DLC skip (another game): %s\n", zq6os::PrintableName(path.native()).c_str());
        continue;
      case Header::kNotDlc:
        ++not_dlc;
        std::fprintf(stderr, "DLC skip (not downloadable content): %s\n", zq6os::PrintableName(path.native()).c_str());
        continue;
      case Header::kDlc:
        break;
    }
    const std::string name = path.filename().string();
    if (installed_names.count(name)) {
      ++already;
      continue;
    }
    // A failed install keeps the name out of the set, so a later candidate with the same name is
    // tried again.
    const int status = manager->InstallContent(path);
    std::fprintf(stderr, "DLC install %s: %s\n", zq6os::PrintableName(path.native()).c_str(),
                 status == 0 ? "ok" : "FAILED");
    if (status == 0) {
      ++installed;
      installed_names.insert(name);
    } else {
      ++failed;
    }
  }
  std::string summary = Summary(single_file, installed, already, failed, other_game, not_dlc, not_package);
  {
    std::lock_guard lock(g_install_mutex);
    g_install_status = summary;
  }
  std::fprintf(stderr, "DLC: %s\n", summary.c_str());
  g_dlc_dirty.store(true);
  return summary;
}

}  // namespace

// With no content manager it returns before counting a run: busy is untouched and nothing is
// stored or logged. Otherwise it runs on the caller's thread, waiting while another run holds
// g_run_lock.
std::string InstallPackages(const std::vector<std::string>& paths) {
  rex::Runtime* runtime = nullptr;
  ContentManager* manager = Manager(&runtime);
  if (!manager) return "The game is not ready yet.";
  RunStarted();
  std::string summary = RunInstall(manager, runtime, paths);
  RunEnded();
  return summary;
}

std::vector<DlcEntry> ListDlc() {
  std::vector<DlcEntry> rows;
  ContentManager* manager = Manager();
  if (!manager) return rows;
  for (const XCONTENT_AGGREGATE_DATA& record :
       manager->ListContent(1, 0, rex::system::XContentType(kMarketplaceContent), 0xFFFFFFFF)) {
    // display_name holds big-endian UTF-16, two bytes per unit, read up to 128 units or the first
    // zero unit.
    std::u16string units;
    for (size_t i = 0; i < 128; ++i) {
      const char16_t unit = char16_t(record.display_name[2 * i] << 8 | record.display_name[2 * i + 1]);
      if (unit == 0) break;
      units += unit;
    }
    const auto* file = reinterpret_cast<const char*>(record.file_name);
    DlcEntry row{rex::string::to_utf8(units), std::string(file, strnlen(file, sizeof record.file_name)), false};
    row.loaded = Zq6ContentOpened(row.folder) || manager->IsContentOpen(record);
    rows.push_back(std::move(row));
  }
  return rows;
}

void OnPathsPicked(void*, const char* const* filelist, int) {
  if (!filelist || !filelist[0]) return;
  std::vector<std::string> paths;
  for (const char* const* p = filelist; *p; ++p) paths.emplace_back(*p);
  // Held until the worker is recorded, so Zq6EndContentInstalls either finds this worker in its
  // list or has already cleared the runtime that Manager reads here.
  std::lock_guard lock(TheWorkers().mutex);
  rex::Runtime* runtime = nullptr;
  ContentManager* manager = Manager(&runtime);
  if (!manager) return;  // nothing to run on; the menu's buttons stay usable
  // Busy before the worker exists, so that a second answer sees it at once.
  RunStarted();
  std::thread worker = zq6os::StartOptionalThread("DLC install thread", [manager, runtime, paths = std::move(paths)] {
    RunInstall(manager, runtime, paths);
    RunEnded();
  });
  // No thread was started: the run counted above is taken back, clearing busy if it was the only
  // one.
  if (!worker.joinable()) return RunEnded();
  TheWorkers().threads.push_back(std::move(worker));
}

void Zq6EndContentInstalls() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(TheWorkers().mutex);
    // Cleared under the workers' lock, so no answer can add a worker after the swap; the joins
    // happen outside it, so an answer arriving meanwhile returns at once.
    g_runtime.store(nullptr);
    workers.swap(TheWorkers().threads);
  }
  for (std::thread& worker : workers) worker.join();
}

void Zq6InstallRequestedContent(rex::Runtime* runtime) {
  g_runtime.store(runtime);
  // Split on ';' with empty pieces dropped: "a;;b;" gives "a" and "b", the pieces between the two
  // ';' and after the last being empty. An empty flag installs nothing and leaves the status
  // alone.
  const std::string flag = FLAGS_install_content_storage_().get();
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    const size_t end = flag.find(';', start);
    std::string piece = flag.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!piece.empty()) pieces.push_back(std::move(piece));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (!pieces.empty()) InstallPackages(pieces);
}
