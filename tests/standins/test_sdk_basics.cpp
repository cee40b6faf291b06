// Files, texts and SDL3 displays of the SDK stand-in.
#include <rex/filesystem.h>
#include <rex/string.h>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pwd.h>
#include <unistd.h>

#include <SDL3/SDL_video.h>

#include "sdk_test_support.h"
#include "support/scoped_env.h"

namespace {

using zq6test::ScopedEnv;

TEST(SdkFilesystem, ExecutableFolderHoldsTheRunningProgram) {
  std::filesystem::path folder = rex::filesystem::GetExecutableFolder();
  // The expected folder is the resolved path of the running binary's folder, read through
  // /proc/self/exe.
  EXPECT_EQ(folder, std::filesystem::canonical("/proc/self/exe").parent_path());
}

// A non-empty XDG_DATA_HOME is used as is, and an empty one counts as absent. Then .local/share
// below HOME is used. With HOME absent or empty, the account's home from the password database
// takes its place, which is why it is read first.
TEST(SdkFilesystem, UserFolderFollowsXdgDataHomeThenHome) {
  const std::string account_home = getpwuid(getuid())->pw_dir;
  struct Case {
    const char* what;
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::string expected;
  };
  const Case cases[] = {
      {"XDG_DATA_HOME wins", "/data/xdg", "/home/u", "/data/xdg"},
      {"empty XDG_DATA_HOME", "", "/home/u", "/home/u/.local/share"},
      {"no XDG_DATA_HOME", std::nullopt, "/home/u", "/home/u/.local/share"},
      {"no HOME either", std::nullopt, std::nullopt, account_home + "/.local/share"},
      {"empty HOME", std::nullopt, "", account_home + "/.local/share"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both variables are set for this case only and restored when the iteration ends.
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(rex::filesystem::GetUserFolder(), std::filesystem::path(c.expected));
  }
}

// Matching is on bytes. The first byte of a two-byte sequence still counts as a prefix, an empty
// part matches at both ends, and a part longer than the text never matches.
TEST(SdkString, PrefixAndSuffixAreByteWise) {
  struct Case {
    std::string_view text;
    std::string_view part;
    bool starts;
    bool ends;
  };
  const Case cases[] = {
      {"-42", "-", true, false},        {"1Fh", "h", false, true},   {"abc", "", true, true},
      {"", "a", false, false},          {"ab", "abc", false, false}, {"\xC3\xA9t\xC3\xA9", "\xC3\xA9", true, true},
      {"\xC3\xA9", "\xC3", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + std::string(c.part));
    EXPECT_EQ(rex::string::utf8_starts_with(c.text, c.part), c.starts);
    EXPECT_EQ(rex::string::utf8_ends_with(c.text, c.part), c.ends);
  }
}

// One case for each encoded length from one to four bytes. Then a high surrogate followed by x and
// a low surrogate at the end each become the three-byte replacement sequence, while the
// neighbouring text is kept.
TEST(SdkString, ToUtf8EncodesEveryPlaneAndReplacesLoneSurrogates) {
  struct Case {
    std::u16string text;
    std::string utf8;
  };
  const Case cases[] = {
      {u"", ""},
      {u"Drum Kit", "Drum Kit"},
      {u"\u00E9", "\xC3\xA9"},
      {u"\u20AC", "\xE2\x82\xAC"},
      {u"\U0001F3B8", "\xF0\x9F\x8E\xB8"},
      {std::u16string(1, char16_t(0xD83C)) + u"x", "\xEF\xBF\xBDx"},
      {u"a" + std::u16string(1, char16_t(0xDF38)), "a\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) EXPECT_EQ(rex::string::to_utf8(c.text), c.utf8);
}

// The test starts SDL2's video itself (the program does that through the app frame), with the
// driver that needs no display, and stops it again when it started it.
class DummyVideo {
 public:
  // The SDL functions are looked up with dlsym at run time. If SDL_WasInit is not found, video
  // counts as not started before.
  DummyVideo() { started_before_ = was_init_ && was_init_(kInitVideo) != 0; }
  ~DummyVideo() {
    // Quits video only when this object started it, so video already running stays running.
    if (started_here_) quit_(kInitVideo);
  }
  bool started_before() const { return started_before_; }
  bool Start() {
    // When video was already up it is used as it is; the driver setting and the init are skipped.
    if (started_before_) return true;
    // The dummy driver needs no display.
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    started_here_ = init_ && quit_ && init_(kInitVideo) == 0;
    return started_here_;
  }

 private:
  // Passed as the subsystem flag to each of the three SDL functions.
  static constexpr uint32_t kInitVideo = 0x20;
  template <typename Fn>
  static Fn* Find(const char* name) {
    return reinterpret_cast<Fn*>(dlsym(RTLD_DEFAULT, name));
  }
  int (*init_)(uint32_t) = Find<int(uint32_t)>("SDL_InitSubSystem");
  void (*quit_)(uint32_t) = Find<void(uint32_t)>("SDL_QuitSubSystem");
  uint32_t (*was_init_)(uint32_t) = Find<uint32_t(uint32_t)>("SDL_WasInit");
  bool started_before_ = false;
  bool started_here_ = false;
};

// Before video starts there is no primary display (0). Display 0 never has a mode. Once started,
// the primary display is id 1, and its mode record is the same pointer on every call. An unknown
// id such as 99 gives null.
TEST(SdlDisplays, PrimaryDisplayAndItsDesktopMode) {
  DummyVideo video;
  if (!video.started_before()) {
    EXPECT_EQ(SDL_GetPrimaryDisplay(), 0u) << "no display before video starts";
  }
  EXPECT_EQ(SDL_GetDesktopDisplayMode(0), nullptr);
  ASSERT_TRUE(video.Start());

  SDL_DisplayID primary = SDL_GetPrimaryDisplay();
  EXPECT_EQ(primary, 1u);
  const SDL_DisplayMode* mode = SDL_GetDesktopDisplayMode(primary);
  ASSERT_NE(mode, nullptr);
  EXPECT_EQ(mode->displayID, primary);
  EXPECT_GT(mode->w, 0);
  EXPECT_GT(mode->h, 0);
  EXPECT_FLOAT_EQ(mode->pixel_density, 1.0f);
  EXPECT_EQ(SDL_GetDesktopDisplayMode(primary), mode) << "the display's record stays where it is";
  EXPECT_EQ(SDL_GetDesktopDisplayMode(99), nullptr);
}

}  // namespace
