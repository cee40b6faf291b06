#include "gpu/shader_bootstrap.h"

#include <array>
#include <cstring>
#include <fstream>

namespace {

constexpr char kPackMagic[8] = {'Z', 'Q', '6', 'S', 'H', 'D', 'R', '1'};
constexpr std::array<uint8_t, 4> kPackVersion = {2, 0, 0, 0};  // little-endian u32 2

}  // namespace

bool Zq6ShaderCacheCurrent(const std::string& folder) {
  if (folder.empty()) return false;
  std::ifstream pack(folder + "/shaders.pak", std::ios::binary);
  char head[sizeof kPackMagic + kPackVersion.size()];
  if (!pack.read(head, sizeof head)) return false;
  return std::memcmp(head, kPackMagic, sizeof kPackMagic) == 0 &&
         std::memcmp(head + sizeof kPackMagic, kPackVersion.data(), kPackVersion.size()) == 0;
}

// This build carries no shader pipeline to run: no build is ever planned, so there is nothing to start
// and no progress to show.
bool Zq6ShaderBuildBegin(const std::string&) { return false; }

void Zq6ShaderBuildStart(uint8_t*) {}

void Zq6ShaderBuildShowDialog(rex::ui::ImGuiDrawer*) {}
