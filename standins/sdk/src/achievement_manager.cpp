/*
 * Keeps notification callbacks under a mutex, each with an id from a rising counter, and delivers
 * unlock events to them. NotifyUnlocked copies the callbacks out under the lock and calls them
 * after releasing it, so a callback may register or unregister without deadlocking.
 * ShowAchievementNotification takes its title id from the kernel state, or 0 without one.
 */
#include <rex/system/achievement_manager.h>
#include <rex/system/kernel_state.h>

namespace rex::system {

uint64_t AchievementManager::RegisterNotificationCallback(NotificationCallback callback) {
  std::lock_guard lock(mutex_);
  uint64_t id = next_id_++;
  callbacks_.emplace_back(id, std::move(callback));
  return id;
}

void AchievementManager::UnregisterCallback(uint64_t id) {
  std::lock_guard lock(mutex_);
  // Removes every entry with this id; an unknown id changes nothing.
  std::erase_if(callbacks_, [&](const auto& entry) { return entry.first == id; });
}

void AchievementManager::NotifyUnlocked(const AchievementEvent& event) {
  std::vector<NotificationCallback> callbacks;
  {
    std::lock_guard lock(mutex_);
    for (const auto& entry : callbacks_) callbacks.push_back(entry.second);
  }
  for (const auto& callback : callbacks) callback(event);
}

// The stand-in title's achievements.
std::vector<AchievementInfo> AchievementManager::ListAchievements() const {
  return {
      {1, 101, "ach_first_song", "First Song"},
      {2, 102, "ach_full_combo", "Full Combo"},
      {3, 103, "ach_encore", "Encore"},
  };
}

void AchievementManager::ShowAchievementNotification(uint32_t id) {
  KernelState* state = kernel_state();
  NotifyUnlocked(AchievementEvent{state ? state->title_id() : 0, id});
}

}  // namespace rex::system
