// SDL3's choosers over nothing: SDL2 has no chooser, so answers come from the tests' queue, fed in process
// by rex::ui::testing and in a zq6 process by the script REX_TEST_FILE_DIALOG names.
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <SDL3/SDL_dialog.h>
#include <rex/ui/testing.h>

#include "host_thread.h"

// SDL2's error slot, which SDL_GetError reads (the SDL2 header cannot join the SDL3 ones here).
extern "C" int SDL_SetError(const char* fmt, ...);

namespace {

// One answer to hand out: its kind and, for kPath, the chosen paths.
struct Queued {
  rex::ui::testing::DialogAnswer answer;
  std::vector<std::string> paths;
};

// Guards the answer queue and the three request globals below.
std::mutex g_mutex;
std::deque<Queued>& Answers() {
  static auto* answers = new std::deque<Queued>;
  return *answers;
}
// Copy of the newest request, kept even when no answer was queued for it.
rex::ui::testing::DialogRequest g_last;
int g_requests = 0;
bool g_script_read = false;

// One line of the script: "cancel", "fail", or paths separated by tabs.
Queued ScriptAnswer(const std::string& line) {
  using rex::ui::testing::DialogAnswer;
  // Any other line is a path answer split on tabs: "a\tb" gives two paths, and an empty line gives
  // one empty path.
  if (line == "cancel") return {DialogAnswer::kCancel, {}};
  if (line == "fail") return {DialogAnswer::kFailure, {}};
  Queued answer{DialogAnswer::kPath, {}};
  size_t begin = 0;
  for (size_t tab; (tab = line.find('\t', begin)) != std::string::npos; begin = tab + 1) {
    answer.paths.push_back(line.substr(begin, tab - begin));
  }
  answer.paths.push_back(line.substr(begin));
  return answer;
}

// Appends the script's answers to the queue, once, at the first request (g_mutex held).
void ReadScriptOnce() {
  if (g_script_read) return;
  // Set before the file is opened, so an absent or unreadable script is not retried on later
  // requests.
  g_script_read = true;
  const char* path = std::getenv("REX_TEST_FILE_DIALOG");
  if (!path || !*path) return;
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    std::fprintf(stderr, "REX_TEST_FILE_DIALOG: %s cannot be read: no answers from it\n", path);
    return;
  }
  for (std::string line; std::getline(file, line);) {
    // Drops a trailing CR so that scripts with CRLF line ends give the same paths.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    Answers().push_back(ScriptAnswer(line));
  }
}

void Answer(SDL_DialogFileCallback callback, void* userdata, rex::ui::testing::DialogRequest request) {
  // Without a queued answer, the request fails.
  Queued next{rex::ui::testing::DialogAnswer::kFailure, {}};
  bool queued = false;
  {
    std::lock_guard lock(g_mutex);
    ReadScriptOnce();
    g_last = std::move(request);
    ++g_requests;
    if (!Answers().empty()) {
      next = Answers().front();
      Answers().pop_front();
      queued = true;
    }
  }
  if (!queued) std::fprintf(stderr, "SDL dialog: no chooser answer is queued: the request fails\n");
  // With no callback, the request is still counted and still consumes an answer.
  if (!callback) return;
  // Captures next by value, so the answering thread owns its path strings.
  auto answer = [callback, userdata, next] {
    switch (next.answer) {
      case rex::ui::testing::DialogAnswer::kPath: {
        std::vector<const char*> list;
        for (const std::string& path : next.paths) list.push_back(path.c_str());
        list.push_back(nullptr);
        // Paths are passed as a null-terminated list; -1 is the filter index passed with every
        // answer.
        callback(userdata, list.data(), -1);
        break;
      }
      case rex::ui::testing::DialogAnswer::kCancel: {
        // Cancel is an empty list, not null, which is what tells it apart from failure.
        const char* list[] = {nullptr};
        callback(userdata, list, -1);
        break;
      }
      case rex::ui::testing::DialogAnswer::kFailure:
        // Set before the callback so that SDL_GetError inside it reads this text.
        SDL_SetError("no file chooser is available on this system");
        callback(userdata, nullptr, -1);
        break;
    }
  };
  // Answered from a thread of its own, as a chooser answers; on this one when no thread can start.
  std::thread answering = rex::detail::StartHostThread("the file chooser's answer", answer);
  if (!answering.joinable()) return answer();
  // Detached, so nothing waits for the answer and the callback may run after the request has
  // returned.
  answering.detach();
}

}  // namespace

void zq6sdl3_ShowOpenFileDialog(SDL_DialogFileCallback callback, void* userdata, SDL_Window* window,
                                const SDL_DialogFileFilter* filters, int nfilters, const char* default_location,
                                bool allow_many) {
  rex::ui::testing::DialogRequest request;
  request.folder = false;
  request.default_location = default_location ? default_location : "";
  // Null filters are read as none; a null name or pattern becomes an empty string.
  for (int i = 0; filters && i < nfilters; ++i) {
    request.filters.emplace_back(filters[i].name ? filters[i].name : "", filters[i].pattern ? filters[i].pattern : "");
  }
  request.allow_many = allow_many;
  request.has_window = window != nullptr;
  Answer(callback, userdata, std::move(request));
}

void zq6sdl3_ShowOpenFolderDialog(SDL_DialogFileCallback callback, void* userdata, SDL_Window* window,
                                  const char* default_location, bool allow_many) {
  rex::ui::testing::DialogRequest request;
  request.folder = true;
  request.default_location = default_location ? default_location : "";
  request.allow_many = allow_many;
  request.has_window = window != nullptr;
  Answer(callback, userdata, std::move(request));
}

namespace rex::ui::testing {

void QueueDialogAnswer(DialogAnswer answer, const std::string& path) {
  std::lock_guard lock(g_mutex);
  std::vector<std::string> paths;
  // The path is ignored unless the answer is kPath.
  if (answer == DialogAnswer::kPath) paths.push_back(path);
  Answers().push_back({answer, std::move(paths)});
}

void QueueDialogPaths(const std::vector<std::string>& paths) {
  std::lock_guard lock(g_mutex);
  // An empty list is queued as a cancel.
  Answers().push_back({paths.empty() ? DialogAnswer::kCancel : DialogAnswer::kPath, paths});
}

DialogRequest LastDialogRequest() {
  std::lock_guard lock(g_mutex);
  // Returns a copy, so later requests do not change what the caller holds.
  return g_last;
}

int DialogRequestCount() {
  std::lock_guard lock(g_mutex);
  return g_requests;
}

}  // namespace rex::ui::testing
