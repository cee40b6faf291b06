// The shader observer over a guest space written by the test: creations, commits and their IM_LOADs,
// as one table of cases read back from the observer's final report; then patches, Resolve, containers
// that reach the top of the guest space, and seeded garbage.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "observer_fixture.h"
#include "support/scoped_env.h"

namespace zq6test::obs {
namespace {

using ::testing::HasSubstr;

// Guest addresses of the cases: containers, objects (0x100000 apart), declarations.
constexpr uint32_t kVsContainer = 0x10000000;      // vertex, in the pack
constexpr uint32_t kPsContainer = 0x10001000;      // pixel, in the pack
constexpr uint32_t kOtherVsContainer = 0x10002000;  // vertex, not in the pack
constexpr uint32_t kOtherPsContainer = 0x10003000;  // pixel, not in the pack
constexpr uint32_t kVs = 0x20000000, kPs = 0x20100000, kObject3 = 0x20200000;
constexpr uint32_t kDecl1 = 0x31000000, kDecl2 = 0x31000100;

// The microcode of the vertex container: a fetch from slot 95, then 20 words outside the clause, so
// that a case can change up to 20 words without changing what it fetches.
std::vector<uint32_t> VsMicrocode() { return FetchMicrocode({95}, 20); }

// The world every case starts from: four containers, the first two in the pack.
struct Case {
  // Each case owns a fresh world, so no count or registration carries over from one row to the
  // next.
  ObserverWorld w;
  // The hashes WriteContainer returns; cases compare them with what Resolve gives and with the
  // lines the observer prints.
  uint64_t vs_hash = 0, ps_hash = 0, other_vs_hash = 0, other_ps_hash = 0;

