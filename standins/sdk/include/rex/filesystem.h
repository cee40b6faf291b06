// Folders of the SDK runtime.
#pragma once

#include <filesystem>

namespace rex::filesystem {

// The folder holding the running executable; empty when it cannot be read.
std::filesystem::path GetExecutableFolder();

// The user's data folder: $XDG_DATA_HOME when set and not empty, else <home>/.local/share.
// Applications put their own folder inside it.
std::filesystem::path GetUserFolder();

}  // namespace rex::filesystem
