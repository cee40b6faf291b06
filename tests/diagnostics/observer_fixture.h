// What the shader observer's tests share: a whole guest space (graphics_fixture.h), the game's shader
// containers, shader objects, device words and commit commands written into it, a small shader pack
// written by the test, and an observer on a clock of the test's own whose report file is read back.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/observer.h"
#include "support/pack_writer.h"
#include "gpu/shader_cache.h"
#include "graphics_fixture.h"
#include "support/read_file.h"
#include "support/temp_dir.h"

namespace zq6test::obs {

using gfx::FlatJson;
using gfx::FlatJsonReader;
using gfx::GuestSpace;
using zq6gfx::ShaderCache;
using zq6gfx::d3d::ShaderObserver;
using zq6gfx::d3d::Stage;

// The containers' layout here: a 0x40-byte header whose program record (at +0x24) puts the microcode
// after one salt word of the data area.
inline constexpr uint32_t kHeaderBytes = 0x40, kProgramRecord = 0x24, kMicrocodeOffset = 4;
inline constexpr uint32_t kVertexMagic = 0x102A1101, kPixelMagic = 0x102A1100;
// Shader objects keep their data area here, from the object's start.
inline constexpr uint32_t kObjectDataArea = 0x1000;
// Device words.
inline constexpr uint32_t kDeclarationWord = 0x2DA4, kPixelShaderWord = 0x310C, kVertexShaderWord = 0x3110;

using zq6test::ReadWhole;

// Microcode: one exec clause of vertex fetches from `slots` (at most 7), then `padding` words outside
// any clause.
inline std::vector<uint32_t> FetchMicrocode(const std::vector<uint32_t>& slots, size_t padding = 0) {
  const uint32_t n = uint32_t(slots.size());
  uint32_t sequence = 0;
  for (uint32_t j = 0; j < n; ++j) sequence |= 1u << (2 * j);
  std::vector<uint32_t> words = {1u | n << 12 | sequence << 16, 2u << 12, 0};
  for (uint32_t slot : slots) words.insert(words.end(), {(slot / 3) << 20 | (slot % 3) << 25 | 1u << 12, 57u << 16, 4});
  for (size_t i = 0; i < padding; ++i) words.push_back(0x000F8000u + uint32_t(i));
  return words;
}

// A container at `at`; gives its hash (the pack's key).
inline uint64_t WriteContainer(const GuestSpace& g, uint32_t at, uint32_t magic, const std::vector<uint32_t>& ucode,
                               uint32_t salt = 0) {
  const uint32_t data = kMicrocodeOffset + 4 * uint32_t(ucode.size());
  for (uint32_t i = 0; i < kHeaderBytes; i += 4) g.Store(at + i, 0);
  g.Store(at, magic);
  g.Store(at + 4, kHeaderBytes);
  g.Store(at + 8, data);
  g.Store(at + 24, kProgramRecord);
  g.Store(at + kProgramRecord, kMicrocodeOffset);
  g.Store(at + kProgramRecord + 4, 4 * uint32_t(ucode.size()));
  g.Store(at + kHeaderBytes, salt);
  for (size_t i = 0; i < ucode.size(); ++i) g.Store(at + kHeaderBytes + kMicrocodeOffset + 4 * uint32_t(i), ucode[i]);
  return ShaderCache::HashContainer(g.base() + at, kHeaderBytes + data);
}

// A shader object as the game's creation function makes it from the container: its header block is a
// copy of the container's header, its data area a copy of the container's. Gives the live microcode's
// address.
inline uint32_t WriteObject(const GuestSpace& g, uint32_t object, bool vertex, uint32_t container) {
  const uint32_t header = g.Load(container + 4), data = g.Load(container + 8);
  const uint32_t block = object + (vertex ? 0x368 : 0x28);
  std::memmove(g.base() + block, g.base() + container, header);
  std::memmove(g.base() + object + kObjectDataArea, g.base() + container + header, data);
  g.Store(object + (vertex ? 0x20 : 0x18), object + kObjectDataArea);
  return object + kObjectDataArea + g.Load(block + g.Load(block + 24));
}

inline uint32_t Physical(uint32_t address) {
  return address >= 0xE0000000u ? (address & 0x1FFFFFFF) + 0x1000 : address & 0x1FFFFFFF;
}
// An IM_LOAD packet: type 3, count 1, opcode 0x27.
inline std::vector<uint32_t> ImLoad(uint32_t stage_bits, uint32_t live, uint32_t dwords) {
  return {0xC0012700u, Physical(live) | stage_bits, dwords};
}

// A folder with a pack holding the keys, an observer reporting to a file, on a clock the test moves.
class ObserverWorld {
 public:
  static constexpr uint32_t kDevice = 0x30000000, kCommands = 0x30010000;