  // Runs before the test calls Make, so the containers and the pack are already in guest memory
  // when the observer is made. Only the first two hashes go into the pack, so the other two
  // containers count as created but not as in cache, and their creation prints an
  // unknown-container line.
  Case() {
    vs_hash = WriteContainer(w.g(), kVsContainer, kVertexMagic, VsMicrocode());
    ps_hash = WriteContainer(w.g(), kPsContainer, kPixelMagic, FetchMicrocode({}, 2));
    // The other vertex container fetches from slots 95 and 94, so it differs from the pack's
    // vertex container in both microcode and fetch usage.
    other_vs_hash = WriteContainer(w.g(), kOtherVsContainer, kVertexMagic, FetchMicrocode({95, 94}), 7);
    other_ps_hash = WriteContainer(w.g(), kOtherPsContainer, kPixelMagic, FetchMicrocode({}, 3), 9);
    w.WritePack({vs_hash, ps_hash});
  }
  // The registered pair, created from the pack's containers; gives the live microcode addresses.
  std::pair<uint32_t, uint32_t> MakePair() {
    // The object is written before the creation call so that the observer can read it when
    // notified; the return value is where that object's live microcode sits.
    const uint32_t vs_live = WriteObject(w.g(), kVs, true, kVsContainer);
    const uint32_t ps_live = WriteObject(w.g(), kPs, false, kPsContainer);
    w.Create(Stage::kVertex, kVsContainer, kVs);
    w.Create(Stage::kPixel, kPsContainer, kPs);
    return {vs_live, ps_live};
  }
  // A stage-0 (vertex) IM_LOAD of the whole vertex microcode, 26 words, from the given live
  // address.
  std::vector<uint32_t> VsLoad(uint32_t live) { return ImLoad(0, live, uint32_t(VsMicrocode().size())); }
};

// One table row: a name for the trace, actions run on a fresh Case after Make, and the report
// values to check; report members not listed are not checked.
struct Row {
  const char* name;
  std::function<void(Case&)> run;
  // Paths use "/" between nesting levels, for example "vertex/diff_words_buckets/0".
  std::map<std::string, uint64_t> expect;  // report member path -> value
};

// Built once and shared by every run of the table test.
const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      {"object 0 or container 0 changes nothing",
       [](Case& c) {
         // A zero object with a real container, a real object with a zero container, and both
         // zero: none of them counts as created, bad or mismatched.
         c.w.Create(Stage::kVertex, kVsContainer, 0);
         c.w.Create(Stage::kVertex, 0, kVs);
         c.w.Create(Stage::kPixel, 0, 0);
       },
       {{"bad_containers", 0}, {"stage_mismatch", 0}, {"vertex/created", 0}, {"pixel/created", 0}}},
      {"a registered pair whose IM_LOADs load the containers' microcode",
       [](Case& c) {
         auto [vs_live, ps_live] = c.MakePair();
         std::vector<uint32_t> words = c.VsLoad(vs_live);
         // Stage 1 carries the pixel microcode; both loads go into one command range, so a single
         // commit checks both stages.
         const std::vector<uint32_t> ps = ImLoad(1, ps_live, uint32_t(FetchMicrocode({}, 2).size()));
         words.insert(words.end(), ps.begin(), ps.end());
         c.w.Commit(kVs, kPs, kDecl1, words);
         // The draw after the commit is what makes the graphics model count a draw and its fetch
         // slots (one slot, 95).
         c.w.Draw();
       },
       {{"commits", 1}, {"distinct_vs_ps_pairs", 1}, {"vertex/created", 1}, {"vertex/distinct_containers", 1},
        {"vertex/distinct_containers_in_cache", 1}, {"vertex/bound_draws", 1}, {"vertex/registered_draws", 1},
        {"vertex/cache_hit_draws", 1}, {"vertex/im_loads", 1}, {"vertex/im_load_address_ok", 1},
        {"vertex/ucode_layout_ok", 1}, {"vertex/ucode_checked", 1}, {"vertex/ucode_identical", 1},
        {"vertex/diff_words_buckets/0", 1}, {"pixel/registered_draws", 1}, {"pixel/ucode_identical", 1},
        {"graphics/draws/missing/pipeline", 0}, {"graphics/draws/vertex_fetch_slots_read", 1}}},
      {"a pixel container created by the vertex function",
       [](Case& c) {
         // The object points at the pixel container but is created through the vertex function. It
         // still counts as a vertex creation, and the object is registered, so the commit below is
         // a registered cache-hit draw.
         WriteObject(c.w.g(), kVs, true, kPsContainer);
         c.w.Create(Stage::kVertex, kPsContainer, kVs);
         c.w.Commit(kVs, 0, kDecl1, {});
       },
       {{"stage_mismatch", 1}, {"bad_containers", 0}, {"vertex/created", 1}, {"pixel/created", 0},
        {"vertex/registered_draws", 1}, {"vertex/cache_hit_draws", 1}}},
      {"one container created twice",
       [](Case& c) {
         WriteObject(c.w.g(), kVs, true, kOtherVsContainer);
         WriteObject(c.w.g(), kObject3, true, kOtherVsContainer);
         c.w.Create(Stage::kVertex, kOtherVsContainer, kVs);
         c.w.Create(Stage::kVertex, kOtherVsContainer, kObject3);
         // The container is not in the pack; creating it a second time through another object
         // prints no second unknown line.
         EXPECT_EQ(c.w.UnknownLines().size(), 1u);
       },
       {{"vertex/created", 2}, {"vertex/distinct_containers", 1}, {"vertex/distinct_containers_in_cache", 0}}},
      {"an object address created again maps to the later container",
       [](Case& c) {
         WriteObject(c.w.g(), kVs, true, kVsContainer);
         c.w.Create(Stage::kVertex, kVsContainer, kVs);
         WriteObject(c.w.g(), kVs, true, kOtherVsContainer);
         // The same object address registered again, now for the container the pack lacks. The
         // later registration wins, so Resolve gives that hash and finds nothing in the cache.
         c.w.Create(Stage::kVertex, kOtherVsContainer, kVs);
         c.w.Commit(kVs, 0, kDecl1, {});
         const auto resolved = c.w.observer().Resolve(c.w.base(), ObserverWorld::kDevice);
         EXPECT_EQ(resolved.vertex.hash, c.other_vs_hash);
         EXPECT_FALSE(resolved.vertex.lookup.found);
       },
       {{"vertex/created", 2}, {"vertex/distinct_containers", 2}, {"vertex/registered_draws", 1},
        {"vertex/cache_hit_draws", 0}}},
      {"both bound objects 0: only the IM_LOADs are counted, and the model has no pipeline",
       [](Case& c) {
         c.MakePair();
         // With no objects bound, the IM_LOAD is counted, but its address cannot match a bound
         // object, so it is neither address-ok nor checked.
         c.w.Commit(0, 0, kDecl1, ImLoad(0, kVs + kObjectDataArea + 4, 26));
         c.w.Draw();
       },
       {{"commits", 1}, {"vertex/bound_draws", 0}, {"vertex/im_loads", 1}, {"vertex/im_load_address_ok", 0},
        {"vertex/ucode_checked", 0}, {"distinct_vs_ps_pairs", 0}, {"unregistered_draws", 0},
        {"graphics/draws/missing/pipeline", 1}}},
      {"an unregistered vertex object with a registered pixel object",
       [](Case& c) {
         c.MakePair();
         // kObject3 was never created: two commits of it count as one unregistered object and two
         // unregistered draws, while the registered pixel object still counts both draws.
         c.w.Commit(kObject3, kPs, kDecl1, {});
         c.w.Commit(kObject3, kPs, kDecl1, {});
       },
       {{"unregistered_objects", 1}, {"unregistered_draws", 2}, {"distinct_vs_ps_pairs", 1},
        {"vertex/bound_draws", 2}, {"vertex/registered_draws", 0}, {"pixel/registered_draws", 2}}},
      {"21 distinct unregistered objects",
       [](Case& c) {
         // One more than the 20 unregistered objects that are printed, so the cap checked in the
         // table test is reached.
         for (uint32_t i = 0; i < 21; ++i) c.w.Commit(0x40000000 + 0x100 * i, 0, kDecl1, {});
       },
       {{"unregistered_objects", 21}, {"unregistered_draws", 21}, {"distinct_vs_ps_pairs", 0}}},
      {"command ranges: 0x1000 bytes scanned, 0x1004 bytes and none not, unaligned not",
       [](Case& c) {
         auto [vs_live, ps_live] = c.MakePair();
         // 0x1000 bytes is 1024 words and 0x1004 bytes is 1025. The IM_LOAD is placed in the last
         // three words of each range. Only the first range is scanned, so only one IM_LOAD is
         // counted.
         for (uint32_t bytes : {0x1000u, 0x1004u}) {
           std::vector<uint32_t> words(bytes / 4, 0x80000000u);  // type-2 fillers
           const std::vector<uint32_t> load = c.VsLoad(vs_live);
           std::copy(load.begin(), load.end(), words.end() - 3);  // ends at the range's last word
           c.w.Commit(kVs, 0, kDecl1, words);
         }
         // An empty range still counts as a commit; with the two loops and the direct call below,
         // that makes the 4 commits expected.
         c.w.Commit(kVs, 0, kDecl1, {});
         // A range whose start is not word-aligned is counted as a commit but not scanned.
         c.w.observer().OnDrawStateCommit(c.w.base(), ObserverWorld::kDevice, ObserverWorld::kCommands - 2,
                                          ObserverWorld::kCommands + 10);
       },
       {{"commits", 4}, {"vertex/im_loads", 1}, {"vertex/ucode_identical", 1}}},
      {"IM_LOAD stage bits 2 and 3 are not counted",
       [](Case& c) {
         auto [vs_live, ps_live] = c.MakePair();
         // Stages 2 and 3 are neither vertex nor pixel, so neither stage counts them, although the
         // pair is bound.
         std::vector<uint32_t> words = ImLoad(2, vs_live, 26);
         const std::vector<uint32_t> three = ImLoad(3, vs_live, 26);
         words.insert(words.end(), three.begin(), three.end());
         c.w.Commit(kVs, kPs, kDecl1, words);
       },
       {{"vertex/im_loads", 0}, {"pixel/im_loads", 0}}},
      {"differing word counts 1, 2, 3, 6, 7, 18, 19 fall in their buckets",
       [](Case& c) {
         auto [vs_live, ps_live] = c.MakePair();
         const std::vector<uint32_t> ucode = VsMicrocode();
         // Each pass rewrites every live word from the container's microcode, so earlier passes
         // leave nothing behind. A word is flipped when i + diff >= 26, so exactly the last `diff`
         // words differ. For diff 3 these are words 23, 24 and 25. The seven counts fall 2, 2, 2
         // and 1 into the four buckets.
         for (uint32_t diff : {1u, 2u, 3u, 6u, 7u, 18u, 19u}) {
           for (uint32_t i = 0; i < ucode.size(); ++i) {
             c.w.g().Store(vs_live + 4 * i, ucode[i] ^ (i + diff >= ucode.size() ? 0x10u : 0u));
           }
           c.w.Commit(kVs, 0, kDecl1, c.VsLoad(vs_live));
         }
       },
       {{"vertex/ucode_checked", 7}, {"vertex/ucode_identical", 0}, {"vertex/diff_words_buckets/1-2", 2},
        {"vertex/diff_words_buckets/3-6", 2}, {"vertex/diff_words_buckets/7-18", 2},
        {"vertex/diff_words_buckets/19+", 1}}},
      {"a live layout unlike the container's is not compared; a wrong address or size is not ok",
       [](Case& c) {
         auto [vs_live, ps_live] = c.MakePair();
         // Of the three IM_LOADs, only the last one, with the right address and the 25 words the
         // record then gives, is address-ok. The first two still match the container's layout and
         // are compared, giving the two checked and two identical.
         c.w.Commit(kVs, 0, kDecl1, ImLoad(0, vs_live + 4, 26));  // the address
         c.w.Commit(kVs, 0, kDecl1, ImLoad(0, vs_live, 25));      // the size
         // The live program record now says 25 words: layout differs, the IM_LOAD of 25 is right.
         const uint32_t record = kVs + 0x368 + kProgramRecord;
         c.w.g().Store(record + 4, 25 * 4);
         c.w.Commit(kVs, 0, kDecl1, ImLoad(0, vs_live, 25));
       },
       {{"vertex/im_loads", 3}, {"vertex/im_load_address_ok", 1}, {"vertex/ucode_layout_ok", 2},
        {"vertex/ucode_checked", 2}, {"vertex/ucode_identical", 2}}},
      {"one object under two declarations gets two fetch usages",
       [](Case& c) {
         // Slots read add up to 1 + 2 + 1 = 4: usage is kept per object and declaration, and a key
         // already seen is not scanned again.
         auto [vs_live, ps_live] = c.MakePair();
         c.w.Commit(kVs, 0, kDecl1, {});
         c.w.Draw();  // slot 95
         const std::vector<uint32_t> two = FetchMicrocode({95, 94});
         for (uint32_t i = 0; i < two.size(); ++i) c.w.g().Store(vs_live + 4 * i, two[i]);
         c.w.Commit(kVs, 0, kDecl2, {});
         c.w.Draw();  // scanned again under the new key: slots 95 and 94
         c.w.Commit(kVs, 0, kDecl1, {});
         c.w.Draw();  // the first key's usage, computed once: slot 95
       },
       {{"graphics/draws/vertex_fetch_slots_read", 4}}},
      {"an object registered again for another container keeps the usage computed under its key",
       [](Case& c) {
         // The usage stays under the same object and declaration key after the object is
         // registered again, so both draws read slot 95 only, 1 + 1 = 2.
         WriteObject(c.w.g(), kVs, true, kVsContainer);
         c.w.Create(Stage::kVertex, kVsContainer, kVs);
         c.w.Commit(kVs, 0, kDecl1, {});
         c.w.Draw();  // slot 95
         WriteObject(c.w.g(), kVs, true, kOtherVsContainer);
         c.w.Create(Stage::kVertex, kOtherVsContainer, kVs);
         c.w.Commit(kVs, 0, kDecl1, {});
         c.w.Draw();  // still slot 95 only, though the new microcode fetches two
       },
       {{"graphics/draws/vertex_fetch_slots_read", 2}, {"vertex/registered_draws", 2}}},
  };
  return rows;
}

