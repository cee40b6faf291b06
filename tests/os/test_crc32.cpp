// The CRC-32 of zlib, PNG and ZIP, against its check value and Python's zlib.
#include "os/crc32.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_run.h"
#include "support/temp_dir.h"

namespace {

// Fills n bytes with the low byte of each draw of an mt19937 seeded with seed, so the same seed
// always gives the same input.
std::vector<uint8_t> CrcInput(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> bytes(n);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
  return bytes;
}

TEST(Crc32, CheckValueAndContinuation) {
  const std::string check = "123456789";
  EXPECT_EQ(Zq6Crc32(check.data(), check.size(), 0), 0xCBF43926u);
  // A zero length returns the start value unchanged, so the pointer is not read and a null pointer
  // with length 0 yields 0.
  EXPECT_EQ(Zq6Crc32(nullptr, 0, 0), 0u);
  EXPECT_EQ(Zq6Crc32(check.data(), 0, 0x12345678u), 0x12345678u);

  const std::vector<uint8_t> data = CrcInput(100000, 7);
  const uint32_t whole = Zq6Crc32(data.data(), data.size(), 0);
  // Each split feeds the first part's CRC as the start for the rest; 1 and size-1 leave a one-byte
  // head or tail.
  for (size_t split : {size_t{1}, size_t{255}, size_t{65536}, data.size() - 1}) {
    const uint32_t first = Zq6Crc32(data.data(), split, 0);
    EXPECT_EQ(Zq6Crc32(data.data() + split, data.size() - split, first), whole) << "split at " << split;
  }
}

TEST(Crc32, MatchesZlib) {
  const zq6test::TempDir temp("zq6_crc32");
  const std::vector<uint8_t> data = CrcInput(70001, 11);
  const std::filesystem::path file = temp.path() / "data.bin";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
  const std::vector<size_t> lengths = {0, 1, 3, 256, 4099, 65535, 70001};

  zq6os::SpawnOptions options;
  // Python prints the decimal CRC of each prefix d[:n], space-separated on one line.
  options.argv = {"python3", "-c",
                  "import sys, zlib\nd = open(sys.argv[1], 'rb').read()\n"
                  "print(' '.join(str(zlib.crc32(d[:n])) for n in map(int, sys.argv[2:])))\n",
                  file.string()};
  std::ostringstream expected;
  for (size_t i = 0; i < lengths.size(); ++i) {
    options.argv.push_back(std::to_string(lengths[i]));
    // Built in the same order and format as Python's line; zlib.crc32 in Python 3 is unsigned, so
    // both print unsigned decimals.
    expected << (i ? " " : "") << Zq6Crc32(data.data(), lengths[i], 0);
  }
  const zq6test::ChildRun zlib = zq6test::RunChild(options, std::chrono::seconds(60));
  ASSERT_EQ(zlib.status, 0) << zlib.output;
  // Python's print adds the one trailing newline.
  EXPECT_EQ(zlib.output, expected.str() + "\n");
}

}  // namespace
