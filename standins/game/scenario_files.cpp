// Game files as the game reads them: opens under "game:", "d:", "\??\d:" and "\Device\Cdrom0" in any
// case, reads at explicit offsets and at the file's own position, seeks, queries, closes, reads that
// signal an event, paths that try to leave the data folder, and a save in a content folder. Every check
// holds whichever file system answers (native, shadow or the runtime's) and fails on a kernel that
// answers r3 = 0 and does nothing.
//
// The data folder (written by standins/tools/make_demo_data.py) holds Data/MiXeD.bin (byte i = i % 251,
// 1000 bytes), Data/Sub/Deep.txt, the twins Data/Case/Same.bin and SAME.bin, Media/intro.wmv,
// Data/Big.bin (word k at byte 4k is k) and Data/escape.bin, a symlink to a file outside the folder.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "demo_frames.h"
#include "demo_guest.h"
#include "kernel/nt_status.h"

namespace {

using zq6lists::kImp_KeDelayExecutionThread;
using zq6lists::kImp_NtClose;
using zq6lists::kImp_NtCreateEvent;
using zq6lists::kImp_NtCreateFile;
using zq6lists::kImp_NtQueryInformationFile;
using zq6lists::kImp_NtReadFile;
using zq6lists::kImp_NtSetInformationFile;
using zq6lists::kImp_NtWaitForSingleObjectEx;
using zq6lists::kImp_NtWriteFile;
using zq6lists::kImp_XamContentClose;
using zq6lists::kImp_XamContentCreateEx;

constexpr uint32_t kGenericRead = 0x80000000, kGenericWrite = 0x40000000;
constexpr uint32_t kFileOpen = 1, kFileOpenIf = 3, kFileOverwriteIf = 5;
namespace status = zq6k::status;
constexpr uint64_t kOwnPosition = 0xFFFFFFFFFFFFFFFEull;
constexpr uint64_t kNoOffset = ~uint64_t{0};  // no offset address at all (r10 = 0)

// The scenario's guest block: records at the start, a read buffer after them.
struct Layout {
  static constexpr uint32_t kHandle = 0x000;
  static constexpr uint32_t kIosbRing = 0x600;  // 16 status blocks of 8 bytes
  static constexpr uint32_t kIosbCount = 16;
  static constexpr uint32_t kOffset = 0x010;
  static constexpr uint32_t kEvent = 0x018;
  static constexpr uint32_t kInterval = 0x020;
  static constexpr uint32_t kAttributes = 0x040;
  static constexpr uint32_t kName = 0x050;
  static constexpr uint32_t kNameBytes = 0x060;  // up to 0x200 bytes
  static constexpr uint32_t kInfo = 0x300;       // information records
  static constexpr uint32_t kContentRoot = 0x380;
  static constexpr uint32_t kContentData = 0x400;  // 0x134-byte content record
  static constexpr uint32_t kDisposition = 0x580;
  static constexpr uint32_t kBuffer = 0x1000;
  static constexpr uint32_t kBufferSize = 1u << 20;
  static constexpr uint32_t kSize = kBuffer + kBufferSize;
};

class Files {
 public:
  explicit Files(demo::Guest& guest) : g_(guest) {}

  bool Allocate() {
    block_ = g_.AllocateBlock(Layout::kSize);
    return block_ != 0;
  }

  void Free() { g_.Check(g_.FreeBlock(block_) == 0, "files: the block is freed"); }

  uint32_t At(uint32_t offset) const { return block_ + offset; }

  // The status block of the current request. A request that went pending leaves its block alone for
  // the next fifteen: the runtime's late completion may still be watched there (the shadow comparison
  // polls it), as a game's own status blocks live on after their read.
  uint32_t Iosb() const { return At(Layout::kIosbRing + 8 * iosb_slot_); }
  uint32_t StartIosb() {
    if (leave_iosb_) iosb_slot_ = (iosb_slot_ + 1) % Layout::kIosbCount;
    leave_iosb_ = false;
    return Iosb();
  }
  uint8_t* Host(uint32_t offset) { return g_.base() + block_ + offset; }

  // Object attributes naming `path` (its bytes as given, NULs included).
  uint32_t Name(std::string_view path) {
    std::memcpy(Host(Layout::kNameBytes), path.data(), path.size());
    demo::Store16(g_.base(), At(Layout::kName), uint16_t(path.size()));
    demo::Store16(g_.base(), At(Layout::kName) + 2, uint16_t(path.size()));
    g_.Store32(At(Layout::kName) + 4, At(Layout::kNameBytes));
    g_.Store32(At(Layout::kAttributes), 0);
    g_.Store32(At(Layout::kAttributes) + 4, At(Layout::kName));
    g_.Store32(At(Layout::kAttributes) + 8, 0x40);  // OBJ_CASE_INSENSITIVE
    return At(Layout::kAttributes);
  }

