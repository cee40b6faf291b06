// The first-start shader build's pieces: planning with each refusal's line, where the tools are looked
// for, the executable image written from guest memory, the reading of the pipeline's output, the
// progress and the progress window.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <imgui_internal.h>
#include <rex/cvar.h>
#include <rex/ui/imgui_drawer.h>
#include <rex/ui/presenter.h>

#include "gpu/shader_bootstrap.h"
#include "support/read_file.h"
#include "support/recording_drawer.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace sb = zq6gfx::shader_build;

// Writes the bytes in replace mode, so an existing longer file is truncated. The temporary stream
// is closed at the end of its statement, before the permissions are set, so a read-only mode such
// as owner_read alone still leaves the written content.
void WriteFile(const fs::path& path, const std::string& bytes, fs::perms perms = fs::perms::owner_read |
                                                                                 fs::perms::owner_write) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
  fs::permissions(path, perms);
}

// Owner read, write and execute. Planning accepts python3 and the XenosRecomp binary only with
// these bits (see the "not executable" case).
constexpr fs::perms kExecutable = fs::perms::owner_all;

// A user's machine as planning sees it: tools with the translator, a game with gen/, python3 on PATH,
// an empty pack folder and data folder. Each case changes one thing.
class Planning : public ::testing::Test {
 protected:
  // Builds the baseline machine: the pipeline script, the translator binary, the game's gen/,
  // python3 on PATH, and XDG_DATA_HOME pointing at root()/data. The refusal test calls it again
  // after wiping root(), so every step here must be repeatable.
  void SetUp() override {
    WriteFile(tools() / "shader_pipeline.py", "# the pipeline\n");
    WriteFile(root() / "third_party/build/xenosrecomp/XenosRecomp/XenosRecomp", "", kExecutable);
    fs::create_directories(game() / "gen");
    WriteFile(root() / "bin" / "python3", "", kExecutable);
    env_.Set("XDG_DATA_HOME", (root() / "data").string());
    env_.Set("ZQ6_NATIVE_TOOLS", tools().string());
    env_.Set("ZQ6_PYTHON", std::nullopt);
    env_.Set("ZQ6_SHADER_AUTOBUILD", std::nullopt);
    env_.Set("PATH", (root() / "bin").string());
    // Only the first call saves the flag's value. A repeated SetUp would otherwise save this
    // test's own game() path, and TearDown would leave that behind instead of the original root.
    if (!saved_root_) saved_root_ = rex::cvar::GetFlagByName("game_data_root");
    rex::cvar::SetFlagByName("game_data_root", game().string());
    rex::cvar::SetFlagByName("shader_autobuild", "true");
  }
  // Restores the saved root and turns shader_autobuild back on, because the "the flag off" case
  // sets it to false.
  void TearDown() override {
    rex::cvar::SetFlagByName("game_data_root", saved_root_.value_or(""));
    rex::cvar::SetFlagByName("shader_autobuild", "true");
  }

  fs::path root() const { return dir_.path(); }
  fs::path tools() const { return root() / "tools"; }
  fs::path game() const { return root() / "game"; }
  fs::path pack() const { return root() / "pack"; }
  // work() and marker() lie under XDG_DATA_HOME/zq6, which SetUp points at root()/data. The
  // planner derives both from that variable, not from the pack folder.
  fs::path work() const { return root() / "data" / "zq6" / "shader_build"; }
  fs::path marker() const { return root() / "data" / "zq6" / "shader_build_failed"; }

  // Captures stderr around PlanBuild, so each case can compare the exact single line the planner
  // prints, or the empty string when it stays silent.
  std::optional<sb::Plan> Plan(std::string* output) {
    ::testing::internal::CaptureStderr();
    std::optional<sb::Plan> plan = sb::PlanBuild(pack().string());
    *output = ::testing::internal::GetCapturedStderr();
    return plan;
  }

  zq6test::TempDir dir_{"zq6-plan"};
  zq6test::ScopedEnv env_;
  std::optional<std::string> saved_root_;
};