// Each row gets its own Case and observer; stderr is captured only around the row's actions and
// the final report, so lines printed by Make are not counted.
TEST(ShaderObserver, CasesCountAsTheirReportSays) {
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.name);
    Case c;
    c.w.Make();
    testing::internal::CaptureStderr();
    row.run(c);
    // End returns the final report, read back as flat member paths.
    const FlatJson report = c.w.End();
    const std::string err = testing::internal::GetCapturedStderr();
    for (const auto& [path, value] : row.expect) EXPECT_EQ(report.U(path), value) << path;
    // Unregistered objects are told, the first 20 only.
    const uint64_t told = std::min<uint64_t>(report.U("unregistered_objects"), 20);
    EXPECT_EQ(CountLines(err, "was bound that the hooked creation functions never returned"), told) << err;
  }
}

TEST(ShaderObserver, TellsAnUnregisteredObjectByStageAndAddress) {
  Case c;
  c.w.Make();
  testing::internal::CaptureStderr();
  // Neither object was created, so each stage prints its own line, with the address in eight hex
  // digits and no prefix.
  c.w.Commit(0x40000100, 0x40000200, kDecl1, {});
  c.w.End();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("D3DOBS a vertex shader object 40000100 was bound that the hooked creation functions "
                             "never returned\n"));
  EXPECT_THAT(err, HasSubstr("D3DOBS a pixel shader object 40000200 was bound that the hooked creation functions "
                             "never returned\n"));
}

