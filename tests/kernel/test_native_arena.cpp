// Selection and installation of the native arena and heaps. Installation is once per process, so each
// case runs in a child process.
#include <gtest/gtest.h>

#include <rex/memory.h>

#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <string>

#include "rt/flags.h"
#include "kernel/address_space_limit.h"
#include "kernel/mem/memory.h"
#include "kernel/native_arena.h"
#include "os/zq6os.h"

namespace {

using zq6k::mem::GlobalMemory;

// Sets the arena and heaps flags for one scope and puts the previous values back when it ends, so
// each case, or each child process, leaves the flags as it found them.
class FlagValues {
 public:
  // The member initializers copy the current values before the body overwrites them; setting first
  // would save the new values and restore nothing.
  FlagValues(const char* arena, const char* heaps)
      : arena_(FLAGS_arena_storage_().get()), heaps_(FLAGS_heaps_storage_().get()) {
    FLAGS_arena_storage_().set(arena);
    FLAGS_heaps_storage_().set(heaps);
  }
  ~FlagValues() {
    FLAGS_arena_storage_().set(arena_);
    FLAGS_heaps_storage_().set(heaps_);
  }

 private:
  // Owned copies of the values from before construction, restored by the destructor.
  std::string arena_, heaps_;
};

// Only the exact, case-sensitive text "native" selects: a different case, a trailing space,
// another word or an empty value does not.
TEST(NativeArena, OnlyTheExactTextSelects) {
  struct Case {
    const char* value;
    bool selected;
  } cases[] = {{"native", true}, {"Native", false}, {"native ", false}, {"sdk", false}, {"", false}};
  for (const Case& c : cases) {
    FlagValues flags(c.value, "native");
    EXPECT_EQ(Zq6NativeArenaSelected(), c.selected) << '"' << c.value << '"';
  }
}

// A second install succeeds, keeps the same GlobalMemory and prints nothing more: the expected
// output ends right after the marker written between the two calls.
TEST(NativeArenaDeathTest, InstallsArenaAndHeapsOnce) {
  EXPECT_EXIT(
      {
        FlagValues flags("native", "native");
        bool ok = Zq6InstallNativeArena();
        zq6k::mem::Memory* memory = GlobalMemory();
        ok = ok && memory;
        // The runtime lays its guest memory over the arena and asks the native heaps.
        rex::memory::Memory runtime_memory;
        uint32_t start = 0;
        ok = ok && runtime_memory.virtual_membase() == memory->base() && !runtime_memory.owns_reservation() &&
             runtime_memory.virtual_heap_64k().Alloc(0x20000, 0, false, &start) && start == 0x40000000 &&
             memory->heap_64k().blocks() == 1;
        std::fprintf(stderr, "--again--\n");
        ok = ok && Zq6InstallNativeArena() && GlobalMemory() == memory;
        std::fflush(stderr);
        std::_Exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0),
      "^ARENA native: guest address space at 0x[0-9a-f]+ \\(zq6k::mem\\)\n"
      "HEAPS native: zq6k::mem decides every allocation of the five address-space heaps\n--again--\n$");
}

// Any heaps value but the exact "native" installs the arena alone: GlobalMemory stays null, and
// the runtime, still not owning the reservation, allocates from its own heaps and prints only the
// ARENA line.
TEST(NativeArenaDeathTest, HeapsOtherThanNativeLeaveTheRuntimeItsOwnHeaps) {
  for (const char* heaps : {"sdk", "Native"}) {
    SCOPED_TRACE(heaps);
    EXPECT_EXIT(
        {
          FlagValues flags("native", heaps);
          const bool ok = Zq6InstallNativeArena() && GlobalMemory() == nullptr;
          rex::memory::Memory runtime_memory;
          uint32_t start = 0;
          const bool own_heaps = !runtime_memory.owns_reservation() &&
                                 runtime_memory.virtual_heap_4k().Alloc(0x1000, 0, false, &start);
          std::fflush(stderr);
          std::_Exit(ok && own_heaps ? 0 : 1);
        },
        testing::ExitedWithCode(0), "^ARENA native: guest address space at 0x[0-9a-f]+ \\(zq6k::mem\\)\n$");
  }
}

// With the address space capped at its current size plus 1 GiB the reservation cannot be made, so
// the install returns false and leaves no GlobalMemory.
TEST(NativeArenaDeathTest, FailedReservationIsReportedAndLeavesNoMemory) {
  EXPECT_EXIT(
      {
        FlagValues flags("native", "native");
        LimitAddressSpaceToCurrentPlus1G();
        const bool ok = !Zq6InstallNativeArena() && GlobalMemory() == nullptr;
        std::fflush(stderr);
        std::_Exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0),
      "^ARENA native reservation failed \\(reserving the address space: [^)]+\\): the runtime makes its own\n$");
}

// A file-size limit below the memory file's size (a user's `ulimit -f`): with SIGXFSZ caught, as zq6
// catches it, sizing the file fails with EFBIG, the install says so, and the failed arena leaves neither
// its reservation nor its file behind.
bool InstallUnderAFileSizeLimitLeavesNothing() {
  FlagValues flags("native", "native");
  // A handler that does nothing keeps SIGXFSZ from ending the process, so sizing the file fails
  // with EFBIG instead.
  struct sigaction caught = {};
  caught.sa_handler = [](int) {};
  sigaction(SIGXFSZ, &caught, nullptr);
  const rlimit limit{128 * 1024, 128 * 1024};
  setrlimit(RLIMIT_FSIZE, &limit);
  zq6os::ProcessStats before, after;
  // Stats are taken before the install, so the comparisons measure only what a failed install
  // left; an install that succeeds or leaves a GlobalMemory fails the check.
  if (!zq6os::QueryProcessStats(&before) || Zq6InstallNativeArena() || GlobalMemory() != nullptr) return false;
  // Equal descriptor counts show the memory file was closed, and virtual growth under 1 GiB shows
  // the reservation was released.
  return zq6os::QueryProcessStats(&after) && after.open_fds == before.open_fds &&
         after.virtual_mib < before.virtual_mib + 1024;
}

TEST(NativeArenaDeathTest, AFileSizeLimitFailsTheMemoryFileAndLeavesNothingBehind) {
  EXPECT_EXIT(
      {
        const bool ok = InstallUnderAFileSizeLimitLeavesNothing();
        std::fflush(stderr);
        std::_Exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0),
      "^ARENA native reservation failed \\(creating the guest memory file: File too large\\): the runtime makes "
      "its own\n$");
}

}  // namespace
