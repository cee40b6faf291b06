/*
 * Implements the guest-ABI callbacks the game module calls and the host services built on the same
 * SDK objects. MMIO loads and stores ask the handler published by SetNativeMmio first and fall
 * back to the SDK's global handler. When tracing is on, each access and each indirect-function
 * lookup is recorded as a pseudo-event. Host-made threads become guest threads through
 * AdoptCurrentHostThread, which binds a thread-local thread state and, when the thread has no
 * guest thread yet, lends it the one NoteRuntimeThread kept. NoteRuntimeThread must therefore have
 * run on an SDK guest thread before adoption can give a thread a current guest thread.
 */
#include "rt/backend_rex/backend_rex.h"

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>

#include <rex/chrono/clock.h>
#include <rex/logging.h>
#include <rex/runtime/function_table.h>
#include <rex/runtime/mmio_handler.h>
#include <rex/runtime/thread_state.h>
#include <rex/system/kernel_state.h>
#include <rex/system/xthread.h>
#include <rex/thread/global_critical_region.h>

#include "rt/boundary_trace.h"

namespace zq6abi {
namespace {

// The installed native handler: an immutable copy published through one pointer, so a reader never
// pairs one installation's function with another's context. Every copy is kept for the life of the
// process (a reader may still be using a replaced one); installations happen once or twice.
std::atomic<const NativeMmio*> g_native_mmio{nullptr};
std::mutex g_native_mmio_mutex;
// A deque keeps element addresses stable across emplace_back, so pointers already published stay
// valid. Allocating it on the heap and never deleting it means no destructor runs at exit.
std::deque<NativeMmio>& NativeMmioCopies() {
  static auto* copies = new std::deque<NativeMmio>;
  return *copies;
}

std::mutex g_borrow_mutex;
// The first SDK guest thread seen. Held for the rest of the process and deliberately never released:
// the runtime that owns the thread is torn down before static destructors run, so a release at exit
// would touch a deleted runtime.
rex::system::object_ref<rex::system::XThread>& Borrowed() {
  static auto* borrowed = new rex::system::object_ref<rex::system::XThread>;
  return *borrowed;
}

// Owns the calling thread's adopted state; it stays bound to the SDK until
// ReleaseCurrentHostThread unbinds it.
thread_local std::unique_ptr<rex::runtime::ThreadState> tl_thread_state;

// Maps zq6_log's levels onto spdlog: for example 1 gives info, while 3 or -1 give err.
spdlog::level::level_enum LogLevelOf(int32_t level) {
  switch (level) {
    case 0: return spdlog::level::debug;
    case 1: return spdlog::level::info;
    case 2: return spdlog::level::warn;
    default: return spdlog::level::err;
  }
}

}  // namespace

void SetNativeMmio(const NativeMmio& handler) {
  std::lock_guard lock(g_native_mmio_mutex);
  // The mutex serializes writers of the deque. The release store pairs with the acquire loads in
  // zq6_mmio_load and zq6_mmio_store, so a reader sees the copy's fields complete.
  g_native_mmio.store(&NativeMmioCopies().emplace_back(handler), std::memory_order_release);
}

GlobalLock& global_critical_region::mutex() {
  static GlobalLock lock;
  return lock;
}

void NoteRuntimeThread() {
  std::lock_guard lock(g_borrow_mutex);
  auto& borrowed = Borrowed();
  // Only the first guest thread is kept; later calls, and calls from threads that are not guest
  // threads, change nothing.
  if (borrowed || !rex::system::XThread::IsInThread()) return;
  borrowed = rex::system::retain_object(rex::system::XThread::GetCurrentThread());
}

PPCContext* AdoptCurrentHostThread(uint32_t thread_id, uint32_t stack, uint32_t pcr) {
  // A thread that already has a current guest thread keeps it. If nothing was noted yet, the
  // thread goes on without one.
  if (!rex::system::XThread::IsInThread()) {
    std::lock_guard lock(g_borrow_mutex);
    if (auto& borrowed = Borrowed()) rex::system::SetCurrentXThreadForHost(borrowed.get());
  }
  rex::system::KernelState* kernel = rex::system::kernel_state();
  // Returns before creating any state, so nothing is bound on failure.
  if (!kernel || !kernel->memory()) return nullptr;
  tl_thread_state = std::make_unique<rex::runtime::ThreadState>(thread_id, stack, pcr, kernel->memory());
  rex::runtime::ThreadState::Bind(tl_thread_state.get());
  return tl_thread_state->context();
}

void ReleaseCurrentHostThread() {
  // Unbinding before the reset keeps the SDK from holding a pointer to freed state.
  rex::runtime::ThreadState::Bind(nullptr);
  tl_thread_state.reset();
  rex::system::SetCurrentXThreadForHost(nullptr);
}

}  // namespace zq6abi

