// One polling cycle of the input core (driven on the benchmark's thread) against SDL's joystick update
// alone, with the same four virtual devices open: two gamepads, a guitar read through a guitar map and a
// guitar read with the raw layout. Goal: a cycle costs at most 4x the bare update.
#include <benchmark/benchmark.h>

#include <SDL3/SDL.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include <rex/testing/virtual_pads.h>

#include "platform/input_core.h"

namespace {

using rex::testing::VirtualPad;

struct Devices {
  std::unique_ptr<zq6plat::InputCore> core;
  std::string map_path;

  Devices() {
    zq6plat::InputCore::Options options;
    if (!zq6plat::InputCore::InitSdl(options)) {
      std::fprintf(stderr, "SDL: %s\n", SDL_GetError());
      std::abort();
    }
    VirtualPad gamepad;
    gamepad.type = 1;
    gamepad.name = "Bench Gamepad";
    VirtualPad guitar;
    guitar.type = 6;
    guitar.name = "Bench Guitar";
    guitar.buttons = 10;
    guitar.axes = 4;
    guitar.hats = 1;
    VirtualPad mapped = guitar;
    mapped.type = 0;
    mapped.name = "Bench Mapped Guitar";
    rex::testing::AttachVirtualPad(gamepad);
    rex::testing::AttachVirtualPad(gamepad);
    rex::testing::AttachVirtualPad(guitar);
    const uint32_t mapped_id = rex::testing::AttachVirtualPad(mapped);
    char guid[33] = {};
    SDL_GUIDToString(SDL_GetJoystickGUIDForID(mapped_id), guid, sizeof guid);
    map_path = (std::filesystem::temp_directory_path() / "zq6-bench-guitar_maps.ini").string();
    zq6plat::GuitarMap map = zq6plat::MapFromRawLayout(1);
    map.guid = guid;
    zq6plat::SaveGuitarMaps(map_path, {map});
    options.map_path = map_path;
    core = std::make_unique<zq6plat::InputCore>();
    core->StartOnCallingThread(options);
    if (core->Devices().size() != 4) {
      std::fprintf(stderr, "expected 4 devices, the core opened %zu\n", core->Devices().size());
      std::abort();
    }
  }
  ~Devices() { std::filesystem::remove(map_path); }
};

Devices& Shared() {
  static Devices devices;
  return devices;
}

void BM_JoystickUpdate(benchmark::State& state) {
  Shared();
  for (auto _ : state) SDL_UpdateJoysticks();
}
BENCHMARK(BM_JoystickUpdate);

void BM_InputCoreCycle(benchmark::State& state) {
  zq6plat::InputCore& core = *Shared().core;
  for (auto _ : state) core.RunCycle();
}
BENCHMARK(BM_InputCoreCycle);

}  // namespace
