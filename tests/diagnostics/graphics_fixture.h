// What the graphics-state tests share: a whole guest space with inaccessible pages on both sides, the
// game's resource objects and device block written into it, Call records, PM4 streams, and the model's
// JSON report read back as flat "a/b/c" paths.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "diagnostics/graphics_state.h"
#include "gpu/pm4_writer.h"
#include "os/guest_bytes.h"

namespace zq6test::gfx {

using zq6gfx::d3d::Api;
using zq6gfx::d3d::Call;
using zq6gfx::d3d::FetchUsage;
using zq6gfx::d3d::GraphicsState;
using zq6gfx::d3d::PipelineInfo;

// 4 GiB of guest addresses, readable and writable, between two inaccessible 64 KiB guards: a read of
// the model outside [0, 2^32) faults.
class GuestSpace {
 public:
  static constexpr size_t kGuard = 0x10000;
  static constexpr size_t kSpace = size_t{1} << 32;

  GuestSpace() {
    void* p = mmap(nullptr, kSpace + 2 * kGuard, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) throw std::runtime_error("cannot reserve the guest space");
    reservation_ = static_cast<uint8_t*>(p);
    base_ = reservation_ + kGuard;
    mprotect(base_, kSpace, PROT_READ | PROT_WRITE);
  }
  ~GuestSpace() { munmap(reservation_, kSpace + 2 * kGuard); }
  GuestSpace(const GuestSpace&) = delete;
  GuestSpace& operator=(const GuestSpace&) = delete;

  uint8_t* base() const { return base_; }
  void Store(uint32_t address, uint32_t value) const { zq6k::mem::StoreBE<uint32_t>(base_ + address, value); }
  void Store16(uint32_t address, uint16_t value) const { zq6k::mem::StoreBE<uint16_t>(base_ + address, value); }
  uint32_t Load(uint32_t address) const { return zq6k::mem::LoadBE<uint32_t>(base_ + address); }

 private:
  uint8_t* reservation_ = nullptr;
  uint8_t* base_ = nullptr;
};

// Device block offsets of the game's D3D device.
namespace dev {
inline constexpr uint32_t kPosition = 0x30, kShadow = 0x400, kDeclaration = 0x2DA4, kIndexBuffer = 0x300C,
                          kRenderTargets = 0x3010, kDepthStencil = 0x3020, kStreamBuffers = 0x3024,
                          kStreamStrides = 0x3068, kTextures = 0x3078;
}

// Resource objects as the game's library lays them out.
inline void VertexBuffer(const GuestSpace& g, uint32_t at, uint32_t data, uint32_t bytes) {
  g.Store(at, 1);
  g.Store(at + 0x18, data | 3);
  g.Store(at + 0x1C, bytes);
}
inline void IndexBuffer(const GuestSpace& g, uint32_t at, uint32_t data, uint32_t bytes) {
  g.Store(at, 2);
  g.Store(at + 0x18, data);
  g.Store(at + 0x1C, bytes);
}
// A texture fetch constant: word 0 type 2 with pitch and tiling, word 1 base | format, word 2 the size.
inline void Texture(const GuestSpace& g, uint32_t at, uint32_t data, uint32_t format, uint32_t width,
                    uint32_t height, bool tiled = false, uint32_t type = 3) {
  g.Store(at, type);
  g.Store(at + 0x1C, 2 | ((width / 32) << 22) | (tiled ? 0x80000000u : 0));
  g.Store(at + 0x20, data | format);
  g.Store(at + 0x24, (width - 1) | ((height - 1) << 13));
  for (uint32_t i = 3; i < 6; ++i) g.Store(at + 0x1C + 4 * i, 0);
}
inline void Surface(const GuestSpace& g, uint32_t at) { g.Store(at, 4); }
inline void Declaration(const GuestSpace& g, uint32_t at) { g.Store(at, 5); }

inline Call MakeCall(Api api, std::initializer_list<uint32_t> args, uint32_t result = 0, uint32_t before = 0,
                     uint32_t after = 0) {
  Call c{};
  c.api = api;
  c.function = 0x82000000u + static_cast<uint32_t>(api);
  size_t i = 0;
  for (uint32_t a : args) c.args[i++] = a;
  c.result = result;
  c.position_before = before;
  c.position_after = after;
  return c;
}

// Usage of a shader pair: vertex slots and texture constants fetched.
inline PipelineInfo Pipeline(std::initializer_list<uint32_t> vertex_slots, uint32_t vs_textures,
                             uint32_t ps_textures, uint64_t vs_hash = 0x1111, uint64_t ps_hash = 0x2222) {
  auto vs = std::make_shared<FetchUsage>();
  for (uint32_t s : vertex_slots) vs->vertex_mask[s / 32] |= 1u << (s % 32);
  vs->texture_mask = vs_textures;
  auto ps = std::make_shared<FetchUsage>();
  ps->texture_mask = ps_textures;
  PipelineInfo info;
  info.valid = true;
  info.vs_hash = vs_hash;
  info.ps_hash = ps_hash;
  info.vs_usage = vs;
  info.ps_usage = ps;
  return info;
}

// A JSON text read as flat paths ("draws/missing/pipeline") to their value texts (strings unquoted), in
// the order they were written; a path written twice keeps both values in `order`.
struct FlatJson {
  std::map<std::string, std::string> values;
  std::vector<std::pair<std::string, std::string>> order;
  bool ok = false;

