#include "render/write_watch.h"

#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "kernel/mem/arena.h"
#include "os/switches.h"

namespace zq6render {
namespace {

constexpr uint32_t kPageShift = 12;
static_assert(kWatchPageSize == 1u << kPageShift);
using zq6k::mem::kPhysicalMemorySize;
// Guest offsets that can show physical memory; the host-only view at base + 4 GiB lies beyond them.
constexpr uint64_t kWindowBegin = zq6k::mem::FirstPhysicalAddress();
constexpr uint64_t kWindowEnd = zq6k::mem::kGuestSpaceEnd;
// Each separate watched run costs at most two extra mappings in each of the four views; the watch keeps
// to a quarter of the process's mappings, so that neither it nor anybody else runs out.
constexpr uint32_t kMappingsPerRun = 8;
constexpr uint32_t kMappingShare = 4;

std::atomic<bool> g_active;
// Host address of guest address 0, stored once by Start before it installs the handler. A fault reaches
// the handler only after that installation, and the kernel orders the store before it: an ordering the
// memory model (and ThreadSanitizer) cannot see, so the handler reads the base with acquire against
// Start's release. Touch reads it after its acquire of g_active, Protect after Arm's (or under g_lock
// in a fault), both already ordered after the store: relaxed there.
std::atomic<uintptr_t> g_base;
// Per physical page: kArmed while it is write-protected and watched; kReleasing while a release makes
// it writable again (only ever seen without the lock). A page is kUnarmed only once it is writable in
// every view, so whoever finds it so without the lock (a fault, Touch before a system call) may rely on
// that. Read without the lock as a fast path; changed only under g_lock.
enum : uint8_t { kUnarmed = 0, kArmed = 1, kReleasing = 2 };
std::atomic<uint8_t> g_armed[kWatchPageCount];
std::atomic<uint32_t> g_written[kWatchPageCount];
std::atomic<uint32_t> g_epoch;
std::atomic<uint8_t> g_lock;
struct sigaction g_previous;
std::atomic<uint64_t> g_faults;
std::atomic<uint64_t> g_touches;
std::atomic<uint64_t> g_armed_pages;
std::atomic<uint64_t> g_arm_failures;
// Separate runs of armed pages now (changed under g_lock), and how many may exist at once.
std::atomic<uint32_t> g_runs;
std::atomic<uint32_t> g_run_limit;
std::atomic<uint32_t> g_run_limit_for_test;
// System calls storing into guest memory now (file reads): the physical pages [first, end) each may
// store into, packed as first | end << 32 (0: a free slot). Arm leaves those pages alone until the call
// returns, since a page armed under a system call makes it fail with EFAULT. Calls beyond the slots are
// counted in g_system_writes_unplaced, which keeps every page from being armed meanwhile.
constexpr uint32_t kSystemWriteSlots = 64;
std::atomic<uint64_t> g_system_writes[kSystemWriteSlots];
std::atomic<uint32_t> g_system_writes_unplaced;
// The last fault this thread let through for one retry at an unarmed page: its address, and the
// page's write epoch then. A second fault there with the epoch unchanged means nobody released the page
// in between: it is read-only for another reason. (The address alone would also refuse a later, genuine
// race at the same address.) Static TLS of the executable: safe to touch in a signal handler.
[[gnu::tls_model("initial-exec")]] thread_local uintptr_t t_last_fault;
[[gnu::tls_model("initial-exec")]] thread_local uint32_t t_last_fault_epoch;

int RawProtect(void* address, size_t length, int protection) {
  // Never the interposed mprotect: it would take g_lock again.
  return static_cast<int>(syscall(SYS_mprotect, address, length, protection));
}
std::atomic<detail::ProtectFunction> g_protect{RawProtect};

// Taken by faults, Touch and Arm on any thread. Holders never write into watched memory and change
// protections only with the raw system call, so a fault can never wait for its own thread.
class SpinGuard {
 public:
  SpinGuard() {
    for (uint32_t spins = 0; g_lock.exchange(1, std::memory_order_acquire) != 0;) {
      while (g_lock.load(std::memory_order_relaxed) != 0) {
        if (++spins % 64 == 0) {
          sched_yield();
        } else {
          __builtin_ia32_pause();
        }
      }
    }
  }
  ~SpinGuard() { g_lock.store(0, std::memory_order_release); }
  SpinGuard(const SpinGuard&) = delete;
  SpinGuard& operator=(const SpinGuard&) = delete;
};

uint8_t StateOf(uint32_t page) { return g_armed[page].load(std::memory_order_acquire); }

// Under the lock: whether a page (possibly outside physical memory) is armed.
bool ArmedAt(int64_t page) { return page >= 0 && page < kWatchPageCount && StateOf(page) == kArmed; }

// Marks the pages [first, end).
void SetState(uint32_t first, uint32_t end, uint8_t state) {
  for (uint32_t p = first; p < end; ++p) g_armed[p].store(state, std::memory_order_release);
}

uint32_t RunLimit() {
  const uint32_t forced = g_run_limit_for_test.load(std::memory_order_relaxed);
  return forced != 0 ? forced : g_run_limit.load(std::memory_order_relaxed);
}

uint32_t RunLimitFromSystem() {
  long mappings = 65530;  // the kernel's default vm.max_map_count
  if (FILE* file = std::fopen("/proc/sys/vm/max_map_count", "re")) {
    long value = 0;
    if (std::fscanf(file, "%ld", &value) == 1 && value > 0) mappings = value;
    std::fclose(file);
  }
  return std::max<uint32_t>(1, static_cast<uint32_t>(mappings / (kMappingsPerRun * kMappingShare)));
}

// Changes the protection of the physical pages [page, page + count) in every guest view. Every view is
// tried; true only when every call succeeded.
bool Protect(uint32_t page, uint32_t count, int protection) {
  detail::GuestRange ranges[detail::kGuestViews];
  const int n = detail::GuestViewsOf(page, count, ranges);
  const detail::ProtectFunction protect = g_protect.load(std::memory_order_relaxed);
  const uintptr_t base = g_base.load(std::memory_order_relaxed);
  bool ok = true;
  for (int i = 0; i < n; ++i) {
    if (protect(reinterpret_cast<void*>(base + ranges[i].guest), ranges[i].length, protection) != 0) ok = false;
  }
  return ok;
}

// Releases the armed page p, recording it as written. Holds g_lock. Returns the pages released: one, or
// the whole run around p when releasing p alone would split the run while the runs are at their limit,
// or when the kernel refused the split (out of mappings). Making a whole run writable only merges
// mappings, so a release cannot leave a watched page read-only.
uint32_t ReleaseLocked(uint32_t page) {
  const bool left = ArmedAt(int64_t{page} - 1);
  const bool right = ArmedAt(int64_t{page} + 1);
  const uint32_t epoch = g_epoch.fetch_add(1, std::memory_order_relaxed) + 1;
  const bool splits = left && right;
  g_written[page].store(epoch, std::memory_order_relaxed);
  g_armed[page].store(kReleasing, std::memory_order_release);
  if (!splits || g_runs.load(std::memory_order_relaxed) < RunLimit()) {
    if (Protect(page, 1, PROT_READ | PROT_WRITE)) {
      g_armed[page].store(kUnarmed, std::memory_order_release);
      if (splits) g_runs.fetch_add(1, std::memory_order_relaxed);
      if (!left && !right) g_runs.fetch_sub(1, std::memory_order_relaxed);
      return 1;
    }
  }
  uint32_t first = page;
  while (ArmedAt(int64_t{first} - 1)) --first;
  uint32_t end = page + 1;
  while (ArmedAt(end)) ++end;
  for (uint32_t p = first; p < end; ++p) g_written[p].store(epoch, std::memory_order_relaxed);
  SetState(first, end, kReleasing);
  Protect(first, end - first, PROT_READ | PROT_WRITE);
  SetState(first, end, kUnarmed);
  g_runs.fetch_sub(1, std::memory_order_relaxed);
  return end - first;
}

// Whether a system call in flight may store into the physical pages [first, end).
bool UnderSystemWrite(uint32_t first, uint32_t end) {
  if (g_system_writes_unplaced.load(std::memory_order_seq_cst) != 0) return true;
  for (const auto& slot : g_system_writes) {
    const uint64_t range = slot.load(std::memory_order_seq_cst);
    if (range != 0 && uint32_t(range) < end && first < uint32_t(range >> 32)) return true;
  }
  return false;
}

// Releases the page if it is still armed once the lock is held; any release under way by another thread
// has finished by then. Returns the pages released.
uint32_t ReleaseIfArmed(uint32_t page) {
  SpinGuard guard;
  return StateOf(page) == kArmed ? ReleaseLocked(page) : 0;
}

// Hands a fault that is not the watch's own to the action installed before the watch.
void Chain(int signal_number, siginfo_t* info, void* context) {
  const struct sigaction& previous = g_previous;
  const bool with_info = (previous.sa_flags & SA_SIGINFO) != 0;
  const void* handler = with_info ? reinterpret_cast<const void*>(previous.sa_sigaction)
                                  : reinterpret_cast<const void*>(previous.sa_handler);
  const bool ignored = handler == reinterpret_cast<const void*>(SIG_IGN);
  if (handler != reinterpret_cast<const void*>(SIG_DFL) && !ignored) {
    if (with_info) {
      previous.sa_sigaction(signal_number, info, context);
    } else {
      previous.sa_handler(signal_number);
    }
    return;
  }
  // The default action, also for a fault the previous action ignored (SIG_IGN, or SA_SIGINFO without a
  // handler): returning from an ignored fault would run the faulting instruction again forever.
  if (info->si_code <= 0) {
    // Sent by a process (kill, raise): nothing runs again, so act now as the previous action would.
    if (!ignored) {
      signal(signal_number, SIG_DFL);
      raise(signal_number);
    }
    return;
  }
  // The instruction faults again on return and ends the process as by default.
  signal(signal_number, SIG_DFL);
}

void OnFault(int signal_number, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  const auto* machine = static_cast<const ucontext_t*>(context);
  // Only faults the kernel raised carry an address; bit 1 of the page-fault error code marks a write.
  if (info->si_code > 0 && (machine->uc_mcontext.gregs[REG_ERR] & 2) != 0) {
    const uintptr_t address = reinterpret_cast<uintptr_t>(info->si_addr);
    const uintptr_t base = g_base.load(std::memory_order_acquire);
    if (address >= base + kWindowBegin && address < base + kWindowEnd) {
      const int64_t physical = detail::PhysicalOfGuest(address - base);
      if (physical != detail::kNotPhysical) {
        const uint32_t page = static_cast<uint32_t>(physical >> kPageShift);
        if (StateOf(page) != kUnarmed) {
          // Released here or by another thread: writable now, the write runs again and succeeds.
          g_faults.fetch_add(ReleaseIfArmed(page), std::memory_order_relaxed);
          errno = saved_errno;
          return;
        }
        const uint32_t epoch = g_written[page].load(std::memory_order_relaxed);
        if (address != t_last_fault || epoch != t_last_fault_epoch) {
          // Another thread may have released the page since the write faulted: retry once.
          t_last_fault = address;
          t_last_fault_epoch = epoch;
          errno = saved_errno;
          return;
        }
      }
    }
  }
  t_last_fault = 0;
  Chain(signal_number, info, context);
  errno = saved_errno;
}

}  // namespace

bool WriteWatch::Start(uint8_t* guest_base) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (g_active.load(std::memory_order_acquire)) return true;
  if (!guest_base) return false;
  if (zq6os::SwitchOff("ZQ6_TEX_WATCH")) return false;
  g_base.store(reinterpret_cast<uintptr_t>(guest_base), std::memory_order_release);
  g_run_limit.store(RunLimitFromSystem(), std::memory_order_relaxed);
  struct sigaction action = {};
  action.sa_sigaction = OnFault;
  // SA_ONSTACK: on a thread with an alternate signal stack (every thread zq6 starts has one,
  // os/signal_stack.h), a fault of its own stack still reaches the handler and the chain after it.
  action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGSEGV, &action, &g_previous) != 0) return false;
  g_active.store(true, std::memory_order_release);
  return true;
}

