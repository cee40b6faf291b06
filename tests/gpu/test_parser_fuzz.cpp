// Seeded fuzz runs of the GPU side's two readers of outside bytes, a fixed number of rounds each (short
// enough for the sanitized test command): damaged shader packs are refused or give lookups inside the
// pack, and random PM4 streams end packet by packet without leaving the physical view.
#include <gtest/gtest.h>

#include <array>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "support/cp_harness.h"
#include "support/pack_writer.h"
#include "gpu/shader_cache.h"
#include "support/temp_dir.h"

namespace {

namespace pak = zq6test::pak;
namespace pm4 = zq6gpu::pm4;

TEST(ShaderPackFuzz, DamagedPacksAreRefusedOrStayInsideThePack) {
  const zq6test::TempDir dir("zq6-pak-fuzz");
  std::vector<uint8_t> blob(96);
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = uint8_t(i * 7);
  const std::vector<zq6test::PackEntry> entries = {
      {0x10, 0, 32, 1, 0, 3}, {0x20, 32, 32, 2, 1, 0}, {0x30, 64, 32, 3, 0, 0x80}};
  const std::vector<uint8_t> pack = zq6test::MakePack(entries, blob);
  const size_t table_end = pak::kHeader + pak::kEntry * entries.size();
  std::mt19937 random(20261215);
  int opened = 0;
  for (int round = 0; round < 400; ++round) {
    std::vector<uint8_t> bytes = pack;
    switch (random() % 4) {
      case 0:  // a cut
        bytes.resize(random() % bytes.size());
        break;
      case 1:  // a header field set to an edge value
        zq6test::PutLe32(bytes, 8 + 4 * (random() % 6),
                         std::array<uint32_t, 6>{0, 1, 24, 0x7FFFFFFF, 0xFFFFFFFF, uint32_t(bytes.size())}[random() % 6]);
        break;
      case 2:  // flipped bits in the header and the table
        for (int k = 0; k < 4; ++k) bytes[random() % table_end] ^= uint8_t(1 << (random() % 8));
        break;
      default:  // bytes anywhere
        for (int k = 0; k < 8; ++k) bytes[random() % bytes.size()] = uint8_t(random());
        break;
    }
    zq6test::WriteFile(dir.path() / "shaders.pak", bytes);
    std::string error;
    const auto cache = zq6gfx::ShaderCache::Open(dir.path().string(), &error);
    if (!cache) {
      EXPECT_FALSE(error.empty()) << "round " << round;
      continue;
    }
    ++opened;
    // Every key the table now holds (and a few others) finds words inside the loaded blob or nothing.
    for (uint32_t i = 0; i < cache->entry_count() && i < 8; ++i) {
      uint64_t key = 0;
      const size_t at = pak::kHeader + pak::kEntry * i;
      if (at + 8 <= bytes.size()) std::memcpy(&key, &bytes[at], 8);
      for (const uint64_t probe : {key, key + 1, uint64_t(0), ~uint64_t(0)}) {
        const auto found = cache->Find(probe);
        if (!found.found) continue;
        ASSERT_NE(found.words, nullptr);
        ASSERT_LE(found.size, bytes.size()) << "round " << round;
        volatile uint32_t sum = 0;
        for (size_t w = 0; w < found.size / 4; ++w) sum = sum + found.words[w];  // in bounds under ASan
      }
    }
  }
  EXPECT_GT(opened, 0);  // some damage (a flipped flag, a cut of nothing) still opens
}

// Random streams of packets with random payloads over random memory. WAIT_REG_MEM may wait for a value
// that never comes: a watchdog asks a round still running after 20 ms to stop, which ends it as the GPU thread's stop would.
class Pm4Fuzz : public zq6test::ProcessorTest {};

TEST_F(Pm4Fuzz, RandomStreamsEndPacketByPacket) {
  namespace op = pm4::op;
  static constexpr uint32_t kOpcodes[] = {
      op::kNop, op::kRegRmw, op::kDrawIndx, op::kVizQuery, op::kWaitForIdle, op::kImLoad, op::kImLoadImmediate,
      op::kSetConstant, op::kLoadAluConstant, op::kDrawIndx2, op::kIndirectBufferPfd, op::kInvalidateState,
      op::kWaitRegMem, op::kMemWrite, op::kRegToMem, op::kIndirectBuffer, op::kCondWrite, op::kEventWrite,
      op::kMeInit, op::kSetBinMask, op::kSetBinSelect, op::kInterrupt, op::kSetConstant2, op::kSetShaderConstants,
      op::kEventWriteShd, op::kEventWriteExt, op::kEventWriteZpd, op::kContextUpdate, op::kSetBinMaskLo,
      op::kSetBinMaskHi, op::kSetBinSelectLo, op::kSetBinSelectHi, op::kXeSwap, 0x7E};
  std::mt19937 random(0x9A4);
  auto word = [&]() -> uint32_t {
    switch (random() % 4) {
      case 0: return 0;
      case 1: return zq6test::kDataAddress + 4 * (random() % 64);  // an address that holds more of the same
      case 2: return 0x20000000 - 4 * (random() % 16);             // the top of physical memory
      default: return uint32_t(random());
    }
  };
  auto fill = [&](uint32_t address, uint32_t dwords) {
    pm4::Writer w = StreamAt(address, dwords * 4);
    while (w.written() + 8 < dwords) {
      const uint32_t payload = 1 + random() % 6;
      switch (random() % 5) {
        case 0: w.Word(pm4::Type0(random() % 0x6000, payload, random() % 2)); break;
        case 1: w.Word(uint32_t(random())); continue;
        default: w.Word(pm4::Type3(kOpcodes[random() % std::size(kOpcodes)], payload - 1)); break;
      }
      for (uint32_t k = 0; k < payload; ++k) w.Word(word());
    }
    return uint32_t(w.written());
  };
  for (int round = 0; round < 300; ++round) {
    Init();  // a fresh processor: registers and the stop from the last round are gone
    fill(zq6test::kDataAddress, 256);
    const uint32_t dwords = fill(zq6test::kStreamAddress, 512);
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
    std::thread watchdog([&] {
      std::unique_lock lock(mutex);
      if (!done_changed.wait_for(lock, std::chrono::milliseconds(20), [&] { return done; })) {
        processor_->RequestStop();
      }
    });
    const Result r = ExecuteWords(zq6test::kStreamAddress, dwords);
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    done_changed.notify_one();
    watchdog.join();
    ASSERT_LE(r.consumed, dwords) << "round " << round;
  }
}

}  // namespace
