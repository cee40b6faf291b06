// The content-package installer over the stand-in runtime and its content manager, in a temporary user
// folder: what each kind of candidate counts as, the summaries and log lines, the list with the game's
// use of the packs, the dialog callback, and runs that overlap.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <rex/cvar.h>
#include <rex/ppc.h>
#include <rex/runtime.h>
#include <rex/system/kernel_state.h>
#include <rex/system/xam/content_manager.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "overlay/content_install.h"
#include "rt/boundary.h"
#include "rt/flags.h"
#include "rt/hooks_misc.h"
#include "support/make_packages.h"
#include "support/read_file.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/unprivileged.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// The title id the runtime gets in SetUp; its hex digits are the same ones passed as "--title" for
// this game's packs and the ones naming the title folder in TypeFolder.
constexpr uint32_t kTitle = 0x5A513600;
// Every summary of a run that got as far as walking its candidates ends with this; the refusals
// for a lone bad file carry no such suffix.
const std::string kRestart = ". Restart the game to load new packs.";

// Packages made once for the suite by the package tool.
struct Packs {
  // Built once per suite, so the package tool runs once and not per test; the TempDir owns the
  // package files and removes them when Packs is deleted.
  zq6test::TempDir dir{"zq6-packs"};
  // dir is declared before these paths so it is constructed before their initialisers call
  // dir.path().
  fs::path bar = dir.path() / "barpack", foo = dir.path() / "foopack", other_game = dir.path() / "otherpack",
           save = dir.path() / "savepack", broken = dir.path() / "brokenpack";
  Packs() {
    // A small text file packed into every package as songs/list.txt, so each pack holds one real
    // file.
    const fs::path list = dir.path() / "list.txt";
    std::ofstream(list) << "song one\nsong two\n";
    // One package tool command line: output path, title, content type, display name and the one
    // file.
    auto args = [&](const fs::path& out, const char* title, const char* type, const char* name) {
      return std::vector<std::string>{out.string(), "--title", title, "--type", type, "--name", name,
                                      "--file", "songs/list.txt=" + list.string()};
    };
    // bar and foo are this game's type 2 packs, other_game has another title, save has type 1, and
    // broken is made like bar plus a fault.
    std::vector<std::vector<std::string>> runs = {
        args(bar, "5A513600", "2", "Bar Pack"), args(foo, "5A513600", "2", "Foo Pack"),
        args(other_game, "12345678", "2", "Other"), args(save, "5A513600", "1", "Save"),
        args(broken, "5A513600", "2", "Broken")};
    // Only the last run gets "--fault outofrange", so broken must stay last in the list;
    // AFailedInstallDoesNotStopTheRun relies on this pack failing its install.
    runs.back().insert(runs.back().end(), {"--fault", "outofrange"});
    // Runs the tool whose path is given as the ZQ6_MAKE_PACKAGE macro, once per command line.
    zq6test::MakePackages(ZQ6_MAKE_PACKAGE, runs);
  }
};
// Owned by the suite: set in SetUpTestSuite and nulled in TearDownTestSuite, so the Case input
// functions may only run between the two.
Packs* g_packs = nullptr;

std::string Bytes(const fs::path& p) { return zq6test::ReadWhole(p); }
// Creates the parent folders first, so cases can write deep paths such as in/f/sub/barpack without
// preparing them.
void Write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

