/*
 * Keeps one process-wide list of key binds, each a name, a virtual key parsed from a key name, a
 * description and an action, all guarded by one mutex. Registering a name replaces any bind of
 * that name and appends it at the end. ProcessKeyEvent runs the action of the first bind whose key
 * matches.
 */
#include <rex/ui/keybinds.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace rex::ui {

namespace {

struct Bind {
  std::string name;
  VirtualKey key;
  std::string description;
  std::function<void()> action;
};

struct BindRegistry {
  std::mutex mutex;
  std::vector<Bind> binds;
};

BindRegistry& Registry() {
  static BindRegistry registry;
  return registry;
}

}  // namespace

// Names are case-sensitive: "F10" gives kF1 + 9, while "F13", "F1x" and "a" give kNone.
VirtualKey KeyFromName(const std::string& name) {
  if (name.size() == 1) {
    char c = name[0];
    if (c >= 'A' && c <= 'Z') return VirtualKey(uint16_t(VirtualKey::kA) + (c - 'A'));
    if (c >= '0' && c <= '9') return VirtualKey(uint16_t(VirtualKey::k0) + (c - '0'));
  }
  if (name.size() >= 2 && name.size() <= 3 && name[0] == 'F') {
    int n = 0;
    for (size_t i = 1; i < name.size(); ++i) {
      if (name[i] < '0' || name[i] > '9') return VirtualKey::kNone;
      n = n * 10 + (name[i] - '0');
    }
    if (n >= 1 && n <= 12) return VirtualKey(uint16_t(VirtualKey::kF1) + n - 1);
    return VirtualKey::kNone;
  }
  static const std::pair<const char*, VirtualKey> kNamed[] = {
      {"Backtick", VirtualKey::kOem3}, {"Escape", VirtualKey::kEscape}, {"Space", VirtualKey::kSpace},
      {"Return", VirtualKey::kReturn}, {"Tab", VirtualKey::kTab},
  };
  for (const auto& [key_name, key] : kNamed) {
    if (name == key_name) return key;
  }
  return VirtualKey::kNone;
}

void RegisterBind(const std::string& name, const std::string& default_key, const std::string& description,
                  std::function<void()> action) {
  BindRegistry& registry = Registry();
  std::lock_guard lock(registry.mutex);
  std::erase_if(registry.binds, [&](const Bind& b) { return b.name == name; });
  // A default key that does not parse is stored as kNone, and such a bind never fires, since kNone
  // events are rejected.
  registry.binds.push_back({name, KeyFromName(default_key), description, std::move(action)});
}

void UnregisterBind(const std::string& name) {
  BindRegistry& registry = Registry();
  std::lock_guard lock(registry.mutex);
  std::erase_if(registry.binds, [&](const Bind& b) { return b.name == name; });
}

bool IsBindRegistered(const std::string& name) {
  BindRegistry& registry = Registry();
  std::lock_guard lock(registry.mutex);
  return std::any_of(registry.binds.begin(), registry.binds.end(), [&](const Bind& b) { return b.name == name; });
}

bool ProcessKeyEvent(KeyEvent& e) {
  if (e.virtual_key() == VirtualKey::kNone) return false;
  std::function<void()> action;
  {
    BindRegistry& registry = Registry();
    std::lock_guard lock(registry.mutex);
    auto it = std::find_if(registry.binds.begin(), registry.binds.end(),
                           [&](const Bind& b) { return b.key == e.virtual_key(); });
    // Returns false, leaving the event unmarked, when no bind uses the key.
    if (it == registry.binds.end()) return false;
    action = it->action;
  }
  // The event is claimed even when prev_state() keeps the action from running, so a bound key
  // never reaches later handlers.
  e.set_handled(true);
  // Outside the lock: an action may register or unregister binds.
  if (!e.prev_state() && action) action();
  return true;
}

}  // namespace rex::ui
