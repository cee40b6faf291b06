// The texture cache's rules without a device: level layouts and counts, the key, the phase, the range
// check with the tiled layout's true reach, the staging layout, the swizzle, the change policy as a state
// machine over a fake write watch, and the hash (its AVX2 and portable builds, and the level chain).
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "render/formats.h"
#include "render/tex_hash.h"
#include "render/textures.h"

namespace {

using namespace zq6render;
using textures::Check;

constexpr uint32_t kFmt8 = 2, kFmt565 = 4, kFmt8888 = 6, kFmtDxt1 = 18, kFmt16 = 24;

// The six words of a texture fetch constant.
struct FetchWords {
  uint32_t w[6] = {2, 0, 0, 0, 0, 0};
  FetchWords(uint32_t format, uint32_t width, uint32_t height, bool tiled, uint32_t base) {
    w[0] = 2 | ((width / 32) << 22) | (tiled ? 1u << 31 : 0);
    w[1] = format | (2u << 6) | base;
    w[2] = (width - 1) | ((height - 1) << 13);
    w[5] = 1u << 9;  // two-dimensional
  }
  FetchWords& MipMax(uint32_t level) { w[4] = (w[4] & ~(0xFu << 6)) | level << 6; return *this; }
  FetchWords& MipAddress(uint32_t a) { w[5] = (w[5] & 0xFFF) | a; return *this; }
  FetchWords& Dimension(uint32_t d) { w[5] = (w[5] & ~(3u << 9)) | d << 9; return *this; }
  FetchWords& Swizzle(uint32_t s) { w[3] = (w[3] & ~(0xFFFu << 1)) | s << 1; return *this; }
  FetchWords& Pitch(uint32_t units) { w[0] = (w[0] & ~(0x1FFu << 22)) | units << 22; return *this; }
  xenos::TextureFetch Fetch() const { return xenos::DecodeTextureFetch(w); }
};

TextureShape ShapeOf(const FetchWords& f, bool no_mips = false) {
  const auto fetch = f.Fetch();
  return textures::Shape(fetch, f.w, xenos::GetTextureFormat(fetch.format), no_mips);
}

// Level 0 sits at the base and level 1 at the mip address. Each later level follows the previous
// level's span, not its packed size.
TEST(TextureLayout, TiledDxt1WithAMipAddressLoadsLevelsOneToThree) {
  FetchWords f(kFmtDxt1, 256, 256, true, 0x100000);
  f.MipMax(8).MipAddress(0x200000);
  const TextureShape s = ShapeOf(f);
  ASSERT_EQ(s.loaded, 4u) << "32 x 32 is the last level whose smaller side exceeds 16";
  const uint32_t widths[] = {256, 128, 64, 32};
  // Level 1 (128 x 128) is 32 x 32 blocks of 8 bytes, or 8192 bytes, so level 2 starts at +8192.
  // Level 2 (64 x 64) packs 16 x 16 blocks but spans 32 x 32 blocks, again 8192 bytes, so level 3
  // starts at +16384.
  const uint64_t addresses[] = {0x100000, 0x200000, 0x200000 + 8192, 0x200000 + 16384};
  for (uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(s.levels[i].width, widths[i]);
    EXPECT_EQ(s.levels[i].address, addresses[i]) << "level " << i;
    // The packed size has no tiling padding: blocks across times blocks down times 8 bytes per
    // DXT1 block.
    EXPECT_EQ(s.levels[i].packed, uint64_t(widths[i] / 4) * (widths[i] / 4) * 8);
  }
  // Pitch is in blocks: 256 texels over 4-texel blocks.
  EXPECT_EQ(s.levels[0].pitch_blocks, 64u);
  EXPECT_EQ(s.levels[0].span, 64u * 8 * 64);
  EXPECT_EQ(s.levels[3].span, 32u * 8 * 32) << "tiled spans round pitch and height up to 32 blocks";
  const auto& format = xenos::GetTextureFormat(kFmtDxt1);
  // With blits allowed, the image still gets only the four loaded levels.
  EXPECT_EQ(textures::ImageLevels(s, f.Fetch(), format, true, false), 4u) << "block-compressed: nothing blitted";
  // The no-mips switch cuts both the loaded levels and the image to one.
  EXPECT_EQ(textures::ImageLevels(ShapeOf(f, true), f.Fetch(), format, true, true), 1u);
  EXPECT_EQ(ShapeOf(f, true).loaded, 1u);
}

TEST(TextureLayout, LinearRgba8GetsNineLevelsByBlits) {
  FetchWords f(kFmt8888, 256, 256, false, 0x100000);
  f.MipMax(8).MipAddress(0x200000);
  const TextureShape s = ShapeOf(f);
  EXPECT_EQ(s.loaded, 1u) << "a linear texture's mips are never read";
  const auto& format = xenos::GetTextureFormat(kFmt8888);
  // With blits, the image gets the full chain the dimensions allow, 256 down to 1, even though
  // only level 0 is loaded.
  EXPECT_EQ(textures::ImageLevels(s, f.Fetch(), format, true, false), 9u);
  EXPECT_EQ(textures::ImageLevels(s, f.Fetch(), format, false, false), 1u) << "a device that cannot blit it";
  EXPECT_EQ(textures::ImageLevels(s, f.Fetch(), format, true, true), 1u) << "ZQ6_TEX_NOMIPS";
  f.MipMax(15);
  // A mip maximum above the chain length is capped at the chain.
  EXPECT_EQ(textures::ImageLevels(s, f.Fetch(), format, true, false), 9u) << "no more than a full chain";
  f.MipMax(0);
  EXPECT_EQ(textures::ImageLevels(s, f.Fetch(), format, true, false), 1u);
  EXPECT_EQ(textures::FullChainLevels(1, 1), 1u);
  // The largest side decides: 300 lies between 256 and 512, so floor(log2 300) + 1 = 9.
  EXPECT_EQ(textures::FullChainLevels(300, 2), 9u);
}

TEST(TextureLayout, CubesHaveSixLayersAndNoMips) {
  FetchWords f(kFmt8888, 64, 64, true, 0x100000);
  f.MipMax(6).MipAddress(0x200000).Dimension(3);
  const TextureShape s = ShapeOf(f);
  EXPECT_EQ(s.layers, 6u);
  EXPECT_EQ(s.loaded, 1u);
  // 64 texels need no rounding to 32 blocks, so one face is 64 x 64 x 4 = 16384 bytes.
  EXPECT_EQ(s.layer_stride, 64u * 64 * 4);
  EXPECT_EQ(textures::ImageLevels(s, f.Fetch(), xenos::GetTextureFormat(kFmt8888), true, false), 1u);
  const auto ranges = textures::WatchRanges(s);
  ASSERT_EQ(ranges.size(), 1u);
  // One range covers all six faces back to back rather than one range per face.
  EXPECT_EQ(ranges[0].length, 6u * 64 * 64 * 4);
  // A 1D texture is one row high, whatever the fetch's height says.
  FetchWords line(kFmt8888, 64, 20, false, 0x100000);
  line.Dimension(0);
  EXPECT_EQ(ShapeOf(line).height, 1u);
}

TEST(TextureLayout, PitchZeroOrBelowTheWidthUsesTheWidth) {
  FetchWords f(kFmt8888, 100, 10, false, 0x100000);
  f.Pitch(0);
  // A pitch field of 0 or 1 unit (0 or 32 blocks) is below the width of 100, so the width is used.
  EXPECT_EQ(ShapeOf(f).levels[0].pitch_blocks, 100u);
  f.Pitch(1);
  EXPECT_EQ(ShapeOf(f).levels[0].pitch_blocks, 100u);
  f.Pitch(4);
  // Four units of 32 blocks give 128, which is at least the width and so is kept.
  EXPECT_EQ(ShapeOf(f).levels[0].pitch_blocks, 128u);
  // The linear span is height x bytes per block x pitch, with no rounding to 32.
  EXPECT_EQ(ShapeOf(f).levels[0].span, 10u * 4 * 128);
}

// The tiled layout places 1- and 2-byte blocks beyond pitch x height: what is checked, hashed and armed
// is the true reach; where the next level starts stays the span.
TEST(TextureLayout, TiledSmallBlocksReachBeyondTheirSpan) {
  struct Case {
    uint32_t format;
    uint64_t span, footprint;
  } cases[] = {{kFmt8, 1024, 2560}, {kFmt565, 2048, 3072}, {kFmt16, 2048, 3072}, {kFmt8888, 4096, 4096}};
  // Each span is 32 x 32 x bytes per block. The footprint is 2.5 times that for 1-byte blocks and
  // 1.5 times for 2-byte blocks; 4-byte blocks reach no further.
  for (const Case& c : cases) {
    FetchWords f(c.format, 32, 32, true, 0x100000);
    const TextureShape s = ShapeOf(f);
    EXPECT_EQ(s.levels[0].span, c.span) << "format " << c.format;
    EXPECT_EQ(s.levels[0].footprint, c.footprint) << "format " << c.format;
    // The watched range's length is the footprint, not the span.
    EXPECT_EQ(textures::WatchRanges(s)[0].length, c.footprint);
  }
  FetchWords linear(kFmt8, 32, 32, false, 0x100000);
  // Linear layouts reach no further than their span.
  EXPECT_EQ(ShapeOf(linear).levels[0].footprint, 1024u);
  // An 8-bit 192 x 128 with two mips: level 2 (48 x 32) starts 6144 bytes after the mip address, spans
  // 2048 bytes but reaches 3072. Placed so that its span ends exactly at 512 MiB, it reaches beyond.
  FetchWords mips(kFmt8, 192, 128, true, 0x100000);
  // Level 1 (96 x 64) spans 96 x 64 = 6144 bytes, so level 2 starts 6144 bytes after the mip
  // address. Level 2 (48 x 32) rounds to 64 x 32 = 2048 bytes, so its span ends 8192 bytes after
  // the mip address, at exactly 512 MiB.
  mips.MipMax(2).MipAddress(0x20000000 - 0x2000);
  const TextureShape s = ShapeOf(mips);
  ASSERT_EQ(s.loaded, 3u);
  // The footprint exceeds level 1's 6144-byte span, but level 2 still starts at the span's end.
  EXPECT_EQ(s.levels[1].footprint, 7168u);
  EXPECT_EQ(s.levels[2].address, 0x20000000u - 0x2000 + 6144);
  EXPECT_EQ(s.levels[2].address + s.levels[2].span, 0x20000000u);
  EXPECT_EQ(s.levels[2].footprint, 3072u);
  // Level 2 reaches 3072 bytes from a start 2048 bytes below the limit, so it crosses by 1024.
  EXPECT_FALSE(textures::InPhysicalMemory(s));
  mips.MipAddress(0x20000000 - 0x3000);
  // One page lower, level 2 starts 6144 bytes below the limit and its reach ends 3072 bytes below
  // it.
  EXPECT_TRUE(textures::InPhysicalMemory(ShapeOf(mips)));
}

TEST(TextureRange, RefusesWhatLeavesPhysicalMemory) {
  struct Case {
    const char* what;
    FetchWords f;
    bool fits;
  } cases[] = {
      {"at the bottom", FetchWords(kFmt8888, 256, 256, false, 0), true},
      {"ending at 512 MiB", FetchWords(kFmt8888, 256, 256, false, 0x20000000 - 0x40000), true},
      {"one page further", FetchWords(kFmt8888, 256, 256, false, 0x20000000 - 0x3F000), false},
      {"base beyond 512 MiB", FetchWords(kFmt8888, 16, 16, false, 0x40000000), false},
      {"base at the top of 4 GiB", FetchWords(kFmt8888, 8192, 8192, true, 0xFFFFF000), false},
      {"8192 x 8192 near the top", FetchWords(kFmt8888, 8192, 8192, true, 0x1FF00000), false},
      {"last mip above 512 MiB", FetchWords(kFmtDxt1, 256, 256, true, 0x100000).MipMax(8).MipAddress(0x1FFFE000),
       false},
      {"mips ending at 512 MiB", FetchWords(kFmtDxt1, 256, 256, true, 0x100000).MipMax(8).MipAddress(0x1FFFA000),
       true},
      {"a cube's last face beyond", FetchWords(kFmt8888, 64, 64, true, 0x20000000 - 5 * 0x4000).Dimension(3), false},
      {"a cube's last face at the end", FetchWords(kFmt8888, 64, 64, true, 0x20000000 - 6 * 0x4000).Dimension(3),
       true},
  };
  for (const Case& c : cases) EXPECT_EQ(textures::InPhysicalMemory(ShapeOf(c.f)), c.fits) << c.what;
}

TEST(TextureKey, TenValuesWithoutTheSwizzle) {
  FetchWords f(kFmtDxt1, 256, 256, true, 0x100000);
  f.MipMax(8).MipAddress(0x200000);
  const TextureShape s = ShapeOf(f);
  // The third argument of Key enters the key (compare 1 and 7 below); the swizzle does not.
  const textures::TextureKey key = textures::Key(f.Fetch(), s, 4);
  const textures::TextureKey expected = {0x100000, kFmtDxt1, 256, 256, 64, 1, 2, 4 + 256 * 4, 1, 0x200000};
  EXPECT_EQ(key, expected);
  // Ten values of 4 bytes each.
  EXPECT_EQ(textures::KeyBytes(key).size(), 40u);
  FetchWords swizzled = f;
  // The octal literal holds four 3-bit selectors; changing them leaves the key bytes identical.
  swizzled.Swizzle(05432);
  EXPECT_EQ(textures::KeyBytes(textures::Key(swizzled.Fetch(), ShapeOf(swizzled), 4)), textures::KeyBytes(key));
  // One level loaded: no mip address in the key.
  FetchWords single(kFmt8888, 64, 64, false, 0x100000);
  single.MipAddress(0x300000);
  // Value 9 holds the mip address; with a single loaded level it is zero even though a mip address
  // is set.
  EXPECT_EQ(textures::Key(single.Fetch(), ShapeOf(single), 1)[9], 0u);
  EXPECT_NE(textures::KeyBytes(textures::Key(single.Fetch(), ShapeOf(single), 1)),
            textures::KeyBytes(textures::Key(single.Fetch(), ShapeOf(single), 7)));
}

TEST(TexturePhase, SpreadsPagesOverTheFrames) {
  EXPECT_EQ(textures::Phase(0), 0u);
  // The phase keeps the top 16 bits of the page number (address >> 12) times a fixed 32-bit
  // multiplier, modulo 2^32; page 1 gives the multiplier's top half.
  EXPECT_EQ(textures::Phase(0x1000), 0x9E37u);
  EXPECT_EQ(textures::Phase(0x1FFF), 0x9E37u) << "only the page counts";
  EXPECT_EQ(textures::Phase(0x2000), uint32_t(2 * 0x9E3779B1ull % (1ull << 32)) >> 16);
  EXPECT_EQ(textures::Phase(0x1FFFF000), uint32_t(0x1FFFFull * 0x9E3779B1ull % (1ull << 32)) >> 16);
}

TEST(TextureStaging, LevelsStartAtSixteenByteBoundaries) {
  FetchWords f(kFmt8, 256, 256, true, 0x100000);
  f.MipMax(8).MipAddress(0x200000);
  TextureShape s = ShapeOf(f);
  ASSERT_EQ(s.loaded, 4u);
  const textures::Staging st = textures::StagingLayout(s);
  // Offsets follow the packed sizes, not spans or footprints: 256 x 256, then 128 x 128, 64 x 64
  // and 32 x 32 bytes. Each is already a multiple of 16, so nothing is padded here.
  EXPECT_EQ(st.offsets[0], 0u);
  EXPECT_EQ(st.offsets[1], 65536u);
  EXPECT_EQ(st.offsets[2], 65536u + 16384);
  EXPECT_EQ(st.total, 65536u + 16384 + 4096 + 1024);
  FetchWords odd(kFmt8, 17, 3, false, 0x100000);
  odd.Dimension(3);
  const textures::Staging cube = textures::StagingLayout(ShapeOf(odd));
  // Six 17 x 3 one-byte faces take 306 bytes, and the total rounds up to 320.
  EXPECT_EQ(cube.total, (17u * 3 * 6 + 15) & ~15u);
}

TEST(TextureSwizzle, SelectorsMapToComponents) {
  // Each 3-bit selector picks a component: 0 to 3 are R, G, B and A, 4 is zero and 5 is one.
  const auto c = textures::Components(0 | 1 << 3 | 2 << 6 | 3 << 9);
  EXPECT_EQ(c.r, VK_COMPONENT_SWIZZLE_R);
  EXPECT_EQ(c.a, VK_COMPONENT_SWIZZLE_A);
  const auto d = textures::Components(3 | 4 << 3 | 5 << 6 | 6 << 9);
  EXPECT_EQ(d.r, VK_COMPONENT_SWIZZLE_A);
  EXPECT_EQ(d.g, VK_COMPONENT_SWIZZLE_ZERO);
  EXPECT_EQ(d.b, VK_COMPONENT_SWIZZLE_ONE);
  EXPECT_EQ(d.a, VK_COMPONENT_SWIZZLE_A) << "6 and 7: the component's own channel";
  // All selectors at 7 give the identity mapping.
  EXPECT_EQ(textures::Components(07777).g, VK_COMPONENT_SWIZZLE_G);
}

// ---- the change policy over a fake watch --------------------------------------------------------------

class FakeWatch final : public textures::WatchPort {
 public:
  // The epoch starts at 5 and rises by one per observed store, so a store always gets an epoch
  // above any epoch read before it.
  uint32_t Epoch() override { return epoch_; }
  bool Arm(uint32_t physical, uint64_t length) override {
    if (refuse_) return false;
    // Marks every 4 KiB page from the page of the first byte to the page of the last byte.
    for (uint64_t p = physical >> 12; p <= (physical + length - 1) >> 12; ++p) armed_[p] = true;
    return true;
  }
  bool Written(uint32_t physical, uint64_t length, uint32_t since) override {
    ++checks_;
    for (uint64_t p = physical >> 12; p <= (physical + length - 1) >> 12; ++p) {
      // A page that is not armed counts as written, as does one stored to after `since`, so an
      // unwatched range always reads as changed.
      if (!armed_[p] || written_[p] > since) return true;
    }
    return false;
  }
  // A guest store into the page.
  void Write(uint32_t physical) {
    const uint64_t p = physical >> 12;
    // Stores to unarmed pages go unseen. A store disarms its page, so after it only a new Arm
    // makes the page watched again.
    if (!armed_[p]) return;
    armed_[p] = false;
    written_[p] = ++epoch_;
  }
  bool refuse_ = false;
  uint64_t checks_ = 0;

