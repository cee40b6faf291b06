// Achievements of the running title and the notifications of newly unlocked ones.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace rex::system {

struct AchievementEvent {
  uint32_t title_id = 0;
  uint32_t achievement_id = 0;
};

// One achievement of the running title.
struct AchievementInfo {
  uint32_t id = 0;
  uint32_t image_id = 0;
  std::string icon_name;
  std::string label;
};

class AchievementManager {
 public:
  using NotificationCallback = std::function<void(const AchievementEvent&)>;

  // Ids start at 1; callbacks run on the thread that reports the unlock.
  uint64_t RegisterNotificationCallback(NotificationCallback callback);
  void UnregisterCallback(uint64_t id);
  void NotifyUnlocked(const AchievementEvent& event);

  // The title's achievements, in the title's order.
  std::vector<AchievementInfo> ListAchievements() const;
  // Shows the notification of one achievement as if it had just been unlocked (the registered
  // callbacks run on the calling thread).
  void ShowAchievementNotification(uint32_t id);

 private:
  std::mutex mutex_;
  uint64_t next_id_ = 1;
  std::vector<std::pair<uint64_t, NotificationCallback>> callbacks_;
};

}  // namespace rex::system
