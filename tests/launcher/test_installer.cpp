// The stand-in installer on its own: a build from each kind of game copy, the record and the "app"
// folder it leaves, and every bad copy refused with the previous install untouched.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "launcher/install_record.h"
#include "launcher_fixture.h"
#include "os/process.h"
#include "support/child_run.h"

namespace launcher_test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Every file under a folder with its content, for byte-for-byte comparisons of installs.
std::map<std::string, std::string> Tree(const fs::path& root) {
  std::map<std::string, std::string> tree;
  if (!fs::exists(root)) return tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(entry.path(), root).string();
    tree[rel] = entry.is_regular_file() ? zq6test::ReadWhole(entry.path()) : std::string("<folder>");
  }
  return tree;
}

// The prefix's content apart from the place a failed run may leave its staging folder.
std::map<std::string, std::string> InstallState(const fs::path& prefix) {
  std::map<std::string, std::string> state = Tree(prefix / "app");
  state["install.json"] = zq6test::ReadWhole(prefix / "install.json");
  return state;
}

// Whether a file holds exactly `content` (an unreadable one: nothing), read in pieces against it.
bool HoldsExactly(const fs::path& path, const std::string& content) {
  std::ifstream in(path, std::ios::binary);
  char buffer[65536];
  size_t at = 0;
  while (in) {
    in.read(buffer, sizeof buffer);
    const size_t got = static_cast<size_t>(in.gcount());
    if (content.compare(at, got, buffer, got) != 0) return false;
    at += got;
  }
  return at == content.size();
}

// What differs between the prefix now and an InstallState taken before: the first name that appeared,
// went or changed, or "" when the two are the same byte for byte. The files are compared where they lie
// rather than read whole again: the install holds the program and its libraries, tens of megabytes (more
// in a sanitized build), and the bad-copy cases compare it after every run.
std::string ChangeFrom(const std::map<std::string, std::string>& before, const fs::path& prefix) {
  std::map<std::string, fs::path> now;
  const fs::path app = prefix / "app";
  if (fs::exists(app)) {
    for (const auto& entry : fs::recursive_directory_iterator(app)) {
      now[fs::relative(entry.path(), app).string()] = entry.path();
    }
  }
  now["install.json"] = prefix / "install.json";
  for (const auto& [name, path] : now) {
    const auto kept = before.find(name);
    if (kept == before.end()) return "new: " + name;
    const bool same = name != "install.json" && !fs::is_regular_file(path) ? kept->second == "<folder>"
                                                                            : HoldsExactly(path, kept->second);
    if (!same) return "changed: " + name;
  }
  for (const auto& [name, content] : before) {
    if (!now.count(name)) return "gone: " + name;
  }
  return "";
}

class Installer : public LauncherTest {
 protected:
  zq6test::ChildRun Install(std::vector<std::string> args, std::vector<std::string> before = {}) {
    zq6os::SpawnOptions options;
    options.argv = std::move(before);
    for (const char* word : {PYTHON3, "-m", "zq6install", "install"}) options.argv.push_back(word);
    for (std::string& arg : args) options.argv.push_back(std::move(arg));
    return zq6test::RunChild(options, std::chrono::seconds(120));
  }

