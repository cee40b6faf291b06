// The stand-in content manager over packages the package tool made: a valid pack is extracted whole and
// listed with its display name; every broken body is refused with nothing written; links where the pack
// goes are never written through; an interrupted install's staging folder is never listed and goes with
// the next install; the content enumeration exports list the packs to the game; and a seeded fuzz run
// of damaged packs leaves the whole pack or nothing, and nothing outside the content folder. Hostile packs
// (very deep, very many entries, files sharing data) are refused at a cost bounded in time and memory.
#include <gtest/gtest.h>
#include <rex/ppc.h>
#include <rex/system/kernel_state.h>
#include <rex/system/xam/content_manager.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "sdk_test_support.h"
#include "support/time_scale.h"
#include "support/guest_call.h"
#include "support/in_child.h"
#include "support/make_packages.h"
#include "support/read_file.h"
#include "support/temp_dir.h"
#include "zq6_lists.h"

#define DECLARE_EXPORT(slot, name, kind) extern "C" void __imp__##name(PPCContext&, uint8_t*);
ZQ6_IMPORT_LIST(DECLARE_EXPORT)
#undef DECLARE_EXPORT

namespace {
namespace fs = std::filesystem;
using rex::system::xam::ContentManager;

constexpr uint32_t kTitle = 0x5A513600;
constexpr const char* kList = "song one\nsong two\n";
constexpr const char* kFaults[] = {"truncated", "badmagic", "huge",  "tableoverrun", "dotdot",
                                   "slash",     "absolute", "nul",   "loop",         "outofrange"};

// The package tool's packs, made once for the suite: "valid" and one per fault kind.
struct Packs {
  zq6test::TempDir dir{"zq6-packs"};
  std::string valid;
  std::vector<std::pair<std::string, std::string>> faulty;
  Packs() {
    const fs::path list = dir.path() / "list.txt", deep = dir.path() / "deep.bin";
    std::ofstream(list) << kList;
    std::ofstream(deep, std::ios::binary) << std::string(70000, '\x5A');  // more than one copy buffer
    auto args = [&](const std::string& name) {
      return std::vector<std::string>{(dir.path() / name).string(), "--title", "5A513600", "--type", "2", "--name",
                                      "Bar Pack", "--file", "songs/list.txt=" + list.string(),
                                      "--file", "songs/more/deep.bin=" + deep.string()};
    };
    std::vector<std::vector<std::string>> runs = {args("valid")};
    for (const char* fault : kFaults) {
      runs.push_back(args(fault));
      runs.back().insert(runs.back().end(), {"--fault", fault});
    }
    zq6test::MakePackages(ZQ6_MAKE_PACKAGE, runs);
    valid = zq6test::ReadWhole(dir.path() / "valid");
    for (const char* fault : kFaults) faulty.emplace_back(fault, zq6test::ReadWhole(dir.path() / fault));
  }
};
Packs* g_packs = nullptr;

uint32_t Be32(const std::string& s, size_t at) {
  return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 | uint32_t(uint8_t(s[at + 2])) << 8 |
         uint8_t(s[at + 3]);
}
void PutBe32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = char(v >> (24 - 8 * i));
}
void PutBe64(std::string& s, size_t at, uint64_t v) {
  PutBe32(s, at, uint32_t(v >> 32));
  PutBe32(s, at + 4, uint32_t(v));
}

// Where entry i of a pack in the tool's layout starts.
size_t EntryAt(const std::string& pack, uint32_t i) { return Be32(pack, 0x370) + 4 + 64 * size_t(i); }

// Every file beneath a folder with its bytes (links named, not followed).
std::set<std::string> Tree(const fs::path& root) {
  std::set<std::string> out;
  std::error_code e;
  for (auto it = fs::recursive_directory_iterator(root, e); !e && it != fs::recursive_directory_iterator();
       it.increment(e)) {
    const std::string rel = fs::relative(it->path(), root).string();
    if (it->is_symlink()) out.insert(rel + " -> link");
    else if (it->is_regular_file()) out.insert(rel + " = " + zq6test::ReadWhole(it->path()));
    else out.insert(rel + "/");
  }
  return out;
}

class ContentManagerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_packs = new Packs;
  }
  static void TearDownTestSuite() {
    delete g_packs;
    g_packs = nullptr;
  }

  ContentManagerTest() { state_.set_title_id(kTitle); }

  fs::path Put(const std::string& name, const std::string& bytes) {
    const fs::path out = dir_.path() / "in" / name;
    fs::create_directories(out.parent_path());
    std::ofstream(out, std::ios::binary) << bytes;
    return out;
  }
  fs::path Content() const { return dir_.path() / "user" / "content"; }
  fs::path TypeFolder() const { return Content() / "5A513600" / "00000002"; }
  std::vector<rex::system::xam::XCONTENT_AGGREGATE_DATA> List() {
    return manager_.ListContent(1, 0, rex::system::XContentType::kMarketplaceContent, 0xFFFFFFFF);
  }
  bool TypeFolderEmpty() const {
    std::error_code e;
    return !fs::exists(TypeFolder(), e) || fs::is_empty(TypeFolder());
  }

  zq6test::TempDir dir_{"zq6-content"};
  rex::system::KernelState state_{nullptr};
  ContentManager manager_{dir_.path() / "user", &state_};
};

TEST_F(ContentManagerTest, AValidPackIsExtractedAndListedWithItsDisplayName) {
  ASSERT_EQ(manager_.InstallContent(Put("barpack", g_packs->valid)), 0);
  EXPECT_EQ(zq6test::ReadWhole(TypeFolder() / "barpack" / "songs" / "list.txt"), kList);
  EXPECT_EQ(zq6test::ReadWhole(TypeFolder() / "barpack" / "songs" / "more" / "deep.bin"), std::string(70000, '\x5A'));
  // The pack's folder holds the pack's files and nothing else; the content folder holds the pack only.
  EXPECT_EQ(Tree(Content()), (std::set<std::string>{"5A513600/", "5A513600/00000002/", "5A513600/00000002/barpack/",
                                                     "5A513600/00000002/barpack/songs/",
                                                     "5A513600/00000002/barpack/songs/list.txt = " + std::string(kList),
                                                     "5A513600/00000002/barpack/songs/more/",
                                                     "5A513600/00000002/barpack/songs/more/deep.bin = " +
                                                         std::string(70000, '\x5A')}));
  const auto records = List();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_STREQ(reinterpret_cast<const char*>(records[0].file_name), "barpack");
  const std::string name(reinterpret_cast<const char*>(records[0].display_name), 16);
  EXPECT_EQ(name, std::string("\0B\0a\0r\0 \0P\0a\0c\0k", 16));
  EXPECT_EQ(records[0].display_name[16], 0);
  EXPECT_NE(manager_.InstallContent(Put("barpack", g_packs->valid)), 0);  // never replaces what stands there
}

TEST_F(ContentManagerTest, EveryFaultKindOfTheToolIsRefusedWithNothingWritten) {
  for (const auto& [fault, bytes] : g_packs->faulty) {
    SCOPED_TRACE(fault);
    EXPECT_NE(manager_.InstallContent(Put(std::string("f_") + fault, bytes)), 0);
    EXPECT_TRUE(TypeFolderEmpty());
  }
  std::error_code e;
  for (auto it = fs::recursive_directory_iterator(dir_.path(), e); !e && it != fs::recursive_directory_iterator(); ++it) {
    EXPECT_NE(it->path().filename(), "escape.txt") << it->path();
  }
  EXPECT_FALSE(fs::exists("/tmp/zq6-absolute.txt"));
}