  // NtCreateFile; the handle in *handle (left as it was on failure).
  uint32_t Open(std::string_view path, uint32_t* handle, uint32_t access = kGenericRead,
                uint32_t disposition = kFileOpen) {
    g_.Store32(At(Layout::kHandle), 0xDEADBEEF);
    g_.Store32(StartIosb(), 0xFFFFFFFF);
    const uint32_t status = g_.Call(kImp_NtCreateFile, {At(Layout::kHandle), access, Name(path), Iosb(),
                                                        0, 0x80, 1, disposition});
    if (status == 0) *handle = g_.Load32(At(Layout::kHandle));
    last_untouched_ = g_.Load32(At(Layout::kHandle)) == 0xDEADBEEF;
    return status;
  }
  bool HandleUntouched() const { return last_untouched_; }

  // NtReadFile into the buffer at `offset` (kNoOffset: no offset address), waiting for a pending read
  // (on its event, else on its status block); the final status and *bytes.
  uint32_t Read(uint32_t handle, uint32_t length, uint64_t offset, uint32_t* bytes, uint32_t event = 0,
                uint32_t buffer = Layout::kBuffer) {
    g_.Store32(StartIosb(), 0xFFFFFFFF);
    g_.Store32(Iosb() + 4, 0xFFFFFFFF);
    uint32_t offset_address = 0;
    if (offset != kNoOffset) {
      offset_address = At(Layout::kOffset);
      g_.Store32(offset_address, uint32_t(offset >> 32));
      g_.Store32(offset_address + 4, uint32_t(offset));
    }
    uint32_t status = g_.Call(kImp_NtReadFile, {handle, event, 0, 0, Iosb(), At(buffer), length,
                                                offset_address});
    if (status == status::kPending) status = AwaitIo(event);
    *bytes = g_.Load32(Iosb() + 4);
    return status;
  }

  uint32_t Write(uint32_t handle, uint32_t length, uint64_t offset) {
    g_.Store32(At(Layout::kOffset), uint32_t(offset >> 32));
    g_.Store32(At(Layout::kOffset) + 4, uint32_t(offset));
    uint32_t status = g_.Call(kImp_NtWriteFile, {handle, 0, 0, 0, StartIosb(), At(Layout::kBuffer), length,
                                                 At(Layout::kOffset)});
    if (status == status::kPending) status = AwaitIo(0);
    return status;
  }

  uint32_t Query(uint32_t handle, uint32_t info_class, uint32_t length) {
    std::memset(Host(Layout::kInfo), 0xCC, 64);
    return g_.Call(kImp_NtQueryInformationFile, {handle, StartIosb(), At(Layout::kInfo), length, info_class});
  }
  uint64_t Info64(uint32_t at) { return uint64_t(g_.Load32(At(Layout::kInfo + at))) << 32 | g_.Load32(At(Layout::kInfo + at + 4)); }
  uint32_t Information() { return g_.Load32(Iosb() + 4); }

  uint32_t Seek(uint32_t handle, uint64_t position) {
    g_.Store32(At(Layout::kInfo), uint32_t(position >> 32));
    g_.Store32(At(Layout::kInfo) + 4, uint32_t(position));
    return g_.Call(kImp_NtSetInformationFile, {handle, StartIosb(), At(Layout::kInfo), 8, 14});
  }

  uint32_t Close(uint32_t handle) { return g_.Call(kImp_NtClose, {handle}); }

  uint32_t CreateEvent() {
    g_.Store32(At(Layout::kEvent), 0);
    if (g_.Call(kImp_NtCreateEvent, {At(Layout::kEvent), 0, 0, 0}) != 0) return 0;
    return g_.Load32(At(Layout::kEvent));
  }

  // Byte i of Data/MiXeD.bin.
  static uint8_t Mixed(uint32_t i) { return uint8_t(i % 251); }
  bool BufferIsMixed(uint32_t from, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
      if (Host(Layout::kBuffer)[i] != Mixed(from + i)) return false;
    }
    return true;
  }
  std::string BufferText(uint32_t n) { return std::string(reinterpret_cast<char*>(Host(Layout::kBuffer)), n); }