extern "C" PPCFunc* zq6_resolve_indirect(uint32_t address) {
  PPCFunc* found = rex::runtime::ResolveIndirectFunction(address);
  // The lookup always runs; tracing only adds a record of the address and whether it resolved.
  if (zq6rt::trace::detail::g_enabled.load(std::memory_order_relaxed)) {
    static const uint16_t id = zq6rt::trace::IdOf("<resolve_indirect>");
    zq6rt::trace::RecordPseudo(id, address, 0, found != nullptr);
  }
  return found;
}

extern "C" uint64_t zq6_guest_tick_count() { return rex::chrono::Clock::QueryGuestTickCount(); }

extern "C" void zq6_global_lock() { rex::thread::global_critical_region::mutex().lock(); }

extern "C" void zq6_global_unlock() { rex::thread::global_critical_region::mutex().unlock(); }

extern "C" bool zq6_global_try_lock() { return rex::thread::global_critical_region::mutex().try_lock(); }

extern "C" bool zq6_mmio_load(uint32_t address, uint32_t* value) {
  const zq6abi::NativeMmio* native = zq6abi::g_native_mmio.load(std::memory_order_acquire);
  // Falls through to the SDK when there is no handler, its load is null, or it returns false. The
  // value is read for tracing only when some handler answered.
  bool handled = native && native->load && native->load(native->context, address, value);
  if (!handled) {
    rex::runtime::MMIOHandler* sdk = rex::runtime::MMIOHandler::global_handler();
    handled = sdk && sdk->CheckLoad(address, value);
  }
  if (zq6rt::trace::detail::g_enabled.load(std::memory_order_relaxed)) {
    static const uint16_t id = zq6rt::trace::IdOf("<mmio_load>");
    zq6rt::trace::RecordPseudo(id, address, handled ? *value : 0, handled);
  }
  return handled;
}

extern "C" bool zq6_mmio_store(uint32_t address, uint32_t value) {
  const zq6abi::NativeMmio* native = zq6abi::g_native_mmio.load(std::memory_order_acquire);
  bool handled = native && native->store && native->store(native->context, address, value);
  if (!handled) {
    rex::runtime::MMIOHandler* sdk = rex::runtime::MMIOHandler::global_handler();
    handled = sdk && sdk->CheckStore(address, value);
  }
  if (zq6rt::trace::detail::g_enabled.load(std::memory_order_relaxed)) {
    static const uint16_t id = zq6rt::trace::IdOf("<mmio_store>");
    zq6rt::trace::RecordPseudo(id, address, value, handled);
  }
  return handled;
}

extern "C" void zq6_log(int32_t level, const char* text, size_t length) {
  // The category is registered once, at the first call.
  static const uint16_t category = rex::RegisterLogCategory("cpu");
  spdlog::logger* logger = rex::GetLoggerRaw(category);
  if (!logger) return;
  const spdlog::level::level_enum mapped = zq6abi::LogLevelOf(level);
  // Filtered levels return before the text is formatted.
  if (!logger->should_log(mapped)) return;
  logger->log(mapped, "{}", std::string_view(text, length));
}
