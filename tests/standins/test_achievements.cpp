// The SDK stand-in's achievement manager as the application relies on it: registered callbacks see every
// shown achievement with the running title's id, a removed one sees none, and a callback may remove
// itself while it runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include <rex/system/achievement_manager.h>
#include <rex/system/kernel_state.h>

namespace {

using rex::system::AchievementEvent;
using rex::system::AchievementManager;

struct Seen {
  uint32_t title_id;
  uint32_t achievement_id;
  bool operator==(const Seen&) const = default;
};

TEST(AchievementManager, CallbacksSeeShownAchievementsWithTheTitleUntilRemoved) {
  rex::system::KernelState kernel(nullptr);
  ASSERT_EQ(rex::system::kernel_state(), &kernel);
  kernel.set_title_id(0x5A513600);
  AchievementManager& manager = *kernel.achievement_manager();

  std::vector<Seen> first, second;
  const uint64_t a = manager.RegisterNotificationCallback(
      [&](const AchievementEvent& e) { first.push_back({e.title_id, e.achievement_id}); });
  const uint64_t b = manager.RegisterNotificationCallback(
      [&](const AchievementEvent& e) { second.push_back({e.title_id, e.achievement_id}); });
  EXPECT_NE(a, 0u);
  EXPECT_NE(a, b);

  manager.ShowAchievementNotification(2);
  manager.UnregisterCallback(a);
  manager.ShowAchievementNotification(3);
  manager.UnregisterCallback(b);
  manager.ShowAchievementNotification(1);

  EXPECT_EQ(first, (std::vector<Seen>{{0x5A513600, 2}}));
  EXPECT_EQ(second, (std::vector<Seen>{{0x5A513600, 2}, {0x5A513600, 3}}));
}

TEST(AchievementManager, ACallbackMayRemoveItselfWhileItRuns) {
  AchievementManager manager;
  int calls = 0;
  uint64_t id = 0;
  id = manager.RegisterNotificationCallback([&](const AchievementEvent&) {
    ++calls;
    manager.UnregisterCallback(id);
  });
  manager.NotifyUnlocked(AchievementEvent{1, 1});
  manager.NotifyUnlocked(AchievementEvent{1, 2});
  EXPECT_EQ(calls, 1);
}

}  // namespace
