// The shader pack reader: its checks, lookups, shader containers and the log of unknown keys.
#include "gpu/shader_cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <algorithm>
#include <cctype>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/pack_writer.h"
#include "support/read_file.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using zq6gfx::ShaderCache;
using zq6gfx::ShaderStage;
using zq6test::MakePack;
using zq6test::PackEntry;
using zq6test::PutLe32;
namespace pak = zq6test::pak;

// A blob of three "modules" whose words are their own byte offsets, so a result shows where it points.
std::vector<uint8_t> Blob(size_t bytes) {
  // Each whole 4-byte word gets the first four bytes of its own offset i, which on a little-endian
  // host is i itself, so word 5 holds 20. Bytes after the last whole word stay zero.
  std::vector<uint8_t> blob(bytes);
  for (size_t i = 0; i + 4 <= bytes; i += 4) std::memcpy(&blob[i], &i, 4);
  return blob;
}

// The entries sit back to back in a 64-byte blob: offsets 0, 20 and 44 with sizes 20, 24 and 20,
// ending exactly at 64. The keys are ascending at both extremes, with the middle one having only
// the top bit set, so the sort check must compare keys unsigned. Stages 0, 1 and 7 cover vertex
// and two nonzero pixel values.
const std::vector<PackEntry> kThree = {
    {0x0000000000000010, 0, 20, 0x11, 0, 0x0003},
    {0x8000000000000000, 20, 24, 0x22, 1, 0x0080},
    {0xFFFFFFFFFFFFFFFF, 44, 20, 0x33, 7, 0},
};

// Each test gets its own temporary folder. Write puts shaders.pak there, Open loads that folder,
// and Log reads the unknown-key log the cache writes beside the pack.
class PackFolder : public ::testing::Test {
 protected:
  void Write(const std::vector<uint8_t>& bytes) { zq6test::WriteFile(dir_.path() / "shaders.pak", bytes); }
  // Leaving error as nullptr checks that Open also works when the caller wants no text.
  std::unique_ptr<ShaderCache> Open(std::string* error = nullptr) { return ShaderCache::Open(folder(), error); }
  std::string folder() const { return dir_.path().string(); }
  std::string Log() const { return zq6test::ReadWhole(dir_.path() / "unknown_hashes.log"); }

  zq6test::TempDir dir_{"zq6-pak"};
};

// One damage case: a name to tag failures, a change applied to an otherwise valid pack, and the
// exact error text Open must give.
struct Malformed {
  const char* name;
  std::function<void(std::vector<uint8_t>&)> damage;
  const char* error;
};