// Body faults the tool has no kind for, made by changing one field of the valid pack.
TEST_F(ContentManagerTest, BrokenEntriesAreRefusedBeforeAnythingIsWritten) {
  struct Change {
    const char* name;
    void (*apply)(std::string& pack);
  };
  // Entries of the valid pack: 0 "songs" (folder), 1 "list.txt" (in 0), 2 "more" (folder in 0), 3 "deep.bin"
  // (in 2).
  const Change changes[] = {
      {"empty name", [](std::string& p) { std::memset(&p[EntryAt(p, 1)], 0, 40); }},
      {"dot", [](std::string& p) { std::memcpy(&p[EntryAt(p, 1)], ".\0\0\0\0\0\0\0\0", 9); }},
      {"dot dot", [](std::string& p) { std::memcpy(&p[EntryAt(p, 0)], "..\0\0\0", 5); }},
      {"backslash", [](std::string& p) { p[EntryAt(p, 1) + 1] = '\\'; }},
      {"control byte", [](std::string& p) { p[EntryAt(p, 1) + 1] = '\x07'; }},
      {"NUL inside", [](std::string& p) { p[EntryAt(p, 1) + 1] = 0; }},
      {"unknown flag", [](std::string& p) { p[EntryAt(p, 1) + 40] = 2; }},
      {"parent points forward", [](std::string& p) { PutBe32(p, EntryAt(p, 1) + 44, 2); }},
      {"parent out of range", [](std::string& p) { PutBe32(p, EntryAt(p, 1) + 44, 1000); }},
      {"parent is a file", [](std::string& p) { PutBe32(p, EntryAt(p, 3) + 44, 1); }},
      {"parent is itself", [](std::string& p) { PutBe32(p, EntryAt(p, 2) + 44, 2); }},
      {"offset and size overflow", [](std::string& p) {
         PutBe64(p, EntryAt(p, 1) + 48, 0xFFFFFFFFFFFFFFF0ull);
         PutBe64(p, EntryAt(p, 1) + 56, 0x20);
       }},
      {"size past the end", [](std::string& p) { PutBe64(p, EntryAt(p, 3) + 56, p.size()); }},
      {"duplicate name", [](std::string& p) { std::memcpy(&p[EntryAt(p, 2)], "list.txt\0", 9); }},
      {"table longer than the file", [](std::string& p) { PutBe32(p, 0x380, 0xFFFFFFFF); }},
      {"body offset past the end", [](std::string& p) { PutBe32(p, 0x370, 0x7FFFFFFF); }},
      {"body offset inside the header", [](std::string& p) { PutBe32(p, 0x370, 0x100); }},
      {"another title", [](std::string& p) { p[0x363] = 1; }},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    std::string pack = g_packs->valid;
    c.apply(pack);
    EXPECT_NE(manager_.InstallContent(Put("changed", pack)), 0);
    EXPECT_TRUE(TypeFolderEmpty());
  }
  // A file name longer than the record's 42 bytes cannot be a pack's folder.
  EXPECT_NE(manager_.InstallContent(Put(std::string(43, 'n'), g_packs->valid)), 0);
  EXPECT_EQ(manager_.InstallContent(Put(std::string(42, 'n'), g_packs->valid)), 0);
}

TEST_F(ContentManagerTest, ALinkWhereThePackGoesIsNeverWrittenThrough) {
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside);
  struct Link {
    const char* name;
    fs::path link;
  } links[] = {{"pack's name", TypeFolder() / "barpack"},
               {"type folder", TypeFolder()},
               {"title folder", Content() / "5A513600"},
               {"content folder", Content()}};
  for (const Link& l : links) {
    SCOPED_TRACE(l.name);
    fs::remove_all(Content());
    fs::create_directories(l.link.parent_path());
    fs::create_directory_symlink(outside, l.link);
    EXPECT_NE(manager_.InstallContent(Put("barpack", g_packs->valid)), 0);
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_TRUE(List().empty());
  }
}

