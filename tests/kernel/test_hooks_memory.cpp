// Memory export hooks and the host guest-memory copy. The switches are read once per process, so every
// case runs in a child process with its own environment.
#include <gtest/gtest.h>

#include <rex/testing/import_calls.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kernel/mem/arena.h"
#include "os/guest_bytes.h"
#include "rt/boundary.h"
#include "support/read_file.h"

namespace {

using zq6k::mem::LoadBE;
using zq6k::mem::StoreBE;

// Runs check in a forked child after setting the environment; the child's stderr is matched by regex.
void ExpectInChild(const std::vector<std::pair<const char*, const char*>>& env, std::function<bool()> check,
                   const char* stderr_regex = "") {
  // The environment is set inside the forked child, so the parent and later cases keep theirs, and
  // a null value unsets the name. std::_Exit skips destructors and atexit handlers, so stdio is
  // flushed first for the stderr regex to see everything printed. Note that an empty regex matches
  // any output.
  EXPECT_EXIT(
      {
        for (auto [name, value] : env) {
          if (value) setenv(name, value, 1);
          else unsetenv(name);
        }
        const bool ok = check();
        std::fflush(nullptr);
        std::_Exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), stderr_regex);
}

// Prints why a check failed and returns false, so a check can end with return Fail(...).
bool Fail(const char* what) {
  std::fprintf(stderr, "check failed: %s\n", what);
  return false;
}

// The game's own copy, recorded: it marks that it ran and copies nothing.
std::atomic<int> g_original_calls{0};
// Counts each call and writes a marker into r3 that none of the destinations used here can equal.
// It copies nothing, so copied bytes can only come from the host copy.
void RecordingOriginal(PPCContext& ctx, uint8_t*) {
  g_original_calls.fetch_add(1);
  ctx.r3.u64 = 0xC0FFEE;
}

// The 3 ms sleep makes this call slow enough for the copy trace to report it on its own line.
void SlowOriginal(PPCContext& ctx, uint8_t* base) {
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  RecordingOriginal(ctx, base);
}

// r3 is the destination, r4 the source and r5 the byte count, the order the copy hook reads them.
PPCContext CopyContext(uint32_t dst, uint32_t src, uint32_t n) {
  PPCContext ctx{};
  ctx.r3.u64 = dst;
  ctx.r4.u64 = src;
  ctx.r5.u64 = n;
  return ctx;
}

// Among these values only the two that begin with '0' hand the copy to the game's function. Unset,
// empty, "1" and "x" all keep the host copy.
TEST(HooksMemoryDeathTest, FastCopySwitch) {
  struct Case {
    const char* value;  // null: unset
    bool host;
  } cases[] = {{nullptr, true}, {"", true}, {"1", true}, {"x", true}, {"0", false}, {"0abc", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    // The copy trace is unset so that only the switch decides which copy runs.
    ExpectInChild({{"ZQ6_FAST_MEMCPY", c.value}, {"ZQ6_COPY_TRACE", nullptr}}, [&] {
      zq6h_originals[zq6lists::kOvr_sub_826A85E8] = &RecordingOriginal;
      std::vector<uint8_t> guest(0x1000);
      std::memcpy(guest.data() + 0x100, "abcdefgh", 8);
      PPCContext ctx = CopyContext(0x200, 0x100, 8);
      sub_826A85E8(ctx, guest.data());
      const bool copied = std::memcmp(guest.data() + 0x200, "abcdefgh", 8) == 0;
      // Host copy: the bytes arrive, the game's function is never called, and r3 is the
      // destination.
      if (c.host) return copied && g_original_calls == 0 && ctx.r3.u64 == 0x200;
      return !copied && g_original_calls == 1 && ctx.r3.u64 == 0xC0FFEE;
    });
  }
}

// The cases are a forward overlap, a backward overlap, the same source and destination, and a
// zero-length copy. Each result is checked against memmove on a copy of the same bytes.
TEST(HooksMemoryDeathTest, HostCopyBehavesLikeMemmove) {
  ExpectInChild({{"ZQ6_FAST_MEMCPY", nullptr}}, [] {
    struct Case {
      uint32_t dst, src, n;
    } cases[] = {{0x110, 0x100, 0x40}, {0x100, 0x110, 0x40}, {0x100, 0x100, 0x40}, {0x300, 0x100, 0}};
    for (const Case& c : cases) {
      std::vector<uint8_t> guest(0x1000), expected(0x1000);
      // A pattern in which neighbouring bytes differ, so a copy shifted in either direction shows
      // up as a mismatch.
      for (size_t i = 0; i < guest.size(); ++i) guest[i] = static_cast<uint8_t>(i * 7 + 1);
      expected = guest;
      std::memmove(expected.data() + c.dst, expected.data() + c.src, c.n);
      PPCContext ctx = CopyContext(c.dst, c.src, c.n);
      // The hook must use only the low word as the destination and hand back the zero-extended
      // destination. A result of c.dst proves both.
      ctx.r3.u64 |= 0xFFFFFFFF00000000ull;  // only the low word is the guest's
      sub_826A85E8(ctx, guest.data());
      if (guest != expected) return Fail("bytes differ from memmove");
      if (ctx.r3.u64 != c.dst) return Fail("r3 is not the destination");
    }
    return true;
  });
}

TEST(HooksMemoryDeathTest, HostCopyStopsAtTheTopOfTheGuestSpace) {
  ExpectInChild({{"ZQ6_FAST_MEMCPY", "1"}}, [] {
    std::string error;
    auto arena = zq6k::mem::Arena::Create(&error);
    if (!arena) return Fail(error.c_str());
    uint8_t* base = arena->base();
    std::memset(base + 0x1000, 0xAB, 0x1000);
    // 0x1000 bytes aimed at 0xFFFFFF00 fit only 0x100 bytes below 4 GiB, so the copy must stop at
    // guest address 0xFFFFFFFF.
    PPCContext ctx = CopyContext(0xFFFFFF00, 0x1000, 0x1000);
    sub_826A85E8(ctx, base);
    if (base[0xFFFFFFFF] != 0xAB) return Fail("the part inside the guest space was not copied");
    // Past 4 GiB lies the host-only physical view: untouched.
    if (base[0x100000000ull] != 0) return Fail("copied past the guest space");
    // A source running past the top is cut the same way.
    std::memset(base + 0xFFFFFFF0, 0xCD, 0x10);
    // Only 0x10 source bytes lie below the top, so 0x2000..0x200F receive 0xCD and 0x2010 keeps
    // its zero.
    ctx = CopyContext(0x2000, 0xFFFFFFF0, 0x100);
    sub_826A85E8(ctx, base);
    if (base[0x200F] != 0xCD || base[0x2010] != 0) return Fail("source not cut at the top");
    // r3 still answers the destination when the copy was cut.
    return ctx.r3.u64 == 0x2000;
  });
}

// An empty ZQ6_COPY_TRACE still turns the trace on. The first call is the slow one and gets its
// own COPY line. The regex needs a COPYSTAT line once the calls reach 2000. 2000 copies of 16
// bytes are 32000 bytes, which print as 0.0 MB.
TEST(HooksMemoryDeathTest, CopyTraceReportsSlowCopiesAndTotals) {
  ExpectInChild(
      {{"ZQ6_FAST_MEMCPY", "0"}, {"ZQ6_COPY_TRACE", ""}},
      [] {
        zq6h_originals[zq6lists::kOvr_sub_826A85E8] = &SlowOriginal;
        std::vector<uint8_t> guest(0x100);
        PPCContext ctx = CopyContext(0x10, 0x20, 16);
        sub_826A85E8(ctx, guest.data());
        zq6h_originals[zq6lists::kOvr_sub_826A85E8] = &RecordingOriginal;
        // Starting at 1 makes 2000 calls in all, counting the slow one.
        for (int i = 1; i < 2000; ++i) {
          ctx = CopyContext(0x10, 0x20, 16);
          sub_826A85E8(ctx, guest.data());
        }
        // Both replacements count in g_original_calls, so 2000 means every call went to the game's
        // copy.
        return g_original_calls == 2000;
      },
      "T\\+[0-9]+\\.[0-9][0-9]s COPY 16 bytes took [0-9.]+ ms \\(guest loop\\)\n"
      "(.|\n)*T\\+[0-9.]+s COPYSTAT calls=2000 bytes=0\\.0 MB total=[0-9.]+ ms\n");
}

// The same trace over the host copy names it so: 64 MiB of fresh guest pages take longer than 2 ms.
TEST(HooksMemoryDeathTest, CopyTraceNamesTheHostCopy) {
  ExpectInChild(
      {{"ZQ6_FAST_MEMCPY", nullptr}, {"ZQ6_COPY_TRACE", "1"}},
      [] {
        std::string error;
        auto arena = zq6k::mem::Arena::Create(&error);
        if (!arena) return Fail(error.c_str());
        zq6h_originals[zq6lists::kOvr_sub_826A85E8] = &RecordingOriginal;
        uint8_t* base = arena->base();
        // A marked source byte; finding it at the destination shows the host copy moved it, since
        // the recorder copies nothing.
        base[0x40000000] = 0x5A;
        // 64 << 20 is the 67108864 bytes the regex expects in the COPY line.
        PPCContext ctx = CopyContext(0x50000000, 0x40000000, 64u << 20);
        sub_826A85E8(ctx, base);
        return base[0x50000000] == 0x5A && g_original_calls == 0 && ctx.r3.u32 == 0x50000000;
      },
      "T\\+[0-9]+\\.[0-9][0-9]s COPY 67108864 bytes took [0-9.]+ ms \\(host\\)\n");
}

// SDK answers the hooks are checked against: each writes a recognisable result.
void FakeAllocateVirtual(PPCContext& ctx, uint8_t* base) {
  // r3 and r4 are addresses of the base-address and size words. Each is written only when
  // non-null, and the answer is status 0.
  if (ctx.r3.u32) StoreBE<uint32_t>(base + ctx.r3.u32, 0x40010000);
  if (ctx.r4.u32) StoreBE<uint32_t>(base + ctx.r4.u32, 0x20000);
  ctx.r3.u64 = 0;
}
// Writes a new size through r4 and answers a non-zero status, so the trace can show both passing
// through the hook.
void FakeFreeVirtual(PPCContext& ctx, uint8_t* base) {
  StoreBE<uint32_t>(base + ctx.r4.u32, 0x10000);
  ctx.r3.u64 = 0xC000001A;
}
void FakeQuerySize(PPCContext& ctx, uint8_t*) { ctx.r3.u64 = 0x3000; }
void FakePhysicalAlloc(PPCContext& ctx, uint8_t*) { ctx.r3.u64 = 0xA0010000; }
void SlowPhysicalAlloc(PPCContext& ctx, uint8_t*) {
  std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ctx.r3.u64 = 0xA0010000;
}

// Fills r3 onwards in order, up to six values; the list must not be longer than regs.
PPCContext Args(std::initializer_list<uint32_t> values) {
  PPCContext ctx{};
  PPCRegister* regs[] = {&ctx.r3, &ctx.r4, &ctx.r5, &ctx.r6, &ctx.r7, &ctx.r8};
  int i = 0;
  for (uint32_t v : values) regs[i++]->u64 = v;
  return ctx;
}

TEST(HooksMemoryDeathTest, MemoryTraceWritesOneLinePerCall) {
  // mkstemp creates the file, which is then closed; the child's hook reopens it by path.
  char path[] = "/tmp/zq6-memtrace-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  ExpectInChild({{"ZQ6_MEM_TRACE", path}}, [&] {
    using namespace zq6lists;
    rex::testing::SetImportBehaviour(kImp_NtAllocateVirtualMemory, &FakeAllocateVirtual);
    rex::testing::SetImportBehaviour(kImp_NtFreeVirtualMemory, &FakeFreeVirtual);
    rex::testing::SetImportBehaviour(kImp_MmQueryAllocationSize, &FakeQuerySize);
    rex::testing::SetImportBehaviour(kImp_MmAllocatePhysicalMemoryEx, &FakePhysicalAlloc);
    std::vector<uint8_t> guest(0x1000);
    StoreBE<uint32_t>(guest.data() + 0x100, 0x12340000);
    StoreBE<uint32_t>(guest.data() + 0x104, 0x1800);
    // r3 and r4 point at words holding 0x12340000 and 0x1800. The trace line shows these values
    // before the call and the fake's 40010000 and 20000 after it.
    PPCContext ctx = Args({0x100, 0x104, 0x3000, 4});
    __wrap___imp__NtAllocateVirtualMemory(ctx, guest.data());
    // Null word addresses appear as 0 both before and after the call.
    ctx = Args({0, 0, 0x2000, 4});
    __wrap___imp__NtAllocateVirtualMemory(ctx, guest.data());
    // The words still hold 40010000 and 20000 from the first call, so the FV line starts with
    // them. The fake then changes the size to 10000.
    ctx = Args({0x100, 0x104, 0x8000});
    __wrap___imp__NtFreeVirtualMemory(ctx, guest.data());
    // MmFreePhysicalMemory has no behaviour set here, and its trace line carries only the two
    // arguments, without a result.
    ctx = Args({0xA0010000, 0x5});
    __wrap___imp__MmFreePhysicalMemory(ctx, guest.data());
    ctx = Args({0xA0010000});
    __wrap___imp__MmQueryAllocationSize(ctx, guest.data());
    ctx = Args({0, 0x10000, 4, 0, 0xFFFFFFFF, 0x1000});
    __wrap___imp__MmAllocatePhysicalMemoryEx(ctx, guest.data());
    std::fflush(nullptr);
    const std::string expected =
        "AV 12340000 1800 3000 4 -> 40010000 20000 status 0\n"
        "AV 0 0 2000 4 -> 0 0 status 0\n"
        "FV 40010000 20000 8000 -> 40010000 10000 status c000001a\n"
        "FP a0010000 5\n"
        "QS a0010000 -> 3000\n"
        "AP 0 10000 4 0 ffffffff 1000 -> a0010000\n";
    const std::string got = zq6test::ReadWhole(path);
    if (got != expected) {
      std::fprintf(stderr, "trace:\n%s", got.c_str());
      return false;
    }
    return true;
  });
  // The file is removed in the parent after the child has exited.
  unlink(path);
}

