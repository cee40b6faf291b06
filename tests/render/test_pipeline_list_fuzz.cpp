// A seeded fuzz run of the pipelines.list reader, a fixed number of rounds (short enough for the sanitized
// test command): whatever the damage, every key it gives reads as a record, each once, never more than the
// header announced, and describes a pipeline whose own record reads back the same.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "render/pipeline_desc.h"

namespace {

using zq6render::PipelineDesc;

// Records of three shapes: no vertex input, one binding, two bindings with attributes.
std::vector<std::string> FuzzSeedKeys() {
  std::vector<std::string> keys;
  for (uint32_t i = 0; i < 3; ++i) {
    PipelineDesc d;
    d.vs_hash = 0x1000 + i;
    d.ps_hash = i ? 0x2000 + i : 0;
    d.samples = i == 2 ? 4 : 1;
    d.color_format = VK_FORMAT_B8G8R8A8_UNORM;
    for (uint32_t b = 0; b < i; ++b) {
      d.bindings.push_back({b, 16 + 4 * b, VK_VERTEX_INPUT_RATE_VERTEX});
      d.attributes.push_back({b, b, VK_FORMAT_R32G32B32A32_SFLOAT, 0});
    }
    keys.push_back(zq6render::Serialize(d));
  }
  return keys;
}

TEST(PipelineListFuzz, DamagedListsGiveOnlyRecordsThisRendererWrites) {
  const std::vector<std::string> keys = FuzzSeedKeys();
  const std::string file = zq6render::BuildPipelineList(keys);
  std::mt19937 random(0x9157);
  size_t any_read = 0;
  for (int round = 0; round < 500; ++round) {
    std::string bytes = file;
    switch (random() % 4) {
      case 0:  // a cut
        bytes.resize(random() % bytes.size());
        break;
      case 1: {  // a count or size field set to an edge value
        static constexpr uint32_t kValues[] = {0, 1, 16, 32, 0x7FFFFFFF, 0xFFFFFFFF};
        const uint32_t value = kValues[random() % std::size(kValues)];
        const size_t at = random() % 2 ? 8 : 16 + 4 * (random() % ((bytes.size() - 16) / 4));
        std::memcpy(&bytes[at], &value, 4);
        break;
      }
      case 2:  // a record repeated, or the records in another order
        bytes += bytes.substr(16, keys[0].size());
        break;
      default:  // bytes anywhere
        for (int k = 0; k < 6; ++k) bytes[random() % bytes.size()] = char(random());
        break;
    }
    const auto list = zq6render::ParsePipelineList({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
    ASSERT_LE(list.records_read, list.header_count) << "round " << round;
    std::set<std::string> seen;
    for (const std::string& key : list.keys) {
      EXPECT_TRUE(seen.insert(key).second) << "round " << round << ": a key twice";
      PipelineDesc d;
      ASSERT_EQ(zq6render::Deserialize(reinterpret_cast<const uint8_t*>(key.data()), key.size(), &d), key.size())
          << "round " << round;
      // What it describes is a pipeline this renderer builds: its own record reads back the same.
      const std::string own = zq6render::Serialize(d);
      PipelineDesc again;
      ASSERT_EQ(zq6render::Deserialize(reinterpret_cast<const uint8_t*>(own.data()), own.size(), &again), own.size());
      EXPECT_EQ(zq6render::Serialize(again), own) << "round " << round;
    }
    any_read += list.keys.size();
  }
  EXPECT_GT(any_read, 0u);
}

}  // namespace
