// The SDK runtime's handler of guest accesses to device registers (memory-mapped I/O).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace rex::runtime {

using MMIOReadCallback = std::function<uint32_t(uint32_t address)>;
using MMIOWriteCallback = std::function<void(uint32_t address, uint32_t value)>;

class MMIOHandler {
 public:
  // Makes the process-wide handler; it stays the global one until the returned object is destroyed.
  // Returns null when a handler is already installed.
  static std::unique_ptr<MMIOHandler> Install();
  // The installed handler, or null.
  static MMIOHandler* global_handler();

  ~MMIOHandler();
  MMIOHandler(const MMIOHandler&) = delete;
  MMIOHandler& operator=(const MMIOHandler&) = delete;

  // Devices (and tests) claim the guest addresses [base, base + size).
  void RegisterRange(uint32_t base, uint32_t size, MMIOReadCallback read, MMIOWriteCallback write);

  // True when a registered range holds the address; the load fills value.
  bool CheckLoad(uint32_t address, uint32_t* value);
  bool CheckStore(uint32_t address, uint32_t value);

 private:
  MMIOHandler() = default;

  struct Range {
    uint32_t base;
    uint32_t size;
    MMIOReadCallback read;
    MMIOWriteCallback write;
  };
  const Range* Find(uint32_t address) const;

  std::mutex mutex_;
  std::vector<Range> ranges_;
};

}  // namespace rex::runtime