// An unopenable trace path must not stop the hooks: each of the five calls must still reach its
// SDK export exactly once, with the same context, the same base and the arguments as given.
TEST(HooksMemoryDeathTest, UnopenableTraceStillForwardsEveryCall) {
  ExpectInChild({{"ZQ6_MEM_TRACE", "/nonexistent-zq6-dir/trace.txt"}, {"ZQ6_ALLOC_TRACE", nullptr}}, [] {
    using namespace zq6lists;
    rex::testing::ResetImportCalls();
    rex::testing::SetImportBehaviour(kImp_MmQueryAllocationSize, &FakeQuerySize);
    std::vector<uint8_t> guest(0x1000);
    PPCFunc* hooks[] = {__wrap___imp__NtAllocateVirtualMemory, __wrap___imp__NtFreeVirtualMemory,
                        __wrap___imp__MmFreePhysicalMemory, __wrap___imp__MmQueryAllocationSize,
                        __wrap___imp__MmAllocatePhysicalMemoryEx};
    // Each slot pairs by index with the hook above it.
    const uint32_t slots[] = {kImp_NtAllocateVirtualMemory, kImp_NtFreeVirtualMemory, kImp_MmFreePhysicalMemory,
                              kImp_MmQueryAllocationSize, kImp_MmAllocatePhysicalMemoryEx};
    for (int i = 0; i < 5; ++i) {
      PPCContext ctx = Args({0x100, 0x104, 3, 4, 5, 6});
      hooks[i](ctx, guest.data());
      const rex::testing::ImportCall call = rex::testing::ImportCalls(slots[i]);
      // args[5] is r8's value of 6, so even the sixth argument passed through unchanged.
      if (call.count != 1 || call.ctx != &ctx || call.base != guest.data() || call.args[5] != 6) {
        return Fail("a call did not reach the SDK export as given");
      }
      // The query's fake answer of 0x3000 must still be in r3 after the hook returns.
      if (i == 3 && ctx.r3.u32 != 0x3000) return Fail("the SDK's result was not kept");
    }
    return true;
  });
}

