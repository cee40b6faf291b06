// Random calls over a guest space of random words: the model and its verification read nothing outside
// guest addresses [0, 2^32) (the space has inaccessible guards on both sides), never crash and always end.
#include <random>

#include "graphics_fixture.h"

namespace zq6test::gfx {
namespace {

// Regions filled with random words: the low end, a device, resources, commands, and the top of the space.
constexpr std::pair<uint32_t, uint32_t> kRegions[] = {
    {0x00000000, 0x20000}, {0x40000000, 0x4000}, {0x41000000, 0x10000}, {0x40100000, 0x20000}, {0xFFFE0000, 0x20000}};

class Fuzz {
 public:
  explicit Fuzz(uint32_t seed) : rng_(seed) {}

  uint32_t Word() { return static_cast<uint32_t>(rng_()); }
  uint32_t Below(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }

  // A guest value the game might pass: an address in or near a region, a small number, or any word.
  uint32_t Value() {
    switch (Below(8)) {
      case 0: return 0;
      case 1: return Below(32);
      case 2: return Word();
      case 3: return 0xFFFFFFFF - Below(64);
      default: {
        const auto [start, size] = kRegions[Below(std::size(kRegions))];
        return start + (Below(size) & (Below(2) ? ~3u : ~0u));
      }
    }
  }
  // A command range: inside a region, wrapping, empty, long, or at the top.
  std::pair<uint32_t, uint32_t> Range() {
    const uint32_t before = Value();
    switch (Below(5)) {
      case 0: return {before, before + 4 * Below(64)};
      case 1: return {before, before - Below(64)};
      case 2: return {before, before + Below(0x120000)};
      case 3: return {0xFFFFFFFC - 4 * Below(16), 0xFFFFFFFF - Below(4)};
      default: return {before, Value()};
    }
  }
  PipelineInfo Info() {
    PipelineInfo info;
    info.valid = Below(4) != 0;
    auto vs = std::make_shared<FetchUsage>();
    auto ps = std::make_shared<FetchUsage>();
    for (uint32_t& w : vs->vertex_mask) w = Word();
    vs->texture_mask = Word();
    ps->texture_mask = Word();
    if (Below(4)) info.vs_usage = vs;
    if (Below(4)) info.ps_usage = ps;
    return info;
  }

 private:
  std::mt19937_64 rng_;
};

TEST(GraphicsFuzz, RandomCallsOverRandomGuestWords) {
  GuestSpace g;
  Fuzz f(0x5EED41);
  for (const auto& [start, size] : kRegions) {
    for (uint64_t a = start; a < uint64_t{start} + size; a += 4) {
      // Mostly random words, some shaped as packet headers of the kinds the walks act on.
      uint32_t w = f.Word();
      switch (f.Below(6)) {
        case 0: w = (w & 0xC0FF7FFF) | (f.Below(3) << 16); break;                 // short packets
        case 1: w = 0xC0000000 | (f.Below(4) << 16) | (0x22 << 8); break;        // draw packets
        case 2: w = (f.Below(8) << 16) | (0x4800 + f.Below(0xC0)); break;        // fetch registers
        case 3: w = (f.Below(3) + 1) << 16 | 0x2318; break;                     // copy destinations
        default: break;
      }
      g.Store(static_cast<uint32_t>(a), w);
    }
  }
  for (int round = 0; round < 2; ++round) {
    GraphicsState model(round == 0);
    for (int i = 0; i < 30000; ++i) {
      if (f.Below(16) == 0) model.OnPipeline(f.Value(), f.Info());
      Call c{};
      c.api = static_cast<Api>(f.Below(27));
      c.function = f.Word();
      for (uint32_t& a : c.args) a = f.Value();
      if (f.Below(2)) c.args[0] = 0x40000000;  // mostly one device, so state builds up
      c.result = f.Value();
      std::tie(c.position_before, c.position_after) = f.Range();
      model.OnCall(g.base(), c);
    }
    const FlatJson json = Report(model);
    EXPECT_TRUE(json.ok);
    EXPECT_GT(json.U("draws/total"), 1000u);
    EXPECT_FALSE(model.SummaryLine(1).empty());
  }
}

}  // namespace
}  // namespace zq6test::gfx