 private:
  // A read or write left pending: its event is waited for (5 s at most), else its status block polled.
  uint32_t AwaitIo(uint32_t event) {
    leave_iosb_ = true;
    const int64_t ms = event ? -5000 * 10000ll : -1 * 10000ll;
    g_.Store32(At(Layout::kInterval), uint32_t(uint64_t(ms) >> 32));
    g_.Store32(At(Layout::kInterval) + 4, uint32_t(ms));
    if (event) {
      g_.Check(g_.Call(kImp_NtWaitForSingleObjectEx, {event, 1, 0, At(Layout::kInterval)}) == 0,
               "files: the event of a pending read is set");
    }
    for (int i = 0; i < 10000 && g_.Load32(Iosb()) == status::kPending; ++i) {
      g_.Call(kImp_KeDelayExecutionThread, {1, 0, At(Layout::kInterval)});
    }
    return g_.Load32(Iosb());
  }

  demo::Guest& g_;
  uint32_t block_ = 0;
  uint32_t iosb_slot_ = 0;
  bool leave_iosb_ = false;
  bool last_untouched_ = false;
};

void OtherCasePaths(demo::Guest& guest, Files& f) {
  for (const char* path : {"game:\\data\\mixed.BIN", "D:\\DATA\\MIXED.bin", "\\??\\d:\\Data\\mixed.bin",
                           "\\Device\\Cdrom0\\data\\Mixed.Bin", "GAME:\\Data\\.\\Sub\\..\\\\MiXeD.bin"}) {
    uint32_t h = 0, n = 0;
    const bool opened = f.Open(path, &h) == 0;
    guest.Check(opened, std::string("files: opens ") + path);
    if (!opened) continue;
    guest.Check(f.Information() == 1, "files: an open reports FILE_OPENED");
    guest.Check(f.Read(h, 1000, 0, &n) == 0 && n == 1000 && f.BufferIsMixed(0, 1000),
                std::string("files: reads all of ") + path);
    guest.Check(f.Close(h) == 0, "files: closes");
  }
}

