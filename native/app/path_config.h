// The folders and the configuration file an application works with.
#pragma once

#include <filesystem>

namespace rex {

struct PathConfig {
  std::filesystem::path game_data_root;
  std::filesystem::path user_data_root;
  std::filesystem::path update_data_root;
  std::filesystem::path cache_root;
  std::filesystem::path metadata_root;
  std::filesystem::path config_path;
};

}  // namespace rex
