// The application's log category and the sink that keeps the latest log lines for the console overlay.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>

#include <rex/ui/overlay_dialogs.h>

namespace rex {

namespace log {
// The id of the log category "core", registered on first use.
uint16_t core();
}  // namespace log

struct LogEntry {
  int level = 2;
  std::string logger_name;  // the log category
  std::string text;         // as the sink's formatter renders it, without trailing line breaks
};

class LogCaptureSink final : public spdlog::sinks::base_sink<std::mutex>, public ui::LogLineSource {
 public:
  static constexpr uint64_t kCapacity = 2048;

  // Oldest first, under the sink's own mutex.
  void VisitLines(const std::function<void(int level, std::string_view logger, std::string_view text)>& visit)
      const override;

  struct Counters {
    uint64_t write_index;
    uint64_t fill_count;
    uint64_t total_count;
  };
  Counters counters() const;
  // The entry in ring slot index (0 to kCapacity - 1), copied under the sink's mutex.
  LogEntry entry(uint64_t index) const;

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override;
  void flush_() override {}

 private:
  mutable std::mutex ring_mutex_;
  std::array<LogEntry, kCapacity> ring_;
  uint64_t write_index_ = 0;
  uint64_t fill_count_ = 0;
  uint64_t total_count_ = 0;
};

}  // namespace rex
