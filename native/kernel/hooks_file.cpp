// The file hooks: each reads its arguments, asks the bridge for the mode and answers natively, hands the
// call to the SDK runtime's export, or both (shadow). The native objects' handles and events are the
// object hooks'.
#include "kernel/hooks_file.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "kernel/file_records.h"
#include "kernel/hooks_objects.h"
#include "kernel/vfs_bridge.h"
#include "os/switches.h"
#include "rt/boundary.h"
#include "rt/hook_args.h"

namespace zq6rt::hooks::detail {
namespace {
// Null until SetIntroFileWatch stores a watch; while it is null, no open is hidden and no open or
// close is reported.
std::atomic<const IntroFileWatch*> g_intro_watch{nullptr};
}  // namespace

bool HideIntroVideo(const char* environment) { return zq6os::TextOn(environment); }

// The release store pairs with the acquire loads in the hooks, so a hook that sees the pointer
// also sees the watch fully built.
void SetIntroFileWatch(const IntroFileWatch* watch) { g_intro_watch.store(watch, std::memory_order_release); }
}  // namespace zq6rt::hooks::detail

namespace {

using zq6k::mem::LoadBE;
using zq6k::mem::StoreBE;
using zq6rt::GuestAddr;
namespace bridge = zq6rt::hooks::vfsbridge;
namespace file = zq6k::file;
namespace status = zq6k::status;
using namespace zq6rt::hooks::detail;

// Relaxed ordering is enough because the counters only tally; no other memory is ordered by them.
void Count(uint32_t index, uint64_t n = 1) { bridge::Stats()[index].fetch_add(n, std::memory_order_relaxed); }

// An iosb of 0 means the caller passed no status block, so nothing is written; otherwise the
// status goes at offset 0 and the information at offset 4, both big-endian.
void WriteStatusBlock(uint8_t* base, GuestAddr iosb, uint32_t st, uint32_t information) {
  if (iosb == 0) return;
  file::IoStatusBlock::Status::Store(base + iosb, st);
  file::IoStatusBlock::Information::Store(base + iosb, information);
}

// An absent (zero) optional pointer passes; any other pointer must have its whole range inside the
// guest space.
bool OptionalInGuest(GuestAddr address, uint64_t size) { return address == 0 || file::InGuest(address, size); }

// Step 1 of NtCreateFile: true when the intro watch hides the open (ZQ6_SKIP_INTRO_VIDEO, fixed at the
// first open).
bool HiddenIntro(const uint8_t* base, GuestAddr attributes) {
  // This static is initialised on the first call only, so a later change to the switch has no
  // effect.
  static const bool hide = HideIntroVideo(zq6os::SwitchText("ZQ6_SKIP_INTRO_VIDEO"));
  const IntroFileWatch* watch = g_intro_watch.load(std::memory_order_acquire);
  // The watch's before_open makes the decision; with no watch, every open goes ahead.
  return watch && watch->before_open(base, attributes, hide);
}

// Called on both the native and the SDK paths with the open's final status, so the watch can pair
// the handle stored at handle_address with the intro file.
void TellIntroOpened(uint8_t* base, GuestAddr attributes, GuestAddr handle_address, uint32_t st) {
  if (const IntroFileWatch* watch = g_intro_watch.load(std::memory_order_acquire)) {
    watch->after_open(base, attributes, handle_address, st);
  }
}

}  // namespace