TEST_F(PackFolder, EachMalformedPackIsRefusedWithItsOwnText) {
  // The texts are compared whole, so each check has its own wording. The entry cases name the
  // index of the first bad entry, so entries are checked in table order. "Descending keys" sets
  // the top byte of entry 2's little-endian key to 0x7F, giving 0x7FFFFFFFFFFFFFFF, which is below
  // entry 1's 0x8000000000000000. "Equal keys" copies entry 0's key over entry 1's key, so
  // duplicates are refused like descending keys. "Module past the blob" makes entry 2 span 44..68
  // in a 64-byte blob.
  const Malformed cases[] = {
      {"31 bytes", [](auto& b) { b.resize(31); }, "shaders.pak is too short"},
      {"empty file", [](auto& b) { b.clear(); }, "shaders.pak is too short"},
      {"magic", [](auto& b) { b[7] = '2'; }, "shaders.pak: bad magic"},
      {"version 1", [](auto& b) { PutLe32(b, pak::kVersion, 1); },
       "shaders.pak is version 1, made before the dependent vertex fetch patch (0004): the notes would be drawn as "
       "shards. Rebuild it with native/tools/shader_pipeline.py"},
      {"version 3", [](auto& b) { PutLe32(b, pak::kVersion, 3); }, "shaders.pak: unsupported version 3"},
      {"version 0", [](auto& b) { PutLe32(b, pak::kVersion, 0); }, "shaders.pak: unsupported version 0"},
      {"table offset 31", [](auto& b) { PutLe32(b, pak::kTableOffset, 31); }, "shaders.pak: entry table out of range"},
      {"table past the end", [](auto& b) { PutLe32(b, pak::kTableOffset, uint32_t(b.size()) - 47); },
       "shaders.pak: entry table out of range"},
      {"count near 2^32", [](auto& b) { PutLe32(b, pak::kCount, 0xFFFFFFFF); }, "shaders.pak: entry table out of range"},
      // 0xAAAAAAB entries of 24 bytes wrap to 8 bytes in 32 bits.
      {"count wrapping 32 bits", [](auto& b) { PutLe32(b, pak::kCount, 0x0AAAAAAB); },
       "shaders.pak: entry table out of range"},
      {"table offset near 2^32", [](auto& b) { PutLe32(b, pak::kTableOffset, 0xFFFFFFF0); },
       "shaders.pak: entry table out of range"},
      {"blob longer than the file", [](auto& b) { PutLe32(b, pak::kBlobSize, 65); }, "shaders.pak: blob out of range"},
      {"blob offset near 2^32", [](auto& b) { PutLe32(b, pak::kBlobOffset, 0xFFFFFFF0); },
       "shaders.pak: blob out of range"},
      {"blob size wrapping 32 bits", [](auto& b) { PutLe32(b, pak::kBlobSize, 0xFFFFFFFF); },
       "shaders.pak: blob out of range"},
      {"blob over the table", [](auto& b) { PutLe32(b, pak::kBlobOffset, pak::kHeader + 8); },
       "shaders.pak: blob out of range"},
      {"checksum", [](auto& b) { b.back() ^= 1; }, "shaders.pak: blob checksum mismatch"},
      {"equal keys", [](auto& b) { std::memcpy(&b[pak::kHeader + pak::kEntry], &b[pak::kHeader], 8); },
       "shaders.pak: entries are not sorted by hash"},
      {"descending keys", [](auto& b) { b[pak::kHeader + 2 * pak::kEntry + 7] = 0x7F; },
       "shaders.pak: entries are not sorted by hash"},
      {"size 16", [](auto& b) { PutLe32(b, pak::kHeader + 12, 16); },
       "shaders.pak: entry 0 is out of range or misaligned"},
      {"size 22", [](auto& b) { PutLe32(b, pak::kHeader + pak::kEntry + 12, 22); },
       "shaders.pak: entry 1 is out of range or misaligned"},
      {"offset 2", [](auto& b) { PutLe32(b, pak::kHeader + pak::kEntry + 8, 2); },
       "shaders.pak: entry 1 is out of range or misaligned"},
      {"module past the blob", [](auto& b) { PutLe32(b, pak::kHeader + 2 * pak::kEntry + 12, 24); },
       "shaders.pak: entry 2 is out of range or misaligned"},
      {"offset wrapping 32 bits", [](auto& b) { PutLe32(b, pak::kHeader + 2 * pak::kEntry + 8, 0xFFFFFFFC); },
       "shaders.pak: entry 2 is out of range or misaligned"},
  };
  // The pack is rebuilt for every case, so each damage is tested alone and never on top of the
  // previous one.
  for (const Malformed& c : cases) {
    std::vector<uint8_t> bytes = MakePack(kThree, Blob(64));
    c.damage(bytes);
    Write(bytes);
    std::string error;
    EXPECT_EQ(Open(&error), nullptr) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
  }
}

// No pack is written here, so the open fails, and the text names the full pack path.
TEST_F(PackFolder, AMissingOrUnreadablePackCannotBeOpened) {
  std::string error;
  EXPECT_EQ(Open(&error), nullptr);
  EXPECT_EQ(error, "cannot open " + (dir_.path() / "shaders.pak").string());
  // With no error string given, Open must still return null rather than try to write the text.
  EXPECT_EQ(Open(), nullptr);  // no error text asked for
}

