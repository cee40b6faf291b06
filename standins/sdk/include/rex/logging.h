// Logging of the SDK runtime, over spdlog: one logger per log category, all writing to the same sinks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

namespace rex {

// Level names are spdlog's: "trace", "debug", "info", "warn" (or "warning"), "error" (or "err"),
// "critical", "off". An unknown name leaves the level as it was, with one warning line.
struct LogConfig {
  std::string app_name;                                 // names the log file (below)
  std::filesystem::path log_folder;                     // empty: no log file
  std::string level = "info";                           // level of every category without its own
  std::map<std::string, std::string> category_levels;  // category name -> level name
  bool log_to_stderr = true;
};

// Starts logging to standard error at level info; lines logged before it also go to standard error.
void InitLoggingEarly();

// The [log] table of a TOML configuration file: category name -> level name. A missing or unreadable
// file gives an empty map (LoadConfig of rex::cvar reports unreadable files).
std::map<std::string, std::string> ParseCategoryLevelsFromConfig(const std::filesystem::path& path);

LogConfig BuildLogConfig(const std::string& level, const std::map<std::string, std::string>& category_levels);

// Flags the user gave on the command line or in the environment win over the configuration: a
// log_level set there replaces the level; log_verbose turns exactly "info" into "trace".
void ApplyLogCvarOverrides(LogConfig& config);

// Replaces the standard sinks with standard error and the session's file
// <log_folder>/<app_name>_<YYYYmmdd-HHMMSS>.log (local start time; appended to, never truncated; the
// folder is created). A file that cannot be made is reported in one line and logging goes on without
// it. Sinks added with AddSink stay.
void InitLogging(const LogConfig& config);

// From now on a change of the flag log_level sets the level of every category without its own.
void RegisterLogLevelCallback();

// Adds a sink to every logger, those that exist and those made later.
void AddSink(std::shared_ptr<spdlog::sinks::sink> sink);

// The id of the category called name, made on first use; the same name always gives the same id.
// Ids start at 1, so 0 is never a category.
uint16_t RegisterLogCategory(std::string_view name);

// The logger of a category (named after it), or null for an id RegisterLogCategory never gave.
// Loggers live until the process ends.
spdlog::logger* GetLoggerRaw(uint16_t id);

void FlushLogging();

}  // namespace rex