// Mode 0 passes the call straight to the SDK. Mode 2 answers claimed, read-only opens of existing
// files natively. Mode 1 forwards every open and, on the SDK's success, also opens a native shadow
// of a claimed path.
extern "C" void __wrap___imp__NtCreateFile(PPCContext& ctx, uint8_t* base) {
  ZQ6_TRACE_HOOK(ctx, "NtCreateFile");
  auto [handle_out, access, attributes, iosb] = zq6rt::HookArgs<GuestAddr, uint32_t, GuestAddr, GuestAddr>(ctx);
  const uint32_t disposition = zq6rt::HookArg<uint32_t>(ctx, 7);
  // A hidden intro is answered before the mode is read, so neither the SDK nor the counters see
  // it, and the watch's after_open is not called.
  if (HiddenIntro(base, attributes)) return zq6rt::SetResult(ctx, status::kNameNotFound);

  const int mode = bridge::GetMode();
  if (mode != 0) {
    // Every guest pointer the native path writes or reads is checked before any of them is used; a
    // bad one is refused with no SDK call.
    if (!OptionalInGuest(handle_out, 4) || !OptionalInGuest(iosb, file::IoStatusBlock::kSize) ||
        !file::GuestPathInGuest(base, attributes)) {
      return zq6rt::SetResult(ctx, status::kInvalidParameter);
    }
    zq6k::Vfs& vfs = *bridge::Get();
    Count(bridge::kCreates);
    const std::string path = file::GuestPath(base, attributes);
    const bool claimed = vfs.Claims(path);
    if (claimed) {
      Count(bridge::kCreatesClaimed);
    } else {
      bridge::NoteUnclaimed(path);
    }
    // An open is native only when all of these hold: mode 2, a claimed path, no write-access bits
    // and a disposition of kFileOpen. Any other open falls through to the SDK.
    if (mode == 2 && claimed && (access & kFileWriteAccess) == 0 && disposition == kFileOpen) {
      uint32_t st = 0;
      bool directory = false;
      // When the path does not resolve, Resolve's status in st is returned natively and the SDK
      // never sees the open. Example: a claimed file missing from the native tree gets Resolve's
      // failure status here. A path that resolves to a directory goes to the SDK instead.
      const bool resolved = vfs.Resolve(path, &st, &directory).has_value();
      if (!resolved || !directory) {  // folders are the SDK's
        uint32_t handle = 0;
        // This also replaces a failed Resolve's status, so a null handle pointer always yields
        // kInvalidParameter.
        if (handle_out == 0) {
          st = status::kInvalidParameter;  // nowhere to put a handle: nothing is opened
        } else if (resolved) {
          st = vfs.Open(path, &handle);
        }
        // The handle is stored only on success; on failure the guest's handle slot is left as it
        // was.
        if (st == 0) StoreBE<uint32_t>(base + handle_out, handle);
        WriteStatusBlock(base, iosb, st, st == 0 ? kFileOpened : 0);
        TellIntroOpened(base, attributes, handle_out, st);
        // Native answers are counted whether they succeed or fail.
        Count(bridge::kCreatesNative);
        return zq6rt::SetResult(ctx, st);
      }
    }
    Count(bridge::kCreatesForwarded);
    __imp__NtCreateFile(ctx, base);
    // The shadow is opened only after the SDK has opened the same claimed path. The SDK handle is
    // read back from handle_out and mapped to the native handle. If the native open fails, no
    // mapping is made, and later calls on that handle count as unmapped.
    if (mode == 1 && claimed && ctx.r3.u32 == 0 && handle_out != 0) {
      uint32_t shadow = 0;
      if (vfs.Open(path, &shadow) == 0) bridge::ShadowMap(LoadBE<uint32_t>(base + handle_out), shadow);
    }
  } else {
    __imp__NtCreateFile(ctx, base);
  }
  // r3 holds the SDK's status, which is passed to the watch as the open's result.
  TellIntroOpened(base, attributes, handle_out, ctx.r3.u32);
}

