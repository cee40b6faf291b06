#include <rex/runtime.h>

#include <algorithm>

#include <rex/system/achievement_manager.h>
#include <rex/system/kernel_state.h>

namespace rex {

Runtime::Runtime(std::filesystem::path game_data_root, std::filesystem::path user_data_root,
                 std::filesystem::path update_data_root, std::filesystem::path cache_root,
                 std::filesystem::path metadata_root)
    : game_data_root_(std::move(game_data_root)), user_data_root_(std::move(user_data_root)),
      update_data_root_(std::move(update_data_root)), cache_root_(std::move(cache_root)),
      metadata_root_(std::move(metadata_root)) {}

Runtime::~Runtime() = default;

}  // namespace rex

namespace rex::system {

uint64_t AchievementManager::RegisterNotificationCallback(NotificationCallback callback) {
  std::lock_guard lock(mutex_);
  uint64_t id = next_id_++;
  callbacks_.emplace_back(id, std::move(callback));
  return id;
}

void AchievementManager::UnregisterCallback(uint64_t id) {
  std::lock_guard lock(mutex_);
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

}  // namespace rex::system

namespace rex::system {

// The stand-in runs no title of its own: the game's threads are the program's.
void KernelState::TerminateTitle() {}

AchievementManager* KernelState::achievement_manager() {
  static AchievementManager manager;
  return &manager;
}

}  // namespace rex::system