// Another process's install in progress keeps its staging folder; one whose process is gone and that no
// one holds locked goes with the next install.
TEST_F(ContentManagerTest, OnlyStagingFoldersOfEndedInstallsAreRemoved) {
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  auto staging = [&](pid_t pid, const char* tail) {
    const fs::path folder = TypeFolder() / (".staging-" + std::to_string(pid) + "-" + tail);
    fs::create_directories(folder / "songs");
    std::ofstream(folder / "songs" / "list.txt") << "half";
    return folder;
  };
  const fs::path live = staging(getppid(), "0000live");   // a running process's, not yet locked
  const fs::path held = staging(gone, "0000held");        // a gone process's that a child still holds
  const fs::path stale = staging(gone, "000stale");
  const int lock = open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);
  ASSERT_EQ(manager_.InstallContent(Put("barpack", g_packs->valid)), 0);
  EXPECT_TRUE(fs::exists(live / "songs" / "list.txt"));
  EXPECT_TRUE(fs::exists(held / "songs" / "list.txt"));
  EXPECT_FALSE(fs::exists(stale));
  close(lock);
  ASSERT_EQ(manager_.InstallContent(Put("foopack", g_packs->valid)), 0);  // the lock is gone: so is the folder
  EXPECT_FALSE(fs::exists(held));
  EXPECT_TRUE(fs::exists(live));
}

TEST_F(ContentManagerTest, AStaleStagingFolderIsNeverListedAndGoesWithTheNextInstall) {
  fs::create_directories(TypeFolder() / ".staging-0badf00d" / "songs");
  std::ofstream(TypeFolder() / ".staging-0badf00d" / "songs" / "list.txt") << "half";
  fs::create_directories(TypeFolder() / "plainfile.d");
  std::ofstream(TypeFolder() / "notafolder") << "x";
  fs::create_directory_symlink(dir_.path(), TypeFolder() / "alink");
  const auto records = List();
  ASSERT_EQ(records.size(), 1u);  // only the real folder
  EXPECT_STREQ(reinterpret_cast<const char*>(records[0].file_name), "plainfile.d");
  ASSERT_EQ(manager_.InstallContent(Put("barpack", g_packs->valid)), 0);
  EXPECT_FALSE(fs::exists(TypeFolder() / ".staging-0badf00d"));
}

// ---- the game's view: XamContentCreateEnumerator and XamEnumerate --------------------------------------

class ContentEnumeration : public ContentManagerTest {
 protected:
  uint32_t Call(PPCFunc* f, std::initializer_list<uint32_t> args) { return zq6test::CallGuest(f, g_.data(), args); }
  uint32_t Load32(uint32_t a) const {
    return uint32_t(g_[a]) << 24 | uint32_t(g_[a + 1]) << 16 | uint32_t(g_[a + 2]) << 8 | g_[a + 3];
  }
  static constexpr uint32_t kSizeOut = 0x10, kHandleOut = 0x14, kCountOut = 0x18, kBuffer = 0x100;
  std::vector<uint8_t> g_ = std::vector<uint8_t>(0x1000);
};

TEST_F(ContentEnumeration, ListsThePacksAsGuestRecordsUnderTheRuntimesHandles) {
  ASSERT_EQ(manager_.InstallContent(Put("barpack", g_packs->valid)), 0);
  ASSERT_EQ(manager_.InstallContent(Put("foopack", g_packs->valid)), 0);
  ASSERT_EQ(Call(__imp__XamContentCreateEnumerator, {0, 0, 2, 0, 1, kSizeOut, kHandleOut}), 0u);
  EXPECT_EQ(Load32(kSizeOut), 0x134u);
  const uint32_t handle = Load32(kHandleOut);
  EXPECT_TRUE(handle < 0x7D000000 || handle > 0x7EFFFFFF) << std::hex << handle;
  for (const char* name : {"barpack", "foopack"}) {
    std::memset(g_.data() + kBuffer, 0xCC, 0x200);
    ASSERT_EQ(Call(__imp__XamEnumerate, {handle, 0, kBuffer, 0x134, kCountOut, 0}), 0u);
    EXPECT_EQ(Load32(kCountOut), 1u);
    EXPECT_EQ(Load32(kBuffer + 4), 2u);
    EXPECT_EQ(g_[kBuffer + 8], 0);
    EXPECT_EQ(g_[kBuffer + 9], 'B');
    EXPECT_STREQ(reinterpret_cast<const char*>(&g_[kBuffer + 0x108]), name);
    EXPECT_EQ(g_[kBuffer + 0x134], 0xCC);  // one record, nothing after it
  }
  EXPECT_EQ(Call(__imp__XamEnumerate, {handle, 0, kBuffer, 0x134, kCountOut, 0}), 0x12u);  // no more files
  EXPECT_EQ(Load32(kCountOut), 0u);
  EXPECT_EQ(Call(__imp__NtClose, {handle}), 0u);
  EXPECT_EQ(Call(__imp__XamEnumerate, {handle, 0, kBuffer, 0x134, kCountOut, 0}), 6u);  // closed
}