// Something other than a file in the pack's place: the open's line names the path, then why.
TEST_F(PackFolder, APackThatIsNoFileIsToldAsCannotOpenWithWhy) {
  // Each case puts a different non-regular file at the pack's path. The symlink resolves to
  // /dev/null, so Open has to follow links before it judges the file type.
  const fs::path pack = dir_.path() / "shaders.pak";
  const struct {
    const char* name;
    std::function<bool()> make;
    const char* why;
  } cases[] = {
      {"folder", [&] { return fs::create_directory(pack); }, "it is a folder, not a regular file"},
      {"FIFO", [&] { return mkfifo(pack.c_str(), 0600) == 0; }, "it is a FIFO, not a regular file"},
      {"device", [&] { return symlink("/dev/null", pack.c_str()) == 0; }, "it is a character device, not a regular file"},
  };
  // Cases share one path, so each starts by removing whatever the previous case left there.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // fs::remove deletes an empty folder, a FIFO or the symlink itself, never the link's target,
    // so /dev/null is untouched.
    fs::remove(pack);
    // If the node cannot be made, that case is cut short, so a missing FIFO or symlink is never
    // taken for a refusal by Open.
    ASSERT_TRUE(c.make());
    ::testing::internal::CaptureStderr();
    std::string error;
    // A FIFO with no writer would block an ordinary read-only open, so for this call to return at
    // all, Open must refuse the FIFO without waiting on it.
    EXPECT_EQ(Open(&error), nullptr);
    EXPECT_EQ(error, "cannot open " + pack.string() + ": " + c.why);
    // The reason has to appear only in the returned error line, never also on stderr.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "told once, by the pack's own line";
  }
}

TEST_F(PackFolder, TheEmptyPackOpensAndFindsNothing) {
  const std::vector<uint8_t> bytes = MakePack({}, {});
  // A pack with no entries and no blob is the bare 32-byte header.
  ASSERT_EQ(bytes.size(), 32u);
  Write(bytes);
  std::string error;
  const auto cache = Open(&error);
  ASSERT_NE(cache, nullptr) << error;
  EXPECT_EQ(cache->entry_count(), 0u);
  EXPECT_FALSE(cache->Find(0).found);
  // A lookup in an empty table is still counted, so both misses show up in the stats.
  EXPECT_FALSE(cache->Find(~0ull).found);
  EXPECT_EQ(cache->stats().misses, 2u);
}

TEST_F(PackFolder, LookupsPointIntoTheLoadedPackAndAreCounted) {
  Write(MakePack(kThree, Blob(64)));
  const auto cache = Open();
  ASSERT_NE(cache, nullptr);
  EXPECT_EQ(cache->entry_count(), 3u);
  for (const PackEntry& e : kThree) {
    const ShaderCache::Lookup r = cache->Find(e.key);
    ASSERT_TRUE(r.found) << std::hex << e.key;
    // Because every blob word holds its own offset, the first word of a hit equals the entry's
    // blob offset. For example, 44 for the third entry proves the pointer lands inside the loaded
    // blob.
    EXPECT_EQ(r.words[0], e.offset);  // the word at the module's start is its offset in the blob
    EXPECT_EQ(r.size, e.size);
    EXPECT_EQ(r.flags, e.flags);
    EXPECT_EQ(r.dependent_mask, e.dependent_mask);
    // The stages 1 and 7 both read as pixel, so any nonzero stage counts as pixel.
    EXPECT_EQ(r.pixel, e.stage != 0);
  }
  // Each missing key sits right next to a real one (0x10, 0x8000000000000000, the maximum) or at
  // the lower end, which tests the search's boundaries.
  for (uint64_t key : {0ull, 0x11ull, 0x7FFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFEull}) EXPECT_FALSE(cache->Find(key).found);
  const ShaderCache::Stats s = cache->stats();
  // 3 hits plus the 4 misses above make 7 lookups. unknown stays 0 because plain Find misses are
  // never reported as unknown.
  EXPECT_EQ(s.lookups, 7u);
  EXPECT_EQ(s.hits, 3u);
  EXPECT_EQ(s.misses, 4u);
  EXPECT_EQ(s.unknown, 0u);
}

// A blob that does not start on a word boundary in the file is still handed out as aligned words.
TEST_F(PackFolder, ABlobAtAnOddOffsetStillGivesAlignedWords) {
  // The third argument moves the blob off a 4-byte boundary in the file, as the comment above
  // says.
  Write(MakePack(kThree, Blob(64), 3));
  const auto cache = Open();
  ASSERT_NE(cache, nullptr);
  const ShaderCache::Lookup r = cache->Find(kThree[1].key);
  ASSERT_TRUE(r.found);
  // The returned pointer must be word-aligned even though the blob sits at an odd file offset.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(r.words) % 4, 0u);
  EXPECT_EQ(r.words[0], 20u);
  // Entry 1 starts at byte 20, so word 5 is byte 20 + 5*4 = 40 of the blob.
  EXPECT_EQ(r.words[5], 40u);
}