namespace {

// The SDK's read of an SDK handle; a native event goes to the SDK as no event and is set when the read
// completes (at once, or through the I/O-completion watcher while the read is pending).
void SdkRead(PPCContext& ctx, uint8_t* base) {
  const uint32_t event = ctx.r4.u32;
  const GuestAddr iosb = ctx.r7.u32;
  // A native event is one the object hooks made; the SDK cannot signal it, so the SDK receives 0
  // in r4 instead.
  const bool native_event = event != 0 && NativeEventHandle(event);
  if (native_event) ctx.r4.u64 = 0;
  __imp__NtReadFile(ctx, base);
  if (!native_event) return;
  // A pending read has its event set by the completion watcher once the status block leaves
  // pending. Any other result sets the event now, whether the read succeeded or failed.
  if (ctx.r3.u32 == status::kPending) {
    WatchIoCompletion(base, iosb, event);
  } else {
    NativeEventSetByHandle(base, event);
  }
}

void WarnCompletionRoutineOnce() {
  static std::atomic<bool> warned{false};
  // The exchange returns the previous value, so only the first caller prints, even when several
  // threads arrive at once.
  if (!warned.exchange(true)) {
    std::fputs("VFS WARNING: a native read carries a completion routine, which is never queued\n", stderr);
  }
}

void WarnUncomparedOnce(uint32_t length) {
  static std::atomic<bool> warned{false};
  // As above, the warning is printed once per process and carries the first length seen.
  if (!warned.exchange(true)) {
    std::fprintf(stderr, "VFS shadow: a pending read of %u bytes is too large to keep a copy of; left uncompared\n",
                 length);
  }
}

// Repeats an SDK read in the shadow file and compares, now or on the compare thread.
void ShadowRead(uint32_t runtime_status, uint8_t* base, uint32_t shadow, uint64_t offset, GuestAddr iosb,
                GuestAddr buffer, uint32_t length) {
  zq6k::Vfs& vfs = *bridge::Get();
  // A read of up to kShadowPiece bytes is repeated natively at once into a single copy, which is
  // trimmed to the bytes actually read. Larger reads are read in pieces below.
  const bool small = length <= bridge::kShadowPiece;
  std::vector<uint8_t> copy;
  uint32_t native_status = 0, native_bytes = 0;
  if (small) {
    copy.resize(length);
    native_status = vfs.Read(shadow, offset, copy.data(), length, &native_bytes);
    copy.resize(native_bytes);
  }
  // A pending SDK read is given up to 50 ms to complete, with a yield between polls of its status
  // block.
  if (iosb != 0 && runtime_status == status::kPending) {
    Count(bridge::kReadsPending);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    while (bridge::LoadIoStatus(base + iosb) == status::kPending && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::yield();
    }
    runtime_status = bridge::LoadIoStatus(base + iosb);
    // A read that is still pending is compared later from the pending list, using the native copy
    // taken above. A large read has no copy, so it stays uncompared.
    if (runtime_status == status::kPending) {
      if (!small) return WarnUncomparedOnce(length);
      bridge::AddPending(bridge::PendingRead{base + iosb, base + buffer, std::move(copy), native_status, offset,
                                             std::chrono::steady_clock::now()});
      return;
    }
  }
  // The SDK's byte count is the information word at offset 4 of the status block; without a status
  // block it counts as 0.
  const uint32_t runtime_bytes = iosb != 0 ? LoadBE<uint32_t>(base + iosb + 4) : 0;
  if (small) {
    // CompareNow receives both statuses, both byte counts and a check that the guest buffer
    // matches the native copy over the native byte count.
    bridge::State().CompareNow(runtime_status, runtime_bytes, native_status, native_bytes, offset, length,
                               [&] { return std::memcmp(base + buffer, copy.data(), native_bytes) == 0; });
    return;
  }
  // A large read answered at once: read and compare it in pieces, with one buffer of one piece.
  copy.resize(bridge::kShadowPiece);
  bool equal = true;
  for (uint32_t done = 0; done < length;) {
    const uint32_t want = std::min(length - done, bridge::kShadowPiece);
    uint32_t got = 0;
    // At the own position the same marker is passed for each piece, and the shadow's own position
    // advances with each read. An explicit offset advances by the bytes done. Example: offset 1000
    // and piece P give a second read at 1000 + P.
    const uint64_t at = offset == zq6k::kOwnPosition ? offset : offset + done;
    native_status = vfs.Read(shadow, at, copy.data(), want, &got);
    // End of file after at least one piece is not a failure; the earlier pieces hold data, and the
    // shortfall shows in native_bytes.
    if (native_status != 0 && done != 0 && native_status == status::kEndOfFile) native_status = 0;
    if (native_status != 0) break;
    if (std::memcmp(base + buffer + done, copy.data(), got) != 0) equal = false;
    native_bytes += got;
    done += got;
    // A short piece ends the loop; this includes a piece of 0 bytes, so the loop cannot spin
    // without progress.
    if (got < want) break;
  }
  bridge::State().CompareNow(runtime_status, runtime_bytes, native_status, native_bytes, offset, length,
                             [&] { return equal; });
}

}  // namespace

