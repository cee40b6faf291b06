// Process entry of zq6: the SDK's windowed-app frame around the application the program is built as.
#include <cstdio>

#include <rex/cvar.h>
#include <rex/logging.h>

#include "app/rex_app.h"
#include "app/windowed_app.h"

// Until the game application is linked in, the program runs the bare application base: it opens the
// window and stops at runtime construction with its own message. The game application's strong
// definition replaces this one.
__attribute__((weak)) rex::ui::WindowedApp::Creator rex::ui::GetWindowedAppCreator() {
  return [](WindowedAppContext& context) -> std::unique_ptr<WindowedApp> {
    std::fputs("zq6: this build has no game application; running the bare application frame\n", stderr);
    return std::make_unique<rex::ReXApp>(context, "zq6");
  };
}

int main(int argc, char** argv) {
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
  app->OnDestroy();
  app.reset();
  return status;
}
