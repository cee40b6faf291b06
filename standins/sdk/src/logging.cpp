// The SDK logger: one spdlog logger per category, all feeding one distributing sink, so a sink added
// once reaches every category, also those made later.
#include <rex/logging.h>

#include <array>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include <rex/cvar.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <toml++/toml.h>

#include "config_text.h"
#include "sdk_log.h"

namespace rex {
namespace {

using Level = spdlog::level::level_enum;
using SinkPtr = std::shared_ptr<spdlog::sinks::sink>;

// The stderr pattern colours the level (%^ to %$); the file pattern adds the date and thread id.
constexpr const char* kStderrPattern = "[%H:%M:%S.%e] [%n] [%^%l%$] %v";
constexpr const char* kFilePattern = "[%Y-%m-%d %H:%M:%S.%e] [%t] [%n] [%l] %v";
// The config table whose string entries give per-category levels.
constexpr std::string_view kLogTable = "log";

// Every member is guarded by mutex. All loggers write to the one dist sink, so replacing its sinks
// reaches every category at once.
struct LogState {
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::vector<SinkPtr> standard;  // standard error and the session's file
  std::vector<SinkPtr> added;     // AddSink's, kept across InitLogging
  // Index is the category id minus one; id 0 means no logger.
  std::vector<std::shared_ptr<spdlog::logger>> loggers;  // category id - 1
  std::unordered_map<std::string, uint16_t> ids;
  Level level = Level::info;
  std::unordered_map<std::string, Level> category_levels;

  // Starts with standard error alone, so anything logged before InitLogging is still seen.
  LogState() {
    standard.push_back(MakeStderrSink());
    dist->set_sinks(standard);
  }

  static SinkPtr MakeStderrSink() {
    auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
    sink->set_pattern(kStderrPattern);
    return sink;
  }

  Level LevelOf(const std::string& category) const {
    auto it = category_levels.find(category);
    return it == category_levels.end() ? level : it->second;
  }

  // Called after every level change, with mutex held.
  void UpdateLoggerLevels() {
    for (const auto& logger : loggers) logger->set_level(LevelOf(logger->name()));
  }

  // Standard sinks first, then AddSink's, so replacing standard keeps the added ones.
  void UpdateSinks() {
    std::vector<SinkPtr> sinks = standard;
    sinks.insert(sinks.end(), added.begin(), added.end());
    dist->set_sinks(std::move(sinks));
  }
};

// Never destroyed: other threads may log while the process ends.
LogState& State() {
  static LogState* state = new LogState;
  return *state;
}

// Exact, case-sensitive match, with "warning" and "err" as aliases; anything else is nullopt so
// callers can keep the current level.
std::optional<Level> ParseLevel(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, Level>, 9> kNames = {{
      {"trace", Level::trace}, {"debug", Level::debug}, {"info", Level::info},
      {"warn", Level::warn}, {"warning", Level::warn}, {"error", Level::err}, {"err", Level::err},
      {"critical", Level::critical}, {"off", Level::off},
  }};
  for (const auto& [text, level] : kNames) {
    if (text == name) return level;
  }
  return std::nullopt;
}

std::string UnknownLevelLine(std::string_view what, std::string_view name) {
  return fmt::format("unknown log level \"{}\" for {}; level unchanged", name, what);
}

// For example app "game" gives game_<YYYYmmdd-HHMMSS>.log; an empty name uses "rex".
std::string SessionFileName(const std::string& app_name) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  return fmt::format("{}_{}.log", app_name.empty() ? "rex" : app_name, stamp);
}

// The session's log file, or null with the reason in error.
SinkPtr MakeFileSink(const LogConfig& config, std::string& error) {
  // A failure here is not reported on its own; it surfaces when opening the file throws below.
  // Opening appends rather than truncating.
  std::error_code folder_error;
  std::filesystem::create_directories(config.log_folder, folder_error);
  std::filesystem::path path = config.log_folder / SessionFileName(config.app_name);
  try {
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path.string(), /*truncate=*/false);
    sink->set_pattern(kFilePattern);
    return sink;
  } catch (const spdlog::spdlog_ex& e) {
    error = fmt::format("cannot write the log file {}: {}; logging without it", path.string(), e.what());
    return nullptr;
  }
}

// Only the global level changes; category overrides still win.
void SetLevelFromFlag(const std::string& text) {
  std::optional<Level> level = ParseLevel(text);
  if (!level) {
    // Logged before taking the mutex: SdkLogger registers the category under that same mutex.
    detail::SdkLogger("log").warn("{}", UnknownLevelLine("log_level", text));
    return;
  }
  LogState& state = State();
  std::lock_guard lock(state.mutex);
  state.level = *level;
  state.UpdateLoggerLevels();
}

}  // namespace

// Unlike SetLevelFromFlag, an unknown or empty flag resets the level to info instead of keeping
// it.
void InitLoggingEarly() {
  LogState& state = State();
  std::optional<Level> level = ParseLevel(cvar::GetFlagByName("log_level"));
  std::lock_guard lock(state.mutex);
  state.level = level.value_or(Level::info);
  state.UpdateLoggerLevels();
}