TEST_F(ContentEnumeration, BadArgumentsAreAnsweredNotFollowed) {
  ASSERT_EQ(manager_.InstallContent(Put("barpack", g_packs->valid)), 0);
  EXPECT_EQ(Call(__imp__XamContentCreateEnumerator, {0, 0, 2, 0, 1, kSizeOut, 0}), 0x57u);   // no handle out
  EXPECT_EQ(Call(__imp__XamContentCreateEnumerator, {0, 0, 2, 0, 0, kSizeOut, kHandleOut}), 0x57u);  // 0 per call
  ASSERT_EQ(Call(__imp__XamContentCreateEnumerator, {0, 0, 2, 0, 4, 0, kHandleOut}), 0u);
  const uint32_t handle = Load32(kHandleOut);
  EXPECT_EQ(Call(__imp__XamEnumerate, {handle, 0, kBuffer, 0x133, kCountOut, 0}), 0x7Au);  // no room for one
  EXPECT_EQ(Call(__imp__XamEnumerate, {handle, 0, 0xFFFFFF00, 0x1000, kCountOut, 0}), 0x57u);  // past 4 GiB
  EXPECT_EQ(Call(__imp__XamEnumerate, {0x12345678, 0, kBuffer, 0x134, kCountOut, 0}), 6u);
  ASSERT_EQ(Call(__imp__XamEnumerate, {handle, 0, kBuffer, 0x134 * 4, kCountOut, 0}), 0u);
  EXPECT_EQ(Load32(kCountOut), 1u);
  Call(__imp__NtClose, {handle});
}

// ---- damaged packs --------------------------------------------------------------------------------------

TEST_F(ContentManagerTest, DamagedPacksLeaveTheWholePackOrNothing) {
  const std::string pack = g_packs->valid;
  const size_t table = Be32(pack, 0x370), entries = Be32(pack, table);
  const size_t table_end = table + 4 + 64 * entries;
  std::mt19937 random(20261214);
  const std::set<std::string> outside_before = Tree(dir_.path() / "in");
  int installed = 0;
  for (int round = 0; round < 150; ++round) {
    std::string bytes = pack;
    switch (random() % 4) {
      case 0:  // a cut
        bytes.resize(random() % bytes.size());
        break;
      case 1:  // a few flipped bytes in the table
        for (int k = 0; k < 3; ++k) bytes[table + random() % (table_end - table)] ^= char(1 << (random() % 8));
        break;
      case 2: {  // a field of an entry set to an edge value
        static constexpr uint64_t kValues[] = {0, 1, 0x7FFFFFFF, 0xFFFFFFFF, 0xFFFFFFFFFFFFFFFFull, 1ull << 40};
        const size_t e = EntryAt(bytes, uint32_t(random() % entries));
        static constexpr size_t kFields[] = {44, 48, 56};
        const size_t field = kFields[random() % 3];
        if (field == 44) PutBe32(bytes, e + 44, uint32_t(kValues[random() % 6]));
        else PutBe64(bytes, e + field, kValues[random() % 6]);
        break;
      }
      default:  // anywhere at all
        for (int k = 0; k < 8; ++k) bytes[random() % bytes.size()] = char(random());
        break;
    }
    const fs::path path = dir_.path() / "in" / "pack";
    const bool ok = manager_.InstallContent(Put("pack", bytes)) == 0;
    fs::remove(path);
    if (ok) {
      // The whole table was written: every entry's file or folder stands.
      ++installed;
      EXPECT_TRUE(fs::is_directory(TypeFolder() / "pack"));
      fs::remove_all(TypeFolder() / "pack");
    }
    ASSERT_TRUE(TypeFolderEmpty()) << "round " << round;
  }
  EXPECT_GT(installed, 0);  // some damage (in the data) leaves a pack that installs
  EXPECT_EQ(Tree(dir_.path() / "in"), outside_before);
  std::error_code e;
  for (auto it = fs::recursive_directory_iterator(dir_.path(), e); !e && it != fs::recursive_directory_iterator(); ++it) {
    EXPECT_NE(it->path().filename(), "escape.txt");
  }
  const std::set<std::string> top = {"in", "user"};
  for (const auto& entry : fs::directory_iterator(dir_.path())) EXPECT_TRUE(top.count(entry.path().filename()));
}

