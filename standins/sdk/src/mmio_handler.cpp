/*
 * Routes guest loads and stores in registered address ranges to callbacks, with at most one
 * process-wide handler installed. Install publishes a new handler only while none is installed,
 * and global_handler returns it. The destructor clears the global only if it still points to this
 * handler. CheckLoad and CheckStore search ranges in registration order under the mutex, so with
 * overlapping ranges the earliest wins. Both return false when no range or callback matches.
 */
#include <rex/runtime/mmio_handler.h>

#include <atomic>

namespace rex::runtime {
namespace {
std::atomic<MMIOHandler*> g_global_handler{nullptr};
}  // namespace

std::unique_ptr<MMIOHandler> MMIOHandler::Install() {
  std::unique_ptr<MMIOHandler> handler(new MMIOHandler);
  MMIOHandler* expected = nullptr;
  // While another handler is installed this returns null, and the unique_ptr deletes the new
  // handler.
  if (!g_global_handler.compare_exchange_strong(expected, handler.get())) return nullptr;
  return handler;
}

MMIOHandler* MMIOHandler::global_handler() { return g_global_handler.load(std::memory_order_acquire); }

MMIOHandler::~MMIOHandler() {
  MMIOHandler* self = this;
  g_global_handler.compare_exchange_strong(self, nullptr);
}

void MMIOHandler::RegisterRange(uint32_t base, uint32_t size, MMIOReadCallback read,
                                MMIOWriteCallback write) {
  std::lock_guard lock(mutex_);
  ranges_.push_back(Range{base, size, std::move(read), std::move(write)});
}

const MMIOHandler::Range* MMIOHandler::Find(uint32_t address) const {
  for (const Range& r : ranges_) {
    // Unsigned subtraction makes an address below base wrap to a large value, so one comparison
    // checks both ends. A zero-size range matches nothing.
    if (address - r.base < r.size) return &r;
  }
  return nullptr;
}

bool MMIOHandler::CheckLoad(uint32_t address, uint32_t* value) {
  std::lock_guard lock(mutex_);
  const Range* r = Find(address);
  if (!r || !r->read) return false;
  *value = r->read(address);
  return true;
}

bool MMIOHandler::CheckStore(uint32_t address, uint32_t value) {
  std::lock_guard lock(mutex_);
  const Range* r = Find(address);
  if (!r || !r->write) return false;
  r->write(address, value);
  return true;
}

}  // namespace rex::runtime
