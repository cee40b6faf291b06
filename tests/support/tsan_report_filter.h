// Which ThreadSanitizer reports are the Vulkan driver's and layers' own, or the C library's free of an
// ended thread's thread-local storage (below), read from TSan's report text.
//
// Lavapipe (with the gallium and LLVM libraries it compiles with) and the validation layer are not
// instrumented: TSan sees their memory accesses only through the C library functions they call (memcpy,
// free, ...) and none of their own synchronisation, so their worker threads race in its eyes. Their
// libraries carry no symbols, so no suppression can name their functions, and a suppression by module
// ("race:libvulkan_lvp.so") removes a report when any frame of any of its stacks is in the module: the
// creation stack of a driver thread on which our code races, or the driver's copy out of memory our
// thread writes unordered, hide real races of ours. "called_from_lib:" drops every access the library
// makes, which hides that copy as well. So the reports are read here instead: a report is the driver's
// own when each of its racing accesses (each stack of the event: an access, or a lock of a cycle) was
// made by the driver, i.e. the first frame below the sanitizer's own is in one of its libraries. Where
// the threads were created, where the memory was allocated and which mutexes were held do not count.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace zq6test {

// The libraries whose own races are not ours.
inline bool InDriverModule(std::string_view frame) {
  for (std::string_view module : {"(libvulkan_lvp.so", "(libgallium", "(libLLVM", "(libVkLayer_khronos_validation.so"}) {
    if (frame.find(module) != std::string_view::npos) return true;
  }
  return false;
}

// A frame of the sanitizer's runtime (its interceptors: memcpy, free, pthread_*, ...).
inline bool InSanitizerRuntime(std::string_view frame) {
  return frame.find("(libtsan.so") != std::string_view::npos || frame.find("/libsanitizer/") != std::string_view::npos ||
         frame.find("/compiler-rt/") != std::string_view::npos;
}

// The lines of a text, without their line feeds.
inline std::vector<std::string_view> TextLines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (size_t begin = 0; begin < text.size();) {
    size_t end = text.find('\n', begin);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return lines;
}

// The reports of one process's TSan output, each from its "WARNING: ThreadSanitizer" line to its
// "SUMMARY" line; text outside them (the closing count) is not a report.
inline std::vector<std::string> SplitTsanReports(std::string_view log) {
  std::vector<std::string> reports;
  for (size_t at = log.find("WARNING: ThreadSanitizer"); at != std::string_view::npos;
       at = log.find("WARNING: ThreadSanitizer", at + 1)) {
    size_t end = log.find("SUMMARY: ThreadSanitizer", at);
    end = end == std::string_view::npos ? log.size() : log.find('\n', end);
    reports.emplace_back(log.substr(at, end == std::string_view::npos ? log.size() - at : end - at));
  }
  return reports;
}

// True when every stack of the report's event begins (below the sanitizer's frames) in a driver
// library. Stacks of where a thread was created, memory allocated or a mutex made are context, not
// the event. A report without such a stack is never the driver's own.
inline bool IsDriversOwnReport(std::string_view report) {
  int event_stacks = 0;
  bool all_driver = true;
  bool in_context = false;  // the lines belong to a context section
  bool stack_decided = true;
  for (const std::string_view line : TextLines(report)) {
    const size_t indent = line.find_first_not_of(' ');
    if (indent == std::string_view::npos) continue;
    const std::string_view text = line.substr(indent);
    if (text.front() != '#') {
      // A section header (or the WARNING line, whose stack follows for reports of a single event).
      in_context = text.starts_with("Location is") || text.starts_with("Thread T") ||
                   (text.starts_with("Mutex M") && text.find("created at") != std::string_view::npos) ||
                   text.starts_with("As if synchronized");
      if (!stack_decided) all_driver = false;  // a stack of only sanitizer frames
      stack_decided = true;
      continue;
    }
    if (in_context) continue;
    if (text.starts_with("#0 ")) {
      if (!stack_decided) all_driver = false;
      ++event_stacks;
      stack_decided = false;
    }
    if (stack_decided || InSanitizerRuntime(text)) continue;
    stack_decided = true;
    if (!InDriverModule(text)) all_driver = false;
  }
  if (!stack_decided) all_driver = false;
  return event_stacks > 0 && all_driver;
}

// True for the C library freeing the thread-local storage of a thread that has ended. A thread's blocks
// for the libraries loaded at run time (the Vulkan driver's, the game module's) and their table are
// allocated by the dynamic linker on that thread, and freed by glibc when the ended thread's stack leaves
// its cache: in whichever thread then ends or starts a thread, and only once the kernel has marked the
// owner ended. TSan sees neither that mark nor the cache's lock, and its runtime does not ignore what a
// thread does on its way out after its own end was recorded, so the free "races" with the owner's own
// accesses (shown with a small program: a detached thread that touched a loaded library's thread-local
// data ends; another ending thread frees its blocks). Such a report is exactly: a data race whose current
// access is the sanitizer's free called by the dynamic linker's _dl_deallocate_tls, with no other frame
// (nothing of ours on that stack), and whose previous access was made by a thread the report shows
// finished. A race of ours on those blocks has a frame of ours, or a previous access by a thread that
// still runs, and is kept.
inline bool IsEndedThreadsTlsFreedByTheCLibrary(std::string_view report) {
  const std::vector<std::string_view> lines = TextLines(report);
  if (lines.empty() || lines[0].find("WARNING: ThreadSanitizer: data race") == std::string_view::npos) return false;
  size_t i = 1;
  // The current access: below the sanitizer's frames, only the dynamic linker, through _dl_deallocate_tls.
  bool frees_tls = false;
  for (; i < lines.size(); ++i) {
    const size_t indent = lines[i].find_first_not_of(' ');
    if (indent == std::string_view::npos) break;
    const std::string_view text = lines[i].substr(indent);
    if (text.front() != '#') {
      if (i == 1) continue;  // the access's own line ("Write of size 8 at ... by thread T5:")
      break;
    }
    if (InSanitizerRuntime(text)) continue;
    if (text.find("(ld-linux") == std::string_view::npos) return false;
    if (text.find("_dl_deallocate_tls ") != std::string_view::npos) frees_tls = true;
  }
  if (!frees_tls) return false;
  // The previous access, and its thread.
  std::string_view thread;
  for (; i < lines.size() && thread.empty(); ++i) {
    const std::string_view line = lines[i];
    if (line.find("Previous ") == std::string_view::npos) continue;
    const size_t by = line.rfind(" by thread ");
    if (by == std::string_view::npos) return false;
    thread = line.substr(by + 11);
    if (thread.ends_with(":")) thread.remove_suffix(1);
  }
  if (thread.empty()) return false;
  for (; i < lines.size(); ++i) {
    const std::string_view line = lines[i].substr(std::min(lines[i].size(), lines[i].find_first_not_of(' ')));
    if (line.starts_with("Thread ") && line.substr(7).starts_with(thread) &&
        (line.size() > 7 + thread.size() && line[7 + thread.size()] == ' ')) {
      return line.find(", finished)") != std::string_view::npos;
    }
  }
  return false;
}

// The reports of a process's TSan output that are not the driver's own nor the C library's free of an
// ended thread's thread-local storage, each ending in a line feed.
inline std::string ReportsOfOurs(std::string_view log) {
  std::string kept;
  for (const std::string& report : SplitTsanReports(log)) {
    if (!IsDriversOwnReport(report) && !IsEndedThreadsTlsFreedByTheCLibrary(report)) kept += report + "\n";
  }
  return kept;
}

}  // namespace zq6test
