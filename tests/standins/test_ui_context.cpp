// The stand-in frame's UI-thread jobs and message loop, which the program's start-up and every module
// that posts to the UI thread rely on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include <rex/ui/testing.h>
#include <rex/ui/window.h>
#include <rex/ui/windowed_app_context.h>

namespace {

using namespace std::chrono_literals;

class UiContext : public ::testing::Test {
 protected:
  void SetUp() override {
    // Setting the driver to "dummy" lets SDL start without a display, and the last argument 1
    // overwrites any value already in the environment, so every run uses the same driver.
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    context_ = std::make_unique<rex::ui::SDLWindowedAppContext>();
    // An ASSERT in SetUp stops the test before its body runs, so no test ever touches a context
    // that failed to start.
    ASSERT_TRUE(context_->Initialize());
  }

  // Runs pending jobs until done() holds (or a generous deadline passes).
  template <typename Done>
  void PumpUntil(Done done) {
    // The 10-second deadline keeps a job that never arrives from hanging the run; the caller's
    // next checks then fail instead.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      context_->ExecutePendingFunctionsFromUIThread();
      // The 1 ms sleep keeps the loop from spinning hard while another thread is still queuing or
      // waiting.
      std::this_thread::sleep_for(1ms);
    }
  }

  // This is a unique_ptr so a test can destroy the context mid-test or swap in a fresh one.
  std::unique_ptr<rex::ui::SDLWindowedAppContext> context_;
};

// Both posting calls feed one queue. Even on the UI thread, neither runs before
// ExecutePendingFunctionsFromUIThread, and one drain runs them as 1, 2, 3.
TEST_F(UiContext, JobsRunInPostingOrderWhicheverWayTheyWerePosted) {
  std::vector<int> order;
  context_->CallInUIThread([&] { order.push_back(1); });
  context_->CallInUIThreadDeferred([&] { order.push_back(2); });
  context_->CallInUIThread([&] { order.push_back(3); });
  EXPECT_TRUE(order.empty()) << "a job ran before the UI thread asked for it";
  context_->ExecutePendingFunctionsFromUIThread();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// A job queued while a drain is running must wait: the first drain gives {1, 2}, and only the
// second drain appends 3.
TEST_F(UiContext, JobPostedByARunningJobWaitsForTheNextTurn) {
  std::vector<int> order;
  context_->CallInUIThread([&] {
    order.push_back(1);
    context_->CallInUIThreadDeferred([&] { order.push_back(3); });
  });
  context_->CallInUIThread([&] { order.push_back(2); });
  context_->ExecutePendingFunctionsFromUIThread();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  context_->ExecutePendingFunctionsFromUIThread();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// Four threads post 200 jobs each. Jobs from different threads may interleave, but each thread's
// indices must arrive sorted from 0 to 199.
TEST_F(UiContext, EachPostingThreadKeepsItsOwnOrder) {
  constexpr int kThreads = 4, kJobs = 200;
  std::vector<std::vector<int>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // t and i are copied into each job because the loop variables change. seen is shared, but
      // each job writes only its own seen[t].
      for (int i = 0; i < kJobs; ++i) context_->CallInUIThread([&, t, i] { seen[t].push_back(i); });
    });
  }
  // Joining first means all 800 jobs are queued before the single drain on the next line, so that
  // one call must run them all.
  for (auto& thread : threads) thread.join();
  context_->ExecutePendingFunctionsFromUIThread();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), size_t(kJobs));
    EXPECT_TRUE(std::is_sorted(seen[t].begin(), seen[t].end())) << "thread " << t;
  }
}

TEST_F(UiContext, SynchronousJobOnTheUIThreadRunsAtOnce) {
  bool ran = false;
  // The fixture built the context on this thread, so the test thread counts as the UI thread.
  EXPECT_TRUE(context_->IsInUIThread());
  EXPECT_TRUE(context_->CallInUIThreadSynchronous([&] { ran = true; }));
  EXPECT_TRUE(ran);
}

// From another thread the synchronous call blocks until a UI-thread pump runs the job. The job
// sees IsInUIThread true, and the caller then gets true.
TEST_F(UiContext, SynchronousJobFromAnotherThreadWaitsUntilTheUIThreadRanIt) {
  std::atomic<bool> ran{false};
  std::atomic<bool> returned{false};
  auto result = std::async(std::launch::async, [&] {
    bool ok = context_->CallInUIThreadSynchronous([&] {
      EXPECT_TRUE(context_->IsInUIThread());
      ran = true;
    });
    returned = true;
    return ok;
  });
  // 50 ms gives the async caller time to queue its job and block, so returned still being false
  // shows it is waiting.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned) << "the caller did not wait for the UI thread";
  PumpUntil([&] { return returned.load(); });
  EXPECT_TRUE(result.get());
  EXPECT_TRUE(ran);
}