void ReadsAndQueries(demo::Guest& guest, Files& f) {
  uint32_t h = 0, n = 0;
  if (f.Open("game:\\Data\\MiXeD.bin", &h) != 0) return guest.Check(false, "files: opens MiXeD.bin");
  guest.Check(f.Read(h, 50, 100, &n) == 0 && n == 50 && f.BufferIsMixed(100, 50), "files: a read at an offset");
  guest.Check(f.Read(h, 10, kNoOffset, &n) == 0 && n == 10 && f.BufferIsMixed(0, 10),
              "files: a read without an offset starts at the own position, not moved by offset reads");
  guest.Check(f.Read(h, 10, kOwnPosition, &n) == 0 && n == 10 && f.BufferIsMixed(10, 10),
              "files: a read at 0xFFFFFFFFFFFFFFFE continues at the own position");
  guest.Check(f.Query(h, 14, 8) == 0 && f.Info64(0) == 20 && f.Information() == 8, "files: the position is 20");
  guest.Check(f.Seek(h, 990) == 0, "files: a seek");
  guest.Check(f.Read(h, 50, kNoOffset, &n) == 0 && n == 10 && f.BufferIsMixed(990, 10),
              "files: a read across the end is short");
  guest.Check(f.Read(h, 50, kNoOffset, &n) == status::kEndOfFile && n == 0, "files: a read at the end");
  guest.Check(f.Read(h, 1, 1000, &n) == status::kEndOfFile, "files: a read at the size");
  guest.Check(f.Read(h, 1, 5000, &n) == status::kEndOfFile, "files: a read past the end");
  guest.Check(f.Read(h, 0, 5, &n) == 0 && n == 0, "files: a read of length 0");

  guest.Check(f.Query(h, 5, 24) == 0 && f.Info64(8) == 1000 && f.Information() == 24 &&
                  guest.Load32(f.At(Layout::kInfo + 16)) == 1 && f.Host(Layout::kInfo)[21] == 0,
              "files: FileStandardInformation");
  guest.Check(f.Query(h, 34, 56) == 0 && f.Info64(40) == 1000 && guest.Load32(f.At(Layout::kInfo + 48)) == 0x80,
              "files: FileNetworkOpenInformation");
  guest.Check(f.Query(h, 4, 64) == status::kInvalidInfoClass, "files: class 4 is not answered");
  guest.Check(f.Query(h, 34, 16) == status::kInfoLengthMismatch && f.Host(Layout::kInfo)[0] == 0xCC &&
                  f.Host(Layout::kInfo)[16] == 0xCC,
              "files: a buffer shorter than the record is refused and left alone");
  guest.Check(f.Close(h) == 0, "files: closes MiXeD.bin");
  guest.Check(f.Close(h) == status::kInvalidHandle, "files: a second close");
  guest.Check(f.Read(h, 1, 0, &n) == status::kInvalidHandle, "files: a read after the close");

  guest.Check(f.Open("game:\\Data\\nothing.bin", &h) == status::kNameNotFound && f.HandleUntouched(), "files: a missing file");
  guest.Check(f.Open("game:\\Nope\\MiXeD.bin", &h) == status::kPathNotFound, "files: a missing folder on the way");
  if (f.Open("game:\\Data\\Sub", &h) == 0) {
    guest.Check(f.Read(h, 4, 0, &n) == status::kFileIsDirectory, "files: a folder does not read");
    f.Close(h);
  } else {
    guest.Check(false, "files: a folder opens");
  }

  // Opens that would write are the runtime's, which keeps the game's drives read-only.
  guest.Check(f.Open("game:\\Data\\MiXeD.bin", &h, kGenericRead | kGenericWrite) == status::kAccessDenied,
              "files: a write-type open of the game's files is refused");
  if (f.Open("game:\\Data\\MiXeD.bin", &h, kGenericRead, kFileOpenIf) == 0) {
    guest.Check(f.Read(h, 8, 0, &n) == 0 && n == 8 && f.BufferIsMixed(0, 8), "files: FILE_OPEN_IF reads");
    f.Close(h);
  } else {
    guest.Check(false, "files: FILE_OPEN_IF of an existing file opens");
  }

  // The case twins, each by its exact case.
  for (const auto& [path, text] : {std::pair{"game:\\Data\\Case\\Same.bin", "lower-case twin\n"},
                                   std::pair{"game:\\Data\\Case\\SAME.bin", "UPPER-CASE TWIN, LONGER\n"}}) {
    const std::string expected = text;
    guest.Check(f.Open(path, &h) == 0 && f.Read(h, 64, 0, &n) == 0 && f.BufferText(n) == expected,
                std::string("files: the exact case of ") + path);
    f.Close(h);
  }

  // A large read: 1 MiB from the middle of Big.bin.
  if (f.Open("d:\\data\\big.bin", &h) == 0) {
    const bool read = f.Read(h, Layout::kBufferSize, 1u << 20, &n) == 0 && n == Layout::kBufferSize;
    bool words = read;
    for (uint32_t k = 0; words && k < Layout::kBufferSize / 4; ++k) {
      words = guest.Load32(f.At(Layout::kBuffer + 4 * k)) == (1u << 18) + k;
    }
    guest.Check(words, "files: 1 MiB of Big.bin");
    f.Close(h);
  } else {
    guest.Check(false, "files: opens Big.bin");
  }
}

void ReadsWithEvents(demo::Guest& guest, Files& f) {
  const uint32_t event = f.CreateEvent();
  guest.Check(event != 0, "files: an event for reads");
  if (!event) return;
  uint32_t h = 0, n = 0;
  if (f.Open("game:\\DATA\\SUB\\DEEP.TXT", &h) == 0) {
    guest.Check(f.Read(h, 64, 0, &n, event) == 0 && f.BufferText(n) == "deep in the data folder\n",
                "files: a read with an event");
    guest.Check(guest.Call(kImp_NtWaitForSingleObjectEx, {event, 1, 0, 0}) == 0, "files: the read set its event");
    f.Close(h);
  } else {
    guest.Check(false, "files: opens Deep.txt");
  }
  f.Close(event);
}

void IntroVideo(demo::Guest& guest, Files& f) {
  uint32_t h = 0;
  const uint32_t status = f.Open("game:\\Media\\intro.wmv", &h);
  guest.Check(status == 0 || status == status::kNameNotFound, "files: the intro video opens, or is hidden");
  if (status == 0) guest.Check(f.Close(h) == 0, "files: the intro video closes");
}

