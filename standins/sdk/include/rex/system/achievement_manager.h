// Achievements of the running title and the notifications of newly unlocked ones.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace rex::system {

struct AchievementEvent {
  uint32_t title_id = 0;
  uint32_t achievement_id = 0;
};

class AchievementManager {
 public:
  using NotificationCallback = std::function<void(const AchievementEvent&)>;

  // Ids start at 1; callbacks run on the thread that reports the unlock.
  uint64_t RegisterNotificationCallback(NotificationCallback callback);
  void UnregisterCallback(uint64_t id);
  void NotifyUnlocked(const AchievementEvent& event);

 private:
  std::mutex mutex_;
  uint64_t next_id_ = 1;
  std::vector<std::pair<uint64_t, NotificationCallback>> callbacks_;
};

}  // namespace rex::system