// Besides each refusal's text, some cases take away two things at once. The line that wins shows
// the order of the checks: the marker before the tools, the tools before the game folder, and
// python before the translator.
TEST_F(Planning, EachRefusalPrintsItsLineInTheOrderOfTheChecks) {
  const std::string making = "SHADERS: no shaders.pak: making it from the game in the background (first start, about 15 s)\n";
  const std::string marked = "SHADERS: the last attempt to make shaders.pak failed (" + marker().string() +
                             " exists): the compatibility renderer is used\n";
  const std::string no_tools = "SHADERS: no shaders.pak in '" + pack().string() +
                               "' and the shader tools (native/tools/shader_pipeline.py) were not found: set "
                               "ZQ6_NATIVE_TOOLS\n";
  // Takes the folder as printed, so the empty game_data_root case shows '' in quotes.
  const auto no_gen = [](const std::string& folder) {
    return "SHADERS: cannot make shaders.pak: the game's folder '" + folder +
           "' has no gen/ (is --game_data_root set?)\n";
  };
  const std::string no_python = "SHADERS: cannot make shaders.pak: python3 is not installed (and ZQ6_PYTHON is not set)\n";
  const std::string no_translator =
      "SHADERS: cannot make shaders.pak: the XenosRecomp binary is not built (native/tools/build_xenosrecomp.sh)\n";
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string line;
    bool planned;
  };
  // A current pack and a disabled autobuild both give no plan and no line. A version-1 pack, or
  // one too short to read, is rebuilt with the "older version" line. Only the exact value "0" in
  // ZQ6_SHADER_AUTOBUILD disables the build; "00" and "false" still plan.
  const Case cases[] = {
      {"nothing missing", [] {}, making, true},
      {"a current pack", [&] { WriteFile(pack() / "shaders.pak", std::string("ZQ6SHDR1\x02\0\0\0", 12)); }, "", false},
      {"a pack of version 1",
       [&] { WriteFile(pack() / "shaders.pak", std::string("ZQ6SHDR1\x01\0\0\0", 12)); },
       "SHADERS: shaders.pak is from an older version: making it from the game in the background (first start, about "
       "15 s)\n",
       true},
      {"a pack too short to read", [&] { WriteFile(pack() / "shaders.pak", "ZQ6"); },
       "SHADERS: shaders.pak is from an older version: making it from the game in the background (first start, about "
       "15 s)\n",
       true},
      {"ZQ6_SHADER_AUTOBUILD=0", [&] { env_.Set("ZQ6_SHADER_AUTOBUILD", "0"); }, "", false},
      {"ZQ6_SHADER_AUTOBUILD=00 is not 0", [&] { env_.Set("ZQ6_SHADER_AUTOBUILD", "00"); }, making, true},
      {"ZQ6_SHADER_AUTOBUILD=false is not 0", [&] { env_.Set("ZQ6_SHADER_AUTOBUILD", "false"); }, making, true},
      {"the flag off", [] { rex::cvar::SetFlagByName("shader_autobuild", "false"); }, "", false},
      {"the marker", [&] { WriteFile(marker(), ""); }, marked, false},
      {"the marker before missing tools",
       [&] {
         // The marker's content is not read; its existence alone stops planning, even when the
         // tools are also gone.
         WriteFile(marker(), "anything at all");
         fs::remove_all(tools());
       },
       marked, false},
      {"no tools folder", [&] { fs::remove_all(tools()); }, no_tools, false},
      {"a tools folder without the pipeline", [&] { fs::remove(tools() / "shader_pipeline.py"); }, no_tools, false},
      {"no tools before no game", [&] {
         fs::remove_all(tools());
         // An empty game_data_root would give the no-gen line, but the missing tools are reported
         // first.
         rex::cvar::SetFlagByName("game_data_root", "");
       },
       no_tools, false},
      {"an empty game folder", [] { rex::cvar::SetFlagByName("game_data_root", ""); }, no_gen(""), false},
      {"a game without gen", [&] { fs::remove_all(game() / "gen"); }, no_gen(game().string()), false},
      {"gen is a file", [&] {
         fs::remove_all(game() / "gen");
         // A plain file named gen is refused like a missing folder, so gen must be a directory.
         WriteFile(game() / "gen", "");
       },
       no_gen(game().string()), false},
      {"no python3 on PATH", [&] { fs::remove(root() / "bin" / "python3"); }, no_python, false},
      {"python3 on PATH not executable", [&] { fs::permissions(root() / "bin" / "python3", fs::perms::owner_read); },
       no_python, false},
      {"an unusable ZQ6_PYTHON and no python3",
       [&] {
         // A ZQ6_PYTHON that points at nothing is not reported by itself. Planning falls back to
         // PATH and refuses only when PATH has no python3 either.
         env_.Set("ZQ6_PYTHON", (root() / "missing").string());
         fs::remove(root() / "bin" / "python3");
       },
       no_python, false},
      {"an unusable ZQ6_PYTHON falls back silently", [&] { env_.Set("ZQ6_PYTHON", (root() / "missing").string()); },
       making, true},
      {"no translator", [&] { fs::remove_all(root() / "third_party"); }, no_translator, false},
      {"no python before no translator",
       [&] {
         fs::remove(root() / "bin" / "python3");
         fs::remove_all(root() / "third_party");
       },
       no_python, false},
  };
  // Every case starts from a wiped root() and a fresh SetUp. A change from one case cannot leak
  // into the next; env_ restores the real environment once the test ends.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh machine for each case (the environment set again; all of it restored after the test).
    fs::remove_all(root());
    fs::create_directories(root());
    SetUp();
    c.change();
    std::string output;
    const std::optional<sb::Plan> plan = Plan(&output);
    EXPECT_EQ(output, c.line);
    EXPECT_EQ(plan.has_value(), c.planned);
  }
}

