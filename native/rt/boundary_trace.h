// Boundary tracer: records the calls that cross from the game module into the host as 48-byte events.
//
// Tracing is on only when ZQ6_BOUNDARY_TRACE names a file when the process loads; the first calls of
// every event id are recorded in full (ZQ6_BOUNDARY_TRACE_FULL, default 2000), later ones one in
// ZQ6_BOUNDARY_TRACE_SAMPLE (default 128), while the call counters stay exact. A flusher thread appends
// the events to the file every 25 ms and rewrites <file>.counts.json about once a second;
// <file>.meta.json names the ids. With tracing off a traced call costs one test of a flag.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace zq6rt::trace {

// The kernel-import names in byte order: index = import slot = event id.
inline constexpr size_t kImportNameCount = 179;
extern const char* const kImportNames[kImportNameCount];

// Event ids past the imports: the contract callbacks' pseudo events.
inline constexpr uint16_t kIdMmioLoad = kImportNameCount;
inline constexpr uint16_t kIdMmioStore = kImportNameCount + 1;
inline constexpr uint16_t kIdResolveIndirect = kImportNameCount + 2;
inline constexpr uint16_t kUnknownId = 0xFFFF;

// Event kinds.
inline constexpr uint16_t kKindPassThrough = 0;  // the SDK runtime answered the call
inline constexpr uint16_t kKindHost = 1;         // a host implementation of a kernel export
inline constexpr uint16_t kKindPseudo = 2;       // a contract callback

using ArgWords = std::array<uint32_t, 6>;

// One record of the events file, little-endian, no padding.
struct TraceEvent {
  uint64_t time;      // ns on the monotonic clock since the trace start
  uint32_t sequence;  // process-wide, in the order events took their number
  uint32_t thread;    // kernel thread id of the caller
  uint16_t id;
  uint16_t kind;
  uint32_t args[6];  // r3..r8 at entry (pseudo events: two words and four zeros)
  uint32_t result;   // r3 at exit (pseudo events: 1 when handled or found)
};
static_assert(sizeof(TraceEvent) == 48 && offsetof(TraceEvent, id) == 16 && offsetof(TraceEvent, args) == 20 &&
              offsetof(TraceEvent, result) == 44);

// The event id of an import name or pseudo name, kUnknownId for any other text. A linear search:
// callers look their id up once and keep it.
uint16_t IdOf(const char* name) noexcept;

// Counts the call and, when sampling picks it, appends one event. Does nothing while tracing is off or
// for an id above 511. Never throws: it runs while trace scopes unwind.
void Record(uint16_t id, const ArgWords& args, uint32_t result, uint16_t kind) noexcept;

// An event of kind 2 whose args are the two words followed by four zeros.
void RecordPseudo(uint16_t id, uint32_t first, uint32_t second, uint32_t result) noexcept;

namespace detail {
// Tracing is on; set once at load time, cleared by the final flush at exit.
extern std::atomic<bool> g_enabled;
}  // namespace detail

// Traces one call over a guest context: takes r3..r8 when made, records with r3 as the result when it
// ends, also by an exception. While tracing is off it stores one flag and looks nothing up: the id may
// be given as a function, called only when tracing is on.
template <typename Ctx>
class Scope {
 public:
  Scope(Ctx& ctx, uint16_t id, uint16_t kind) noexcept {
    if (detail::g_enabled.load(std::memory_order_relaxed)) [[unlikely]]
      Begin(ctx, id, kind);
  }
  template <typename IdOfCall>
    requires std::is_invocable_r_v<uint16_t, IdOfCall>
  Scope(Ctx& ctx, IdOfCall id, uint16_t kind) noexcept {
    if (detail::g_enabled.load(std::memory_order_relaxed)) [[unlikely]]
      Begin(ctx, id(), kind);
  }
  ~Scope() {
    if (active_) [[unlikely]]
      Finish();
  }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  [[gnu::noinline]] void Begin(Ctx& ctx, uint16_t id, uint16_t kind) noexcept {
    ctx_ = &ctx;
    args_ = {static_cast<uint32_t>(ctx.r3.u32), static_cast<uint32_t>(ctx.r4.u32), static_cast<uint32_t>(ctx.r5.u32),
             static_cast<uint32_t>(ctx.r6.u32), static_cast<uint32_t>(ctx.r7.u32), static_cast<uint32_t>(ctx.r8.u32)};
    id_ = id;
    kind_ = kind;
    active_ = true;
  }
  [[gnu::noinline]] void Finish() noexcept { Record(id_, args_, static_cast<uint32_t>(ctx_->r3.u32), kind_); }

  // Set only when tracing was on at entry (active).
  Ctx* ctx_;
  ArgWords args_;
  uint16_t id_;
  uint16_t kind_;
  bool active_ = false;
};

}  // namespace zq6rt::trace