// ---- shader containers ----------------------------------------------------------------------------

// A container of `total` bytes: magic, kind, data offset 36 and data size total - 36.
std::vector<uint8_t> Container(uint8_t kind, uint32_t total) {
  std::vector<uint8_t> c(total, 0);
  // Bytes 0..2 are the container magic and byte 3 is its kind. Bytes 4..35 outside the two stored
  // fields stay zero, which the "byte 28/35 set" cases show the parser insists on.
  c[0] = 0x10, c[1] = 0x2A, c[2] = 0x11, c[3] = kind;
  zq6gfx::ShaderContainer::DataOffset::Store(c.data(), 36);
  zq6gfx::ShaderContainer::DataSize::Store(c.data(), total - 36);
  // The data bytes are filled so containers of different sizes also differ in content and hash
  // differently.
  for (uint32_t i = 36; i < total; ++i) c[i] = uint8_t(i);
  return c;
}

TEST(ShaderContainer, HeadersParseToTheirStageAndTotalOrAreRefused) {
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> change;
    // A nonzero value is passed as the byte count instead of the container's size, either less to
    // cut the header off or more to show extra bytes are ignored.
    size_t available;  // 0: the whole container
    bool ok;
    ShaderStage stage;
    size_t total;
  };
  using zq6gfx::ShaderContainer;
  // total is data offset plus data size: 36 + 28 = 64 normally. With offset 4 and size 31 it is
  // 35, below the 36-byte header. With size 0xFFFFFFFF it wraps to 35 in 32 bits. With size 0 it
  // is exactly 36 and accepted. Kind 0xFF still reads as vertex, so only bit 0 of the kind byte
  // decides the stage.
  const Case cases[] = {
      {"vertex", [](auto&) {}, 0, true, ShaderStage::kVertex, 64},
      {"pixel", [](auto& c) { c[3] = 0x00; }, 0, true, ShaderStage::kPixel, 64},
      {"kind bit 0 only", [](auto& c) { c[3] = 0xFF; }, 0, true, ShaderStage::kVertex, 64},
      {"more bytes available than the total", [](auto&) {}, 100, true, ShaderStage::kVertex, 64},
      {"35 bytes available", [](auto&) {}, 35, false, {}, 0},
      {"total beyond the available bytes", [](auto&) {}, 63, false, {}, 0},
      {"total below 36",
       [](auto& c) {
         ShaderContainer::DataOffset::Store(c.data(), 4);
         ShaderContainer::DataSize::Store(c.data(), 31);
       },
       0, false, {}, 0},
      {"total wrapping 32 bits", [](auto& c) { ShaderContainer::DataSize::Store(c.data(), 0xFFFFFFFF); }, 0, false,
       {}, 0},
      {"small total", [](auto& c) { ShaderContainer::DataSize::Store(c.data(), 0); }, 0, true, ShaderStage::kVertex, 36},
      {"magic", [](auto& c) { c[2] = 0x12; }, 0, false, {}, 0},
      {"byte 28 set", [](auto& c) { c[28] = 1; }, 0, false, {}, 0},
      {"byte 35 set", [](auto& c) { c[35] = 1; }, 0, false, {}, 0},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = Container(0x01, 64);
    c.change(bytes);
    // For the 100-byte case the vector grows with zeros, so every byte counted as available really
    // exists.
    bytes.resize(std::max<size_t>(bytes.size(), c.available));
    size_t total = 0;
    // Starting as kPixel means a vertex result can only come from the parser writing it.
    ShaderStage stage = ShaderStage::kPixel;
    const size_t available = c.available ? c.available : bytes.size();
    EXPECT_EQ(ShaderCache::ParseContainerHeader(bytes.data(), available, &total, &stage), c.ok) << c.name;
    // A refused header promises nothing about the output values, so they are checked only on
    // success.
    if (!c.ok) continue;
    EXPECT_EQ(stage, c.stage) << c.name;
    EXPECT_EQ(total, c.total) << c.name;
  }
  // A null pointer is refused; the two-argument form also shows the outputs are optional.
  EXPECT_FALSE(ShaderCache::ParseContainerHeader(nullptr, 64));
}