  uint64_t U(const std::string& path) const {
    auto it = values.find(path);
    if (it == values.end()) {
      ADD_FAILURE() << "no member " << path;
      return ~uint64_t{0};
    }
    return std::stoull(it->second);
  }
  const std::string& S(const std::string& path) const {
    static const std::string none = "<none>";
    auto it = values.find(path);
    return it == values.end() ? none : it->second;
  }
  bool Has(const std::string& path) const { return values.count(path) != 0; }
  // Member names directly under an object path, in order.
  std::vector<std::string> Members(const std::string& object) const {
    std::vector<std::string> names;
    const std::string prefix = object.empty() ? "" : object + "/";
    for (const auto& [path, value] : order) {
      if (path.compare(0, prefix.size(), prefix) != 0) continue;
      std::string rest = path.substr(prefix.size());
      rest = rest.substr(0, rest.find('/'));
      if (names.empty() || names.back() != rest) names.push_back(rest);
    }
    return names;
  }
};

class FlatJsonReader {
 public:
  explicit FlatJsonReader(const std::string& text) : t_(text) {}
  FlatJson Read() {
    FlatJson out;
    Space();
    out.ok = Object("", out) && (Space(), p_ == t_.size());
    return out;
  }

 private:
  void Space() {
    while (p_ < t_.size() && std::isspace(static_cast<unsigned char>(t_[p_]))) ++p_;
  }
  bool String(std::string& s) {
    if (p_ >= t_.size() || t_[p_] != '"') return false;
    for (++p_; p_ < t_.size() && t_[p_] != '"'; ++p_) {
      if (t_[p_] == '\\' && ++p_ >= t_.size()) return false;
      s += t_[p_];
    }
    return p_++ < t_.size();
  }
  bool Object(const std::string& path, FlatJson& out) {
    if (p_ >= t_.size() || t_[p_] != '{') return false;
    ++p_;
    Space();
    if (p_ < t_.size() && t_[p_] == '}') {
      ++p_;
      out.order.emplace_back(path + "/", "{}");
      return true;
    }
    for (;;) {
      Space();
      std::string name;
      if (!String(name)) return false;
      Space();
      if (p_ >= t_.size() || t_[p_++] != ':') return false;
      Space();
      const std::string member = path.empty() ? name : path + "/" + name;
      if (p_ < t_.size() && t_[p_] == '{') {
        if (!Object(member, out)) return false;
      } else {
        std::string value;
        if (p_ < t_.size() && t_[p_] == '"') {
          if (!String(value)) return false;
        } else {
          while (p_ < t_.size() && t_[p_] != ',' && t_[p_] != '}' && !std::isspace(static_cast<unsigned char>(t_[p_])))
            value += t_[p_++];
          if (value.empty()) return false;
        }
        out.values[member] = value;
        out.order.emplace_back(member, value);
      }
      Space();
      if (p_ < t_.size() && t_[p_] == ',') {
        ++p_;
        continue;
      }
      if (p_ < t_.size() && t_[p_] == '}') {
        ++p_;
        return true;
      }
      return false;
    }
  }

  const std::string& t_;
  size_t p_ = 0;
};

// The model's JSON report, as text and read back.
inline std::string JsonText(GraphicsState& model, double seconds = 0) {
  char* data = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&data, &size);
  model.WriteJson(f, seconds);
  std::fclose(f);
  std::string text(data, size);
  std::free(data);
  return text;
}
inline FlatJson Report(GraphicsState& model) {
  const std::string text = JsonText(model);
  FlatJson json = FlatJsonReader(text).Read();
  EXPECT_TRUE(json.ok) << text;
  return json;
}

}  // namespace zq6test::gfx