  // A disc image (the stand-in's format: a tar archive) of a folder, with extra entries of a kind:
  // "absolute", "parent", "symlink", "hardlink", "fifo", "device".
  fs::path MakeImage(const fs::path& folder, const std::string& extra = "") {
    const fs::path image = scratch() / ("disc " + extra + ".iso");
    const char* script = R"(
import io, sys, tarfile
image, folder, extra = sys.argv[1:4]
with tarfile.open(image, "w") as tar:
    tar.add(folder, arcname=".")
    def entry(name, kind, **fields):
        info = tarfile.TarInfo(name)
        info.type = kind
        for key, value in fields.items():
            setattr(info, key, value)
        data = b"evil" if kind == tarfile.REGTYPE else None
        if data:
            info.size = len(data)
        tar.addfile(info, io.BytesIO(data) if data else None)
    if extra == "absolute": entry("/tmp/zq6-evil", tarfile.REGTYPE)
    if extra == "parent": entry("media/../../zq6-evil", tarfile.REGTYPE)
    if extra == "symlink": entry("media/link", tarfile.SYMTYPE, linkname="/etc/passwd")
    if extra == "hardlink": entry("media/hard", tarfile.LNKTYPE, linkname="default.xex")
    if extra == "fifo": entry("media/fifo", tarfile.FIFOTYPE)
    if extra == "device": entry("media/null", tarfile.CHRTYPE, devmajor=1, devminor=3)
)";
    EXPECT_EQ(RunProgram({PYTHON3, "-c", script, image.string(), folder.string(), extra}), 0);
    return image;
  }

  void ExpectBuilt(const zq6test::ChildRun& run, const fs::path& copy_folder, const std::string& game_dir) {
    ASSERT_EQ(run.status, 0) << run.output;
    // The stage texts in order, one "Compiling K/M" line per file placed, then "Done".
    const std::vector<std::string> stages = {"] Looking for the game\n", "] Checking the game executable\n",
                                             "] Recompiling the game\n", "] Preparing the build\n"};
    size_t at = 0;
    for (const std::string& stage : stages) {
      at = run.output.find(stage, at);
      ASSERT_NE(at, std::string::npos) << stage << "\n" << run.output;
    }
    // Less two folders, plus the program, its two libraries and the two shader tools.
    const size_t files = Tree(copy_folder).size() - 2 + 5;
    for (size_t k = 1; k <= files; ++k) {
      EXPECT_NE(run.output.find("%] Compiling " + std::to_string(k) + "/" + std::to_string(files) + "\n"),
                std::string::npos)
          << run.output;
    }
    EXPECT_THAT(run.output, HasSubstr("[100%] Done"));

    const std::string record = zq6test::ReadWhole(prefix() / "install.json");
    EXPECT_EQ(JsonValue(record, "version"), "1.0.0");
    const std::string sha1 = JsonValue(record, "xex_sha1");
    EXPECT_EQ(sha1.size(), 40u);
    EXPECT_EQ(sha1.find_first_not_of("0123456789abcdef"), std::string::npos) << sha1;
    EXPECT_THAT(JsonValue(record, "installed"), ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T.*"));
    EXPECT_EQ(JsonValue(record, "game_dir"), game_dir);
    EXPECT_TRUE(ReadInstall().installed);

    EXPECT_EQ(Tree(prefix() / "app" / "game"), Tree(copy_folder));
    for (const char* part : {"zq6", "librexruntime.so", "libzq6game.so"}) {
      EXPECT_TRUE(fs::is_regular_file(prefix() / "app" / part)) << part;
    }
    EXPECT_NE(fs::status(prefix() / "app" / "zq6").permissions() & fs::perms::owner_exec, fs::perms::none);
    // The shader tools where zq6 looks for them beside itself: the pipeline, and the translator below the
    // tools' parent folder.
    const fs::path tools = prefix() / "app" / "shader-tools" / "native";
    EXPECT_THAT(zq6test::ReadWhole(tools / "tools" / "shader_pipeline.py"), HasSubstr("Stand-in shader pipeline"));
    EXPECT_TRUE(fs::is_regular_file(tools / "third_party" / "build" / "xenosrecomp" / "XenosRecomp" / "XenosRecomp"));
    // No staging folder is left.
    for (const auto& entry : fs::directory_iterator(prefix())) {
      EXPECT_THAT(entry.path().filename().string(), ::testing::AnyOf("app", "install.json")) << entry.path();
    }
  }
};

TEST_F(Installer, BuildsFromAFolderItsExecutableAndADiscImage) {
  const fs::path copy = MakeGameCopy(scratch() / "Velmora copy");
  ExpectBuilt(Install({copy.string()}), copy, copy.string());
  fs::remove_all(prefix());
  ExpectBuilt(Install({(copy / "default.xex").string()}), copy, copy.string());
  fs::remove_all(prefix());
  const fs::path image = MakeImage(copy);
  ExpectBuilt(Install({image.string()}), copy, image.string());
}

