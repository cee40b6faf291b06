// SDL3's choosers over nothing: SDL2 has no chooser, so answers come from the tests' queue.
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <SDL3/SDL_dialog.h>
#include <rex/ui/testing.h>

// SDL2's error slot, which SDL_GetError reads (the SDL2 header cannot join the SDL3 ones here).
extern "C" int SDL_SetError(const char* fmt, ...);

namespace {

struct Queued {
  rex::ui::testing::DialogAnswer answer;
  std::string path;
};

std::mutex g_mutex;
std::deque<Queued>& Answers() {
  static auto* answers = new std::deque<Queued>;
  return *answers;
}
rex::ui::testing::DialogRequest g_last;
int g_requests = 0;

void Answer(SDL_DialogFileCallback callback, void* userdata, rex::ui::testing::DialogRequest request) {
  Queued next{rex::ui::testing::DialogAnswer::kFailure, {}};
  {
    std::lock_guard lock(g_mutex);
    g_last = std::move(request);
    ++g_requests;
    if (!Answers().empty()) {
      next = Answers().front();
      Answers().pop_front();
    }
  }
  if (!callback) return;
  std::thread([callback, userdata, next] {
    switch (next.answer) {
      case rex::ui::testing::DialogAnswer::kPath: {
        const char* list[] = {next.path.c_str(), nullptr};
        callback(userdata, list, -1);
        break;
      }
      case rex::ui::testing::DialogAnswer::kCancel: {
        const char* list[] = {nullptr};
        callback(userdata, list, -1);
        break;
      }
      case rex::ui::testing::DialogAnswer::kFailure:
        SDL_SetError("no file chooser is available on this system");
        callback(userdata, nullptr, -1);
        break;
    }
  }).detach();
}

}  // namespace

void zq6sdl3_ShowOpenFileDialog(SDL_DialogFileCallback callback, void* userdata, SDL_Window* window,
                                const SDL_DialogFileFilter* filters, int nfilters, const char* default_location,
                                bool allow_many) {
  rex::ui::testing::DialogRequest request;
  request.folder = false;
  request.default_location = default_location ? default_location : "";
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
  Answers().push_back({answer, path});
}

DialogRequest LastDialogRequest() {
  std::lock_guard lock(g_mutex);
  return g_last;
}

int DialogRequestCount() {
  std::lock_guard lock(g_mutex);
  return g_requests;
}

}  // namespace rex::ui::testing