extern "C" void __wrap___imp__NtReadFile(PPCContext& ctx, uint8_t* base) {
  ZQ6_TRACE_HOOK(ctx, "NtReadFile");
  bridge::Bridge& state = bridge::State();
  const int mode = state.mode();
  // Mode 0 still goes through SdkRead, because native events exist whatever the mode and the SDK
  // must not receive them.
  if (mode == 0) return SdkRead(ctx, base);
  auto [handle, event, apc, apc_context, iosb, buffer, length, offset_address] =
      zq6rt::HookArgs<uint32_t, uint32_t, GuestAddr, uint32_t, GuestAddr, GuestAddr, uint32_t, GuestAddr>(ctx);
  // The buffer range is checked over the full requested length, since both native reads and the
  // shadow comparison access it.
  if (!OptionalInGuest(iosb, file::IoStatusBlock::kSize) || !OptionalInGuest(offset_address, 8) ||
      !file::InGuest(buffer, length)) {
    return zq6rt::SetResult(ctx, status::kInvalidParameter);
  }
  uint64_t offset = zq6k::kOwnPosition;
  if (offset_address != 0) {
    offset = LoadBE<uint64_t>(base + offset_address);
    // An absent offset pointer, or this particular offset value, reads at the file's own position.
    if (offset == 0xFFFFFFFFFFFFFFFEull) offset = zq6k::kOwnPosition;
  }
  const auto count_read = [&] {
    state.Add(bridge::kReads);
    if (event != 0) state.Add(bridge::kReadsWithEvent);
    if (apc != 0) state.Add(bridge::kReadsWithApc);
    if (offset == zq6k::kOwnPosition) state.Add(bridge::kReadsAtOwnPosition);
  };

  // Native handles are read here in every non-zero mode. An APC routine is never queued, so it
  // only triggers the warning.
  if (zq6k::IsNativeFileHandle(handle)) {
    if (apc != 0) WarnCompletionRoutineOnce();
    uint32_t transferred = 0;
    const uint32_t st = state.vfs()->Read(handle, offset, base + buffer, length, &transferred);
    WriteStatusBlock(base, iosb, st, transferred);
    // Counted after the system call only: a system call leaves the counters' page to be found again.
    count_read();
    state.Add(bridge::kReadsNative);
    state.Add(bridge::kBytesNative, transferred);
    // An event that the object hooks do not own is passed to the SDK's NtSetEvent, which
    // overwrites r3 and r4. SetResult below then puts the read's status back in r3. The event is
    // set whether the read succeeded or failed.
    if (event != 0 && !NativeEventSetByHandle(base, event)) {
      ctx.r3.u64 = event;
      ctx.r4.u64 = 0;
      __imp__NtSetEvent(ctx, base);
    }
    return zq6rt::SetResult(ctx, st);
  }

  count_read();
  const uint32_t shadow = mode == 1 ? bridge::ShadowLookup(handle) : 0;
  // The shadow lookup and CompareBeforeNextRead both run before the SDK read.
  if (mode == 1) bridge::State().CompareBeforeNextRead();
  SdkRead(ctx, base);
  // In mode 2 the shadow is always 0, so only mode 1 counts unmapped reads.
  if (shadow == 0) {
    if (mode == 1) Count(bridge::kReadsUnmapped);
    return;
  }
  try {
    // r3 holds the SDK read's status. A failed allocation, for the copy or for a pending entry, is
    // caught around this call.
    ShadowRead(ctx.r3.u32, base, shadow, offset, iosb, buffer, length);
  } catch (const std::bad_alloc&) {
    // No room for a copy: this read stays uncompared; the game's answer is the SDK's either way.
  }
}

