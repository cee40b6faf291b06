// Runs the trace driver in a child process and reads the three files it leaves: the raw events, the
// metadata and the counters (a small JSON reader for the shapes the tracer writes).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "rt/boundary_trace.h"
#include "support/read_file.h"

extern char** environ;

namespace zq6test {

using zq6rt::trace::TraceEvent;

struct DriverRun {
  pid_t pid = -1;
  int status = -1;
  std::string err;  // its standard error
  std::string out;  // its standard output
};

// Runs the driver with the commands, the parent's environment minus the tracer's variables, plus `env`
// ("NAME=value" entries).
inline DriverRun RunDriver(const std::filesystem::path& dir, const std::vector<std::string>& commands,
                           const std::vector<std::string>& env) {
  std::vector<std::string> args{ZQ6_TRACE_DRIVER};
  args.insert(args.end(), commands.begin(), commands.end());
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "ZQ6_BOUNDARY_TRACE", 18) != 0) vars.emplace_back(*e);
  }
  vars.insert(vars.end(), env.begin(), env.end());
  const auto pointers = [](std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (std::string& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
  };
  std::vector<char*> argv = pointers(args);
  std::vector<char*> envp = pointers(vars);
  const std::string err_path = (dir / "driver.err").string();
  const std::string out_path = (dir / "driver.out").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  DriverRun run;
  const int failed = posix_spawn(&run.pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(failed, 0) << "cannot start " << argv[0];
  if (failed == 0) waitpid(run.pid, &run.status, 0);
  run.err = ReadWhole(err_path);
  run.out = ReadWhole(out_path);
  return run;
}

// The events file as records; fails the test when its size is not a whole number of records.
inline std::vector<TraceEvent> ReadEvents(const std::filesystem::path& path) {
  const std::string bytes = ReadWhole(path);
  EXPECT_EQ(bytes.size() % sizeof(TraceEvent), 0u) << "events file of " << bytes.size() << " bytes";
  std::vector<TraceEvent> events(bytes.size() / sizeof(TraceEvent));
  std::memcpy(events.data(), bytes.data(), events.size() * sizeof(TraceEvent));
  return events;
}

// A JSON value of the tracer's files: number, string, array or object (members in file order).
struct Json {
  enum class Type { kNumber, kString, kArray, kObject } type = Type::kNumber;
  int64_t number = 0;
  std::string text;
  std::vector<Json> items;
  std::vector<std::pair<std::string, Json>> members;

  const Json* Find(const std::string& key) const {
    for (const auto& [name, value] : members) {
      if (name == key) return &value;
    }
    return nullptr;
  }
};

class JsonReader {
 public:
  explicit JsonReader(std::string text) : text_(std::move(text)) {}

  // Parses one compact value followed by exactly one line feed; false on anything else.
  bool Document(Json* out) { return Value(out) && pos_ + 1 == text_.size() && text_[pos_] == '\n'; }

 private:
  bool Eat(char c) { return pos_ < text_.size() && text_[pos_] == c && (++pos_, true); }

  bool Value(Json* out) {
    if (pos_ >= text_.size()) return false;
    const char c = text_[pos_];
    if (c == '"') return out->type = Json::Type::kString, String(&out->text);
    if (c == '[') return out->type = Json::Type::kArray, Items(out);
    if (c == '{') return out->type = Json::Type::kObject, Members(out);
    return out->type = Json::Type::kNumber, Number(&out->number);
  }

  bool Number(int64_t* out) {
    const bool negative = Eat('-');
    const size_t start = pos_;
    int64_t value = 0;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9')
      value = value * 10 + (text_[pos_++] - '0');
    *out = negative ? -value : value;
    return pos_ > start;
  }

  bool String(std::string* out) {
    if (!Eat('"')) return false;
    while (pos_ < text_.size() && text_[pos_] != '"') {
      if (text_[pos_] == '\\') {
        if (++pos_ >= text_.size() || (text_[pos_] != '"' && text_[pos_] != '\\')) return false;
      } else if (static_cast<unsigned char>(text_[pos_]) <= 0x20 && text_[pos_] != ' ') {
        return false;  // the tracer writes control bytes as blanks
      }
      *out += text_[pos_++];
    }
    return Eat('"');
  }

  bool Items(Json* out) {
    Eat('[');
    if (Eat(']')) return true;
    do {
      out->items.emplace_back();
      if (!Value(&out->items.back())) return false;
    } while (Eat(','));
    return Eat(']');
  }

  bool Members(Json* out) {
    Eat('{');
    if (Eat('}')) return true;
    do {
      std::string key;
      Json value;
      if (!String(&key) || !Eat(':') || !Value(&value)) return false;
      out->members.emplace_back(std::move(key), std::move(value));
    } while (Eat(','));
    return Eat('}');
  }

  std::string text_;
  size_t pos_ = 0;
};

inline Json ReadJson(const std::filesystem::path& path) {
  Json json;
  EXPECT_TRUE(JsonReader(ReadWhole(path)).Document(&json)) << path << " is not one compact JSON line";
  return json;
}

}  // namespace zq6test