TEST_F(Installer, ARebuildKeepsTheUsersFilesAndAFailedOneLeavesTheInstallAsItWas) {
  const fs::path copy = MakeGameCopy(scratch() / "game");
  ASSERT_EQ(Install({copy.string()}).status, 0);
  fs::create_directories(prefix() / "app" / "logs");
  std::ofstream(prefix() / "app" / "logs" / "zq6.log") << "old log\n";
  std::ofstream(prefix() / "app" / "zq6.toml") << "msaa = \"off\"\n";
  std::ofstream(prefix() / "app" / "guitar_maps.ini") << "[guitar]\n";

  std::ofstream(copy / "new file.txt") << "added\n";
  const zq6test::ChildRun rebuilt = Install({copy.string(), "--rebuild"});
  ASSERT_EQ(rebuilt.status, 0) << rebuilt.output;
  EXPECT_EQ(zq6test::ReadWhole(prefix() / "app" / "logs" / "zq6.log"), "old log\n");
  EXPECT_EQ(zq6test::ReadWhole(prefix() / "app" / "zq6.toml"), "msaa = \"off\"\n");
  EXPECT_EQ(zq6test::ReadWhole(prefix() / "app" / "guitar_maps.ini"), "[guitar]\n");
  EXPECT_EQ(zq6test::ReadWhole(prefix() / "app" / "game" / "new file.txt"), "added\n");

  // A crash part-way leaves the install byte for byte.
  const auto before = InstallState(prefix());
  std::ofstream(copy / "another.txt") << "x\n";
  env_.Set("ZQ6INSTALL_FAULT", "crash");
  const zq6test::ChildRun crashed = Install({copy.string(), "--rebuild"});
  EXPECT_EQ(crashed.status, -11) << crashed.output;
  EXPECT_THAT(crashed.output, HasSubstr("] Compiling "));
  EXPECT_EQ(ChangeFrom(before, prefix()), "");
}

