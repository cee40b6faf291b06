// Child processes: one child program whose standard output and standard error arrive on one pipe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zq6os {

struct SpawnOptions {
  // The first text is the program, looked up through PATH when it holds no "/"; the whole list is the
  // child's argument vector. It is never a shell line.
  std::vector<std::string> argv;
  // Added to the child's environment, after the host's; a pair replaces a host variable of its name.
  std::vector<std::pair<std::string, std::string>> env;
  // Removed from the child's environment (a name also given in `env` is still set from there).
  std::vector<std::string> unset_env;
  // The child leads a process group of its own, so that Terminate also reaches what it starts.
  bool new_process_group = true;
};

// One thread owns a Process and calls Start, ReadOutput and Poll; running and Terminate may be called
// from any thread. The destructor closes the pipe but neither signals nor reaps the child: owners poll
// until Poll returns true first.
class Process {
 public:
  Process();
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Starts the child; on failure `error` (when given) receives the reason and no child exists.
  bool Start(const SpawnOptions& options, std::string* error = nullptr);
  // Bytes placed in `buffer` (at most `size`); 0 when nothing came within `timeout_ms` or the wait was
  // interrupted; -1 at the end of the output (every writer closed the pipe), on an error or with no pipe.
  int32_t ReadOutput(void* buffer, size_t size, int timeout_ms);
  // False while the child runs. True once it has ended, with its exit code and "exit N", or for a child
  // ended by a signal -N and "killed by signal N <description>"; an end whose status could not be
  // collected gives -1 and "wait failed: <reason>". Later calls repeat the answer. With no child
  // started: true and nothing written.
  bool Poll(int* exit_code, std::string* text = nullptr);
  // Asks the child (its whole group when it leads one) to stop with SIGTERM; neither waits nor escalates.
  void Terminate();
  // Ends the child (its whole group when it leads one) with SIGKILL, for a child that ignored Terminate.
  void Kill();
  // Gives a child that has not been collected to a background thread that waits for its end and collects
  // it, and closes the pipe; this handle then holds no child. For owners that stop watching a child that
  // may run on (it would otherwise stay a zombie until the program ends).
  void ReapInBackground();
  bool running() const;

 private:
  void Signal(int signal_number);

  struct State;
  std::unique_ptr<State> state_;
};

// Hands `path` to the desktop's opener ("xdg-open" on PATH) and reaps it in the background; true when
// the opener could be started (the path itself is not examined).
bool OpenWithDesktop(const std::string& path);

}  // namespace zq6os