// A missing or unparsable file gives an empty map without a message, and non-string entries of the
// table are skipped.
std::map<std::string, std::string> ParseCategoryLevelsFromConfig(const std::filesystem::path& path) {
  std::map<std::string, std::string> levels;
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return levels;
  toml::table table;
  std::string reason;
  if (!config::ParseFile(path.string(), &table, &reason)) return levels;  // LoadConfig reports the file
  if (const toml::table* log = table[kLogTable].as_table()) {
    for (auto&& [category, value] : *log) {
      if (auto text = value.value<std::string>()) levels.emplace(category.str(), *text);
    }
  }
  return levels;
}

LogConfig BuildLogConfig(const std::string& level, const std::map<std::string, std::string>& category_levels) {
  LogConfig config;
  config.level = level;
  config.category_levels = category_levels;
  return config;
}

// Only a level from the command line or environment replaces the config's. log_verbose lifts an
// "info" level to "trace", but leaves any other explicit level.
void ApplyLogCvarOverrides(LogConfig& config) {
  cvar::Source source = cvar::GetFlagSource("log_level");
  if (source == cvar::Source::kCommandLine || source == cvar::Source::kEnvironment) {
    config.level = cvar::GetFlagByName("log_level");
  }
  if (cvar::GetFlagByName("log_verbose") == "true" && config.level == "info") config.level = "trace";
}

// Sinks are made and levels parsed outside the lock. A file that cannot be opened, or an unknown
// level, becomes a warning and is skipped; an unknown global level keeps the current one. Category
// levels are replaced as a whole.
void InitLogging(const LogConfig& config) {
  std::vector<SinkPtr> standard;
  if (config.log_to_stderr) standard.push_back(LogState::MakeStderrSink());
  std::vector<std::string> warnings;
  if (!config.log_folder.empty()) {
    std::string error;
    if (SinkPtr file = MakeFileSink(config, error)) {
      standard.push_back(std::move(file));
    } else {
      warnings.push_back(std::move(error));
    }
  }
  std::optional<Level> level = ParseLevel(config.level);
  if (!level) warnings.push_back(UnknownLevelLine("the log", config.level));
  std::unordered_map<std::string, Level> category_levels;
  for (const auto& [category, name] : config.category_levels) {
    if (std::optional<Level> category_level = ParseLevel(name)) {
      category_levels.emplace(category, *category_level);
    } else {
      warnings.push_back(UnknownLevelLine("category " + category, name));
    }
  }
  {
    LogState& state = State();
    std::lock_guard lock(state.mutex);
    // Standard error is kept only when log_to_stderr is set; sinks from AddSink survive through
    // UpdateSinks.
    state.standard = std::move(standard);
    state.UpdateSinks();
    if (level) state.level = *level;
    state.category_levels = std::move(category_levels);
    state.UpdateLoggerLevels();
  }
  // Warnings go out after the lock is released, since SdkLogger takes the same mutex.
  for (const std::string& warning : warnings) detail::SdkLogger("log").warn("{}", warning);
}

void RegisterLogLevelCallback() {
  static std::once_flag once;
  // call_once keeps repeated calls from registering the callback twice.
  std::call_once(once, [] {
    cvar::RegisterChangeCallback("log_level", [](const std::string&, const std::string& text) {
      SetLevelFromFlag(text);
    });
  });
}

// Kept in added so that a later InitLogging, which rebuilds the sink list, still includes it.
void AddSink(std::shared_ptr<spdlog::sinks::sink> sink) {
  if (!sink) return;
  LogState& state = State();
  std::lock_guard lock(state.mutex);
  state.added.push_back(sink);
  state.dist->add_sink(std::move(sink));
}

// Ids start at 1 and a name always maps to the same id. A new logger takes its category's level or
// the global one and flushes at warn and above.
uint16_t RegisterLogCategory(std::string_view name) {
  LogState& state = State();
  std::lock_guard lock(state.mutex);
  std::string key(name);
  if (auto it = state.ids.find(key); it != state.ids.end()) return it->second;
  // Caps ids at 65535, leaving 0 free to mean that no id was given.
  if (state.loggers.size() >= std::numeric_limits<uint16_t>::max()) return 0;
  auto logger = std::make_shared<spdlog::logger>(key, state.dist);
  logger->set_level(state.LevelOf(key));
  logger->flush_on(Level::warn);
  state.loggers.push_back(std::move(logger));
  auto id = static_cast<uint16_t>(state.loggers.size());
  state.ids.emplace(std::move(key), id);
  return id;
}

// Loggers are only ever appended and the state is never destroyed, so the pointer stays valid.
spdlog::logger* GetLoggerRaw(uint16_t id) {
  LogState& state = State();
  std::lock_guard lock(state.mutex);
  if (id == 0 || id > state.loggers.size()) return nullptr;
  return state.loggers[id - 1].get();
}

void FlushLogging() { State().dist->flush(); }

namespace detail {

// Registers the category on first use.
spdlog::logger& SdkLogger(std::string_view category) {
  if (spdlog::logger* logger = GetLoggerRaw(RegisterLogCategory(category))) return *logger;
  // Has no sinks, so its messages go nowhere.
  static spdlog::logger silent("silent");  // only when every category id is taken
  return silent;
}

}  // namespace detail
}  // namespace rex
