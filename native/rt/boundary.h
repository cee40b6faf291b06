// The two tables the host hands the game module, and the functions in them.
//
// zq6h_imports[slot] is __wrap___imp__<Name> of the kernel-import list (zq6_lists.h): a generated
// pass-through wrapper over the SDK's __imp__<Name>, or a host implementation. zq6h_overrides[slot] is
// the host replacement <name> of a game function; it reaches the game's own function through the
// trampoline __imp__<name>, which jumps through zq6h_originals[slot] (filled by the module loader).
// None of these symbols leaves the executable: they are reached only through the tables.
#pragma once

#include <rex/ppc.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "rt/boundary_trace.h"
#include "zq6_lists.h"

#define ZQ6_BOUNDARY_HIDDEN __attribute__((visibility("hidden")))

extern "C" {
ZQ6_BOUNDARY_HIDDEN extern PPCFunc* const zq6h_imports[zq6lists::kImportCount];
ZQ6_BOUNDARY_HIDDEN extern const uint32_t zq6h_import_count;
ZQ6_BOUNDARY_HIDDEN extern const uint64_t zq6h_imports_hash;
ZQ6_BOUNDARY_HIDDEN extern PPCFunc* const zq6h_overrides[zq6lists::kOverrideCount];
ZQ6_BOUNDARY_HIDDEN extern const uint32_t zq6h_override_count;
ZQ6_BOUNDARY_HIDDEN extern const uint64_t zq6h_overrides_hash;
// All null until the module loader copies the game module's originals in, then unchanged.
ZQ6_BOUNDARY_HIDDEN extern PPCFunc* zq6h_originals[zq6lists::kOverrideCount];
}

#define ZQ6_DECLARE_IMPORT(slot, name, kind)            \
  extern "C" void __imp__##name(PPCContext&, uint8_t*); \
  extern "C" ZQ6_BOUNDARY_HIDDEN void __wrap___imp__##name(PPCContext&, uint8_t*);
ZQ6_IMPORT_LIST(ZQ6_DECLARE_IMPORT)
#undef ZQ6_DECLARE_IMPORT

#define ZQ6_DECLARE_OVERRIDE(slot, name, address, kind)            \
  extern "C" ZQ6_BOUNDARY_HIDDEN void name(PPCContext&, uint8_t*); \
  extern "C" ZQ6_BOUNDARY_HIDDEN void __imp__##name(PPCContext&, uint8_t*);
ZQ6_OVERRIDE_LIST(ZQ6_DECLARE_OVERRIDE)
#undef ZQ6_DECLARE_OVERRIDE

// Opens the trace scope of a host implementation of the kernel export `name` (a string literal) over
// the guest context `ctx`, for the rest of the enclosing block. The event id is looked up once, at the
// first call made while tracing is on.
#define ZQ6_TRACE_HOOK(ctx, name)                                          \
  ::zq6rt::trace::Scope<PPCContext> zq6_trace_scope_(                      \
      (ctx),                                                               \
      [] {                                                                 \
        static const uint16_t zq6_trace_id_ = ::zq6rt::trace::IdOf(name); \
        return zq6_trace_id_;                                              \
      },                                                                   \
      ::zq6rt::trace::kKindHost)

namespace zq6rt {

// A service's choice between its native answer and the SDK runtime's export, made by `select` at the first
// call of any of its hooks and kept for the life of the process. Native() is one load.
class ServiceChoice {
 public:
  explicit constexpr ServiceChoice(bool (*select)()) : select_(select) {}
  bool Native() const { return state_.load(std::memory_order_acquire) == kNative; }
  // Makes the choice once (a call that comes meanwhile waits for it); true when it is native.
  bool Decide() {
    std::call_once(once_, [this] { state_.store(select_() ? kNative : kRuntime, std::memory_order_release); });
    return Native();
  }

 private:
  enum : uint8_t { kUnmade, kNative, kRuntime };
  std::atomic<uint8_t> state_{kUnmade};
  std::once_flag once_;
  bool (*select_)();
};

namespace detail {
// Every call of a ZQ6_NATIVE_HOOK hook but its common one: under the hook's trace scope, the native answer
// when the choice (made now if need be) is native, else the SDK's export.
template <PPCFunc* Native, PPCFunc* Runtime, typename Name>
[[gnu::noinline, gnu::cold]] void ChosenAnswer(PPCContext& ctx, uint8_t* base, ServiceChoice& choice, Name name) {
  static const uint16_t zq6_trace_id_ = trace::IdOf(name());
  trace::Scope<PPCContext> scope(ctx, zq6_trace_id_, trace::kKindHost);
  (choice.Decide() ? Native : Runtime)(ctx, base);
}
}  // namespace detail
}  // namespace zq6rt

// Defines the host implementation __wrap___imp__<name> of a kernel export whose native answer is a few
// instructions, with the block that follows as that answer over `ctx` and `base`. It answers as a hook
// with ZQ6_TRACE_HOOK and a fallback to the SDK's export while `choice` (a zq6rt::ServiceChoice) is not
// native; its common call, tracing off and the choice native, is the answer alone behind two tests, with
// no trace scope and no stack frame of its own.
#define ZQ6_NATIVE_HOOK(name, choice)                                                                           \
  [[gnu::always_inline]] static inline void zq6_native_##name(PPCContext& ctx, uint8_t* base);                   \
  extern "C" void __wrap___imp__##name(PPCContext& ctx, uint8_t* base) {                                         \
    if (!::zq6rt::trace::detail::g_enabled.load(std::memory_order_relaxed) && (choice).Native()) [[likely]] {   \
      return zq6_native_##name(ctx, base);                                                                       \
    }                                                                                                            \
    ::zq6rt::detail::ChosenAnswer<zq6_native_##name, __imp__##name>(ctx, base, (choice), [] { return #name; }); \
  }                                                                                                              \
  [[gnu::always_inline]] static inline void zq6_native_##name(PPCContext& ctx, uint8_t* base)