// The names in the prefix folder.
std::set<std::string> NamesIn(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// The launcher's Cancel, and the end of its window, stop the installer with SIGTERM: the staging copy of
// the game goes with it. A crash leaves its copy behind, and the next install clears it, but never the
// folder of an install still running.
TEST_F(Installer, NoStagingCopyOutlivesACancelOrACrash) {
  const fs::path copy = MakeGameCopy(scratch() / "game");
  {
    const zq6test::ScopedEnv slow("ZQ6INSTALL_DELAY_MS", "100");
    zq6os::SpawnOptions options;
    options.argv = {PYTHON3, "-m", "zq6install", "install", copy.string()};
    zq6os::Process installer;
    ASSERT_TRUE(installer.Start(options));
    std::string output;
    bool cancelled = false;
    char buffer[4096];
    for (int32_t n; (n = installer.ReadOutput(buffer, sizeof buffer, 100)) >= 0;) {
      output.append(buffer, size_t(n));
      if (!cancelled && output.find("] Compiling ") != std::string::npos) {
        installer.Terminate();
        cancelled = true;
      }
    }
    int status = 0;
    while (!installer.Poll(&status)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(status, -15) << output;
    EXPECT_EQ(NamesIn(prefix()), std::set<std::string>{}) << output;
  }

  env_.Set("ZQ6INSTALL_FAULT", "crash");
  const zq6test::ChildRun crashed = Install({copy.string()});
  ASSERT_EQ(crashed.status, -11) << crashed.output;
  const std::set<std::string> left = NamesIn(prefix());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left.begin()->rfind(".staging-", 0), 0u) << *left.begin();
  const std::string running = ".staging-" + std::to_string(getpid()) + "-running";
  fs::create_directories(prefix() / running / "app");
  env_.Set("ZQ6INSTALL_FAULT", std::nullopt);
  ASSERT_EQ(Install({copy.string()}).status, 0);
  EXPECT_EQ(NamesIn(prefix()), (std::set<std::string>{"app", "install.json", running}));
}

struct BadCopy {
  const char* name;
  std::string path;
  std::string error;  // the start of the one "error: " line
};

TEST_F(Installer, RefusesBadCopiesWithOneErrorLineAndTouchesNothing) {
  const fs::path good = MakeGameCopy(scratch() / "good");
  ASSERT_EQ(Install({good.string()}).status, 0);
  const auto before = InstallState(prefix());

  const fs::path no_xex = scratch() / "no xex";
  fs::create_directories(no_xex / "media");
  std::ofstream(no_xex / "media" / "a.bin") << "a";
  const fs::path wrong_magic = MakeGameCopy(scratch() / "wrong magic");
  std::ofstream(wrong_magic / "default.xex", std::ios::binary) << "XEX1 and more";
  const fs::path with_link = MakeGameCopy(scratch() / "with link");
  fs::create_symlink("/etc/passwd", with_link / "media" / "passwd");
  const fs::path with_fifo = MakeGameCopy(scratch() / "with fifo");
  ASSERT_EQ(RunProgram({"mkfifo", (with_fifo / "media" / "pipe").string()}), 0);
  const fs::path not_a_copy = scratch() / "notes.txt";
  std::ofstream(not_a_copy) << "x";
  const fs::path broken_image = scratch() / "broken.iso";
  std::ofstream(broken_image) << "not a tar archive at all";

  const BadCopy cases[] = {
      {"missing", "/nonexistent/game", "error: game folder not found: /nonexistent/game"},
      {"no default.xex", no_xex.string(), "error: no default.xex in the game copy: " + no_xex.string()},
      {"wrong magic", wrong_magic.string(), "error: not a game executable (no XEX2 magic): "},
      {"folder with a link", with_link.string(), "error: the game copy holds a link: "},
      {"folder with a fifo", with_fifo.string(), "error: the game copy holds a special file: "},
      {"not a copy", not_a_copy.string(), "error: not a game copy"},
      {"broken image", broken_image.string(), "error: not a disc image: "},
      {"image: absolute entry", MakeImage(good, "absolute").string(),
       "error: the disc image holds an entry outside the game: /tmp/zq6-evil"},
      {"image: parent entry", MakeImage(good, "parent").string(),
       "error: the disc image holds an entry outside the game: media/../../zq6-evil"},
      {"image: symlink", MakeImage(good, "symlink").string(), "error: the disc image holds a link: media/link"},
      {"image: hard link", MakeImage(good, "hardlink").string(), "error: the disc image holds a link: media/hard"},
      {"image: fifo", MakeImage(good, "fifo").string(), "error: the disc image holds a special file: media/fifo"},
      {"image: device", MakeImage(good, "device").string(), "error: the disc image holds a special file: media/null"},
  };
  for (const BadCopy& c : cases) {
    const zq6test::ChildRun run = Install({c.path});
    EXPECT_EQ(run.status, 1) << c.name << "\n" << run.output;
    // One error line, the last one.
    const size_t error = run.output.find("error: ");
    ASSERT_NE(error, std::string::npos) << c.name << "\n" << run.output;
    EXPECT_THAT(run.output.substr(error), StartsWith(c.error)) << c.name;
    EXPECT_EQ(run.output.find('\n', error), run.output.size() - 1) << c.name << "\n" << run.output;
    EXPECT_EQ(ChangeFrom(before, prefix()), "") << c.name;
    EXPECT_TRUE(fs::exists(prefix() / "install.json"));
    EXPECT_FALSE(fs::exists("/tmp/zq6-evil")) << c.name;
    EXPECT_FALSE(fs::exists(scratch().parent_path() / "zq6-evil")) << c.name;
    // The staging folder went with the failure.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(prefix())) ++entries;
    EXPECT_EQ(entries, 2u) << c.name;
  }
}

TEST_F(Installer, ACopyLargerThanTheRoomLeftEndsWithAnError) {
  const fs::path copy = MakeGameCopy(scratch() / "game");
  ASSERT_EQ(Install({copy.string()}).status, 0);
  const auto before = InstallState(prefix());
  // The program alone is larger than the file-size limit: its copy fails with EFBIG.
  const zq6test::ChildRun run = Install({copy.string(), "--rebuild"}, {"prlimit", "--fsize=65536"});
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_THAT(run.output, HasSubstr("error: File too large"));
  EXPECT_EQ(ChangeFrom(before, prefix()), "");
}

}  // namespace
}  // namespace launcher_test
