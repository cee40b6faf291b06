// Named key binds: an action runs when its key is pressed in the window.
#pragma once

#include <functional>
#include <string>

#include <rex/ui/ui_event.h>

namespace rex::ui {

// Key names: "F1" to "F12", "A" to "Z", "0" to "9", "Backtick", "Escape", "Space", "Return", "Tab".
// VirtualKey::kNone for an unknown name.
VirtualKey KeyFromName(const std::string& name);

// Registers (or replaces) the bind called name. An unknown key name registers a bind no key matches.
void RegisterBind(const std::string& name, const std::string& default_key, const std::string& description,
                  std::function<void()> action);
void UnregisterBind(const std::string& name);
bool IsBindRegistered(const std::string& name);

// Runs the action of the bind whose key is the event's key (a repeat does not run it again) and marks
// the event handled; false when no bind matched. UI thread.
bool ProcessKeyEvent(KeyEvent& e);

}  // namespace rex::ui
