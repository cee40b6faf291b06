// Process entry of zq6: the SDK's windowed-app frame around the application the program is built as.
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include <rex/cvar.h>
#include <rex/logging.h>

#include "os/windowed_app.h"
#include "rt/fatal_end.h"
#include "rt/process_end.h"

namespace {

// Writes the system refuses fail with their error instead of ending the program, and reach the failure
// path of whatever made them:
// - SIGPIPE, a write to a connection whose reader went away (EPIPE): the X server's, which another client
//   may end (the lost connection then closes the windows as a close request would), and an output nobody
//   reads any more;
// - SIGXFSZ, a write or a resize past the user's file-size limit (EFBIG): the guest memory file (the
//   runtime then makes its own guest memory), a saved settings file, a log or a dump.
// Handlers rather than SIG_IGN, so that the programs zq6 starts get the defaults back.
void FailRefusedWrites() {
  struct sigaction action = {};
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
  sigaction(SIGXFSZ, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything can fail: an uncaught exception or a crash ends with a "FATAL: " line.
  zq6rt::InstallFatalReports();
  FailRefusedWrites();
  std::vector<std::string> positional = rex::cvar::Init(argc, argv);
  rex::cvar::ApplyEnvironment();
  rex::InitLoggingEarly();

  int status = 1;
  rex::ui::SDLWindowedAppContext context;
  if (!context.Initialize()) return 1;

  std::unique_ptr<rex::ui::WindowedApp> app = rex::ui::GetWindowedAppCreator()(context);
  app->SetParsedPositionalOptions(rex::ui::PairPositionalOptions(app->GetPositionalOptions(), positional));
  if (app->OnInitialize()) status = context.RunMainMessageLoop();
  app->app_context().ExecutePendingFunctionsFromUIThread(false);
  if (app->startup_failed()) status = 1;
  // Also the status of a quick end during the teardown (a GPU thread that would not stop).
  zq6rt::SetExitStatus(status);
  app->OnDestroy();
  app.reset();
  return status;
}