TEST(ShaderContainer, TheKeyIsXxh3WithSeedZero) {
  // These fixed digests, including the one for zero-length input, pin the exact hash function and
  // seed used to make pack keys.
  EXPECT_EQ(ShaderCache::HashContainer("", 0), 0x2D06800538D394C2ull);
  EXPECT_EQ(ShaderCache::HashContainer("abc", 3), 0x78AF5F94892F3950ull);
  EXPECT_EQ(ShaderCache::HashContainer("123456789", 9), 0x72DCB18B67A17DFFull);
}

// ---- containers missing from the pack -------------------------------------------------------------

// The log's lines without their UTC time stamp ("2026-01-31T23:59:59Z "); a line without a well-formed
// stamp is kept whole, so that it fails the comparison.
std::vector<std::string> Unstamped(const std::string& log) {
  // 'd' stands for any digit and every other character must match exactly, so the shape covers the
  // 21-byte prefix including its trailing space.
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ ";
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    bool stamped = line.size() >= kShape.size();
    for (size_t i = 0; stamped && i < kShape.size(); ++i) {
      // The cast keeps bytes above 127 from reaching isdigit as negative values.
      stamped = kShape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == kShape[i];
    }
    // A line without the stamp is kept whole, so a bad or missing stamp makes the comparison with
    // the expected lines fail.
    lines.push_back(stamped ? line.substr(kShape.size()) : line);
  }
  return lines;
}

TEST_F(PackFolder, FindContainerHitsByItsKeyAndLogsAMissOrARefusalOnce) {
  const std::vector<uint8_t> known = Container(0x01, 64);
  const std::vector<uint8_t> unknown = Container(0x00, 80);
  const uint64_t key = ShaderCache::HashContainer(known.data(), known.size());
  // A one-entry pack whose only key is the known container's hash, over a 20-byte blob.
  Write(MakePack({{key, 0, 20, 5, 0, 1}}, Blob(20)));
  const auto cache = Open();
  ASSERT_NE(cache, nullptr);

  std::vector<uint8_t> padded = known;
  // FindContainer hashes only the header's total (64 bytes), so the 0xEE padding after it must not
  // change the key.
  padded.resize(200, 0xEE);  // only the container's own bytes make its key
  EXPECT_TRUE(cache->FindContainer(padded.data(), padded.size(), "first").found);
  EXPECT_FALSE(cache->FindContainer(unknown.data(), unknown.size(), "second").found);
  // The same unknown container reported a second time must add no second log line.
  EXPECT_FALSE(cache->FindContainer(unknown.data(), unknown.size(), "again").found);
  // Twenty bytes cannot hold the 36-byte header, so this is a refusal rather than a lookup.
  EXPECT_FALSE(cache->FindContainer(unknown.data(), 20, "short").found);
  // 63 bytes fall short of the header's total of 64, a second refusal. The log holds one refusal
  // line for both, so refusals are logged once, like a key.
  EXPECT_FALSE(cache->FindContainer(known.data(), 63, "cut").found);

  // Sixteen uppercase zero-padded hex digits plus the terminating NUL.
  char unknown_key[17];
  std::snprintf(unknown_key, sizeof unknown_key, "%016llX",
                static_cast<unsigned long long>(ShaderCache::HashContainer(unknown.data(), unknown.size())));
  // Each line is key, stage, container size and note; a refusal is logged as key zero, "vs", size
  // 0 and a fixed reason.
  const std::vector<std::string> expected = {std::string(unknown_key) + " ps 80 second",
                                             "0000000000000000 vs 0 not a shader container"};
  EXPECT_EQ(Unstamped(Log()), expected) << Log();
  EXPECT_EQ(Log().back(), '\n');
  const ShaderCache::Stats s = cache->stats();
  // Only the three containers that parsed count as lookups; the two refusals do not. The one miss
  // and the one refusal make unknown 2.
  EXPECT_EQ(s.lookups, 3u);
  EXPECT_EQ(s.hits, 1u);
  EXPECT_EQ(s.unknown, 2u);
}