  ObserverWorld() { std::filesystem::create_directories(pack_dir()); }

  GuestSpace& g() { return g_; }
  uint8_t* base() { return g_.base(); }
  std::filesystem::path pack_dir() const { return dir_.path() / "pack"; }
  std::filesystem::path report() const { return dir_.path() / "report.json"; }

  void WritePack(std::vector<uint64_t> keys) {
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    std::vector<zq6test::PackEntry> entries;
    for (uint64_t key : keys) entries.push_back({key, 0, 20});
    zq6test::WriteFile(pack_dir() / "shaders.pak", zq6test::MakePack(entries, std::vector<uint8_t>(20, 0x11)));
  }

  // Makes the observer (after WritePack); the clock stands at `seconds` from its start until moved.
  ShaderObserver& Make(double seconds = 1.0, bool with_report = true) {
    SetSeconds(0);  // the observer's start
    zq6gfx::d3d::ObserverClock clock;
    clock.now = [this] { return epoch_ + std::chrono::microseconds(micros_.load()); };
    clock.sleep = [](std::chrono::milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
    observer_ = zq6gfx::d3d::MakeShaderObserver(pack_dir().string(), with_report ? report().string() : "", clock);
    EXPECT_NE(observer_, nullptr);
    SetSeconds(seconds);
    return *observer_;
  }
  void SetSeconds(double seconds) { micros_.store(int64_t(seconds * 1e6)); }
  ShaderObserver& observer() { return *observer_; }

  // Ends the observer and reads its final report.
  FlatJson End() {
    observer_->End();
    const std::string text = ReadWhole(report());
    FlatJson json = FlatJsonReader(text).Read();
    EXPECT_TRUE(json.ok) << text;
    return json;
  }

  void Create(Stage stage, uint32_t container, uint32_t object) {
    observer_->OnShaderCreated(base(), stage, container, object);
  }
  // Binds the objects and the declaration, writes `words` as the commit's commands and reports the commit.
  void Commit(uint32_t vs, uint32_t ps, uint32_t declaration, const std::vector<uint32_t>& words) {
    g_.Store(kDevice + kVertexShaderWord, vs);
    g_.Store(kDevice + kPixelShaderWord, ps);
    g_.Store(kDevice + kDeclarationWord, declaration);
    for (size_t i = 0; i < words.size(); ++i) g_.Store(kCommands + 4 * uint32_t(i), words[i]);
    const uint32_t before = kCommands - 4;
    observer_->OnDrawStateCommit(base(), kDevice, before, before + 4 * uint32_t(words.size()));
  }
  // A draw on the device, for the model.
  void Draw() {
    observer_->OnCall(base(), gfx::MakeCall(zq6gfx::d3d::Api::DrawVertices, {kDevice, 4, 0, 3}));
  }

  // Lines of unknown_hashes.log in the pack folder.
  std::vector<std::string> UnknownLines() const {
    std::vector<std::string> lines;
    std::istringstream in(ReadWhole(pack_dir() / "unknown_hashes.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  GuestSpace g_;
  zq6test::TempDir dir_{"zq6-observer"};
  std::chrono::steady_clock::time_point epoch_ = std::chrono::steady_clock::now();
  std::atomic<int64_t> micros_{0};
  std::unique_ptr<ShaderObserver> observer_;
};

// Lines of `text` that contain `part`.
inline size_t CountLines(const std::string& text, const std::string& part) {
  size_t n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) n += line.find(part) != std::string::npos;
  return n;
}

}  // namespace zq6test::obs