// The leftover file from an earlier attempt must be gone: planning leaves the work folder existing
// and empty before the pipeline runs.
TEST_F(Planning, APlanRunsThePipelineOverGenIntoAFreshWorkFolder) {
  WriteFile(work() / "cache" / "shaders.pak", "left by an earlier attempt");
  std::string output;
  std::optional<sb::Plan> plan = Plan(&output);
  ASSERT_TRUE(plan);
  // When python3 comes from PATH, the bare name "python3" is the first argument, not its full
  // path. "-u" keeps the child's output unbuffered so progress lines arrive as they are written.
  const std::vector<std::string> expected = {"python3", "-u", (tools() / "shader_pipeline.py").string(), "--gen-dir",
                                             (game() / "gen").string(), "--out", work().string(), "--stages",
                                             "extract,xex,recompile,cache", "--no-build"};
  EXPECT_EQ(plan->args, expected);
  EXPECT_EQ(plan->work, work());
  EXPECT_EQ(plan->pack_dir, pack());
  EXPECT_TRUE(fs::is_directory(work()));
  EXPECT_TRUE(fs::is_empty(work()));

  // A usable ZQ6_PYTHON is run as given.
  env_.Set("ZQ6_PYTHON", (root() / "bin" / "python3").string());
  // With ZQ6_PYTHON set to an executable, that path is used verbatim as the first argument.
  plan = Plan(&output);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->args[0], (root() / "bin" / "python3").string());
}