 private:
  uint32_t epoch_ = 5;
  std::map<uint64_t, bool> armed_;
  std::map<uint64_t, uint32_t> written_;
};

// What PrepareTexture does with an entry each frame it is used.
struct Entry {
  textures::ChangeState state;
  FakeWatch watch;
  textures::ChangeCounters counters;
  // The first range covers the two pages 0x10000 and 0x11000; the second is a mip in the single
  // page 0x20000.
  std::vector<textures::WatchRange> ranges{{0x10000, 0x2000}, {0x20000, 0x800}};
  bool watch_on = true;
  // The first use loads unconditionally and records the frame without consulting Decide, just as a
  // new entry is read once.
  bool fresh = true;
  uint64_t reads = 0;

  // The phase moves the frames on which the periodic safety hash falls.
  explicit Entry(uint32_t phase = 1) { state.phase = phase; }
  Check Use(uint64_t frame, bool staging_refused = false) {
    Check check = Check::kRead;
    if (fresh) {
      state.checked_frame = frame;
      state.watched = false;
      fresh = false;
    } else {
      check = textures::Decide(state, frame, watch_on, ranges, watch, counters);
    }
    // A current entry is neither read nor re-armed, so the watch stays as it was.
    if (check == Check::kCurrent) return check;
    ++reads;
    // Re-arming after every read lets the next store be seen. The returned epoch is the point
    // later Written checks compare against.
    const textures::ArmResult armed = textures::ArmRanges(state, frame, watch_on, ranges, watch);
    if (staging_refused) return check;  // the entry keeps its old hash, and is not counted watched
    state.watched = armed.armed;
    state.epoch = armed.epoch;
    return check;
  }
};

TEST(TextureChangePolicy, AnUnchangedTextureCostsOneCheckAFrameAndASafetyHashEvery64) {
  // With phase 10, a safety hash falls where (frame + 10) is a multiple of 64, for example frame
  // 118.
  Entry e(/*phase=*/10);
  EXPECT_EQ(e.Use(100), Check::kRead);
  uint64_t safety = 0, current = 0;
  for (uint64_t f = 101; f < 101 + 640; ++f) {
    const Check c = e.Use(f);
    if (c == Check::kSafety) {
      ++safety;
      EXPECT_EQ((f + 10) % 64, 0u);
    } else {
      EXPECT_EQ(c, Check::kCurrent) << f;
      ++current;
    }
  }
  // 640 consecutive frames hold exactly 10 multiples of 64.
  EXPECT_EQ(safety, 10u);
  // Each other frame cost one Written call and no read.
  EXPECT_EQ(e.counters.checks_without_reading, current);
  // The loop ended at frame 740, so this is that frame's second use.
  EXPECT_EQ(e.Use(740), Check::kCurrent) << "a second use in one frame";
  EXPECT_EQ(e.counters.checks_without_reading, current) << "a second use in one frame checks nothing";
}

TEST(TextureChangePolicy, WrittenEveryFrameIsReadEveryFrameAndHashedFor600FramesAfterTheThirdChange) {
  // The default phase is 1.
  Entry e;
  e.Use(100);
  // The first write after a long quiet starts the count at 0; three more within 16 frames each.
  for (uint64_t f = 101; f <= 104; ++f) {
    e.watch.Write(0x10000);
    EXPECT_EQ(e.Use(f), Check::kRead) << f;
    // The changes at 101, 102 and 103 count 0, 1 and 2. The one at 104 is the third change after
    // the first and sends the entry back to hashing.
    EXPECT_EQ(e.counters.back_to_hashing, f == 104 ? 1u : 0u) << f;
    EXPECT_EQ(e.state.watched, f < 104) << "armed again after each change until the third";
  }
  // 104 + 600.
  EXPECT_EQ(e.state.hash_until_frame, 704u);
  // While hashing, every use reads, whatever the watch says.
  for (uint64_t f = 105; f < 704; ++f) ASSERT_EQ(e.Use(f), Check::kRead) << "hashed, not watched: " << f;
  EXPECT_EQ(e.Use(704), Check::kRead);
  EXPECT_TRUE(e.state.watched) << "watched again from frame 704";
  // With phase 1, frame 705 gives 706 % 64 = 2, so it is no safety frame and the entry is current.
  EXPECT_EQ(e.Use(705), (705 + 1) % 64 == 0 ? Check::kSafety : Check::kCurrent);
  EXPECT_EQ(e.counters.back_to_hashing, 1u);
}

TEST(TextureChangePolicy, AGapOf17FramesStartsTheCountOver) {
  Entry e;
  e.Use(100);
  // Each write here disarms page 0x20000; the read that follows re-arms it.
  const uint64_t writes[] = {101, 117, 134, 150, 166};  // gaps 16, 17, 16, 16
  for (uint64_t f : writes) {
    e.watch.Write(0x20000);  // the mip's page
    EXPECT_EQ(e.Use(f), Check::kRead) << f;
  }
  // 101: 0; 117: 1; 134 (gap 17): 0; 150: 1; 166: 2.
  EXPECT_EQ(e.counters.back_to_hashing, 0u);
  EXPECT_EQ(e.state.changes, 2u);
  // The second page of the first range, sixteen frames after 166, makes the third change.
  e.watch.Write(0x11000);
  e.Use(182);
  EXPECT_EQ(e.counters.back_to_hashing, 1u);
}

TEST(TextureChangePolicy, WithoutTheWatchEveryUseReads) {
  Entry e;
  e.watch_on = false;
  for (uint64_t f = 1; f < 200; ++f) EXPECT_EQ(e.Use(f), Check::kRead);
  // With the watch off, Decide never asks the watch.
  EXPECT_EQ(e.watch.checks_, 0u);
  EXPECT_FALSE(e.state.watched);
  // A refused arm: not watched, so read each frame as well.
  Entry refused;
  refused.watch.refuse_ = true;
  // Arm returns false, so the entry never becomes watched and each frame reads.
  for (uint64_t f = 1; f < 10; ++f) EXPECT_EQ(refused.Use(f), Check::kRead);
}

TEST(TextureChangePolicy, AStagingRefusalKeepsTheEntryUnwatched) {
  Entry e;
  e.Use(10);
  e.watch.Write(0x10000);
  // The pages were armed at frame 11, but the entry does not record it.
  EXPECT_EQ(e.Use(11, /*staging_refused=*/true), Check::kRead);
  EXPECT_FALSE(e.state.watched);
  // An unwatched entry reads at the next check, and this time its arm is stored.
  EXPECT_EQ(e.Use(12), Check::kRead) << "tried again at the next check";
  EXPECT_TRUE(e.state.watched);
  EXPECT_EQ(e.Use(13), Check::kCurrent);
}

// ---- the hash -----------------------------------------------------------------------------------------

TEST(TextureHash, Avx2AndPortableBuildsAgree) {
  // The check uses a builtin of GCC and Clang.
  if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "this processor has no AVX2";
  std::mt19937_64 random(25);
  std::vector<uint8_t> bytes(1 << 20);
  for (auto& b : bytes) b = uint8_t(random());
  // Lengths on each side of 16, 128 and 240, together with offsets 1 and 7, compare unaligned
  // starts and partial tails between the two builds.
  for (size_t length : {0, 1, 3, 16, 17, 128, 129, 240, 241, 1000, 1024, 4096, 65537, 1 << 20}) {
    for (size_t offset : {0, 1, 7}) {
      if (offset + length > bytes.size()) continue;
      const uint8_t* p = bytes.data() + offset;
      // Forcing is a process-wide switch, so each forced call is followed by a reset to the
      // dispatching default.
      detail::ForcePortableTextureHash(true);
      const uint64_t portable = HashTextureBytes(p, length);
      detail::ForcePortableTextureHash(false);
      EXPECT_EQ(HashTextureBytes(p, length), portable) << length << " bytes at " << offset;
      // The AVX2 entry point is called directly as well as through the dispatcher.
      EXPECT_EQ(HashBytesAvx2(p, length), portable);
    }
  }
  // A fixed value pins the hash itself, not only the agreement between builds.
  EXPECT_EQ(HashTextureBytes("abc", 3), 0x78AF5F94892F3950ull);
  detail::ForcePortableTextureHash(true);
  EXPECT_EQ(HashTextureBytes("abc", 3), 0x78AF5F94892F3950ull);
  detail::ForcePortableTextureHash(false);
}

TEST(TextureHash, AnyByteOfAnyLevelChangesTheChain) {
  std::vector<std::vector<uint8_t>> levels = {std::vector<uint8_t>(300), std::vector<uint8_t>(80),
                                              std::vector<uint8_t>(20)};
  std::mt19937 random(7);
  for (auto& l : levels)
    for (auto& b : l) b = uint8_t(random());
  const auto chain = [&] {
    uint64_t h = kTextureHashSeed;
    for (const auto& l : levels) h = ChainTextureHash(h, l.data(), l.size());
    return h;
  };
  const uint64_t original = chain();
  // Each chain step xors the level's hash into the running value, then multiplies by the prime,
  // starting from the seed.
  EXPECT_EQ(original, (((kTextureHashSeed ^ HashTextureBytes(levels[0].data(), 300)) * kTextureHashPrime ^
                        HashTextureBytes(levels[1].data(), 80)) *
                           kTextureHashPrime ^
                       HashTextureBytes(levels[2].data(), 20)) *
                          kTextureHashPrime);
  for (auto& l : levels) {
    for (auto& b : l) {
      // Flipping one bit in every byte of every level in turn, then restoring it, leaves the other
      // levels unchanged.
      b ^= 0x10;
      ASSERT_NE(chain(), original);
      b ^= 0x10;
    }
  }
  // Levels swapped in order give another hash too.
  std::swap(levels[1], levels[2]);
  // The multiply between xors makes the chain depend on the order of the levels.
  EXPECT_NE(chain(), original);
}

}  // namespace
