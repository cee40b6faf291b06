// Drives the boundary tracer in a process of its own, so that tests can run it with ZQ6_BOUNDARY_TRACE
// set from load time. Every argument is one command, run in order:
//   sweep                 calls every generated kernel-import slot once, in slot order; r3..r8 hold
//                         marks, each SDK export answers r3 = r4 + 1
//   record:ID:N:KIND      N calls of Record; args[0] is the call number from 1, result is ~call number
//   pseudo:ID:W0:W1:R     one RecordPseudo
//   throw:SLOT            calls an import slot whose SDK export throws, and catches the exception
//   irql:SLOT:N           N calls of the host implementation in SLOT (KeRaiseIrqlToDpcLevel) with marks
//                         in r3..r8 and r13 = 0, a PCR whose IRQL byte starts at 7; its SDK export
//                         answers r3 = r4 + 1
//   thread:NAME:ID:N      a thread named NAME makes N records of ID and lives on past the next flush
//   race:ID:N             two threads make N records of ID each at the same time
//   fsize:BYTES           limits the size of files this process writes (SIGXFSZ ignored); a later
//                         fsize may raise it again
//   cutfails              from now on every ftruncate of the process fails (EIO)
//   sleep:MS
//   counts:MS             waits until the tracer's counters file (ZQ6_BOUNDARY_TRACE + ".counts.json")
//                         exists, at most MS
//   exit / _exit          ends with exit(0) / _Exit(0); without either, main returns 0
//   status:N              the exit status of the orderly end (zq6rt::SetExitStatus)
//   write:PATH:TEXT       writes TEXT through a stdio stream to PATH and leaves it open, unflushed
//   say:TEXT              writes TEXT and a line feed to standard output (buffered)
//   atexit                registers an exit handler that prints "ATEXIT handler ran" on standard error
//   endnow:REASON         the quick end (zq6rt::EndProcessNow)
//   #...                  ignored (text for the command line)
#include <rex/testing/import_calls.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "rt/boundary.h"
#include "rt/generated_slots.h"
#include "rt/process_end.h"
#include "support/command_fields.h"

namespace {
std::atomic<bool> g_cut_fails{false};
}  // namespace

// Takes the place of the C library's ftruncate for the whole driver, the tracer included.
extern "C" int ftruncate(int fd, off_t length) {
  if (g_cut_fails.load()) {
    errno = EIO;
    return -1;
  }
  return static_cast<int>(syscall(SYS_ftruncate, fd, length));
}

namespace {

using zq6test::Fields;
using zq6test::Number;

void RecordMany(uint16_t id, uint32_t count, uint16_t kind) {
  for (uint32_t call = 1; call <= count; ++call) {
    zq6rt::trace::Record(id, {call, 0, 0, 0, 0, 0}, ~call, kind);
  }
}

void AnswerR4PlusOne(PPCContext& ctx, uint8_t*) { ctx.r3.u64 = ctx.r4.u64 + 1; }
void Throw(PPCContext& ctx, uint8_t*) {
  ctx.r3.u64 = 0xC0000001;
  throw std::runtime_error("guest fault");
}

// Marks of slot s: r3..r8 low words 0x3s.., 0x4s.., ..., with a high half that must never show.
PPCContext MarkedContext(uint32_t slot) {
  PPCContext ctx{};
  PPCRegister* regs[6] = {&ctx.r3, &ctx.r4, &ctx.r5, &ctx.r6, &ctx.r7, &ctx.r8};
  for (uint32_t i = 0; i < 6; ++i) regs[i]->u64 = 0xABCD000000000000ull | ((3u + i) << 28) | slot;
  return ctx;
}

void Sweep() {
  static uint8_t guest[64];
  for (const uint32_t slot : zq6test::GeneratedImportSlots()) {
    rex::testing::SetImportBehaviour(slot, AnswerR4PlusOne);
    PPCContext ctx = MarkedContext(slot);
    zq6h_imports[slot](ctx, guest);
  }
}

void Run(const std::vector<std::string>& f) {
  const std::string& op = f[0];
  if (op == "sweep") {
    Sweep();
  } else if (op == "record") {
    RecordMany(static_cast<uint16_t>(Number(f[1])), Number(f[2]), static_cast<uint16_t>(Number(f[3])));
  } else if (op == "pseudo") {
    zq6rt::trace::RecordPseudo(static_cast<uint16_t>(Number(f[1])), Number(f[2]), Number(f[3]), Number(f[4]));
  } else if (op == "throw") {
    const uint32_t slot = Number(f[1]);
    rex::testing::SetImportBehaviour(slot, Throw);
    PPCContext ctx = MarkedContext(slot);
    try {
      zq6h_imports[slot](ctx, nullptr);
    } catch (const std::runtime_error&) {
    }
  } else if (op == "irql") {
    static uint8_t guest[0x100];
    guest[0x18] = 7;
    const uint32_t slot = Number(f[1]);
    rex::testing::SetImportBehaviour(slot, AnswerR4PlusOne);
    for (uint32_t i = 0; i < Number(f[2]); ++i) {
      PPCContext ctx = MarkedContext(slot);
      zq6h_imports[slot](ctx, guest);
    }
  } else if (op == "thread") {
    std::thread([&] {
      prctl(PR_SET_NAME, f[1].c_str());
      RecordMany(static_cast<uint16_t>(Number(f[2])), Number(f[3]), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(250));  // the flusher reads its name meanwhile
    }).join();
  } else if (op == "race") {
    const auto work = [&] { RecordMany(static_cast<uint16_t>(Number(f[1])), Number(f[2]), 0); };
    std::thread a(work), b(work);
    a.join();
    b.join();
  } else if (op == "fsize") {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = Number(f[1]);
    setrlimit(RLIMIT_FSIZE, &limit);
  } else if (op == "cutfails") {
    g_cut_fails.store(true);
  } else if (op == "sleep") {
    std::this_thread::sleep_for(std::chrono::milliseconds(Number(f[1])));
  } else if (op == "counts") {
    const char* trace = std::getenv("ZQ6_BOUNDARY_TRACE");
    const std::string counts = std::string(trace ? trace : "") + ".counts.json";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Number(f[1]));
    while (access(counts.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  } else if (op == "status") {
    zq6rt::SetExitStatus(static_cast<int>(Number(f[1])));
  } else if (op == "write") {
    static char buffer[BUFSIZ];  // a buffer of its own, so nothing reaches the file before a flush
    FILE* file = std::fopen(f[1].c_str(), "w");
    if (file) {
      std::setvbuf(file, buffer, _IOFBF, sizeof buffer);
      std::fputs(f[2].c_str(), file);
    }
  } else if (op == "say") {
    std::printf("%s\n", f[1].c_str());
  } else if (op == "atexit") {
    std::atexit([] { std::fputs("ATEXIT handler ran\n", stderr); });
  } else if (op == "endnow") {
    zq6rt::EndProcessNow(f[1].c_str());
  } else if (op == "exit") {
    std::exit(0);
  } else if (op == "_exit") {
    std::_Exit(0);
  } else {
    std::fprintf(stderr, "trace_driver: unknown command %s\n", op.c_str());
    std::_Exit(2);
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] != '#') Run(Fields(argv[i]));
  }
  return 0;
}