class ContentInstall : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { g_packs = new Packs; }
  static void TearDownTestSuite() {
    delete g_packs;
    g_packs = nullptr;
  }

  // Each test gets a fresh runtime over its own game, user and cache folders, so packs installed
  // by one test never reach another.
  void SetUp() override {
    runtime_ = std::make_unique<rex::Runtime>(dir_.path() / "game", dir_.path() / "user", "", dir_.path() / "cache", "");
    ASSERT_EQ(runtime_->Setup(rex::PPCImageInfo{}, rex::RuntimeConfig()), rex::kStatusSuccess);
    // Makes the running game the one whose title the packs are checked against.
    runtime_->kernel_state()->set_title_id(kTitle);
    // g_runtime is the global the installer reads the runtime from.
    g_runtime.store(runtime_.get());
    // A known status, so tests that expect nothing to happen can check that Status() still reads
    // "earlier".
    SetStatus("earlier");
  }
  void TearDown() override {
    Zq6EndContentInstalls();  // as the session's end: the runs under way end before the runtime goes
    // Only after the runs have ended, so no worker touches a runtime that is gone.
    runtime_.reset();
  }

  // Under g_install_mutex because install workers write the status from other threads.
  static void SetStatus(const std::string& text) {
    std::lock_guard lock(g_install_mutex);
    g_install_status = text;
  }
  static std::string Status() {
    std::lock_guard lock(g_install_mutex);
    return g_install_status;
  }
  // Polls every 10 ms up to 3000 times, about 30 seconds; false only if a run is still busy after
  // that.
  static bool WaitIdle() {
    for (int i = 0; i < 3000 && g_install_busy.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !g_install_busy.load();
  }

  // A copy of a pack (or any bytes) under the input folder.
  fs::path Input(const std::string& relative, const std::string& bytes) {
    Write(in() / relative, bytes);
    return in() / relative;
  }
  fs::path in() const { return dir_.path() / "in"; }
  // Where this title's type 2 packs are installed; the parameterised test counts its entries as
  // installed packs.
  fs::path TypeFolder() const { return dir_.path() / "user" / "content" / "5A513600" / "00000002"; }

  // Runs an install; its summary, and what it wrote to standard error.
  std::string Run(const std::vector<std::string>& paths, std::string* err) {
    ::testing::internal::CaptureStderr();
    // Returns once the run is done, so the captured standard error holds all its lines.
    std::string summary = InstallPackages(paths);
    *err = ::testing::internal::GetCapturedStderr();
    return summary;
  }

  zq6test::TempDir dir_{"zq6-install"};
  std::unique_ptr<rex::Runtime> runtime_;
};

// ---- what each candidate counts as --------------------------------------------------------------------

struct Case {
  const char* name;
  // Makes the inputs beneath the input folder; returns the paths to install.
  std::vector<std::string> (*inputs)(ContentInstall& t, const fs::path& in);
  std::string summary;
  std::vector<std::string> lines;  // standard-error lines, "<in>" standing for the input folder
  int installed_packs;             // pack folders afterwards
};
// gtest prints only the case name for a failing parameter instead of the struct's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// A copy of a suite pack's bytes, which a case may cut or edit freely.
std::string Pack(const fs::path& p) { return Bytes(p); }
// Takes the bytes by value and returns the changed copy; at must lie inside them, as operator[]
// does no bounds check.
std::string WithByte(std::string bytes, size_t at, char value) {
  bytes[at] = value;
  return bytes;
}