TEST(ShaderObserver, ReportsAContainerThePackLacksOnceWithItsContext) {
  Case c;
  c.w.Make();
  WriteObject(c.w.g(), kObject3, false, kOtherPsContainer);
  c.w.Create(Stage::kPixel, kOtherPsContainer, kObject3);
  // The same container created again through a second object prints no second line. The pack's
  // pair created below prints none at all.
  c.w.Create(Stage::kPixel, kOtherPsContainer, kObject3 + 0x10);
  c.MakePair();  // in the pack: no line
  c.w.End();
  const std::vector<std::string> lines = c.w.UnknownLines();
  ASSERT_EQ(lines.size(), 1u);
  char hash[20];
  // The hash is printed as 16 upper-case hex digits, zero-padded.
  std::snprintf(hash, sizeof hash, "%016llX", static_cast<unsigned long long>(c.other_ps_hash));
  // The size printed is the container's byte count: header, microcode offset and 4 bytes for each
  // of the 3 microcode words.
  const size_t bytes = kHeaderBytes + kMicrocodeOffset + 4 * FetchMicrocode({}, 3).size();
  // The line starts with a UTC timestamp, then the hash, stage, size and where the container and
  // object lie.
  EXPECT_THAT(lines[0], testing::MatchesRegex("[0-9T:-]+Z " + std::string(hash) + " ps " + std::to_string(bytes) +
                                              " d3d create, container at guest 10003000, object 20200000"));
}

