/*
 * Checks and reads the path that a file open names, starting from the game's big-endian
 * object-attributes record in guest memory. GuestPathInGuest follows the chain from attributes to
 * name record to name bytes and checks that each lies inside the guest space. GuestPath follows
 * the same chain and copies at most kMaxGuestPath bytes, so a caller can check first and then read
 * without touching memory outside the guest.
 */
#include "kernel/file_records.h"

#include <algorithm>

namespace zq6k::file {

bool GuestPathInGuest(const uint8_t* base, uint32_t object_attributes) {
  if (object_attributes == 0) return true;
  if (!InGuest(object_attributes, ObjectAttributes::kSize)) return false;
  const uint32_t name = ObjectAttributes::ObjectName::Load(base + object_attributes);
  if (name == 0) return true;
  if (!InGuest(name, AnsiString::kSize)) return false;
  const uint16_t length = AnsiString::Length::Load(base + name);
  // The checked byte count is clamped in the same way as GuestPath's copy, so a length above 260
  // does not fail the check for bytes that are never read.
  return InGuest(AnsiString::Buffer::Load(base + name), std::min<uint32_t>(length, kMaxGuestPath));
}

std::string GuestPath(const uint8_t* base, uint32_t object_attributes) {
  if (object_attributes == 0 || !GuestPathInGuest(base, object_attributes)) return {};
  const uint32_t name = ObjectAttributes::ObjectName::Load(base + object_attributes);
  if (name == 0) return {};
  const uint32_t length = std::min<uint32_t>(AnsiString::Length::Load(base + name), kMaxGuestPath);
  const uint32_t buffer = AnsiString::Buffer::Load(base + name);
  return std::string(reinterpret_cast<const char*>(base + buffer), length);
}

}  // namespace zq6k::file
