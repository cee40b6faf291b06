// Helpers of the SDK stand-in's tests: a log sink that keeps lines, scoped environment variables and
// flags registered for one test.
#pragma once

#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <rex/cvar.h>
#include <rex/logging.h>
#include <spdlog/sinks/base_sink.h>

namespace sdk_test {

struct CapturedLine {
  std::string logger;
  spdlog::level::level_enum level;
  std::string text;
};

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<CapturedLine> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // The lines of one category that contain needle.
  std::vector<CapturedLine> Matching(const std::string& logger, const std::string& needle) {
    std::vector<CapturedLine> found;
    for (CapturedLine& line : Lines()) {
      if (line.logger == logger && line.text.find(needle) != std::string::npos) found.push_back(std::move(line));
    }
    return found;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back({std::string(msg.logger_name.begin(), msg.logger_name.end()), msg.level,
                      std::string(msg.payload.begin(), msg.payload.end())});
  }
  void flush_() override {}

 private:
  std::vector<CapturedLine> lines_;
};

// A fresh sink added to the SDK logger (sinks cannot be removed: each test adds its own).
inline std::shared_ptr<CaptureSink> AddCaptureSink() {
  auto sink = std::make_shared<CaptureSink>();
  rex::AddSink(sink);
  return sink;
}

// A flag of the test's own, unregistered at the end of the scope. Like the program's flags, its storage
// may be read through a registry snapshot while the registry sets it.
class TestFlag {
 public:
  // int32 flags read an optional "-" and digits (trailing characters ignored), as the program's do.
  TestFlag(std::string name, int32_t type, std::string default_text)
      : name_(std::move(name)), value_(std::make_shared<Storage>()) {
    value_->text = default_text;
    rex::cvar::FlagEntry entry;
    entry.name = name_;
    entry.type = type;
    entry.category = "Test";
    entry.help = "test flag " + name_;
    auto value = value_;
    entry.parse = [value, type](std::string_view text) {
      if (type == rex::cvar::kTypeInt32) {
        long number = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
        if (error != std::errc()) return false;
        value->Set(std::to_string(number));
      } else {
        value->Set(std::string(text));
      }
      return true;
    };
    entry.format = [value] { return value->Get(); };
    entry.default_text = std::move(default_text);
    registered_ = rex::cvar::RegisterFlag(std::move(entry));
  }
  ~TestFlag() {
    if (registered_) rex::cvar::UnregisterFlag(name_);
  }
  TestFlag(const TestFlag&) = delete;
  TestFlag& operator=(const TestFlag&) = delete;

  const std::string& name() const { return name_; }
  bool registered() const { return registered_; }
  std::string value() const { return rex::cvar::GetFlagByName(name_); }

 private:
  struct Storage {
    std::mutex mutex;
    std::string text;
    void Set(std::string value) {
      std::lock_guard lock(mutex);
      text = std::move(value);
    }
    std::string Get() {
      std::lock_guard lock(mutex);
      return text;
    }
  };
  std::string name_;
  std::shared_ptr<Storage> value_;
  bool registered_ = false;
};

}  // namespace sdk_test