namespace {

// Writes the information record of a native handle; the status.
uint32_t WriteInformation(uint8_t* out, uint32_t info_class, uint32_t handle, const zq6k::FileInfo& info) {
  // Returns kInvalidInfoClass for any class other than the four with a layout; the caller rejects
  // such classes earlier through RecordSize.
  switch (info_class) {
    case file::FileStandardInformation::kClass: {
      using R = file::FileStandardInformation;
      // Allocation size and end of file are both the file's size, and the link count is always 1.
      R::AllocationSize::Store(out, info.size);
      R::EndOfFile::Store(out, info.size);
      R::NumberOfLinks::Store(out, 1);
      R::DeletePending::Store(out, 0);
      R::Directory::Store(out, info.directory ? 1 : 0);
      return 0;
    }
    case file::FileInternalInformation::kClass:
      // The native handle doubles as the index number, so each open file gets its own number.
      file::FileInternalInformation::IndexNumber::Store(out, handle);
      return 0;
    case file::FilePositionInformation::kClass:
      file::FilePositionInformation::CurrentByteOffset::Store(out, info.position);
      return 0;
    case file::FileNetworkOpenInformation::kClass: {
      using R = file::FileNetworkOpenInformation;
      // Native files report zero for all four times.
      R::CreationTime::Store(out, 0);
      R::LastAccessTime::Store(out, 0);
      R::LastWriteTime::Store(out, 0);
      R::ChangeTime::Store(out, 0);
      R::AllocationSize::Store(out, info.size);
      R::EndOfFile::Store(out, info.size);
      R::FileAttributes::Store(out, info.directory ? R::kAttributeDirectory : R::kAttributeNormal);
      R::Reserved::Store(out, 0);
      return 0;
    }
  }
  return status::kInvalidInfoClass;
}

// 0 marks a class without a native layout. The query hook treats it as an invalid class, not as an
// empty record.
uint32_t RecordSize(uint32_t info_class) {
  switch (info_class) {
    case file::FileStandardInformation::kClass: return file::FileStandardInformation::kSize;
    case file::FileInternalInformation::kClass: return file::FileInternalInformation::kSize;
    case file::FilePositionInformation::kClass: return file::FilePositionInformation::kSize;
    case file::FileNetworkOpenInformation::kClass: return file::FileNetworkOpenInformation::kSize;
  }
  return 0;
}

}  // namespace

extern "C" void __wrap___imp__NtQueryInformationFile(PPCContext& ctx, uint8_t* base) {
  ZQ6_TRACE_HOOK(ctx, "NtQueryInformationFile");
  const int mode = bridge::GetMode();
  if (mode == 0) return __imp__NtQueryInformationFile(ctx, base);
  auto [handle, iosb, out, length, info_class] = zq6rt::HookArgs<uint32_t, GuestAddr, GuestAddr, uint32_t, uint32_t>(ctx);
  // For an unknown class the size is 0, so the output check passes; the native path then refuses
  // the class, and SDK handles go to the SDK as they are.
  const uint32_t size = RecordSize(info_class);
  if (!OptionalInGuest(iosb, file::IoStatusBlock::kSize) || !file::InGuest(out, size)) {
    return zq6rt::SetResult(ctx, status::kInvalidParameter);
  }
  Count(bridge::kQueries);
  // Each class has its own counter at kQueryClassFirst + (class & 63); for example, class 34
  // counts at kQueryClassFirst + 34.
  Count(bridge::kQueryClassFirst + (info_class & 63));

  if (zq6k::IsNativeFileHandle(handle)) {
    zq6k::FileInfo info;
    // A failed Info returns its status with 0 bytes of information.
    uint32_t st = bridge::Get()->Info(handle, &info);
    uint32_t information = 0;
    if (st == 0) {
      if (size == 0) {
        st = status::kInvalidInfoClass;
      } else if (length < size) {
        st = status::kInfoLengthMismatch;  // nothing is written past the caller's buffer
      } else {
        st = WriteInformation(base + out, info_class, handle, info);
        information = size;
      }
    }
    WriteStatusBlock(base, iosb, st, information);
    Count(bridge::kQueriesNative);
    return zq6rt::SetResult(ctx, st);
  }

  const uint32_t shadow = mode == 1 ? bridge::ShadowLookup(handle) : 0;
  __imp__NtQueryInformationFile(ctx, base);
  if (shadow == 0) {
    if (mode == 1) Count(bridge::kQueriesUnmapped);
    return;
  }
  zq6k::FileInfo info;
  // A comparison is made only when both the SDK query and the shadow's Info succeeded, and only
  // classes 5 and 34 carry an end of file to compare.
  if (ctx.r3.u32 != 0 || bridge::Get()->Info(shadow, &info) != 0) return;
  uint64_t runtime_size;
  if (info_class == file::FileStandardInformation::kClass) {
    runtime_size = file::FileStandardInformation::EndOfFile::Load(base + out);
  } else if (info_class == file::FileNetworkOpenInformation::kClass) {
    runtime_size = file::FileNetworkOpenInformation::EndOfFile::Load(base + out);
  } else {
    return;
  }
  if (runtime_size != info.size) {
    // fetch_add returns the earlier count, so n counts from 1, and only the first
    // kMismatchesPrinted mismatches are printed.
    const uint64_t n = bridge::Stats()[bridge::kQueryMismatches].fetch_add(1) + 1;
    if (n <= bridge::kMismatchesPrinted) {
      std::fprintf(stderr, "VFS query class %u: runtime size %llu, native %llu\n", info_class,
                   static_cast<unsigned long long>(runtime_size), static_cast<unsigned long long>(info.size));
    }
  }
}