// An empty pack folder ends planning before any check that could print a line.
TEST_F(Planning, NothingIsPlannedForAnEmptyPackFolder) {
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(sb::PlanBuild(""));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// PATH is split on ':' and empty elements are skipped rather than read as the current folder. A
// non-executable python3 (c) is passed over. A hit returns the name "python3", not the path. For
// example, "c::b:" skips c, skips the empty element and finds b, giving "python3". An unset PATH
// gives "".
TEST(FindPython, EmptyPathElementsAreSkipped) {
  const zq6test::TempDir dir("zq6-python");
  WriteFile(dir.path() / "b" / "python3", "", kExecutable);
  fs::create_directories(dir.path() / "a");
  WriteFile(dir.path() / "c" / "python3", "", fs::perms::owner_read);
  // An empty ZQ6_PYTHON counts as unset, so only PATH decides here.
  zq6test::ScopedEnv env("ZQ6_PYTHON", "");
  const std::string a = (dir.path() / "a").string(), b = (dir.path() / "b").string(), c = (dir.path() / "c").string();
  struct Case {
    std::string path;
    std::string found;
  };
  const Case cases[] = {{"::" + a + ":" + b, "python3"}, {c, ""}, {"", ""}, {":", ""}, {c + "::" + b + ":", "python3"}};
  for (const Case& k : cases) {
    env.Set("PATH", k.path);
    EXPECT_EQ(sb::FindPython(), k.found) << k.path;
  }
  env.Set("PATH", std::nullopt);
  EXPECT_EQ(sb::FindPython(), "");
}

TEST(ToolsFolder, CandidatesAreTriedInOrder) {
  const zq6test::TempDir dir("zq6-tools");
  const fs::path e = dir.path() / "prefix" / "bin";
  const fs::path env_tools = dir.path() / "env";
  zq6test::ScopedEnv env("ZQ6_NATIVE_TOOLS", env_tools.string());
  // The order is: ZQ6_NATIVE_TOOLS first, then three folders under the executable's folder e, then
  // share/zq6/native/tools beside e's parent folder.
  const std::vector<fs::path> expected = {env_tools, e / "shader-tools/native/tools", e / "native/tools", e / "tools",
                                          dir.path() / "prefix/share/zq6/native/tools"};
  EXPECT_EQ(sb::ToolsCandidates(e.string()), expected);
  // Made from the last to the first: each new one is chosen over those after it.
  const fs::path fixed = dir.path() / "fixed";
  WriteFile(fixed / "shader_pipeline.py", "");
  // No group or other write bit, so TrustedFixedTools accepts this folder as the last resort.
  fs::permissions(fixed, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  // None of the candidates holds the script yet, so only the fixed folder qualifies.
  EXPECT_EQ(sb::FirstToolsDir(expected, fixed), fixed);
  // Scripts are created from the last candidate to the first. Each new one must be returned over
  // every later candidate and over the fixed folder, which proves the first match wins.
  for (auto it = expected.rbegin(); it != expected.rend(); ++it) {
    WriteFile(*it / "shader_pipeline.py", "");
    EXPECT_EQ(sb::FirstToolsDir(expected, fixed), *it);
  }
  // Anything by that name counts, even a folder.
  fs::remove(env_tools / "shader_pipeline.py");
  // The check is for a name only: a directory called shader_pipeline.py makes env_tools match.
  fs::create_directories(env_tools / "shader_pipeline.py");
  EXPECT_EQ(sb::FirstToolsDir(expected, fixed), env_tools);

  // An empty ZQ6_NATIVE_TOOLS is dropped from the list instead of becoming an empty path. With an
  // empty executable folder as well, no candidate remains.
  env.Set("ZQ6_NATIVE_TOOLS", "");
  EXPECT_EQ(sb::ToolsCandidates(e.string()).front(), e / "shader-tools/native/tools");
  EXPECT_TRUE(sb::ToolsCandidates("").empty());
}

// The fixed folder lies outside the user's reach: whoever can write it (or its script) would choose what
// the game runs at its first start.
TEST(ToolsFolder, TheFixedFolderCountsOnlyWhenNoOneElseCanChangeIt) {
  // The modes are 0755 for the folder and 0644 for the script. Each case adds one group or other
  // write bit to one of them.
  const zq6test::TempDir dir("zq6-fixed");
  const fs::path fixed = dir.path() / "tools";
  const fs::path script = fixed / "shader_pipeline.py";
  const fs::perms folder = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec;
  const fs::perms file = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
  struct Case {
    const char* name;
    fs::perms folder, script;
    bool trusted;
  };
  const Case cases[] = {
      {"the user's, closed", folder, file, true},
      {"folder writable by the group", folder | fs::perms::group_write, file, false},
      {"folder writable by others", folder | fs::perms::others_write, file, false},
      {"script writable by the group", folder, file | fs::perms::group_write, false},
      {"script writable by others", folder, file | fs::perms::others_write, false},
  };
  WriteFile(script, "");
  for (const Case& c : cases) {
    fs::permissions(fixed, c.folder);
    fs::permissions(script, c.script);
    // FirstToolsDir with no candidates returns the fixed folder only when it is accepted, and an
    // empty path otherwise.
    EXPECT_EQ(sb::TrustedFixedTools(fixed), c.trusted) << c.name;
    EXPECT_EQ(sb::FirstToolsDir({}, fixed), c.trusted ? fixed : fs::path()) << c.name;
  }
  fs::permissions(fixed, folder);
  fs::permissions(script, file);
  // A folder that does not exist is refused.
  EXPECT_FALSE(sb::TrustedFixedTools(dir.path() / "missing"));
  // Ownership can only be changed as root. A script owned by uid 65534 is refused, and so is a
  // script owned by root inside a folder owned by that uid, even though the modes are unchanged.
  if (geteuid() == 0) {
    // Root may hand the script to another user, who could then change it.
    ASSERT_EQ(chown(script.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(sb::TrustedFixedTools(fixed));
    ASSERT_EQ(chown(script.c_str(), 0, 0), 0);
    ASSERT_EQ(chown(fixed.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(sb::TrustedFixedTools(fixed));
  }
}

// A guest address space as far as the image write reaches: the image's range readable, everything
// else reserved and unreadable.
class GuestImage : public ::testing::Test {
 protected:
  // Reserves address space from base up to the image's end plus 64 KiB as PROT_NONE with
  // MAP_NORESERVE, then opens only the image's range. The first byte of each 4 KiB page holds its
  // page number, truncated to 8 bits, so a misplaced page shows in the comparison. For example,
  // the page at offset 0x3000 holds 3.
  void SetUp() override {
    // The guest address is an offset from base, so the mapping must reach past kImageGuestAddress
    // + kImageBytes.
    size_ = size_t(sb::kImageGuestAddress) + sb::kImageBytes + 0x10000;
    void* base = mmap(nullptr, size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(base, MAP_FAILED);
    base_ = static_cast<uint8_t*>(base);
    ASSERT_EQ(mprotect(image(), sb::kImageBytes, PROT_READ | PROT_WRITE), 0);
    for (size_t i = 0; i < sb::kImageBytes; i += 4096) image()[i] = uint8_t(i >> 12);
  }
  void TearDown() override {
    // If mmap failed in SetUp, base_ stays null and nothing is unmapped.
    if (base_) munmap(base_, size_);
  }
  uint8_t* image() { return base_ + sb::kImageGuestAddress; }

  uint8_t* base_ = nullptr;
  size_t size_ = 0;
  zq6test::TempDir dir_{"zq6-image"};
};

TEST_F(GuestImage, TheWholeImageIsWrittenFromGuestMemory) {
  const fs::path file = dir_.path() / "default.pe";
  // The file starts 100 bytes longer than the image. An exact size afterwards shows the writer
  // truncates the file rather than overwriting in place.
  WriteFile(file, std::string(sb::kImageBytes + 100, 'x'));  // truncated, not overwritten in place
  ASSERT_TRUE(sb::WriteExecutableImage(base_, file));
  const std::string bytes = zq6test::ReadWhole(file);
  ASSERT_EQ(bytes.size(), sb::kImageBytes);
  EXPECT_EQ(std::memcmp(bytes.data(), image(), sb::kImageBytes), 0);
}

// With another memory layout the range need not be mapped: the write fails instead of the program, and
// no partial image is left.
TEST_F(GuestImage, AnUnreadablePageFailsTheWriteAndLeavesNoFile) {
  // Closes one page 4 MiB into the image. Writing from that buffer fails with EFAULT, whose
  // strerror text is "Bad address".
  ASSERT_EQ(mprotect(image() + 0x400000, 4096, PROT_NONE), 0);
  const fs::path file = dir_.path() / "default.pe";
  EXPECT_FALSE(sb::WriteExecutableImage(base_, file));
  EXPECT_FALSE(fs::exists(file));
  // A null guest base fails the same way, without creating a file.
  EXPECT_FALSE(sb::WriteExecutableImage(nullptr, file));
  EXPECT_FALSE(fs::exists(file));
  std::string reason;
  // The reason is "cannot write <path>: <strerror>" when the write fails. When the file cannot be
  // created, as in a missing folder, it is "cannot open <path>: <strerror>".
  EXPECT_FALSE(sb::WriteExecutableImage(base_, file, &reason));
  EXPECT_EQ(reason, "cannot write " + file.string() + ": Bad address");
  EXPECT_FALSE(sb::WriteExecutableImage(base_, dir_.path() / "no-folder" / "default.pe", &reason));
  EXPECT_EQ(reason, "cannot open " + (dir_.path() / "no-folder" / "default.pe").string() + ": No such file or directory");
}

// A non-empty ZQ6_SHADER_PE is passed as --pe even without guest memory, and no image is written.
// An empty value counts as unset. Otherwise the image is written as default.pe in the work folder
// and passed with --pe. With no guest memory, or a failed write, the arguments stay unchanged and
// the intro-video line is printed.
TEST_F(GuestImage, TheCommandLineGainsTheImageOrTheIntroVideoLine) {
  const std::vector<std::string> args = {"python3", "-u", "p.py"};
  const std::string intro = "SHADERS: no executable image: the three shaders of the intro video are left out\n";
  const fs::path written = dir_.path() / "default.pe";
  struct Case {
    const char* name;
    std::optional<std::string> pe;  // ZQ6_SHADER_PE
    bool guest;
    bool unreadable;
    std::vector<std::string> expected;
    std::string line;
    fs::path work = {};  // the work folder, when not the test's own
  };
  std::vector<std::string> with_written = args, with_given = args;
  with_written.insert(with_written.end(), {"--pe", written.string()});
  with_given.insert(with_given.end(), {"--pe", "/some/image.pe"});
  const Case cases[] = {
      {"guest memory", std::nullopt, true, false, with_written, ""},
      {"ZQ6_SHADER_PE wins", "/some/image.pe", true, false, with_given, ""},
      {"ZQ6_SHADER_PE without guest memory", "/some/image.pe", false, false, with_given, ""},
      {"an empty ZQ6_SHADER_PE", "", true, false, with_written, ""},
      {"no guest memory", std::nullopt, false, false, args, intro},
      // Why the image could not be written ends the line.
      {"unreadable guest memory", std::nullopt, true, true, args,
       intro.substr(0, intro.size() - 1) + ": cannot write " + written.string() + ": Bad address\n"},
      {"a work folder that is gone", std::nullopt, true, false, args,
       intro.substr(0, intro.size() - 1) + ": cannot open " + (dir_.path() / "gone" / "default.pe").string() +
           ": No such file or directory\n",
       dir_.path() / "gone"},
  };
  for (const Case& c : cases) {
    // Removes the image written by the previous case, so each case starts without one.
    fs::remove(written);
    zq6test::ScopedEnv env("ZQ6_SHADER_PE", c.pe);
    if (c.unreadable) {
      // Closing the first page makes the write fail. The page is opened again after the case, so
      // later cases can read the whole image.
      ASSERT_EQ(mprotect(image(), 4096, PROT_NONE), 0);
    }
    ::testing::internal::CaptureStderr();
    // An empty work in a case means the test's own folder.
    const fs::path work = c.work.empty() ? dir_.path() : c.work;
    EXPECT_EQ(sb::WithExecutableImage(args, work, c.guest ? base_ : nullptr), c.expected) << c.name;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line) << c.name;
    if (c.unreadable) {
      ASSERT_EQ(mprotect(image(), 4096, PROT_READ | PROT_WRITE), 0);
    }
  }
}

// Feeds every read to one LineSplitter. Finish flushes a last line that has no break; with finish
// false, such a line stays held back and nothing is returned for it.
std::vector<std::string> Split(const std::vector<std::string>& reads, bool finish = true) {
  std::vector<std::string> lines;
  sb::LineSplitter splitter;
  const auto on_line = [&](std::string_view line) { lines.emplace_back(line); };
  for (const std::string& piece : reads) splitter.Feed(piece.data(), piece.size(), on_line);
  if (finish) splitter.Finish(on_line);
  return lines;
}

TEST(PipelineOutput, LinesAreSplitAcrossReadsWithoutCarriageReturnsOrEmptyLines) {
  using Lines = std::vector<std::string>;
  // Twice the limit plus 10 bytes. The line is split at byte 5000, independent of the limit, to
  // show that pieces are cut by length and not by read. The result is kMaxLine, kMaxLine, then 10
  // x's.
  const std::string long_line(sb::LineSplitter::kMaxLine * 2 + 10, 'x');
  struct Case {
    const char* name;
    Lines reads;
    Lines lines;
  };
  const Case cases[] = {
      {"whole lines", {"STAGE extract\nextract: 3\n"}, {"STAGE extract", "extract: 3"}},
      {"a line across three reads", {"STA", "GE rec", "ompile\nnext\n"}, {"STAGE recompile", "next"}},
      {"a break at the start of a read", {"one", "\ntwo\n"}, {"one", "two"}},
      {"carriage returns dropped", {"dos line\r\n", "a\rb\n", "\r\n"}, {"dos line", "ab"}},
      {"empty lines ignored", {"\n\n", "a\n\n\n", "\n"}, {"a"}},
      {"the last line without a break", {"done\n", "tail"}, {"done", "tail"}},
      {"nothing", {}, {}},
      {"bytes that are not text", {std::string("\0\xff\x01", 3) + "\n"}, {std::string("\0\xff\x01", 3)}},
      {"a line too long, cut into pieces",
       {long_line.substr(0, 5000), long_line.substr(5000) + "\nafter\n"},
       {std::string(sb::LineSplitter::kMaxLine, 'x'), std::string(sb::LineSplitter::kMaxLine, 'x'),
        std::string(10, 'x'), "after"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Split(c.reads), c.lines) << c.name;

  // The same output in the build's 2048-byte reads.
  std::string text;
  // 500 lines of varied length. Every third line (i % 3 == 0) ends in "\n\n", adding an empty line
  // to drop; the others end in "\r\n". The text is then cut into 2048-byte reads, so lines
  // straddle the boundaries.
  Lines expected;
  for (int i = 0; i < 500; ++i) {
    expected.push_back("line " + std::to_string(i) + std::string(size_t(i % 37), '.'));
    text += expected.back() + (i % 3 ? "\r\n" : "\n\n");
  }
  Lines reads;
  for (size_t at = 0; at < text.size(); at += 2048) reads.push_back(text.substr(at, 2048));
  EXPECT_EQ(Split(reads), expected);
  // Without Finish, an unterminated line is never handed out.
  EXPECT_EQ(Split({"no break yet"}, false), Lines{});
}

// A line "STAGE <name>" prints "SHADERS: <name>". A known name also sets stage and stamps
// stage_start; an unknown name leaves both unchanged, as "mystery" after xex keeps 1. Other lines
// are printed with two extra spaces. An error line is one starting with "ERROR" or containing
// "Error" or "Traceback", never a stage line. The last such line is kept.
TEST(PipelineOutput, StagesMoveTheProgressAndErrorLinesAreRemembered) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string printed;
    int32_t stage;
    std::string error_line;
  };
  const Case cases[] = {
      {"a known stage", {"STAGE recompile"}, "SHADERS: recompile\n", 2, ""},
      {"an unknown stage only prints", {"STAGE xex", "STAGE mystery"}, "SHADERS: xex\nSHADERS: mystery\n", 1, ""},
      {"STAGE without its blank is a line", {"STAGEextract"}, "SHADERS:   STAGEextract\n", -1, ""},
      {"other lines", {"hello", "  indented"}, "SHADERS:   hello\nSHADERS:     indented\n", -1, ""},
      {"ERROR at the start", {"ERROR: no gen"}, "SHADERS:   ERROR: no gen\n", -1, "ERROR: no gen"},
      {"Error anywhere", {"raised ValueError: x"}, "SHADERS:   raised ValueError: x\n", -1, "raised ValueError: x"},
      {"Traceback anywhere", {"Traceback (most recent call last):"}, "SHADERS:   Traceback (most recent call last):\n",
       -1, "Traceback (most recent call last):"},
      {"the last one wins", {"ERROR one", "fine", "Traceback two", "fine again"},
       "SHADERS:   ERROR one\nSHADERS:   fine\nSHADERS:   Traceback two\nSHADERS:   fine again\n", -1, "Traceback two"},
      {"ERROR later in a line or in lower case is no error", {"no ERROR here", "error: lower"},
       "SHADERS:   no ERROR here\nSHADERS:   error: lower\n", -1, ""},
      {"a stage line is never the error line", {"ERROR x", "STAGE Error"}, "SHADERS:   ERROR x\nSHADERS: Error\n", -1,
       "ERROR x"},
  };
  for (const Case& c : cases) {
    sb::Build build;
    std::string printed;
    sb::OutputReader reader(build, [&](std::string_view text) { printed += text; });
    // A fresh Build has stage -1 and stage_start 0. The stamp must be no earlier than this moment,
    // and stays 0 when no known stage arrived.
    const int64_t before = sb::NowNs();
    for (const std::string& line : c.lines) reader.Line(line);
    EXPECT_EQ(printed, c.printed) << c.name;
    EXPECT_EQ(build.stage.load(), c.stage) << c.name;
    EXPECT_EQ(reader.error_line(), c.error_line) << c.name;
    if (c.stage >= 0) {
      EXPECT_GE(build.stage_start.load(), before) << c.name;
    } else {
      EXPECT_EQ(build.stage_start.load(), 0) << c.name;
    }
  }
}

TEST(PipelineOutput, StageTable) {
  const char* names[] = {"extract", "xex", "recompile", "validate", "cache"};
  // Indices follow the pipeline's order, 0 to 4. Names are case-sensitive, and an unknown or empty
  // name gives -1.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(sb::StageIndex(names[i]), i);
  EXPECT_EQ(sb::StageIndex("Extract"), -1);
  EXPECT_EQ(sb::StageIndex(""), -1);
  // The stages tile the bar: each stage starts where the one before it ends, and the last ends at
  // 1.0.
  for (size_t i = 1; i < sb::kStages.size(); ++i) EXPECT_EQ(sb::kStages[i].from, sb::kStages[i - 1].to);
  EXPECT_EQ(sb::kStages.back().to, 1.0f);
}

// While running, the fraction is from + (to − from)·(1 − e^(−t/τ)), where t is the time since the
// stage began and τ is the stage's own constant. For recompile (0.15 to 0.96, τ 14 s), after 14 s:
// 0.15 + 0.81·0.632 ≈ 0.662. A negative t counts as 0 and gives the stage's from (validate, 0.96).
// A very long t approaches to (xex, 0.15). Once done, the label is "Ready" and the fraction 1.0,
// whatever the stage.
TEST(Progress, FractionFollowsTheStageAndItsTimeConstant) {
  constexpr int64_t kS = 1'000'000'000;
  const int64_t t0 = 50 * kS;
  struct Case {
    const char* name;
    uint32_t state;
    int32_t stage;
    int64_t since;  // ns since the stage began
    const char* label;
    double fraction;
  };
  const Case cases[] = {
      {"planned", sb::kRunning, -1, 0, "Starting", 0.0},
      {"recompile at once", sb::kRunning, 2, 0, "Translating the shaders for the graphics card", 0.15},
      {"recompile after 14 s", sb::kRunning, 2, 14 * kS, "Translating the shaders for the graphics card",
       0.15 + 0.81 * (1 - std::exp(-1.0))},
      {"extract after 4 s", sb::kRunning, 0, 4 * kS, "Reading the game's shaders", 0.12 * (1 - std::exp(-1.0))},
      {"xex after a long time", sb::kRunning, 1, 1000 * kS, "Looking for shaders in the executable", 0.15},
      {"cache at once", sb::kRunning, 4, 0, "Saving", 0.97},
      {"a clock behind the stage", sb::kRunning, 3, -kS, "Checking the translated shaders", 0.96},
      {"done", sb::kDone, 4, 2 * kS, "Ready", 1.0},
      {"done before any stage", sb::kDone, -1, 0, "Ready", 1.0},
  };
  for (const Case& c : cases) {
    sb::Build build;
    build.state = c.state;
    build.stage = c.stage;
    build.stage_start = t0;
    const sb::ProgressView view = sb::Progress(build, t0 + c.since);
    EXPECT_STREQ(view.label, c.label) << c.name;
    EXPECT_NEAR(view.fraction, c.fraction, 1e-6) << c.name;
  }
}

TEST(ProgressWindowScale, ScaleIsTheDisplayHeightOver720ToAQuarterWithinOneToThree) {
  // The height over 720 is rounded to the nearest quarter and then clamped to [1, 3]. For example,
  // 1000/720 ≈ 1.389 rounds to 1.5, 960/720 ≈ 1.333 rounds to 1.25, 4320 gives 6 and is clamped to
  // 3, and 0 gives 1.
  const std::pair<float, float> cases[] = {{1080, 1.5f}, {2160, 3.0f}, {600, 1.0f}, {720, 1.0f},  {900, 1.25f},
                                           {960, 1.25f}, {1000, 1.5f}, {1440, 2.0f}, {4320, 3.0f}, {0, 1.0f}};
  for (const auto& [height, scale] : cases) EXPECT_EQ(sb::DialogScale(height), scale) << height;
}

// The window as ImGui laid it out, on a drawer without a GPU.
class ProgressWindow : public ::testing::Test {
 protected:
  // The recording drawer lets ImGuiDrawer::Draw run a full ImGui frame without a GPU.
  void SetUp() override { drawer_.SetImmediateDrawer(&immediate_); }
  void Frame(uint32_t width, uint32_t height) {
    rex::ui::AppUIDrawContext context(width, height);
    drawer_.Draw(context);
  }
  // The drawer's ImGui context stays current after its frame.
  ImGuiWindow* Window() { return ImGui::FindWindowByName("##shaderbuild"); }

  // Declared before drawer_, so it is destroyed after the drawer that points at it.
  zq6test::RecordingDrawer immediate_;
  rex::ui::ImGuiDrawer drawer_{nullptr, 0};
  sb::Build build_;
};

// At each display size, the window is 640 wide, its padding 18, its border 2 and its font scale 1,
// all multiplied by the DialogScale of the height. It must also be centred to within a pixel and
// have no title bar.
TEST_F(ProgressWindow, CentredAndScaledWithTheDisplay) {
  build_.state = sb::kRunning;
  build_.stage = 2;
  build_.stage_start = sb::NowNs();
  new sb::ShaderBuildDialog(&drawer_, build_, "/data/zq6/shader_build_failed");
  for (const auto& [w, h, scale] : {std::tuple{1280u, 720u, 1.0f}, {1920u, 1080u, 1.5f}, {3840u, 2160u, 3.0f}}) {
    Frame(w, h);
    Frame(w, h);  // the automatic height is known from the second frame on
    ImGuiWindow* window = Window();
    ASSERT_NE(window, nullptr);
    EXPECT_FLOAT_EQ(window->Size.x, 640.0f * scale) << h;
    EXPECT_NEAR(window->Pos.x + window->Size.x / 2, w / 2.0f, 1.0f) << h;
    EXPECT_NEAR(window->Pos.y + window->Size.y / 2, h / 2.0f, 1.0f) << h;
    EXPECT_FLOAT_EQ(window->WindowPadding.x, 18.0f * scale) << h;
    EXPECT_FLOAT_EQ(window->WindowBorderSize, 2.0f * scale) << h;
    EXPECT_FLOAT_EQ(window->FontWindowScale, scale) << h;
    EXPECT_TRUE(window->Flags & ImGuiWindowFlags_NoTitleBar);
    EXPECT_TRUE(drawer_.HasDialogs());
  }
}

TEST_F(ProgressWindow, ClosesThreeSecondsAfterSuccessAndStaysAfterFailure) {
  build_.state = sb::kDone;
  // Ended 2 s ago, so the window is still shown after success. At 3.1 s it has been removed from
  // the drawer.
  build_.end = sb::NowNs() - 2'000'000'000;
  new sb::ShaderBuildDialog(&drawer_, build_, "/data/zq6/shader_build_failed");
  Frame(1280, 720);
  EXPECT_TRUE(drawer_.HasDialogs());
  build_.end = sb::NowNs() - 3'100'000'000;
  Frame(1280, 720);
  EXPECT_FALSE(drawer_.HasDialogs());

  build_.state = sb::kFailed;
  // A failure that ended an hour ago keeps its window.
  build_.end = sb::NowNs() - 3'600'000'000'000;
  {
    // message is read and written only under build_.mutex, because RunBuild sets it from its own
    // thread.
    std::lock_guard lock(build_.mutex);
    build_.message = "the shader pipeline failed (3): 100% %s %n";  // never a format
  }
  new sb::ShaderBuildDialog(&drawer_, build_, "/data/zq6/shader_build_failed");
  for (int i = 0; i < 3; ++i) Frame(1280, 720);
  EXPECT_TRUE(drawer_.HasDialogs());
  ASSERT_NE(Window(), nullptr);
  EXPECT_FLOAT_EQ(Window()->Size.x, 640.0f);
}

TEST(ProgressWindowShown, OnlyWhenABuildWasPlanned) {
  rex::ui::ImGuiDrawer drawer(nullptr, 0);
  // ProcessBuild is the process-wide Build. It stays idle unless a plan was made in this process,
  // and then ShowDialog adds no window. A null drawer is accepted and does nothing.
  ASSERT_EQ(sb::ProcessBuild().state.load(), sb::kIdle);  // no plan in this process
  Zq6ShaderBuildShowDialog(&drawer);
  EXPECT_FALSE(drawer.HasDialogs());
  Zq6ShaderBuildShowDialog(nullptr);
  Zq6ShaderBuildStart(nullptr);  // nothing planned: nothing started, nothing printed
}

}  // namespace