TEST(ShaderObserver, ResolveTellsWhatIsBound) {
  Case c;
  c.w.Make();
  c.MakePair();
  // The pixel object bound here was never created, so its side resolves as unregistered with hash
  // 0 and no cache entry, while the vertex side resolves fully.
  c.w.Commit(kVs, kObject3, kDecl1, {});
  const zq6gfx::d3d::ResolvedShaders r = c.w.observer().Resolve(c.w.base(), ObserverWorld::kDevice);
  EXPECT_TRUE(r.vertex.registered);
  EXPECT_EQ(r.vertex.object, kVs);
  EXPECT_EQ(r.vertex.hash, c.vs_hash);
  EXPECT_TRUE(r.vertex.lookup.found);
  EXPECT_FALSE(r.pixel.registered);
  EXPECT_EQ(r.pixel.object, kObject3);
  EXPECT_EQ(r.pixel.hash, 0u);
  EXPECT_FALSE(r.pixel.lookup.found);
  c.w.End();
}

// ZQ6_D3D_DUMP_PATCHES: one patch twice and another once.
TEST(ShaderObserver, PrintsDistinctPatchesWithinTheBudget) {
  // One setting of the environment variable, with the patch lines and the too-large warning it
  // should give.
  struct Budget {
    std::optional<std::string> value;
    size_t lines;
    bool too_large;
  };
  // Unset, empty, non-numeric, zero and negative settings print nothing. A budget of 1 prints the
  // first patch only. A budget of 5 still prints 2, since only two distinct patches occur. A value
  // past the int range is clamped to 2147483647 with one warning and prints both.
  const Budget budgets[] = {{std::nullopt, 0, false}, {"", 0, false},  {"abc", 0, false},
                            {"0", 0, false},          {"-3", 0, false}, {"-99999999999", 0, false},
                            {"1", 1, false},          {"5", 2, false},  {"99999999999", 2, true}};
  for (const Budget& b : budgets) {
    SCOPED_TRACE(b.value.value_or("<unset>"));
    ScopedEnv env("ZQ6_D3D_DUMP_PATCHES", b.value);
    Case c;
    // Capture starts before Make, so a warning printed while the setting is read is caught.
    testing::internal::CaptureStderr();
    c.w.Make();
    auto [vs_live, ps_live] = c.MakePair();
    const std::vector<uint32_t> ucode = VsMicrocode();
    // Word 25 flipped in bit 0: the first patch. The two identical commits that follow print it
    // once.
    c.w.g().Store(vs_live + 4 * 25, ucode[25] ^ 1);
    c.w.Commit(kVs, 0, kDecl1, c.VsLoad(vs_live));
    c.w.Commit(kVs, 0, kDecl1, c.VsLoad(vs_live));
    // Word 24 is now also changed, in bit 31, which makes a second distinct patch covering both
    // words.
    c.w.g().Store(vs_live + 4 * 24, ucode[24] ^ 0x80000000u);
    c.w.Commit(kVs, 0, kDecl1, c.VsLoad(vs_live));
    c.w.End();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(CountLines(err, "D3DOBS patch of "), b.lines) << err;
    EXPECT_EQ(CountLines(err, "is too large: taken as 2147483647"), b.too_large ? 1u : 0u) << err;
    if (b.lines > 0) {
      char first[160];
      std::snprintf(first, sizeof first, "D3DOBS patch of vertex shader %016llX (26 words): [25: %08X -> %08X, xor 00000001]\n",
                    static_cast<unsigned long long>(c.vs_hash), ucode[25], ucode[25] ^ 1);
      EXPECT_THAT(err, HasSubstr(first));
    }
    if (b.lines > 1) {
      char second[200];
      // The second patch lists its changed words in index order, each with old value, new value
      // and the xor between them.
      std::snprintf(second, sizeof second,
                    "(26 words): [24: %08X -> %08X, xor 80000000] [25: %08X -> %08X, xor 00000001]\n", ucode[24],
                    ucode[24] ^ 0x80000000u, ucode[25], ucode[25] ^ 1);
      EXPECT_THAT(err, HasSubstr(second));
    }
  }
}