bool WriteWatch::Active() { return g_active.load(std::memory_order_acquire); }

uint32_t WriteWatch::Epoch() { return g_epoch.load(std::memory_order_acquire); }

bool WriteWatch::Arm(uint32_t physical, uint64_t length) {
  // Nothing may be protected before the base is known.
  if (!Active()) return false;
  if (physical >= kPhysicalMemorySize || length == 0 || length > kPhysicalMemorySize - physical) return false;
  const uint32_t last = static_cast<uint32_t>((physical + length - 1) >> kPageShift);
  for (uint32_t page = physical >> kPageShift; page <= last;) {
    if (StateOf(page) == kArmed) {
      ++page;
      continue;
    }
    SpinGuard guard;
    if (StateOf(page) == kArmed) continue;
    uint32_t end = page + 1;
    while (end <= last && StateOf(end) != kArmed) ++end;
    const uint32_t count = end - page;
    // A run joining armed neighbours merges with them instead of adding one.
    const int32_t new_runs = 1 - int32_t{ArmedAt(int64_t{page} - 1)} - int32_t{ArmedAt(end)};
    if (new_runs > 0 && g_runs.load(std::memory_order_relaxed) + new_runs > RunLimit()) {
      g_arm_failures.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    // Marked before protecting: a write that faults in between must find its page armed.
    SetState(page, end, kArmed);
    // Marked before looking at the system calls in flight, as they are registered before looking at
    // the pages (BeginSystemWrite): either this sees the call, or the call's release sees the pages
    // armed and waits for the lock.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (UnderSystemWrite(page, end)) {
      SetState(page, end, kUnarmed);
      g_arm_failures.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    if (!Protect(page, count, PROT_READ)) {
      SetState(page, end, kReleasing);
      Protect(page, count, PROT_READ | PROT_WRITE);
      SetState(page, end, kUnarmed);
      g_arm_failures.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    g_runs.fetch_add(static_cast<uint32_t>(new_runs), std::memory_order_relaxed);
    g_armed_pages.fetch_add(count, std::memory_order_relaxed);
    page = end;
  }
  return true;
}

bool WriteWatch::Written(uint32_t physical, uint64_t length, uint32_t since) {
  if (length == 0 || physical >= kPhysicalMemorySize) return false;
  const uint64_t last = std::min<uint64_t>((physical + length - 1) >> kPageShift, kWatchPageCount - 1);
  for (uint64_t page = physical >> kPageShift; page <= last; ++page) {
    if (StateOf(static_cast<uint32_t>(page)) != kArmed) return true;
    if (g_written[page].load(std::memory_order_relaxed) > since) return true;
  }
  return false;
}

WriteWatch::Stats WriteWatch::GetStats() {
  return {g_faults.load(std::memory_order_relaxed), g_touches.load(std::memory_order_relaxed),
          g_armed_pages.load(std::memory_order_relaxed), g_arm_failures.load(std::memory_order_relaxed)};
}

namespace {

// Calls f(physical page) for every page of guest memory under [host, host + length) that shows
// physical memory.
template <class F>
void ForEachPhysicalPage(void* host, uint64_t length, F&& f) {
  const uintptr_t begin = reinterpret_cast<uintptr_t>(host);
  const uintptr_t end = length > UINTPTR_MAX - begin ? UINTPTR_MAX : begin + length;
  const uintptr_t base = g_base.load(std::memory_order_relaxed);
  const uint64_t first = std::max<uint64_t>(begin, base + kWindowBegin) - base;
  const uint64_t limit = std::min<uint64_t>(end, base + kWindowEnd);
  if (limit <= base || first >= limit - base) return;
  const uint64_t stop = limit - base;
  for (uint64_t guest = first & ~uint64_t{kWatchPageSize - 1}; guest < stop; guest += kWatchPageSize) {
    const int64_t physical = detail::PhysicalOfGuest(guest);
    if (physical == detail::kNotPhysical) {
      // A window that shows no physical memory (the executable image's): go on at the next one.
      guest = zq6k::mem::WindowOf(static_cast<uint32_t>(guest)).end - kWatchPageSize;
      continue;
    }
    f(static_cast<uint32_t>(physical >> kPageShift));
  }
}

}  // namespace

void Touch(void* host, uint64_t length) {
  if (length == 0 || !g_active.load(std::memory_order_acquire)) return;
  ForEachPhysicalPage(host, length, [](uint32_t page) {
    if (StateOf(page) != kUnarmed) g_touches.fetch_add(ReleaseIfArmed(page), std::memory_order_relaxed);
  });
}

uint32_t BeginSystemWrite(void* host, uint64_t length) {
  if (length == 0 || !g_active.load(std::memory_order_acquire)) return 0;
  uint32_t first = UINT32_MAX, end = 0;
  ForEachPhysicalPage(host, length, [&](uint32_t page) {
    first = std::min(first, page);
    end = std::max(end, page + 1);
  });
  if (end == 0) return 0;  // no physical memory under the buffer
  const uint64_t range = first | uint64_t{end} << 32;
  uint32_t token = kSystemWriteUnplaced;
  for (uint32_t i = 0; i < kSystemWriteSlots && token == kSystemWriteUnplaced; ++i) {
    uint64_t free = 0;
    if (g_system_writes[i].compare_exchange_strong(free, range, std::memory_order_seq_cst)) token = i + 1;
  }
  if (token == kSystemWriteUnplaced) g_system_writes_unplaced.fetch_add(1, std::memory_order_seq_cst);
  // Registered before looking at the pages (see Arm).
  std::atomic_thread_fence(std::memory_order_seq_cst);
  Touch(host, length);
  return token;
}

void EndSystemWrite(uint32_t token) {
  if (token == 0) return;
  if (token == kSystemWriteUnplaced) {
    g_system_writes_unplaced.fetch_sub(1, std::memory_order_release);
  } else {
    g_system_writes[token - 1].store(0, std::memory_order_release);
  }
}

namespace detail {

int64_t PhysicalOfGuest(uint64_t guest) {
  if (guest >= kWindowEnd) return kNotPhysical;
  // Windows onto the physical part of the memory file show physical memory (0xE0000000 shifted by one
  // page); the last page of that window shows the page after it, which is not physical memory.
  const zq6k::mem::GuestWindow& window = zq6k::mem::WindowOf(static_cast<uint32_t>(guest));
  if (window.file_offset < zq6k::mem::kPhysicalViewOffset) return kNotPhysical;
  const uint64_t physical = window.file_offset - zq6k::mem::kPhysicalViewOffset + (guest - window.start);
  return physical < kPhysicalMemorySize ? static_cast<int64_t>(physical) : kNotPhysical;
}

int GuestViewsOf(uint32_t page, uint32_t count, GuestRange out[kGuestViews]) {
  static_assert(zq6k::mem::kPhysicalWindowCount == kGuestViews);
  const uint64_t first = uint64_t{page} << kPageShift;
  const uint64_t end = first + (uint64_t{count} << kPageShift);
  int n = 0;
  for (const zq6k::mem::GuestWindow& w : zq6k::mem::kGuestWindows) {
    if (!zq6k::mem::ShowsPhysicalMemory(w)) continue;
    // The physical bytes this window shows: the shifted one starts a page in, and none goes past the end
    // of physical memory.
    const uint64_t shown = w.file_offset - zq6k::mem::kPhysicalViewOffset;
    const uint64_t shown_end = std::min<uint64_t>(shown + (w.end - w.start), kPhysicalMemorySize);
    const uint64_t lo = std::max(first, shown);
    const uint64_t hi = std::min(end, shown_end);
    if (lo < hi) out[n++] = {static_cast<uint32_t>(w.start + (lo - shown)), static_cast<uint32_t>(hi - lo)};
  }
  return n;
}

void SetProtectFunctionForTest(ProtectFunction function) {
  g_protect.store(function ? function : RawProtect, std::memory_order_relaxed);
}

void SetRunLimitForTest(uint32_t runs) { g_run_limit_for_test.store(runs, std::memory_order_relaxed); }

uint32_t ArmedRuns() { return g_runs.load(std::memory_order_relaxed); }

}  // namespace detail
}  // namespace zq6render