// ---- hostile packs: cost bounded by the pack's own size ------------------------------------------------

// A pack in the stand-in's layout, written entry by entry; the data follows the table.
struct PackBuilder {
  struct Item {
    std::string name;
    bool folder;
    uint32_t parent;
    uint64_t offset, size;
  };
  std::vector<Item> items;
  std::string data;

  uint32_t Add(std::string name, bool folder, uint32_t parent, uint64_t offset = 0, uint64_t size = 0) {
    items.push_back({std::move(name), folder, parent, offset, size});
    return uint32_t(items.size() - 1);
  }
  uint64_t DataAt() const { return 0x380 + 4 + 64 * uint64_t(items.size()); }
  std::string Bytes() const {
    std::string out(0x380, '\0');
    std::memcpy(&out[0], "LIVE", 4);
    PutBe32(out, 0x344, 2);
    PutBe32(out, 0x360, kTitle);
    PutBe32(out, 0x370, 0x380);
    out.resize(out.size() + 4);
    PutBe32(out, 0x380, uint32_t(items.size()));
    for (const Item& item : items) {
      std::string e(64, '\0');
      std::memcpy(&e[0], item.name.data(), std::min<size_t>(item.name.size(), 40));
      e[40] = item.folder ? 1 : 0;
      PutBe32(e, 44, item.parent);
      PutBe64(e, 48, item.offset);
      PutBe64(e, 56, item.size);
      out += e;
    }
    return out + data;
  }
};

// The process's address space now, in bytes.
uint64_t AddressSpaceNow() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

struct HostilePack {
  const char* name;
  std::string (*make)();
  const char* reason;  // part of the warning line
};
void PrintTo(const HostilePack& pack, std::ostream* out) { *out << pack.name; }

constexpr uint32_t kAtPackRoot = 0xFFFFFFFF;

std::string FoldersDeep() {
  PackBuilder b;
  uint32_t parent = kAtPackRoot;
  for (int i = 0; i < 5000; ++i) parent = b.Add(std::string(40, char('a' + i % 26)), true, parent);
  return b.Bytes();
}

std::string ManyEntries() {  // the last one has the first one's name
  PackBuilder b;
  char name[16];
  for (int i = 0; i < 160000; ++i) {
    std::snprintf(name, sizeof name, "f%06d", i);
    b.Add(name, false, kAtPackRoot);
  }
  b.Add("f000000", false, kAtPackRoot);
  return b.Bytes();
}

std::string OneRangeManyTimes() {
  PackBuilder b;
  for (int i = 0; i < 200; ++i) b.Add("copy" + std::to_string(i), false, kAtPackRoot);
  for (PackBuilder::Item& item : b.items) item.offset = b.DataAt(), item.size = 1 << 20;
  b.data.assign(1 << 20, 'z');
  return b.Bytes();
}

std::string ALineFeedInAName() {
  PackBuilder b;
  b.Add("song\n[warning] [content] fake", false, kAtPackRoot);
  return b.Bytes();
}

class HostilePacks : public ContentManagerTest, public ::testing::WithParamInterface<HostilePack> {};