// Containers and records whose guest sums wrap in 32 bits or reach past the guest space: bad
// containers, never read outside it (the guest space has inaccessible guards on both sides).
TEST(ShaderObserver, ContainersReachingPastTheGuestSpaceAreBad) {
  Case c;
  c.w.Make();
  GuestSpace& g = c.w.g();
  struct Bad {
    const char* name;
    uint32_t at;
    uint32_t header, data, program;
  };
  // Six containers, each bad for a different reason: they reach past the top of the guest space,
  // an offset wraps in 32 bits, a size is above the limit, or the record lies past the header.
  const Bad bad[] = {
      {"header and data past the top", 0xFFFFF000, 0x40, 0x1000, 0x24},
      {"a program record offset that wraps", 0x10010000, 0x40, 0x10, 0xFFFFFFFC},
      {"a header word at the very top", 0xFFFFFFF0, 0x40, 0x10, 0x24},
      {"a header larger than the limit", 0x10020000, 0x1000001, 0x10, 0x24},
      {"data larger than the limit", 0x10030000, 0x40, 0x1000001, 0x24},
      {"a record past the header", 0x10040000, 0x40, 0x10, 0x3C},
  };
  for (const Bad& b : bad) {
    // The program record word sits at +24. Where that word would fall outside GuestSpace::kSpace,
    // only the first three words are stored, and the rest is left to the guards.
    if (uint64_t(b.at) + 28 <= GuestSpace::kSpace) {
      g.Store(b.at, kVertexMagic);
      g.Store(b.at + 4, b.header);
      g.Store(b.at + 8, b.data);
      g.Store(b.at + 24, b.program);
    } else {
      g.Store(b.at, kVertexMagic);
      g.Store(b.at + 4, b.header);
      g.Store(b.at + 8, b.data);
    }
    // All six are created through kObject3, yet each one counts only as a bad container.
    c.w.Create(Stage::kVertex, b.at, kObject3);
  }
  // A program record whose microcode range wraps: a container, with no microcode.
  WriteContainer(g, 0x10050000, kVertexMagic, VsMicrocode());
  // Overwrites the program record so that its microcode range wraps. The container stays valid, is
  // counted as created and simply has no microcode.
  g.Store(0x10050000 + kProgramRecord, 0xFFFFFFF0);
  c.w.Create(Stage::kVertex, 0x10050000, kVs);
  const FlatJson report = c.w.End();
  // One bad count for each entry in the table above, and the created count below is the
  // wrapping-record container alone.
  EXPECT_EQ(report.U("bad_containers"), std::size(bad));
  EXPECT_EQ(report.U("vertex/created"), 1u);
}

