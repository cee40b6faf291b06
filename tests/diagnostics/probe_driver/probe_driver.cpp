// Drives the call probe in a process of its own, so that tests can run it with ZQ6_D3D_PROBE set from
// load time. The guest space is a 4 GiB reservation with no access, and readable windows:
//   0x00010000..0x0001FFFF, 0x40000000..0x400FFFFF (device and commands), 0x50000000..0x50000FFF (one page,
//   the page after it inaccessible).
// Every argument is one command, run in order (numbers in decimal or 0x hex):
//   store:ADDR:VALUE         a big-endian guest word
//   device:ADDR              ProbeSetDevice
//   call:I:A0:A1:A2:A3:A4:A5[:R]   ProbeEnter and ProbeLeave of index I (result R, default 0)
//   calls:I:N                N such calls of index I with the call number (from 1) as their first word
//   capture:I:DELTA          an enter at the device's position, the position moved by DELTA bytes, a leave
//   frame:A0:A1:A2:A3:A4:A5  ProbeFrameMark
//   frames:N                 N frame marks with zero words
//   wrapper:SLOT:A0..A5      a call through the override slot, whose original (installed here) sets
//                            r3 = r3 ^ r8 and counts its calls
//   fill                     calls of indices 0, 1, ..., 1500 each, until exactly 2^21 events are taken, then
//                            one more call of the next index
//   threads:N                N threads one after the other, each recording one call of index 5
//   race:T:MS                T threads at once, each calling index 10 + its number for MS milliseconds (at
//                            most 200000 calls), every word derived from one number ((thread + 1) << 24 |
//                            call)
//   fsize:BYTES              limits the size of files this process writes (SIGXFSZ ignored)
//   sleep:MS
//   cycles:N                 waits (at most a minute) until the recorder has rewritten P.counts N times, the
//                            last step of its cycle: with N = 2 a whole cycle ran after what came before
//   index:ADDR               prints "index ADDR N" (ProbeIndexOf) to standard output
//   countstmp:KIND           puts a FIFO ("fifo"), a folder ("folder"), a link to P.victim ("link") or nothing
//                            ("none") at P.counts.<pid>.tmp (where an earlier probe put its temporary file)
//   counts:KIND              the same at P.counts itself
//   eventcycles:N            N times: one call of index 30, then waits (at most a minute) until the recorder
//                            wrote it to P.events; with N = 2 a whole cycle ran after what came before, even
//                            when P.counts cannot be written
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/d3d_probe.h"
#include "rt/boundary.h"
#include "support/command_fields.h"