const Case kCases[] = {
    {"PackAndTextFileInAFolder",
     [](ContentInstall&, const fs::path& in) {
       Write(in / "f" / "barpack", Pack(g_packs->bar));
       // A 5000-byte text file beside a pack is passed over in silence: no line, no count.
       Write(in / "f" / "readme.txt", std::string(5000, 'x'));
       return std::vector<std::string>{(in / "f").string()};
     },
     "Installed 1, already installed 0" + kRestart, {"DLC install <in>/f/barpack: ok"}, 1},
    {"CutTo4095InAFolderIsNotConsidered",
     [](ContentInstall&, const fs::path& in) {
       // Inside a folder, a 4095-byte file is not even a candidate (no line), while the same bytes
       // named directly install in the next case.
       Write(in / "f" / "barpack", Pack(g_packs->bar).substr(0, 4095));
       return std::vector<std::string>{(in / "f").string()};
     },
     "Installed 0, already installed 0" + kRestart, {}, 0},
    {"CutTo4095NamedGoesThroughTheHeaderChecks",
     [](ContentInstall&, const fs::path& in) {
       Write(in / "barpack", Pack(g_packs->bar).substr(0, 4095));
       return std::vector<std::string>{(in / "barpack").string()};
     },
     // Only padding was cut: the pack installs.
     "Installed 1, already installed 0" + kRestart, {"DLC install <in>/barpack: ok"}, 1},
    {"ShorterThanTheHeaderAlone",
     [](ContentInstall&, const fs::path& in) {
       // 895 bytes named directly: refused as not a package, no line logged.
       Write(in / "barpack", Pack(g_packs->bar).substr(0, 895));
       return std::vector<std::string>{(in / "barpack").string()};
     },
     "That file is not an Xbox 360 content package.", {}, 0},
    {"MissingPathAlone",
     [](ContentInstall&, const fs::path& in) { return std::vector<std::string>{(in / "nothing").string()}; },
     "That file is not an Xbox 360 content package.", {}, 0},
    {"MagicWithoutItsBlank",
     [](ContentInstall&, const fs::path& in) {
       std::string bytes = Pack(g_packs->bar);
       // The length 4 keeps the NUL; std::string("CON\0") alone would stop at it and give three
       // bytes.
       bytes.replace(0, 4, std::string("CON\0", 4));
       Write(in / "barpack", bytes);
       return std::vector<std::string>{(in / "barpack").string()};
     },
     "That file is not an Xbox 360 content package.", {}, 0},
    {"MagicInLowerCase",
     [](ContentInstall&, const fs::path& in) {
       // replace returns the edited string, so the changed copy is what gets written.
       Write(in / "barpack", Pack(g_packs->bar).replace(0, 4, "live"));
       return std::vector<std::string>{(in / "barpack").string()};
     },
     "That file is not an Xbox 360 content package.", {}, 0},
    {"AnotherGameAlone",
     [](ContentInstall&, const fs::path& in) {
       Write(in / "otherpack", Pack(g_packs->other_game));
       return std::vector<std::string>{(in / "otherpack").string()};
     },
     "That package belongs to another game.", {"DLC skip (another game): <in>/otherpack"}, 0},
    {"TitleOneByteOff",
     [](ContentInstall&, const fs::path& in) {
       // A single byte of bar set to 0x01; the expectation shows this change alone makes the pack
       // count as another game's.
       Write(in / "barpack", WithByte(Pack(g_packs->bar), 0x363, 0x01));
       return std::vector<std::string>{(in / "barpack").string()};
     },
     "That package belongs to another game.", {"DLC skip (another game): <in>/barpack"}, 0},
    {"AnotherGameWithOthers",
     [](ContentInstall&, const fs::path& in) {
       // Written out of name order; the expected lines follow the names (barpack, otherpack,
       // savepack), and both skips are counted without ending the run.
       Write(in / "f" / "otherpack", Pack(g_packs->other_game));
       Write(in / "f" / "savepack", Pack(g_packs->save));
       Write(in / "f" / "barpack", Pack(g_packs->bar));
       return std::vector<std::string>{(in / "f").string()};
     },
     "Installed 1, already installed 0, skipped 2 (not Quorvane II DLC)" + kRestart,
     {"DLC install <in>/f/barpack: ok", "DLC skip (another game): <in>/f/otherpack",
      "DLC skip (not downloadable content): <in>/f/savepack"},
     1},
    {"ContentTypeOne",
     [](ContentInstall&, const fs::path& in) {
       Write(in / "savepack", Pack(g_packs->save));
       return std::vector<std::string>{(in / "savepack").string()};
     },
     "That package is not downloadable content.", {"DLC skip (not downloadable content): <in>/savepack"}, 0},
    {"TypeOneByteOff",
     [](ContentInstall&, const fs::path& in) {
       // As above, one byte changed, here enough to make the pack count as not downloadable
       // content.
       Write(in / "barpack", WithByte(Pack(g_packs->bar), 0x344, 0x01));
       return std::vector<std::string>{(in / "barpack").string()};
     },
     "That package is not downloadable content.", {"DLC skip (not downloadable content): <in>/barpack"}, 0},
    {"EmptyFolder",
     [](ContentInstall&, const fs::path& in) {
       // An empty folder still gives a zero summary with the restart note; CountsAndReports also
       // expects the dirty flag set.
       fs::create_directories(in / "empty");
       return std::vector<std::string>{(in / "empty").string()};
     },
     "Installed 0, already installed 0" + kRestart, {}, 0},
    {"SamePackDirectlyAndThroughItsFolder",
     [](ContentInstall&, const fs::path& in) {
       Write(in / "f" / "barpack", Pack(g_packs->bar));
       // The same file twice: the first counts as installed, the second as already installed, with
       // a single install line.
       return std::vector<std::string>{(in / "f" / "barpack").string(), (in / "f").string()};
     },
     "Installed 1, already installed 1" + kRestart, {"DLC install <in>/f/barpack: ok"}, 1},
    {"AFailedInstallDoesNotStopTheRun",
     [](ContentInstall&, const fs::path& in) {
       // Named to sort before barpack, so the failure comes first and the run is seen going on to
       // barpack.
       Write(in / "f" / "abroken", Pack(g_packs->broken));
       Write(in / "f" / "barpack", Pack(g_packs->bar));
       return std::vector<std::string>{(in / "f").string()};
     },
     "Installed 1, already installed 0, FAILED 1" + kRestart,
     {"DLC install <in>/f/abroken: FAILED", "DLC install <in>/f/barpack: ok"}, 1},
    {"LinksToPacksAreFollowedLinksToFoldersAreNot",
     [](ContentInstall&, const fs::path& in) {
       Write(in / "elsewhere" / "foopack", Pack(g_packs->foo));
       Write(in / "f" / "sub" / "barpack", Pack(g_packs->bar));
       // A link to a file is followed and logged under the link's own name; dirlink and loop are
       // not entered, so foopack is met only through foolink.
       fs::create_symlink(in / "elsewhere" / "foopack", in / "f" / "foolink");
       fs::create_directory_symlink(in / "elsewhere", in / "f" / "dirlink");
       fs::create_directory_symlink(in / "f", in / "f" / "sub" / "loop");  // a loop, were links followed
       return std::vector<std::string>{(in / "f").string()};
     },
     "Installed 2, already installed 0" + kRestart,
     {"DLC install <in>/f/foolink: ok", "DLC install <in>/f/sub/barpack: ok"}, 2},
    {"AFifoIsNotAPackage",
     [](ContentInstall&, const fs::path& in) {
       fs::create_directories(in);
       // A named pipe given directly is refused like any file that is not a package.
       EXPECT_EQ(mkfifo((in / "fifo").c_str(), 0600), 0);
       return std::vector<std::string>{(in / "fifo").string()};
     },
     "That file is not an Xbox 360 content package.", {}, 0},
    {"ADeviceIsNotAPackage",
     [](ContentInstall&, const fs::path&) { return std::vector<std::string>{"/dev/zero"}; },
     "That file is not an Xbox 360 content package.", {}, 0},
    {"PathsThatAreNotUtf8AndVeryLong",
     [](ContentInstall&, const fs::path& in) {
       Write(in / "\xff\xfe" / "barpack", Pack(g_packs->bar));
       // The non-UTF-8 folder is walked and logged with its raw bytes; the 5000-character name
       // does not exist and adds nothing to the summary.
       return std::vector<std::string>{(in / "\xff\xfe").string(), (in / std::string(5000, 'a')).string()};
     },
     "Installed 1, already installed 0" + kRestart, {"DLC install <in>/\xff\xfe/barpack: ok"}, 1},
};

