// The stand-in's file and folder choosers: answers from the tests' queue and from the REX_TEST_FILE_DIALOG
// script of a zq6 process, each given on another thread after the call returned, and what each request
// asked for.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <SDL3/SDL_dialog.h>
#include <SDL3/SDL_init.h>
#include <rex/ui/testing.h>

#include "support/in_child.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

using rex::ui::testing::DialogAnswer;

// What one callback got: the list (nothing for a null list) and whether it came on the caller's thread.
struct Reply {
  std::optional<std::vector<std::string>> paths;
  bool on_caller_thread = false;
  std::string error;
};

class Waiter {
 public:
  static void Callback(void* userdata, const char* const* list, int /*filter*/) {
    auto* self = static_cast<Waiter*>(userdata);
    Reply reply;
    reply.on_caller_thread = std::this_thread::get_id() == self->caller_;
    if (list) {
      reply.paths.emplace();
      for (; *list; ++list) reply.paths->push_back(*list);
    } else {
      reply.error = SDL_GetError();
    }
    std::lock_guard lock(self->mutex_);
    self->reply_ = std::move(reply);
    self->done_.notify_all();
  }
  // Asks the file chooser and waits for its answer.
  Reply Ask(bool folder) {
    caller_ = std::this_thread::get_id();
    const SDL_DialogFileFilter filters[] = {{"All files", "*"}};
    if (folder) {
      SDL_ShowOpenFolderDialog(&Callback, this, nullptr, "/start", false);
    } else {
      SDL_ShowOpenFileDialog(&Callback, this, nullptr, filters, 1, nullptr, true);
    }
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return reply_.has_value(); });
    Reply reply = std::move(*reply_);
    reply_.reset();
    return reply;
  }

 private:
  std::thread::id caller_;
  std::mutex mutex_;
  std::condition_variable done_;
  std::optional<Reply> reply_;
};

TEST(Sdl3Dialog, QueuedAnswersComeInOrderOnAnotherThread) {
  zq6test::InChild(
      [] {
        rex::ui::testing::QueueDialogPaths({"/a/one.pkg", "/b/two words.pkg", "/c/\xff.pkg"});
        rex::ui::testing::QueueDialogAnswer(DialogAnswer::kCancel);
        rex::ui::testing::QueueDialogAnswer(DialogAnswer::kFailure);
        rex::ui::testing::QueueDialogAnswer(DialogAnswer::kPath, "/only");
        Waiter waiter;
        Reply r = waiter.Ask(false);
        REQUIRE(!r.on_caller_thread);
        REQUIRE(r.paths == (std::vector<std::string>{"/a/one.pkg", "/b/two words.pkg", "/c/\xff.pkg"}));
        const rex::ui::testing::DialogRequest request = rex::ui::testing::LastDialogRequest();
        REQUIRE(!request.folder && request.allow_many && request.default_location.empty());
        REQUIRE(request.filters == (std::vector<std::pair<std::string, std::string>>{{"All files", "*"}}));
        r = waiter.Ask(true);
        REQUIRE(r.paths && r.paths->empty());
        REQUIRE(rex::ui::testing::LastDialogRequest().folder);
        REQUIRE(rex::ui::testing::LastDialogRequest().default_location == "/start");
        REQUIRE(!rex::ui::testing::LastDialogRequest().allow_many);
        r = waiter.Ask(false);
        REQUIRE(!r.paths && !r.error.empty());
        r = waiter.Ask(false);
        REQUIRE(r.paths == std::vector<std::string>{"/only"});
        // Nothing left: the request fails with one line.
        r = waiter.Ask(false);
        REQUIRE(!r.paths && !r.error.empty());
        REQUIRE(rex::ui::testing::DialogRequestCount() == 5);
        return 0;
      },
      "SDL dialog: no chooser answer is queued: the request fails\n");
}

// A zq6 process reads its answers from the script: tab-separated paths, "cancel", "fail"; then the
// queue is empty. An unreadable script gives one line and no answers.
TEST(Sdl3Dialog, TheScriptFeedsTheQueueAtTheFirstRequest) {
  zq6test::TempDir dir("zq6-dialog");
  const std::string script = (dir.path() / "answers.txt").string();
  std::ofstream(script) << "/p/a.pkg\t/p/b.pkg\ncancel\nfail\n/p/c.pkg\r\n";
  zq6test::InChild(
      [&] {
        zq6test::ScopedEnv env("REX_TEST_FILE_DIALOG", script);
        Waiter waiter;
        REQUIRE(waiter.Ask(false).paths == (std::vector<std::string>{"/p/a.pkg", "/p/b.pkg"}));
        const Reply cancel = waiter.Ask(true);
        REQUIRE(cancel.paths && cancel.paths->empty());
        REQUIRE(!waiter.Ask(false).paths);
        REQUIRE(waiter.Ask(false).paths == std::vector<std::string>{"/p/c.pkg"});
        REQUIRE(!waiter.Ask(false).paths);
        return 0;
      },
      "no chooser answer is queued");
  zq6test::InChild(
      [&] {
        zq6test::ScopedEnv env("REX_TEST_FILE_DIALOG", (dir.path() / "missing.txt").string());
        Waiter waiter;
        REQUIRE(!waiter.Ask(false).paths);
        return 0;
      },
      "REX_TEST_FILE_DIALOG: .*missing.txt cannot be read: no answers from it\n");
}

}  // namespace