TEST_F(UiContext, SynchronousJobAfterQuitIsRefused) {
  context_->QuitFromUIThread();
  bool ran = false;
  // Nothing pumps here, so .get() only returns because a context that has quit refuses the call at
  // once with false.
  bool ok = std::async(std::launch::async, [&] { return context_->CallInUIThreadSynchronous([&] { ran = true; }); })
                .get();
  EXPECT_FALSE(ok);
  // Even a later drain must not run the refused job.
  context_->ExecutePendingFunctionsFromUIThread();
  EXPECT_FALSE(ran);
}

TEST_F(UiContext, SynchronousCallerIsReleasedWhenTheContextGoesAway) {
  std::atomic<bool> ran{false};
  std::atomic<bool> calling{false};
  // The raw pointer is captured because context_ is reset while the call is still blocked; reading
  // the member then would give null.
  auto result = std::async(std::launch::async, [&, context = context_.get()] {
    calling = true;
    return context->CallInUIThreadSynchronous([&] { ran = true; });
  });
  while (!calling) std::this_thread::yield();
  std::this_thread::sleep_for(100ms);  // the job is queued well before this
  // The context is destroyed on the UI thread while the caller still waits; the caller must then
  // be woken with false and the job never run.
  context_.reset();
  // wait_for bounds the check, so a caller that is never released fails the ASSERT instead of
  // blocking forever in get().
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready) << "the caller still waits";
  EXPECT_FALSE(result.get());
  EXPECT_FALSE(ran);
}

// The deferred job queued before the loop runs first. The job posted from another thread 50 ms
// later runs second and quits, after which the loop returns 0.
TEST_F(UiContext, MessageLoopRunsJobsAndReturnsZeroAfterQuit) {
  std::vector<int> order;
  context_->CallInUIThreadDeferred([&] { order.push_back(1); });
  std::thread poster([&] {
    std::this_thread::sleep_for(50ms);
    context_->CallInUIThread([&] {
      order.push_back(2);
      context_->QuitFromUIThread();
    });
  });
  EXPECT_EQ(context_->RunMainMessageLoop(), 0);
  poster.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

// Counts close requests and closings. allow_ is the answer to OnCloseRequested, which decides
// whether the window goes on to close.
class CloseListener : public rex::ui::WindowListener {
 public:
  explicit CloseListener(bool allow) : allow_(allow) {}
  bool OnCloseRequested(rex::ui::UIEvent&) override {
    ++requests;
    return allow_;
  }
  void OnClosing(rex::ui::UIEvent&) override { ++closings; }
  int requests = 0;
  int closings = 0;

 private:
  bool allow_;
};

// An SDL quit event must become one close request to the open window, not an end of the loop. The
// loop only ends when the quitter quits about 300 ms later, which the 250 ms check (slack for
// timer granularity) proves.
TEST_F(UiContext, SdlQuitRequestGoesToTheWindowsCloseAndDoesNotEndTheLoop) {
  for (bool allow : {false, true}) {
    SCOPED_TRACE(allow ? "closing allowed" : "closing refused");
    {
      // The inner scope destroys the window and listener before the context they used is replaced
      // below.
      auto window = rex::ui::Window::Create(*context_, "quit");
      CloseListener listener(allow);
      window->AddListener(&listener);
      ASSERT_TRUE(window->Open());
      rex::ui::testing::PushQuitEvent();
      std::thread quitter([&] {
        std::this_thread::sleep_for(300ms);
        // The quit is posted as a UI-thread job because QuitFromUIThread belongs to the UI thread.
        context_->CallInUIThread([&] { context_->QuitFromUIThread(); });
      });
      auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(context_->RunMainMessageLoop(), 0);
      quitter.join();
      EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms) << "the quit request ended the loop";
      EXPECT_EQ(listener.requests, 1);
      EXPECT_EQ(listener.closings, allow ? 1 : 0);
      // A refused request leaves the window open; an allowed one closes it.
      EXPECT_EQ(window->IsOpen(), !allow);
    }
    // A context that was asked to quit stays so: the next round gets a fresh one.
    context_ = std::make_unique<rex::ui::SDLWindowedAppContext>();
    ASSERT_TRUE(context_->Initialize());
  }
}

// A close event aimed at one window must close only that window: the other window's listener sees
// no request at all. The quit job is queued before the loop starts, and the test expects the
// pushed event to be handled within that same run.
TEST_F(UiContext, WindowManagerCloseRequestClosesOnlyThatWindow) {
  {
    auto closing = rex::ui::Window::Create(*context_, "closing");
    auto staying = rex::ui::Window::Create(*context_, "staying");
    CloseListener closing_listener(true), staying_listener(true);
    closing->AddListener(&closing_listener);
    staying->AddListener(&staying_listener);
    ASSERT_TRUE(closing->Open());
    ASSERT_TRUE(staying->Open());
    rex::ui::testing::PushWindowCloseEvent(*closing);
    context_->CallInUIThread([&] { context_->QuitFromUIThread(); });
    EXPECT_EQ(context_->RunMainMessageLoop(), 0);
    EXPECT_EQ(closing_listener.closings, 1);
    EXPECT_FALSE(closing->IsOpen());
    EXPECT_EQ(staying_listener.requests, 0);
    EXPECT_TRUE(staying->IsOpen());
  }
}

}  // namespace