TEST_F(PackFolder, AKeyReportedFromManyThreadsAtOnceIsLoggedOnce) {
  Write(MakePack({}, {}));
  const auto cache = Open();
  ASSERT_NE(cache, nullptr);
  std::vector<std::thread> threads;
  // 8 threads each make 50 reports, alternating between two keys by i % 2: 400 reports in all,
  // only two of them distinct.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      // No data, size 7 and no note: the line ends with a space after the size because the note is
      // empty.
      for (int i = 0; i < 50; ++i) cache->ReportUnknown(0xABCDEF0123456789ull + i % 2, ShaderStage::kPixel, nullptr, 7, nullptr);
    });
  }
  for (auto& t : threads) t.join();
  std::vector<std::string> lines = Unstamped(Log());
  // The threads race, so the line order is not fixed; sorting makes the comparison independent of
  // order.
  std::sort(lines.begin(), lines.end());
  const std::vector<std::string> expected = {"ABCDEF0123456789 ps 7 ", "ABCDEF012345678A ps 7 "};
  EXPECT_EQ(lines, expected) << Log();
  // unknown counts distinct keys, not the 400 reports.
  EXPECT_EQ(cache->stats().unknown, 2u);
}

TEST_F(PackFolder, UnknownContainersAreDumpedOnlyWhenAsked) {
  const std::vector<uint8_t> container = Container(0x01, 48);
  const char* const settings[] = {nullptr, "0", "00", "1", "yes"};
  for (const char* setting : settings) {
    const std::string name = setting ? setting : "unset";
    // A fresh folder per setting keeps one setting's dump from being seen under the next.
    zq6test::TempDir dir("zq6-pak-dump");
    zq6test::WriteFile(dir.path() / "shaders.pak", MakePack({}, {}));
    zq6test::ScopedEnv env("ZQ6_SHADER_DUMP_UNKNOWN", setting ? std::optional<std::string>(setting) : std::nullopt);
    const auto cache = ShaderCache::Open(dir.path().string());
    ASSERT_NE(cache, nullptr);
    cache->ReportUnknown(0x00000000DEADBEEF, ShaderStage::kVertex, container.data(), container.size(), "note");
    cache->ReportUnknown(0x1111, ShaderStage::kVertex, container.data(), 0, "empty");  // nothing to dump
    // The log line is written under every setting; only the dump depends on the variable.
    EXPECT_NE(zq6test::ReadWhole(dir.path() / "unknown_hashes.log").find("00000000DEADBEEF vs 48 note\n"),
              std::string::npos)
        << name;
    // The dump is on when the variable is set and does not start with '0', so "00" is off as well.
    const bool dumped = setting && setting[0] != '0';
    // The dump file is named after the 16-digit key with an .fxc ending, inside an "unknown"
    // folder.
    const fs::path fxc = dir.path() / "unknown" / "00000000DEADBEEF.fxc";
    EXPECT_EQ(fs::exists(fxc), dumped) << name;
    if (dumped) {
      EXPECT_EQ(zq6test::ReadWhole(fxc), std::string(container.begin(), container.end())) << name;
      EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "unknown"), fs::directory_iterator()), 1) << name;
    }
  }
}

// The tests may run as root, where a folder without write permission proves nothing: the pack's folder
// becomes a regular file instead, below which nothing can be made.
TEST_F(PackFolder, ALogOrDumpThatCannotBeWrittenNeverFailsTheCaller) {
  const fs::path folder = dir_.path() / "packs";
  fs::create_directory(folder);
  zq6test::WriteFile(folder / "shaders.pak", MakePack({}, {}));
  zq6test::ScopedEnv env("ZQ6_SHADER_DUMP_UNKNOWN", "1");
  const auto cache = ShaderCache::Open(folder.string());
  ASSERT_NE(cache, nullptr);
  // The cache is already open, so every later log or dump write goes to paths that no longer
  // exist.
  fs::remove_all(folder);
  // A regular file now stands where the folder was, so nothing can be created below it, even with
  // root's rights.
  zq6test::WriteFile(folder, {'x'});
  const std::vector<uint8_t> container = Container(0x00, 40);
  // The lookup still just misses, without any exception or crash, when neither the log nor the
  // dump can be written.
  EXPECT_FALSE(cache->FindContainer(container.data(), container.size(), "note").found);
  // The unknown key is counted even though its log line could not be written.
  EXPECT_EQ(cache->stats().unknown, 1u);
  // Failed writes must not have turned the blocking file into anything else.
  EXPECT_EQ(zq6test::ReadWhole(folder), "x");
}

}  // namespace
