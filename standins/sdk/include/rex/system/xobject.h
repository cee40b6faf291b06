// Reference-counted kernel objects of the SDK runtime.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace rex::system {

class XObject {
 public:
  XObject() = default;
  XObject(const XObject&) = delete;
  XObject& operator=(const XObject&) = delete;

  // A new object holds one reference, its creator's.
  void Retain();
  // Drops one reference; the last one deletes the object.
  void Release();
  int32_t ref_count() const { return ref_count_.load(std::memory_order_acquire); }

  // Waits until the object is signalled, as the kernel's wait does: wait reason and processor mode
  // are recorded by the console and not used here, alertable waits are not woken early here either,
  // and a null time-out waits for ever. A time-out is in 100 ns units, negative for a relative one.
  // Returns 0 once signalled, 0x102 when the time-out passed first. An object that is never signalled
  // (the base's) returns at once.
  virtual uint32_t Wait(uint32_t wait_reason, uint32_t processor_mode, uint32_t alertable, uint64_t* opt_timeout);

 protected:
  virtual ~XObject() = default;

 private:
  std::atomic<int32_t> ref_count_{1};
};

// A counted reference. Constructed from a raw pointer it takes over that pointer's reference;
// retain_object makes a new one.
template <typename T>
class object_ref {
 public:
  object_ref() = default;
  explicit object_ref(T* adopted) : value_(adopted) {}
  object_ref(const object_ref& other) : value_(other.value_) {
    if (value_) value_->Retain();
  }
  object_ref(object_ref&& other) noexcept : value_(std::exchange(other.value_, nullptr)) {}
  object_ref& operator=(object_ref other) noexcept {
    std::swap(value_, other.value_);
    return *this;
  }
  ~object_ref() { reset(); }

  void reset() {
    if (T* old = std::exchange(value_, nullptr)) old->Release();
  }
  // Gives up the reference without dropping it.
  T* release() { return std::exchange(value_, nullptr); }

  T* get() const { return value_; }
  T* operator->() const { return value_; }
  T& operator*() const { return *value_; }
  explicit operator bool() const { return value_ != nullptr; }

 private:
  T* value_ = nullptr;
};

template <typename T>
object_ref<T> retain_object(T* value) {
  if (value) value->Retain();
  return object_ref<T>(value);
}

}  // namespace rex::system
