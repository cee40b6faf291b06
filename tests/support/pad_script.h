// Feeds a REX_TEST_VIRTUAL_PADS script to a zq6 child through a named pipe, a few lines at a time, so
// that a test can pace each step by what the child has printed so far.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

namespace zq6test {

class PadScript {
 public:
  explicit PadScript(std::string path) : path_(std::move(path)) {
    mkfifo(path_.c_str(), 0600);
    // A write after the child ended fails instead of ending the test with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
  }
  ~PadScript() { Close(); }
  PadScript(const PadScript&) = delete;
  PadScript& operator=(const PadScript&) = delete;

  // False until the child has opened the pipe for reading (and when the write fails).
  bool Write(const std::string& lines) {
    if (fd_ < 0) fd_ = open(path_.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd_ < 0) return false;
    return write(fd_, lines.data(), lines.size()) == ssize_t(lines.size());
  }
  // The end of the script: the child's reader sees end of file.
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace zq6test
