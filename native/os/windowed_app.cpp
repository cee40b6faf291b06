/*
 * Keeps the context, name and positional option declarations given at construction; the parsed
 * options are stored separately, later. PairPositionalOptions matches names to arguments by index,
 * up to the shorter list: names {a, b} with arguments {x} give {a: x}.
 */
#include "os/windowed_app.h"

#include <algorithm>

namespace rex::ui {

WindowedApp::WindowedApp(WindowedAppContext& app_context, std::string name, std::string positional_options_usage,
                         std::vector<std::string> positional_options)
    : app_context_(app_context), name_(std::move(name)),
      positional_options_usage_(std::move(positional_options_usage)),
      positional_options_(std::move(positional_options)) {}

WindowedApp::~WindowedApp() = default;

std::map<std::string, std::string> PairPositionalOptions(const std::vector<std::string>& names,
                                                         const std::vector<std::string>& arguments) {
  std::map<std::string, std::string> options;
  size_t count = std::min(names.size(), arguments.size());
  for (size_t i = 0; i < count; ++i) options[names[i]] = arguments[i];
  return options;
}

}  // namespace rex::ui