// Seeks (class 14) on native handles are the native file system's; in shadow mode a seek the SDK
// granted moves the shadow too. Everything else is the SDK's.
extern "C" void __wrap___imp__NtSetInformationFile(PPCContext& ctx, uint8_t* base) {
  ZQ6_TRACE_HOOK(ctx, "NtSetInformationFile");
  const int mode = bridge::GetMode();
  auto [handle, iosb, in, length, info_class] = zq6rt::HookArgs<uint32_t, GuestAddr, GuestAddr, uint32_t, uint32_t>(ctx);
  // Every class other than position goes to the SDK, even on a native handle.
  if (mode == 0 || info_class != file::FilePositionInformation::kClass) return __imp__NtSetInformationFile(ctx, base);
  if (zq6k::IsNativeFileHandle(handle)) {
    if (!OptionalInGuest(iosb, file::IoStatusBlock::kSize) || !file::InGuest(in, file::FilePositionInformation::kSize)) {
      return zq6rt::SetResult(ctx, status::kInvalidParameter);
    }
    // A record shorter than 8 bytes is refused with kInfoLengthMismatch, and the position is not
    // changed.
    uint32_t st = status::kInfoLengthMismatch;
    if (length >= file::FilePositionInformation::kSize) {
      st = bridge::Get()->SetPosition(handle, file::FilePositionInformation::CurrentByteOffset::Load(base + in));
    }
    WriteStatusBlock(base, iosb, st, st == 0 ? file::FilePositionInformation::kSize : 0);
    return zq6rt::SetResult(ctx, st);
  }
  const uint32_t shadow = mode == 1 ? bridge::ShadowLookup(handle) : 0;
  __imp__NtSetInformationFile(ctx, base);
  // The shadow is moved only after the SDK granted the seek. `in` is checked here because this
  // path did not validate it before the SDK call.
  if (shadow != 0 && ctx.r3.u32 == 0 && file::InGuest(in, file::FilePositionInformation::kSize)) {
    bridge::Get()->SetPosition(shadow, file::FilePositionInformation::CurrentByteOffset::Load(base + in));
  }
}

extern "C" void __wrap___imp__NtClose(PPCContext& ctx, uint8_t* base) {
  ZQ6_TRACE_HOOK(ctx, "NtClose");
  auto [handle] = zq6rt::HookArgs<uint32_t>(ctx);
  // The watch hears of every close, in every mode, before the handle is released.
  if (const IntroFileWatch* watch = g_intro_watch.load(std::memory_order_acquire)) watch->before_close(handle);
  uint32_t st = 0;
  // The object hooks close their own native objects first, in every mode, including mode 0.
  if (NativeObjectClose(handle, &st)) return zq6rt::SetResult(ctx, st);
  const int mode = bridge::GetMode();
  if (mode == 0) return __imp__NtClose(ctx, base);
  Count(bridge::kCloses);
  if (zq6k::IsNativeFileHandle(handle)) return zq6rt::SetResult(ctx, bridge::Get()->Close(handle));
  // ShadowTake removes the mapping, so the shadow is closed once, before the SDK closes the game's
  // handle.
  if (const uint32_t shadow = bridge::ShadowTake(handle)) bridge::Get()->Close(shadow);
  __imp__NtClose(ctx, base);
}