namespace {

using zq6gfx::d3d::ProbeArgs;

uint8_t* g_base = nullptr;

// The modification time of the recorder's P.counts; zero while there is none.
timespec CountsTime() {
  const char* prefix = std::getenv("ZQ6_D3D_PROBE");
  struct stat st {};
  if (!prefix || stat((std::string(prefix) + ".counts").c_str(), &st) != 0) return {};
  return st.st_mtim;
}

// A cycle of the recorder ends with P.counts written: waits by the clock (a loaded machine delays the
// recorder's sleep) until that has happened `cycles` times.
void WaitForCycles(uint32_t cycles) {
  timespec seen = CountsTime();
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (cycles > 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const timespec now = CountsTime();
    if (now.tv_sec != seen.tv_sec || now.tv_nsec != seen.tv_nsec) {
      seen = now;
      --cycles;
    }
  }
  if (cycles > 0) std::printf("cycles: %u more were not seen within a minute\n", cycles);
}
std::atomic<uint32_t> g_original_calls{0};

off_t EventsSize() {
  struct stat st {};
  return stat((std::string(std::getenv("ZQ6_D3D_PROBE")) + ".events").c_str(), &st) == 0 ? st.st_size : 0;
}

// Each cycle of the recorder writes the events recorded since the last: one call, then its events seen in
// the file, marks one cycle.
void WaitForEventCycles(uint32_t cycles) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  for (uint32_t n = 0; n < cycles; ++n) {
    const off_t before = EventsSize();
    zq6gfx::d3d::ProbeEnter(30, {n, 0, 0, 0, 0, 0}, g_base);
    zq6gfx::d3d::ProbeLeave(30, 0, {n, 0, 0, 0, 0, 0}, g_base);
    while (EventsSize() == before) {
      if (std::chrono::steady_clock::now() > give_up) {
        std::printf("eventcycles: %u more were not seen within a minute\n", cycles - n);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

// Puts a FIFO, a folder, a link to P.victim or nothing at `path`.
void PlaceAt(const std::string& path, const std::string& kind) {
  remove(path.c_str());
  if (kind == "fifo") mkfifo(path.c_str(), 0600);
  if (kind == "folder") mkdir(path.c_str(), 0700);
  if (kind == "link") symlink((std::string(std::getenv("ZQ6_D3D_PROBE")) + ".victim").c_str(), path.c_str());
}

using zq6test::Fields;
using zq6test::Number;

ProbeArgs Words(const std::vector<std::string>& f, size_t from) {
  ProbeArgs words{};
  for (size_t i = 0; i < words.size() && from + i < f.size(); ++i) words[i] = Number(f[from + i]);
  return words;
}

void Store(uint32_t address, uint32_t value) {
  const uint32_t be = __builtin_bswap32(value);
  __builtin_memcpy(g_base + address, &be, 4);
}
uint32_t Load(uint32_t address) {
  uint32_t be;
  __builtin_memcpy(&be, g_base + address, 4);
  return __builtin_bswap32(be);
}

void Call(uint32_t index, const ProbeArgs& words, uint32_t result) {
  zq6gfx::d3d::ProbeEnter(index, words, g_base);
  zq6gfx::d3d::ProbeLeave(index, result, words, g_base);
}

void MapGuestSpace() {
  void* space = mmap(nullptr, size_t{1} << 32, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (space == MAP_FAILED) {
    std::perror("probe_driver: mmap");
    std::_Exit(2);
  }
  g_base = static_cast<uint8_t*>(space);
  mprotect(g_base + 0x00010000, 0x10000, PROT_READ | PROT_WRITE);
  mprotect(g_base + 0x40000000, 0x100000, PROT_READ | PROT_WRITE);
  mprotect(g_base + 0x50000000, 0x1000, PROT_READ | PROT_WRITE);
}

void Original(PPCContext& ctx, uint8_t*) {
  g_original_calls.fetch_add(1);
  ctx.r3.u64 = ctx.r3.u32 ^ ctx.r8.u32;
}

void Run(const std::vector<std::string>& f) {
  const std::string& op = f[0];
  if (op == "store") {
    Store(Number(f[1]), Number(f[2]));
  } else if (op == "device") {
    zq6gfx::d3d::ProbeSetDevice(Number(f[1]));
  } else if (op == "call") {
    Call(Number(f[1]), Words(f, 2), f.size() > 8 ? Number(f[8]) : 0);
  } else if (op == "calls") {
    for (uint32_t n = 1; n <= Number(f[2]); ++n) Call(Number(f[1]), {n, 0, 0, 0, 0, 0}, n);
  } else if (op == "capture") {
    // The device is at 0x40000000; its position word at +48.
    const uint32_t position_word = 0x40000000 + 48;
    const ProbeArgs words{0x40000000, 0, 0, 0, 0, 0};
    zq6gfx::d3d::ProbeEnter(Number(f[1]), words, g_base);
    Store(position_word, Load(position_word) + Number(f[2]));
    zq6gfx::d3d::ProbeLeave(Number(f[1]), 0, words, g_base);
  } else if (op == "frame") {
    zq6gfx::d3d::ProbeFrameMark(Words(f, 1), g_base);
  } else if (op == "frames") {
    for (uint32_t n = 0; n < Number(f[1]); ++n) zq6gfx::d3d::ProbeFrameMark({}, g_base);
  } else if (op == "wrapper") {
    const uint32_t slot = Number(f[1]);
    zq6h_originals[slot] = Original;
    PPCContext ctx{};
    PPCRegister* registers[] = {&ctx.r3, &ctx.r4, &ctx.r5, &ctx.r6, &ctx.r7, &ctx.r8};
    const ProbeArgs words = Words(f, 2);
    for (size_t i = 0; i < 6; ++i) registers[i]->u64 = 0xAB00000000000000ull | words[i];
    zq6h_overrides[slot](ctx, g_base);
    std::printf("wrapper r3 %08X calls %u\n", ctx.r3.u32, g_original_calls.load());
  } else if (op == "fill") {
    constexpr uint32_t kEvents = 1u << 21;
    uint32_t taken = 0, index = 0;
    while (taken < kEvents) {
      for (uint32_t n = 0; n < 1500 && taken < kEvents; ++n, taken += 2) Call(index, {n, 0, 0, 0, 0, 0}, n);
      ++index;
    }
    Call(index, {0, 0, 0, 0, 0, 0}, 0);
    std::printf("fill last index %u\n", index);
  } else if (op == "threads") {
    for (uint32_t n = 0; n < Number(f[1]); ++n) std::thread([n] { Call(5, {n, 0, 0, 0, 0, 0}, n); }).join();
  } else if (op == "race") {
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < Number(f[1]); ++t) {
      threads.emplace_back([t, end = std::chrono::steady_clock::now() + std::chrono::milliseconds(Number(f[2]))] {
        for (uint32_t call = 0; call < 200000 && std::chrono::steady_clock::now() < end; ++call) {
          const uint32_t v = (t + 1) << 24 | call;
          Call(t + 10, {v, v, v, v, v, v | 1}, v);
        }
      });
    }
    for (std::thread& t : threads) t.join();
  } else if (op == "fsize") {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = Number(f[1]);
    setrlimit(RLIMIT_FSIZE, &limit);
  } else if (op == "sleep") {
    std::this_thread::sleep_for(std::chrono::milliseconds(Number(f[1])));
  } else if (op == "cycles") {
    WaitForCycles(Number(f[1]));
  } else if (op == "countstmp") {
    PlaceAt(std::string(std::getenv("ZQ6_D3D_PROBE")) + ".counts." + std::to_string(getpid()) + ".tmp", f[1]);
  } else if (op == "counts") {
    PlaceAt(std::string(std::getenv("ZQ6_D3D_PROBE")) + ".counts", f[1]);
  } else if (op == "eventcycles") {
    WaitForEventCycles(Number(f[1]));
  } else if (op == "index") {
    std::printf("index %08X %u\n", Number(f[1]), zq6gfx::d3d::ProbeIndexOf(Number(f[1])));
  } else {
    std::fprintf(stderr, "probe_driver: unknown command %s\n", op.c_str());
    std::_Exit(2);
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  zq6gfx::d3d::StartProbe();  // as the game-hosting process does before the game's code runs
  MapGuestSpace();
  for (int i = 1; i < argc; ++i) Run(Fields(argv[i]));
  return 0;
}