void Escapes(demo::Guest& guest, Files& f) {
  static constexpr char kNul[] = "game:\\Data\\MiXeD.bin\0\\..\\..\\..\\demo_game_outside\\secret.txt";
  const std::string nul(kNul, sizeof kNul - 1);
  const std::string long_name = "game:\\Data\\" + std::string(270, 'x');
  struct Escape {
    std::string path;
    uint32_t status;
  };
  const Escape escapes[] = {
      {"game:\\..\\demo_game_outside\\secret.txt", status::kNameInvalid},
      {"game:\\Data\\..\\..\\demo_game_outside\\secret.txt", status::kNameInvalid},
      {"game:\\Data\\escape.bin", status::kNameNotFound},
      {nul, status::kNameInvalid},
      {long_name, status::kNameNotFound},
      {"game:\\/etc/hostname", status::kPathNotFound},
      {"\\etc\\hostname", status::kPathNotFound},
      {"cache:\\\"quoted\"\\name.bin", status::kPathNotFound},
  };
  for (const Escape& e : escapes) {
    uint32_t h = 0;
    std::memset(f.Host(Layout::kBuffer), 0, 64);
    const uint32_t status = f.Open(e.path, &h);
    guest.Check(status == e.status && f.HandleUntouched(), "files: refused: " + e.path.substr(0, 48));
    if (status == 0) f.Close(h);
  }
}

void ContentFolder(demo::Guest& guest, Files& f) {
  guest.PutString(f.At(Layout::kContentRoot), "save");
  std::memset(f.Host(Layout::kContentData), 0, 0x134);
  guest.Store32(f.At(Layout::kContentData), 1);        // device
  guest.Store32(f.At(Layout::kContentData) + 4, 1);    // content type: saved game
  guest.PutString(f.At(Layout::kContentData) + 0x108, "demo_save");
  const uint32_t created = guest.Call(kImp_XamContentCreateEx, {0, f.At(Layout::kContentRoot), f.At(Layout::kContentData),
                                                                4, f.At(Layout::kDisposition), 0, 0, 0});
  guest.Check(created == 0, "files: XamContentCreateEx mounts save:");
  if (created != 0) return;
  uint32_t h = 0, n = 0;
  if (f.Open("save:\\slot0.bin", &h, kGenericRead | kGenericWrite, kFileOverwriteIf) == 0) {
    for (uint32_t i = 0; i < 64; ++i) f.Host(Layout::kBuffer)[i] = uint8_t(0xA0 ^ i);
    guest.Check(f.Write(h, 64, 0) == 0 && f.Information() == 64, "files: writes save:\\slot0.bin");
    std::memset(f.Host(Layout::kBuffer), 0, 64);
    const uint32_t event = f.CreateEvent();
    bool same = f.Read(h, 64, 0, &n, event) == 0 && n == 64;
    for (uint32_t i = 0; same && i < 64; ++i) same = f.Host(Layout::kBuffer)[i] == uint8_t(0xA0 ^ i);
    guest.Check(same, "files: reads back save:\\slot0.bin");
    if (event) f.Close(event);
    f.Close(h);
  } else {
    guest.Check(false, "files: creates save:\\slot0.bin");
  }
  guest.Check(f.Open("save:\\..\\..\\x", &h) == status::kNameInvalid, "files: save:\\..\\..\\x is refused");
  static constexpr char kNul[] = "save:\\a\0b";
  guest.Check(f.Open(std::string(kNul, sizeof kNul - 1), &h) == status::kNameInvalid, "files: a NUL in a save name is refused");
  guest.Check(guest.Call(kImp_XamContentClose, {f.At(Layout::kContentRoot), 0}) == 0, "files: XamContentClose");
  guest.Check(f.Open("save:\\slot0.bin", &h) == status::kPathNotFound, "files: save: is gone after the close");
}

}  // namespace

DEMO_SCENARIO(800, "files") {
  const uint32_t failures_before = guest.failures();
  Files f(guest);
  const bool allocated = f.Allocate();
  guest.Check(allocated, "files: guest memory for the scenario");
  if (!allocated) return;
  // A host without a game data folder (a module test) has no drives at all.
  uint32_t xex = 0;
  if (f.Open("game:\\default.xex", &xex) == status::kPathNotFound) {
    demo::Log(1, "demo: no game data folder: the file scenarios are skipped");
    return f.Free();
  }
  f.Close(xex);
  OtherCasePaths(guest, f);
  ReadsAndQueries(guest, f);
  ReadsWithEvents(guest, f);
  // The intro scenes open the video themselves, at the time a game does: after its logos.
  if (!demo::AskedScene().starts_with("intro")) IntroVideo(guest, f);
  Escapes(guest, f);
  ContentFolder(guest, f);
  f.Free();
  if (guest.failures() == failures_before) demo::Log(1, "demo: file scenarios passed");
}
