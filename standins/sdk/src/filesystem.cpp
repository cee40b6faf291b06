// Folders of the SDK runtime.
#include <rex/filesystem.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace rex::filesystem {
namespace {

// $HOME, else the home folder of the user's account entry, else the current folder.
std::filesystem::path HomeFolder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir) {
    return found->pw_dir;
  }
  return ".";
}

}  // namespace

std::filesystem::path GetExecutableFolder() {
  std::error_code error;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : exe.parent_path();
}

std::filesystem::path GetUserFolder() {
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data) return data;
  return HomeFolder() / ".local" / "share";
}

}  // namespace rex::filesystem
