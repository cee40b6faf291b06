#include "os/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>

#include "os/thread_start.h"

extern char** environ;

namespace zq6os {

struct Process::State {
  // Reaping and signalling hold this lock: once waitpid has collected the child, its pid (and so its
  // process-group id) may belong to another process at once, so nothing may be signalled after that.
  mutable std::mutex mutex;
  pid_t pid = -1;
  int read_fd = -1;
  bool own_group = false;
  bool reaped = false;
  int wait_status = 0;
  int wait_error = 0;  // errno of a waitpid that failed: the child's outcome is unknown
};

namespace {

void SetText(std::string* out, std::string text) {
  if (out) *out = std::move(text);
}

// The text before the first "=", or the whole entry when it holds none.
std::string_view EntryName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

bool NamedByOptions(std::string_view name, const SpawnOptions& options) {
  return std::ranges::find(options.unset_env, name) != options.unset_env.end() ||
         std::ranges::find(options.env, name, &std::pair<std::string, std::string>::first) != options.env.end();
}

// The host's environment less every name the options remove or set, then the options' pairs in order.
std::vector<std::string> ChildEnvironment(const SpawnOptions& options) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry; ++entry) {
    if (!NamedByOptions(EntryName(*entry), options)) entries.emplace_back(*entry);
  }
  for (const auto& [name, value] : options.env) entries.push_back(name + "=" + value);
  return entries;
}

// The null-terminated pointer vector the spawn call takes; posix_spawnp does not write through it.
std::vector<char*> CVector(const std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (const std::string& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// Starts the child over the pipe `fds`; returns 0 or the spawn's error number.
int Spawn(const SpawnOptions& options, const int fds[2], pid_t* pid) {
  if (options.argv.empty()) return EINVAL;

  // Both pipe ends are close-on-exec, so children that other threads start meanwhile never hold them;
  // duplicating the write end onto 1 and 2 gives this child its own inheritable copies.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);

  // The child starts with no blocked signals and every disposition at its default, whatever the
  // spawning thread had blocked or ignored (a child ignoring SIGTERM could not be stopped).
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&attributes, &signals);
  sigfillset(&signals);
  posix_spawnattr_setsigdefault(&attributes, &signals);
  if (options.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  posix_spawnattr_setflags(&attributes, flags);

  const std::vector<std::string> environment = ChildEnvironment(options);
  const int error = posix_spawnp(pid, options.argv[0].c_str(), &actions, &attributes,
                                 CVector(options.argv).data(), CVector(environment).data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return error;
}

}  // namespace

Process::Process() : state_(std::make_unique<State>()) {}

Process::~Process() {
  if (state_->read_fd >= 0) close(state_->read_fd);
}

bool Process::Start(const SpawnOptions& options, std::string* error) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    SetText(error, "cannot make a pipe");
    return false;
  }
  pid_t pid = -1;
  const int spawn_error = Spawn(options, fds, &pid);
  close(fds[1]);
  if (spawn_error != 0) {
    close(fds[0]);
    SetText(error, std::strerror(spawn_error));
    return false;
  }
  std::lock_guard lock(state_->mutex);
  state_->pid = pid;
  state_->read_fd = fds[0];
  state_->own_group = options.new_process_group;
  return true;
}

int32_t Process::ReadOutput(void* buffer, size_t size, int timeout_ms) {
  const int fd = state_->read_fd;
  if (fd < 0) return -1;
  pollfd waiting{fd, POLLIN, 0};
  const int ready = poll(&waiting, 1, timeout_ms);
  if (ready == 0) return 0;
  if (ready < 0) return errno == EINTR ? 0 : -1;
  // Through the program's own read, which releases write-watched guest pages in the buffer first.
  const ssize_t count = read(fd, buffer, std::min<size_t>(size, INT32_MAX));
  if (count > 0) return static_cast<int32_t>(count);
  if (count == 0) return -1;  // every holder of the write end has closed it
  return (errno == EAGAIN || errno == EINTR) ? 0 : -1;
}

bool Process::Poll(int* exit_code, std::string* text) {
  std::lock_guard lock(state_->mutex);
  State& state = *state_;
  if (state.pid < 0) return true;
  if (!state.reaped) {
    int status = 0;
    pid_t result;
    do {
      result = waitpid(state.pid, &status, WNOHANG);
    } while (result < 0 && errno == EINTR);
    if (result == 0) return false;
    state.reaped = true;
    if (result < 0) {
      state.wait_error = errno;
    } else {
      state.wait_status = status;
    }
  }

  int code;
  if (state.wait_error != 0) {
    // The child is gone (or was collected elsewhere) but how it ended is unknown: never report success.
    code = -1;
    SetText(text, std::string("wait failed: ") + std::strerror(state.wait_error));
  } else if (const int signal_number = state.wait_status & 0x7F; signal_number != 0) {
    code = -signal_number;
    SetText(text, "killed by signal " + std::to_string(signal_number) + " " + strsignal(signal_number));
  } else {
    code = (state.wait_status >> 8) & 0xFF;
    SetText(text, "exit " + std::to_string(code));
  }
  if (exit_code) *exit_code = code;
  return true;
}

void Process::Terminate() { Signal(SIGTERM); }

void Process::Kill() { Signal(SIGKILL); }

void Process::Signal(int signal_number) {
  std::lock_guard lock(state_->mutex);
  if (state_->pid <= 0 || state_->reaped) return;
  // A child outside a group of its own is signalled alone: the group named by its pid does not exist.
  kill(state_->own_group ? -state_->pid : state_->pid, signal_number);
}

void Process::ReapInBackground() {
  std::lock_guard lock(state_->mutex);
  if (state_->read_fd >= 0) close(state_->read_fd);
  state_->read_fd = -1;
  if (state_->pid > 0 && !state_->reaped) {
    DetachOptionalThread("PROCESS reaper thread", [pid = state_->pid] {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    });
  }
  state_->pid = -1;
  state_->reaped = false;
}

bool Process::running() const {
  std::lock_guard lock(state_->mutex);
  return state_->pid > 0 && !state_->reaped;
}

namespace {

// The opener's reaper: drops its output until the pipe ends, then collects it.
void DrainAndReap(std::unique_ptr<Process> opener) {
  char discarded[256];
  while (opener->ReadOutput(discarded, sizeof discarded, 1000) >= 0) {
  }
  int exit_code = 0;
  while (!opener->Poll(&exit_code)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace

bool OpenWithDesktop(const std::string& path) {
  SpawnOptions options;
  options.argv = {"xdg-open", path};
  options.unset_env = {"LD_LIBRARY_PATH", "LD_PRELOAD"};
  options.new_process_group = true;
  auto opener = std::make_unique<Process>();
  if (!opener->Start(options)) return false;
  DetachOptionalThread("PROCESS reaper thread", DrainAndReap, std::move(opener));
  return true;
}

}  // namespace zq6os
