// Ends an application in a test the way main does.
#pragma once

#include <memory>

namespace zq6test {

// The pending UI jobs of the application's context run, then OnDestroy, then the application is
// deleted; nothing when there is none.
template <typename App>
void TearDownLikeMain(std::unique_ptr<App>& app) {
  if (!app) return;
  app->app_context().ExecutePendingFunctionsFromUIThread();
  app->OnDestroy();
  app.reset();
}

}  // namespace zq6test
