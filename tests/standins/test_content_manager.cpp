// The stand-in content manager over packages the package tool made: a valid pack is extracted whole
// and listed; every broken body is refused with nothing written.
#include <gtest/gtest.h>
#include <rex/system/kernel_state.h>
#include <rex/system/xam/content_manager.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include "support/temp_dir.h"

namespace {
namespace fs = std::filesystem;
using rex::system::xam::ContentManager;

constexpr uint32_t kTitle = 0x5A513600;

class ContentManagerTest : public ::testing::Test {
 protected:
  ContentManagerTest() { state_.set_title_id(kTitle); }
  fs::path Make(const std::string& name, const std::string& extra) {
    const fs::path list = dir_.path() / "list.txt";
    std::ofstream(list) << "song one\nsong two\n";
    const fs::path out = dir_.path() / "in" / name;
    fs::create_directories(out.parent_path());
    const std::string cmd = std::string("python3 ") + ZQ6_MAKE_PACKAGE + " " + out.string() +
                            " --title 5A513600 --type 2 --name 'Bar Pack' --file songs/list.txt=" + list.string() +
                            " " + extra;
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return out;
  }
  fs::path TypeFolder() const { return dir_.path() / "user" / "content" / "5A513600" / "00000002"; }
  zq6test::TempDir dir_{"zq6-content"};
  rex::system::KernelState state_{nullptr};
  ContentManager manager_{dir_.path() / "user", &state_};
};

TEST_F(ContentManagerTest, AValidPackIsExtractedAndListedWithItsDisplayName) {
  ASSERT_EQ(manager_.InstallContent(Make("barpack", "")), 0);
  std::ifstream in(TypeFolder() / "barpack" / "songs" / "list.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "song one\nsong two\n");
  const auto records = manager_.ListContent(1, 0, rex::system::XContentType::kMarketplaceContent, 0xFFFFFFFF);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_STREQ(reinterpret_cast<const char*>(records[0].file_name), "barpack");
  EXPECT_EQ(records[0].display_name[1], 'B');
  EXPECT_NE(manager_.InstallContent(Make("barpack", "")), 0);  // never replaces what stands there
}

TEST_F(ContentManagerTest, EveryBrokenBodyIsRefusedWithNothingWritten) {
  for (const char* fault : {"truncated", "badmagic", "huge", "tableoverrun", "dotdot", "slash", "absolute", "nul",
                            "loop", "outofrange"}) {
    SCOPED_TRACE(fault);
    EXPECT_NE(manager_.InstallContent(Make(std::string("f_") + fault, std::string("--fault ") + fault)), 0);
    std::error_code e;
    EXPECT_TRUE(!fs::exists(TypeFolder(), e) || fs::is_empty(TypeFolder()));
  }
}

TEST_F(ContentManagerTest, ALinkStandingUnderThePacksNameIsNotWrittenThrough) {
  fs::create_directories(TypeFolder());
  fs::create_directories(dir_.path() / "outside");
  fs::create_directory_symlink(dir_.path() / "outside", TypeFolder() / "barpack");
  EXPECT_NE(manager_.InstallContent(Make("barpack", "")), 0);
  EXPECT_TRUE(fs::is_empty(dir_.path() / "outside"));
  EXPECT_TRUE(manager_.ListContent(1, 0, rex::system::XContentType::kMarketplaceContent, 0xFFFFFFFF).empty());
}

}  // namespace
