/*
 * Keeps the most recent kCapacity formatted log lines in a fixed ring for the console overlay.
 * sink_it_ overwrites the oldest slot, and VisitLines, counters and entry read the ring. Each of
 * them takes ring_mutex_, which is separate from the spdlog base sink's own mutex.
 */
#include "app/log_capture_sink.h"

#include <rex/logging.h>

namespace rex {

uint16_t log::core() {
  static const uint16_t id = RegisterLogCategory("core");
  return id;
}

void LogCaptureSink::sink_it_(const spdlog::details::log_msg& message) {
  std::string logger_name(message.logger_name.data(), message.logger_name.size());
  spdlog::memory_buf_t formatted;
  formatter_->format(message, formatted);
  std::string text(formatted.data(), formatted.size());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();

  std::lock_guard lock(ring_mutex_);
  LogEntry& slot = ring_[write_index_];
  slot.level = static_cast<int>(message.level);
  slot.logger_name = std::move(logger_name);
  slot.text = std::move(text);
  // total_count_ keeps counting after the ring is full, so subtracting fill_count_ gives how many
  // lines were overwritten.
  write_index_ = (write_index_ + 1) % kCapacity;
  if (fill_count_ < kCapacity) ++fill_count_;
  ++total_count_;
}

void LogCaptureSink::VisitLines(
    const std::function<void(int level, std::string_view logger, std::string_view text)>& visit) const {
  std::lock_guard lock(ring_mutex_);
  // With a full ring and write_index_ 5, (5 + 2048 - 2048) % 2048 = 5 is the oldest slot. Before
  // the first wrap, with 3 lines, it is 0.
  uint64_t first = (write_index_ + kCapacity - fill_count_) % kCapacity;
  for (uint64_t i = 0; i < fill_count_; ++i) {
    const LogEntry& entry = ring_[(first + i) % kCapacity];
    visit(entry.level, entry.logger_name, entry.text);
  }
}

LogCaptureSink::Counters LogCaptureSink::counters() const {
  std::lock_guard lock(ring_mutex_);
  return {write_index_, fill_count_, total_count_};
}

LogEntry LogCaptureSink::entry(uint64_t index) const {
  std::lock_guard lock(ring_mutex_);
  return ring_[index % kCapacity];
}

}  // namespace rex