// Each pack is refused in a child whose address space may grow by 100 MB at most, within a second of CPU
// time, with one warning line that names the reason and holds no control byte.
TEST_P(HostilePacks, AreRefusedQuicklyInLittleMemory) {
  const HostilePack& param = GetParam();
  zq6test::InChild([&] {
    const fs::path path = Put("hostile", param.make());
    const auto capture = sdk_test::AddCaptureSink();
    const uint64_t limit = AddressSpaceNow() + (100u << 20);
    const rlimit rl{limit, limit};
    REQUIRE(setrlimit(RLIMIT_AS, &rl) == 0);
    alarm(unsigned(30 * zq6test::TimeScale()));  // a run far past its bound ends instead of holding the suite
    // The cost is the process's CPU time, which a busy machine does not stretch (a sanitized build does).
    const double start = CpuSeconds();
    const int status = manager_.InstallContent(path);
    const double seconds = CpuSeconds() - start;
    std::fprintf(stderr, "refused in %.3f s of CPU time\n", seconds);
    REQUIRE(status != 0);
    REQUIRE(seconds < 1.0 * zq6test::TimeScale());
    REQUIRE(TypeFolderEmpty());
    const auto lines = capture->Matching("content", "content package");
    REQUIRE(lines.size() == 1);
    REQUIRE(lines[0].text.find(param.reason) != std::string::npos);
    for (const char c : lines[0].text) REQUIRE(uint8_t(c) >= 0x20 && c != 0x7F);
    return 0;
  });
}

INSTANTIATE_TEST_SUITE_P(
    Content, HostilePacks,
    ::testing::Values(HostilePack{"FiveThousandFoldersDeep", FoldersDeep, "path longer than 4095 bytes"},
                      HostilePack{"ManyEntriesWithADuplicateAtTheEnd", ManyEntries, "'f000000': duplicate name"},
                      HostilePack{"TwoHundredFilesOverOneRange", OneRangeManyTimes, "data overlaps"},
                      HostilePack{"ALineFeedInAName", ALineFeedInAName,
                                  "'song\\x0a[warning] [content] fake': control byte in name"}),
    [](const auto& info) { return std::string(info.param.name); });

// The bounds are where extraction's are: the longest path it can make is taken, and files that share no
// byte install, empty ones at any offset.
TEST_F(ContentManagerTest, ThePathAtTheBoundAndTouchingRangesInstall) {
  PackBuilder b;
  uint32_t parent = kAtPackRoot;
  for (int i = 0; i < 99; ++i) parent = b.Add(std::string(40, 'd'), true, parent);  // 99 * 41 = 4059 bytes
  const std::string last(4095 - 99 * 41, 'f');
  b.Add(last, false, parent);
  b.Add("one", false, kAtPackRoot);
  b.Add("two", false, kAtPackRoot);
  b.Add("empty", false, kAtPackRoot);
  const uint64_t at = b.DataAt();
  b.items[99].offset = at, b.items[99].size = 2;
  b.items[100].offset = at + 2, b.items[100].size = 3;
  b.items[101].offset = at + 3, b.items[101].size = 3;  // overlaps "one" by one byte
  b.items[102].offset = at + 1;
  b.data = "abcdefgh";
  EXPECT_NE(manager_.InstallContent(Put("touching", b.Bytes())), 0);
  EXPECT_TRUE(TypeFolderEmpty());
  b.items[101].offset = at + 5;  // now they only touch
  ASSERT_EQ(manager_.InstallContent(Put("touching", b.Bytes())), 0);
  std::string deep;  // from the pack's folder: the whole path would pass the kernel's bound
  for (int i = 0; i < 99; ++i) deep += std::string(40, 'd') + "/";
  deep += last;
  EXPECT_EQ(zq6test::ReadWhole(TypeFolder() / "touching" / "two"), "fgh");
  const int pack = open((TypeFolder() / "touching").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat st {};
  EXPECT_EQ(fstatat(pack, deep.c_str(), &st, 0), 0);
  EXPECT_EQ(st.st_size, 2);
  close(pack);
  fs::remove_all(TypeFolder() / "touching");
  b.items[99].name += "f";  // one byte past the bound
  EXPECT_NE(manager_.InstallContent(Put("touching", b.Bytes())), 0);
  EXPECT_TRUE(TypeFolderEmpty());
}

}  // namespace