// Seeded garbage from the game: creations from random header words near the top of the guest space and
// commits with random objects, header blocks, declarations and command words. Nothing crashes, nothing is
// read outside the guest space, and what is counted adds up.
TEST(ShaderObserver, SeededGarbageIsCountedNotFollowed) {
  Case c;
  c.w.Make();
  GuestSpace& g = c.w.g();
  // A fixed seed makes each run draw the same garbage, so a failure can be repeated.
  std::mt19937 rng(20261215);
  auto word = [&] { return uint32_t(rng()); };
  auto small = [&](uint32_t limit) { return uint32_t(rng() % limit); };
  // Addresses in a few windows, the last at the top of the guest space.
  const uint32_t windows[] = {0x00010000, 0x50000000, 0xFFFF0000};
  // A word-aligned address within 64 KiB above one of the three window bases; the last window ends
  // at the top of the 32-bit space.
  auto address = [&] { return windows[small(3)] + (small(0x10000) & ~3u); };
  // Stores only words that lie wholly inside the guest space. The observer itself is still handed
  // addresses beyond it.
  auto store = [&](uint32_t at, uint32_t value) {
    if (uint64_t(at) + 4 <= GuestSpace::kSpace) g.Store(at, value);
  };
  // Sizes range from zero, through the exact limits, to values that wrap when added to an address.
  const uint32_t sizes[] = {0, 4, 0x24, 0x40, 0x1000, 0xFFFC, 0x1000000, 0xFFFFFFFC};
  uint64_t creations = 0;
  for (int round = 0; round < 3000; ++round) {
    // About half the rounds are creations, half commits.
    if (small(2) == 0) {
      const uint32_t at = address();
      // Half the time the magic is the pixel one, possibly with its low bit set; otherwise it is a
      // random word.
      store(at, small(2) ? (kPixelMagic | small(2)) : word());
      store(at + 4, sizes[small(8)]);
      store(at + 8, sizes[small(8)]);
      store(at + 24, small(2) ? 0x24 : word());
      store(at + 0x24, small(2) ? small(0x100) : word());
      store(at + 0x28, small(2) ? 4 * small(64) : word());
      // Every creation is tallied here, so the sum checked at the end must match whatever way the
      // observer takes it.
      c.w.Create(small(2) ? Stage::kVertex : Stage::kPixel, at, address());
      ++creations;
    } else {
      // Both objects get random pointers and program records at the offsets the observer follows,
      // or are left as they were.
      for (uint32_t object : {address(), address()}) {
        store(object + 0x20, address());
        store(object + 0x18, address());
        store(object + 0x368 + 24, small(2) ? 0x24 : word());
        store(object + 0x28 + 24, small(2) ? 0x24 : word());
      }
      // Mostly the test's device, otherwise a device address within the last 16 KiB, up to
      // 0xFFFFFFFC, so its words can lie past the top.
      const uint32_t device = small(4) ? ObserverWorld::kDevice : 0xFFFFC000 + 4 * small(0x1000);
      store(device + kVertexShaderWord, small(3) ? address() : 0);
      store(device + kPixelShaderWord, small(3) ? address() : 0);
      store(device + kDeclarationWord, word());
      const uint32_t commands = address();
      const uint32_t n = small(64);
      for (uint32_t i = 0; i < n; ++i) {
        // Two thirds of the command words come from one fixed pattern with random bits 16-17 and
        // 15; the rest are random. The word after each has bit 2 cleared, and the next pass
        // overwrites it.
        store(commands + 4 * i, small(3) ? (0xC0002700u | small(4) << 16 | small(2) << 15) : word());
        store(commands + 4 * i + 4, word() & ~4u);
      }
      // Usually the word before the commands, as the hook gives it. One time in eight it is
      // random, so the range can be unaligned, reversed or wrapping.
      const uint32_t before = small(8) ? commands - 4 : word();
      c.w.observer().OnDrawStateCommit(g.base(), device, before, before + 4 * n);
    }
  }
  const FlatJson report = c.w.End();
  // Each creation ends up in exactly one of the three counts.
  EXPECT_EQ(report.U("vertex/created") + report.U("pixel/created") + report.U("bad_containers"), creations);
  EXPECT_GT(report.U("bad_containers"), 0u);
  EXPECT_GT(report.U("vertex/im_loads") + report.U("pixel/im_loads"), 0u);
  for (const char* stage : {"vertex", "pixel"}) {
    const std::string s = stage;
    // Counts that are subsets of others must stay within them, whatever the garbage was.
    EXPECT_LE(report.U(s + "/registered_draws"), report.U(s + "/bound_draws"));
    EXPECT_LE(report.U(s + "/ucode_identical"), report.U(s + "/ucode_checked"));
  }
}

}  // namespace
}  // namespace zq6test::obs