class ContentInstallCases : public ContentInstall, public ::testing::WithParamInterface<Case> {};

TEST_P(ContentInstallCases, CountsAndReports) {
  const Case& c = GetParam();
  const std::vector<std::string> inputs = c.inputs(*this, in());
  std::string err;
  EXPECT_EQ(Run(inputs, &err), c.summary);
  EXPECT_EQ(Status(), c.summary);
  // exchange both checks that the run marked the pack list dirty and clears the flag.
  EXPECT_TRUE(g_dlc_dirty.exchange(false));
  EXPECT_FALSE(g_install_busy.load());
  std::string expected;
  // line is a copy, so replacing "<in>" leaves kCases untouched; only the first "<in>" in a line
  // is replaced.
  for (std::string line : c.lines) {
    const size_t at = line.find("<in>");
    if (at != std::string::npos) line.replace(at, 4, in().string());
    expected += line + "\n";
  }
  // The install lines in candidate order, then the summary; the content manager's own warnings aside.
  std::string dlc_lines;
  // Splits on newlines, keeping each newline; a last piece without one is dropped.
  for (size_t start = 0, end; (end = err.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = err.substr(start, end - start + 1);
    // Keeps "DLC install" and "DLC skip" lines but not the "DLC: " summary line, which the next
    // check covers alone.
    if (line.rfind("DLC ", 0) == 0 && line.rfind("DLC: ", 0) != 0) dlc_lines += line;
  }
  EXPECT_EQ(dlc_lines, expected);
  EXPECT_THAT(err, HasSubstr("DLC: " + c.summary + "\n"));
  std::error_code e;
  int packs = 0;
  // With the error code, a type folder that was never made counts as zero packs instead of
  // throwing.
  for (auto it = fs::directory_iterator(TypeFolder(), e); !e && it != fs::directory_iterator(); ++it) ++packs;
  EXPECT_EQ(packs, c.installed_packs);
}

// Test names come from Case::name, so the names must stay unique and valid as gtest names.
INSTANTIATE_TEST_SUITE_P(, ContentInstallCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST_F(ContentInstall, AFolderThatCannotBeEnteredIsSkipped) {
  Write(in() / "f" / "locked" / "foopack", Pack(g_packs->foo));
  Write(in() / "f" / "barpack", Pack(g_packs->bar));
  // Permissions are put back inside the callback, before the summary is checked, so the temporary
  // folder can still be removed.
  zq6test::AsUnprivileged(dir_.path(), [&] {  // root enters every folder
    fs::permissions(in() / "f" / "locked", fs::perms::none);
    std::string err;
    const std::string summary = Run({(in() / "f").string()}, &err);
    fs::permissions(in() / "f" / "locked", fs::perms::owner_all);
    REQUIRE(summary == "Installed 1, already installed 0" + kRestart);
    return 0;
  });
}

TEST_F(ContentInstall, ASecondRunCountsWhatTheFirstInstalled) {
  Write(in() / "barpack", Pack(g_packs->bar));
  std::string err;
  EXPECT_EQ(Run({(in() / "barpack").string()}, &err), "Installed 1, already installed 0" + kRestart);
  // err holds only this second run's output, so no "DLC install" line means nothing was copied
  // again.
  EXPECT_EQ(Run({(in() / "barpack").string()}, &err), "Installed 0, already installed 1" + kRestart);
  EXPECT_THAT(err, Not(HasSubstr("DLC install")));
}

// ---- not ready, no paths --------------------------------------------------------------------------------

TEST_F(ContentInstall, WithoutARuntimeOrContentManagerNothingHappens) {
  Write(in() / "barpack", Pack(g_packs->bar));
  // Built but never set up, with its own user2 folder.
  rex::Runtime not_set_up(dir_.path() / "game", dir_.path() / "user2", "", "", "");
  // A null runtime and one not set up must both be refused alike: nothing logged, status, dirty
  // and busy flags untouched, and an empty list.
  for (rex::Runtime* runtime : {static_cast<rex::Runtime*>(nullptr), &not_set_up}) {
    g_runtime.store(runtime);
    g_dlc_dirty.store(false);
    std::string err;
    EXPECT_EQ(Run({(in() / "barpack").string()}, &err), "The game is not ready yet.");
    EXPECT_EQ(err, "");
    EXPECT_EQ(Status(), "earlier");
    EXPECT_FALSE(g_dlc_dirty.load());
    EXPECT_FALSE(g_install_busy.load());
    EXPECT_TRUE(ListDlc().empty());
  }
}

TEST_F(ContentInstall, TheFlagSplitsAtSemicolonsAndDropsEmptyPieces) {
  Write(in() / "barpack", Pack(g_packs->bar));
  Write(in() / " foopack", Pack(g_packs->foo));
  // The flag is global across tests, so its value is put back at the end.
  const std::string before = FLAGS_install_content_storage_().get();
  struct Flag {
    std::string value;
    std::string err;  // what the run logs
  } flags[] = {
      {";;", ""},
      {"", ""},
      // Blanks are kept: " foopack" is a file of its own name.
      {";" + (in() / "barpack").string() + ";;" + in().string() + "/ foopack;", "Installed 2, already installed 0"},
  };
  for (const Flag& f : flags) {
    rex::cvar::SetFlagByName("install_content", f.value);
    g_dlc_dirty.store(false);
    ::testing::internal::CaptureStderr();
    // Reads the install_content flag just set and installs its pieces.
    Zq6InstallRequestedContent(runtime_.get());
    const std::string err = ::testing::internal::GetCapturedStderr();
    // For values with no pieces nothing is logged, the status keeps "earlier" and the list stays
    // clean.
    if (f.err.empty()) {
      EXPECT_EQ(err, "") << f.value;
      EXPECT_EQ(Status(), "earlier");
      EXPECT_FALSE(g_dlc_dirty.load());
    } else {
      // Both packs count, so the empty pieces were dropped and the blank in " foopack" was kept.
      EXPECT_THAT(err, HasSubstr("DLC: " + f.err + kRestart)) << f.value;
    }
  }
  rex::cvar::SetFlagByName("install_content", before);
}

TEST_F(ContentInstall, ACancelledOrFailedDialogStartsNothing) {
  const char* const empty[] = {nullptr};
  // A null list and a list holding only its terminator both count as a cancelled pick.
  OnPathsPicked(nullptr, nullptr, 0);
  OnPathsPicked(nullptr, empty, 0);
  EXPECT_FALSE(g_install_busy.load());
  EXPECT_EQ(Status(), "earlier");
}

// ---- the list -----------------------------------------------------------------------------------------

TEST_F(ContentInstall, TheListShowsNamesAndWhetherTheGameOpenedThePack) {
  Write(in() / "barpack", Pack(g_packs->bar));
  Write(in() / "foopack", Pack(g_packs->foo));
  std::string err;
  // One run over the whole input folder installs both packs.
  Run({in().string()}, &err);
  std::vector<DlcEntry> rows = ListDlc();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].name, "Bar Pack");
  // The installed folder keeps the input file's name.
  EXPECT_EQ(rows[0].folder, "barpack");
  EXPECT_FALSE(rows[0].loaded);
  EXPECT_EQ(rows[1].name, "Foo Pack");

  // The game opens "foopack" through the content hook; the runtime refuses the mount (no root name), so
  // only the hook knows.
  std::vector<uint8_t> guest(0x1000);
  // A 4 KiB guest memory with a record at 0x100; byte 7 is the low byte of the big-endian type, so
  // the type reads 2.
  const uint32_t record = 0x100;
  guest[record + 7] = 2;  // content type, big-endian
  std::memcpy(&guest[record + 0x108], "foopack", 7);
  PPCContext ctx{};
  // r5 carries the record's guest address, as the hook takes it.
  ctx.r5.u64 = record;
  ::testing::internal::CaptureStderr();
  __wrap___imp__XamContentCreateEx(ctx, guest.data());
  ::testing::internal::GetCapturedStderr();
  // The nonzero result in r3 is the refused mount.
  EXPECT_NE(ctx.r3.u32, 0u);
  rows = ListDlc();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_FALSE(rows[0].loaded);
  // Only foo is marked loaded, matched by its folder name from the hook's record.
  EXPECT_TRUE(rows[1].loaded);
  // The content manager still lists marketplace content, so the list's rows come from installed
  // packs while "loaded" comes from the hook.
  EXPECT_FALSE(runtime_->content_manager()->ListContent(1, 0, rex::system::XContentType::kMarketplaceContent,
                                                        0xFFFFFFFF)
                   .empty());
}