// The slow first call is reported at once with size_arg 12345, the hex of r4. The regex then needs
// another ALLOC line at call 500 with the later size of 1000.
TEST(HooksMemoryDeathTest, AllocationTimingReportsTheSizeFromR4) {
  ExpectInChild(
      {{"ZQ6_MEM_TRACE", nullptr}, {"ZQ6_ALLOC_TRACE", "1"}},
      [] {
        using namespace zq6lists;
        std::vector<uint8_t> guest(0x100);
        rex::testing::SetImportBehaviour(kImp_MmAllocatePhysicalMemoryEx, &SlowPhysicalAlloc);
        PPCContext ctx = Args({0, 0x12345, 4, 0, 0xFFFFFFFF, 0x1000});
        __wrap___imp__MmAllocatePhysicalMemoryEx(ctx, guest.data());
        rex::testing::SetImportBehaviour(kImp_MmAllocatePhysicalMemoryEx, &FakePhysicalAlloc);
        for (int i = 1; i < 500; ++i) {
          ctx = Args({0, 0x1000, 4, 0, 0xFFFFFFFF, 0x1000});
          __wrap___imp__MmAllocatePhysicalMemoryEx(ctx, guest.data());
        }
        // The forwarded calls keep the fake's result in r3.
        return ctx.r3.u32 == 0xA0010000;
      },
      "ALLOC n=1 total=[0-9.]+ms max=[0-9.]+ms last=[0-9]+us size_arg=12345\n"
      "(.|\n)*ALLOC n=500 total=[0-9.]+ms max=[0-9.]+ms last=[0-9]+us size_arg=1000\n");
}

}  // namespace
