// Whole runs of zq6 that install content packages at start (flag install_content) and a demo game that
// reads them: what each candidate counts as, the summary, the packs the demo opens and reads on the next
// run, that nothing is written outside the content folder (links included), and that an install killed
// half-way leaves no pack under its final name.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "os/process.h"
#include "support/make_packages.h"
#include "support/read_file.h"
#include "support/zq6_run.h"

namespace game_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kList = "Bar Song One\nBar Song Two\nBar Song Three\n";
constexpr const char* kBodyFaults[] = {"truncated", "huge", "tableoverrun", "dotdot", "slash",
                                       "absolute",  "nul",  "loop",         "outofrange"};

uint32_t Crc32(const std::string& bytes) {
  uint32_t crc = ~0u;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

// Every entry beneath a folder: name, and for files size and bytes (links named, not followed).
std::map<std::string, std::string> Listing(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code e;
  for (auto it = fs::recursive_directory_iterator(root, e); !e && it != fs::recursive_directory_iterator();
       it.increment(e)) {
    const std::string rel = fs::relative(it->path(), root).string();
    if (it->is_symlink()) out[rel] = "link " + fs::read_symlink(it->path()).string();
    else if (it->is_regular_file()) out[rel] = std::to_string(it->file_size()) + " " + zq6test::ReadWhole(it->path());
    else out[rel] = "folder";
  }
  return out;
}

class DemoContent : public Zq6Run {
 protected:
  fs::path input() const { return home() / "input"; }
  fs::path content() const { return home() / "data" / "zq6" / "content"; }
  fs::path type_folder() const { return content() / "5A513600" / "00000002"; }

  // A pack of this game's downloadable content holding songs/list.txt (and more files when given), to be
  // made with the others by MakePacks.
  fs::path Pack(const fs::path& out, const std::string& name, std::vector<std::string> more = {},
                const char* title = "5A513600", const char* type = "2") {
    const fs::path list = home() / "fixture" / "list.txt";
    if (!fs::exists(list)) {
      fs::create_directories(list.parent_path());
      std::ofstream(list) << kList;
    }
    fs::create_directories(out.parent_path());
    std::vector<std::string> args = {out.string(), "--title", title, "--type", type, "--name", name,
                                     "--file", "songs/list.txt=" + list.string()};
    args.insert(args.end(), more.begin(), more.end());
    runs_.push_back(std::move(args));
    return out;
  }
  void MakePacks() {
    ASSERT_TRUE(zq6test::MakePackages(ZQ6_MAKE_PACKAGE, runs_));
    runs_.clear();
  }
  std::vector<std::vector<std::string>> runs_;

  // The frame loop plays its bare scene only: without a shader pack the GPU scene would only wait a
  // second to find that nothing executes its ring.
  zq6test::ChildRun Run(const std::string& install, Env env = {}) {
    env.emplace_back("ZQ6_DEMO_SCENE", "bare");
    std::vector<std::string> args = {DemoRoot()};
    if (!install.empty()) args.push_back("--install_content=" + install);
    return RunZq6(std::move(env), args);
  }
};

TEST_F(DemoContent, PacksAreCheckedInstalledAndReadByTheGameOnTheNextRun) {
  const fs::path valid = Pack(input() / "barpack.con", "Bar Pack");
  const fs::path folder = input() / "more";
  const fs::path second = Pack(folder / "foopack.con", "Foo Pack");
  const fs::path other = Pack(input() / "other.con", "Other", {}, "12345678");
  const fs::path save = Pack(input() / "save.con", "Save", {}, "5A513600", "1");
  const fs::path badmagic = Pack(input() / "badmagic.con", "Bar Pack", {"--fault", "badmagic"});
  std::string flag = valid.string() + ";" + folder.string() + ";" + other.string() + ";" + save.string() + ";" +
                     (input() / "short.con").string() + ";" + badmagic.string();
  std::vector<fs::path> faulty;
  for (const char* fault : kBodyFaults) {
    faulty.push_back(Pack(input() / (std::string("f_") + fault + ".con"), "Bar Pack", {"--fault", fault}));
    flag += ";" + faulty.back().string();
  }
  MakePacks();
  std::ofstream(folder / "notes.txt") << std::string(5000, 'n');
  {
    const std::string bytes = zq6test::ReadWhole(valid);
    std::ofstream(folder / "cut.con", std::ios::binary) << bytes.substr(0, 4095);
    std::ofstream(input() / "short.con", std::ios::binary) << bytes.substr(0, 500);
  }

  // A first run without the flag: what any run writes is not the installer's.
  const zq6test::ChildRun baseline = Run("");
  EXPECT_EQ(baseline.status, 0) << baseline.output;
  EXPECT_THAT(baseline.output, HasSubstr("demo: content packs 0"));
  const std::map<std::string, std::string> before = Listing(home());

  const zq6test::ChildRun first = Run(flag);
  EXPECT_EQ(first.status, 0) << first.output;
  ExpectDemoPassed(first.output);
  const std::string& out = first.output;
  EXPECT_THAT(out, HasSubstr("DLC install " + valid.string() + ": ok\n"));
  EXPECT_THAT(out, HasSubstr("DLC install " + second.string() + ": ok\n"));
  for (const fs::path& f : faulty) EXPECT_THAT(out, HasSubstr("DLC install " + f.string() + ": FAILED\n"));
  EXPECT_THAT(out, HasSubstr("DLC skip (another game): " + other.string() + "\n"));
  EXPECT_THAT(out, HasSubstr("DLC skip (not downloadable content): " + save.string() + "\n"));
  for (const char* quiet : {"notes.txt", "cut.con", "short.con", "badmagic.con"}) {
    EXPECT_THAT(out, Not(HasSubstr(std::string(quiet) + ":"))) << quiet;
  }
  EXPECT_THAT(out, HasSubstr("DLC: Installed 2, already installed 0, skipped 2 (not Quorvane II DLC), FAILED 9. "
                             "Restart the game to load new packs.\n"));

  const zq6test::ChildRun again = Run(flag);
  EXPECT_EQ(again.status, 0) << again.output;
  ExpectDemoPassed(again.output);
  EXPECT_THAT(again.output, HasSubstr("DLC: Installed 0, already installed 2, skipped 2 (not Quorvane II DLC), "
                                      "FAILED 9. Restart the game to load new packs.\n"));
  char line[160];
  std::snprintf(line, sizeof line, "demo: content 'Bar Pack' (barpack.con): songs\\list.txt %zu bytes crc32 %08x",
                std::string(kList).size(), Crc32(kList));
  EXPECT_THAT(again.output, HasSubstr(line));
  EXPECT_THAT(again.output, HasSubstr("demo: content 'Foo Pack' (foopack.con): songs\\list.txt"));
  EXPECT_THAT(again.output, HasSubstr("demo: content packs 2"));
  EXPECT_THAT(again.output, HasSubstr("CONTENT opened by the game: barpack.con"));

  // Nothing changed outside the content folder's type folder (the game's own save beside it was there
  // after the first run already), and that holds the two packs with the fixture file only.
  const std::map<std::string, std::string> after = Listing(home());
  const std::string packs_prefix = fs::relative(type_folder(), home()).string();
  std::map<std::string, std::string> in_packs, changed;
  for (const auto& [name, what] : after) {
    if (name == packs_prefix) continue;
    if (name.rfind(packs_prefix + "/", 0) == 0) in_packs[name.substr(packs_prefix.size() + 1)] = what;
    else if (!before.count(name) || before.at(name) != what) changed[name] = what;
  }
  for (const auto& [name, what] : before) {
    if (!after.count(name)) changed[name] = "(gone)";
  }
  EXPECT_TRUE(changed.empty()) << changed.begin()->first;
  const std::string list_entry = std::to_string(std::string(kList).size()) + " " + kList;
  EXPECT_EQ(in_packs, (std::map<std::string, std::string>{{"barpack.con", "folder"},
                                                          {"barpack.con/songs", "folder"},
                                                          {"barpack.con/songs/list.txt", list_entry},
                                                          {"foopack.con", "folder"},
                                                          {"foopack.con/songs", "folder"},
                                                          {"foopack.con/songs/list.txt", list_entry}}));
  for (const auto& [name, what] : after) EXPECT_EQ(name.find("escape.txt"), std::string::npos) << name;
}

TEST_F(DemoContent, LinksWhereThePackGoesAreNotWrittenThrough) {
  const fs::path pack = Pack(input() / "barpack.con", "Bar Pack");
  MakePacks();
  const fs::path outside = home() / "outside";
  fs::create_directories(outside);
  struct Case {
    const char* name;
    fs::path link;
  } cases[] = {{"title folder", content() / "5A513600"},
               {"type folder", type_folder()},
               {"pack's name", type_folder() / "barpack.con"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(content());
    for (const auto& entry : fs::directory_iterator(outside)) fs::remove_all(entry.path());
    fs::create_directories(c.link.parent_path());
    fs::create_directory_symlink(outside, c.link);
    const zq6test::ChildRun run = Run(pack.string());
    EXPECT_EQ(run.status, 0) << run.output;
    ExpectDemoPassed(run.output);
    EXPECT_THAT(run.output, HasSubstr("content package " + pack.string() + ": "));
    EXPECT_THAT(run.output, HasSubstr("DLC install " + pack.string() + ": FAILED\n"));
    EXPECT_THAT(run.output, HasSubstr("demo: content packs 0"));
    // Nothing of the pack went through the link. (Through a title-folder link the game's own save, made
    // later by the runtime's content mount, does land outside: that is the game's write, not the install's.)
    std::error_code e;
    for (auto it = fs::recursive_directory_iterator(outside, e); !e && it != fs::recursive_directory_iterator();
         it.increment(e)) {
      const std::string name = it->path().filename();
      EXPECT_TRUE(name != "songs" && name != "list.txt" && name != "barpack.con" && name.rfind(".staging-", 0) != 0)
          << it->path();
    }
  }
}

TEST_F(DemoContent, AnInstallKilledHalfWayLeavesNoPackAndTheNextRunInstallsIt) {
  // Two files, so that the kill comes between them.
  const fs::path extra = home() / "fixture" / "extra.bin";
  fs::create_directories(extra.parent_path());
  std::ofstream(extra) << "extra";
  const fs::path pack = Pack(input() / "barpack.con", "Bar Pack", {"--file", "z/extra.bin=" + extra.string()});
  MakePacks();

  zq6os::SpawnOptions options;
  options.argv = zq6test::EndingWithTest({ZQ6_PATH, DemoRoot(), "--install_content=" + pack.string()}, "KILL");
  options.env = {{"HOME", home().string()},          {"XDG_DATA_HOME", (home() / "data").string()},
                 {"SDL_AUDIODRIVER", "dummy"},       {"DISPLAY", display_.name()},
                 {"REX_TEST_CONTENT_DELAY_MS", "60000"}, {"ZQ6_SHADER_AUTOBUILD", "0"}};
  zq6os::Process process;
  ASSERT_TRUE(process.Start(options));
  // The first file stands in the staging folder: the install sleeps before the next.
  bool staged = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!staged && std::chrono::steady_clock::now() < deadline) {
    char buffer[4096];
    process.ReadOutput(buffer, sizeof buffer, 20);
    std::error_code e;
    for (auto it = fs::recursive_directory_iterator(type_folder(), e); !e && it != fs::recursive_directory_iterator();
         it.increment(e)) {
      staged = staged || (it->is_regular_file() && it->path().filename() == "list.txt");
    }
  }
  process.Kill();
  int status = 0;
  while (!process.Poll(&status)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(staged);
  EXPECT_FALSE(fs::exists(type_folder() / "barpack.con"));
  bool stale = false;
  for (const auto& entry : fs::directory_iterator(type_folder())) {
    stale = stale || entry.path().filename().string().rfind(".staging-", 0) == 0;
  }
  EXPECT_TRUE(stale);

  const zq6test::ChildRun next = Run(pack.string());
  EXPECT_EQ(next.status, 0) << next.output;
  ExpectDemoPassed(next.output);
  EXPECT_THAT(next.output, HasSubstr("DLC install " + pack.string() + ": ok\n"));
  EXPECT_THAT(next.output, HasSubstr("DLC: Installed 1, already installed 0."));
  EXPECT_THAT(next.output, HasSubstr("demo: content packs 1"));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(type_folder())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"barpack.con"});
  EXPECT_EQ(zq6test::ReadWhole(type_folder() / "barpack.con" / "z" / "extra.bin"), "extra");
}

}  // namespace
}  // namespace game_test