// ---- overlapping runs ----------------------------------------------------------------------------------

TEST_F(ContentInstall, TwoPicksAtOnceInstallThePackOnceAndStayBusyUntilBothEnd) {
  Write(in() / "barpack", Pack(g_packs->bar));
  // Slows each install by 200 ms, so the two picks overlap.
  const zq6test::ScopedEnv slow("REX_TEST_CONTENT_DELAY_MS", "200");
  const std::string path = (in() / "barpack").string();
  // Null-terminated, as the dialog callback receives its paths.
  const char* const list[] = {path.c_str(), nullptr};
  g_dlc_dirty.store(false);
  ::testing::internal::CaptureStderr();
  std::thread a([&] { OnPathsPicked(nullptr, list, 0); });
  std::thread b([&] { OnPathsPicked(nullptr, list, 0); });
  a.join();
  b.join();
  EXPECT_TRUE(g_install_busy.load());  // set before either worker started
  EXPECT_TRUE(WaitIdle());
  const std::string err = ::testing::internal::GetCapturedStderr();
  size_t installs = 0;
  // Counts every "DLC install " occurrence, stepping past each hit.
  for (size_t at = 0; (at = err.find("DLC install ", at)) != std::string::npos; ++at) ++installs;
  // The pack is copied once: one run installs it and the other finds it already installed.
  EXPECT_EQ(installs, 1u) << err;
  EXPECT_THAT(err, HasSubstr("DLC: Installed 1, already installed 0" + kRestart));
  EXPECT_THAT(err, HasSubstr("DLC: Installed 0, already installed 1" + kRestart));
  // The status left behind is the already-installed summary.
  EXPECT_EQ(Status(), "Installed 0, already installed 1" + kRestart);
  EXPECT_TRUE(g_dlc_dirty.load());
}

}  // namespace
