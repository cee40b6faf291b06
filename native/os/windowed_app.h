// The base of every application of the program, run by main in the SDK's windowed-app frame. It stands on
// the ground floor since the game application (native/app) and the launcher, a floor below it, both derive
// from it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <rex/ui/windowed_app_context.h>

namespace rex::ui {

class WindowedApp {
 public:
  using Creator = std::function<std::unique_ptr<WindowedApp>(WindowedAppContext& context)>;

  WindowedApp(const WindowedApp&) = delete;
  WindowedApp& operator=(const WindowedApp&) = delete;
  virtual ~WindowedApp();

  // The start-up sequence; false ends the process with status 1 without running the message loop.
  virtual bool OnInitialize() = 0;
  // Runs after the message loop (or a failed OnInitialize), before the application is deleted.
  virtual void OnDestroy() {}

  WindowedAppContext& app_context() const { return app_context_; }
  const std::string& GetName() const { return name_; }
  const std::vector<std::string>& GetPositionalOptions() const { return positional_options_; }
  const std::map<std::string, std::string>& parsed_positional_options() const { return parsed_positional_options_; }
  void SetParsedPositionalOptions(std::map<std::string, std::string> options) {
    parsed_positional_options_ = std::move(options);
  }
  // True once a start-up step that runs inside the message loop has failed (the module launch, or the
  // runtime construction of a resumed start-up): the process then ends with status 1, not the loop's 0.
  bool startup_failed() const { return startup_failed_; }

 protected:
  void MarkStartupFailed() { startup_failed_ = true; }

  WindowedApp(WindowedAppContext& app_context, std::string name, std::string positional_options_usage = {},
              std::vector<std::string> positional_options = {});

 private:
  WindowedAppContext& app_context_;
  std::string name_;
  std::string positional_options_usage_;
  std::vector<std::string> positional_options_;
  std::map<std::string, std::string> parsed_positional_options_;
  bool startup_failed_ = false;
};

// Pairs leftover command-line arguments with declared option names, in order; surplus arguments and
// surplus names are ignored, and a name declared twice keeps the later argument.
std::map<std::string, std::string> PairPositionalOptions(const std::vector<std::string>& names,
                                                         const std::vector<std::string>& arguments);

// The application the program is built as; its creator never returns none.
WindowedApp::Creator GetWindowedAppCreator();

}  // namespace rex::ui
