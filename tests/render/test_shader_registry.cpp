// The renderer's shader registry: registration by address and shape, address and immediate loads, the
// built-in immediate shaders, the unidentified-load line and dumps, and the shape hash.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "demo_shaders.h"
#include "gpu/shader_cache.h"
#include "os/guest_bytes.h"
#include "render/renderer_impl.h"
#include "support/forged_microcode.h"
#include "support/read_file.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

using zq6k::mem::LoadBE;
using zq6k::mem::StoreBE;
using zq6render::MicrocodeShapeHash;
using zq6render::Renderer;
using zq6render::VertexElementInfo;

// 512 MiB. This is also the top limit that the load size rule checks against.
constexpr uint64_t kPhysicalSize = 0x20000000;

// The guest's physical memory: 512 MiB, reserved lazily, followed by an inaccessible page.
class Physical {
 public:
  // Reserves one page more than the physical size with no access, then opens only the first 512
  // MiB for reading and writing. A read past the top therefore faults instead of landing in other
  // memory. MAP_NORESERVE means untouched pages cost nothing. If either call fails, base stays
  // null and SetUp stops the test.
  Physical() {
    void* p = mmap(nullptr, kPhysicalSize + 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p != MAP_FAILED && mprotect(p, kPhysicalSize, PROT_READ | PROT_WRITE) == 0) base = static_cast<uint8_t*>(p);
  }
  ~Physical() {
    // Unmaps the whole reservation, the guard page included.
    if (base) munmap(base, kPhysicalSize + 4096);
  }
  uint8_t* base = nullptr;
};

// The microcode of a demo container (host order).
std::vector<uint32_t> Microcode(const char* name) {
  // Within the named container, the word at the info offset is the microcode's offset inside the
  // data section, and the next word is its size in bytes. The words are read big-endian, so the
  // vector holds host-order values. An unknown name records a failure and returns an empty vector,
  // so the calling test goes on and fails on its own checks.
  for (const demo::shaders::Container& c : demo::shaders::kContainers) {
    if (std::strcmp(c.name, name) != 0) continue;
    const uint32_t info = zq6gfx::ShaderContainer::InfoOffset::Load(c.bytes);
    const uint32_t data = zq6gfx::ShaderContainer::DataOffset::Load(c.bytes);
    const uint32_t m = LoadBE<uint32_t>(c.bytes + info), g = LoadBE<uint32_t>(c.bytes + info + 4);
    std::vector<uint32_t> words(g / 4);
    for (size_t i = 0; i < words.size(); ++i) words[i] = LoadBE<uint32_t>(c.bytes + data + m + 4 * i);
    return words;
  }
  ADD_FAILURE() << "no demo container " << name;
  return {};
}

// The built-in immediate shaders' microcode: real instructions (the demo's) with three solved words.
std::vector<uint32_t> Builtin(uint64_t plain_hash, const char* prefix_of = "demo_ps") {
  // The helper changes three words of the demo microcode so that its plain hash comes out as
  // plain_hash. If that cannot be done, the expectation fails and an empty vector is returned.
  auto words = zq6test::ForgePlainHash(Microcode(prefix_of), plain_hash);
  EXPECT_TRUE(words);
  return words.value_or(std::vector<uint32_t>{});
}

class ShaderRegistry : public ::testing::Test {
 protected:
  // Every test needs the mapped memory, so the fixture stops if it is missing.
  void SetUp() override {
    ASSERT_NE(physical.base, nullptr);
    MakeRenderer();
  }
  // The renderer reads its environment switches when it is created. Tests that set a ScopedEnv
  // must therefore call this again to replace the fixture's renderer. Creation output is captured
  // and dropped.
  void MakeRenderer() {
    zq6render::Config config;
    config.memory.physical = physical.base;
    std::string error;
    testing::internal::CaptureStderr();
    renderer = Renderer::Create(config, &error);
    testing::internal::GetCapturedStderr();
  }
  Renderer::Impl& impl() { return *renderer->impl(); }
  // Writes each word big-endian, as guest memory holds it, at a physical offset. There is no
  // bounds check, so callers must stay below kPhysicalSize.
  void StoreWords(uint32_t address, const std::vector<uint32_t>& words) {
    for (size_t i = 0; i < words.size(); ++i) StoreBE<uint32_t>(physical.base + address + 4 * i, words[i]);
  }

  Physical physical;
  std::unique_ptr<Renderer> renderer;
};

// Both hashes start from the same basis, so no words gives the basis itself. Each word is XORed in
// and the result is then multiplied by 0x100000001B3, as the one-word case shows.
TEST(ShapeHash, OfNoWordsIsTheBasis) {
  EXPECT_EQ(MicrocodeShapeHash(nullptr, 0), 0x14650FB0739D0383ull);
  EXPECT_EQ(zq6render::MicrocodePlainHash(nullptr, 0), 0x14650FB0739D0383ull);
  const uint32_t one = 7;
  EXPECT_EQ(zq6render::MicrocodePlainHash(&one, 1), (0x14650FB0739D0383ull ^ 7) * 0x100000001B3ull);
}

// demo_vs and demo_vs_moved have the same length but different words. The shape hash ignores the
// words where they differ, while the plain hash does not. The pixel shader and a shortened copy
// each get a different shape hash.
TEST(ShapeHash, MicrocodesDifferingOnlyInVertexFetchesShareIt) {
  const auto vs = Microcode("demo_vs"), moved = Microcode("demo_vs_moved"), ps = Microcode("demo_ps");
  ASSERT_EQ(vs.size(), moved.size());
  ASSERT_NE(vs, moved);
  EXPECT_EQ(MicrocodeShapeHash(vs.data(), vs.size()), MicrocodeShapeHash(moved.data(), moved.size()));
  EXPECT_NE(zq6render::MicrocodePlainHash(vs.data(), vs.size()),
            zq6render::MicrocodePlainHash(moved.data(), moved.size()));
  EXPECT_NE(MicrocodeShapeHash(vs.data(), vs.size()), MicrocodeShapeHash(ps.data(), ps.size()));
  // The count is part of the shape.
  EXPECT_NE(MicrocodeShapeHash(vs.data(), vs.size() - 1), MicrocodeShapeHash(vs.data(), vs.size()));
}

TEST_F(ShaderRegistry, AnAddressLoadTakesTheRegisteredInfoAndCopiesTheMicrocode) {
  const auto words = Microcode("demo_vs");
  StoreWords(0x2000, words);
  // The arguments are the address, the info hash, the is-vertex flag, the vertex elements and a
  // shape hash. A shape of 0 registers by address only.
  renderer->RegisterShader(0x2000, 0xAAAA, true, {{3, 0, 0, 0, 0, 0}}, 0);
  // Type 0 fills active_vs. The info is the registered entry. The guest words are copied at load
  // time into loaded_words, and scanned is cleared so a later refresh scans them.
  renderer->OnShaderLoad(0, 0x2000, uint32_t(words.size()));
  const zq6render::ActiveShader& vs = impl().active_vs;
  ASSERT_NE(vs.info, nullptr);
  EXPECT_EQ(vs.info->hash, 0xAAAAu);
  EXPECT_EQ(vs.info->elements.size(), 1u);
  EXPECT_EQ(vs.address, 0x2000u);
  EXPECT_EQ(vs.dwords, words.size());
  EXPECT_FALSE(vs.immediate);
  EXPECT_FALSE(vs.scanned);
  EXPECT_EQ(vs.loaded_words, words);
  EXPECT_EQ(impl().active_ps.info, nullptr);  // type 0 is the vertex shader

  // A pixel load (any type but 0) at an unregistered address: no info, nothing copied.
  renderer->OnShaderLoad(7, 0x3000, 8);
  EXPECT_EQ(impl().active_ps.info, nullptr);
  EXPECT_EQ(impl().active_ps.address, 0x3000u);
  EXPECT_TRUE(impl().active_ps.loaded_words.empty());
}

// Registering the same address again replaces the entry that later loads find. The info the active
// shader already holds is a shared pointer, so it keeps the first hash until the next load.
TEST_F(ShaderRegistry, AReRegistrationChangesLaterLoadsOnly) {
  renderer->RegisterShader(0x4000, 1, true, {}, 0);
  renderer->OnShaderLoad(0, 0x4000, 4);
  const auto first = impl().active_vs.info;
  renderer->RegisterShader(0x4000, 2, true, {}, 0);
  EXPECT_EQ(impl().active_vs.info, first);
  EXPECT_EQ(first->hash, 1u);  // still alive, held by the active shader
  renderer->OnShaderLoad(0, 0x4000, 4);
  EXPECT_EQ(impl().active_vs.info->hash, 2u);
}

// A load copies words only when dwords is between 1 and 4096 and the words end at or below 512
// MiB. 0x1FFFF000 has 0x1000 bytes, or 1024 words, below the top, so 1025 is rejected. Rejected
// loads still set the info and dwords.
TEST_F(ShaderRegistry, LoadsOutsideTheSizeRuleSetTheShaderButCopyNothing) {
  renderer->RegisterShader(0x1FFFF000, 5, false, {}, 0);
  renderer->RegisterShader(0x1000, 6, false, {}, 0);
  struct Row {
    uint32_t address, dwords;
    size_t copied;
  };
  for (const Row& row : {Row{0x1000, 0, 0}, Row{0x1000, 4097, 0}, Row{0x1000, 4096, 4096}, Row{0x1FFFF000, 1024, 1024},
                         Row{0x1FFFF000, 1025, 0}}) {
    renderer->OnShaderLoad(1, row.address, row.dwords);
    ASSERT_NE(impl().active_ps.info, nullptr);
    EXPECT_EQ(impl().active_ps.dwords, row.dwords);
    EXPECT_EQ(impl().active_ps.loaded_words.size(), row.copied) << std::hex << row.address << " " << row.dwords;
  }
}

// demo_vs and demo_vs_moved have the same shape hash, so both registrations land on one shape. The
// later one (0x22) is what an immediate load of demo_vs finds. An immediate load has address 0 and
// keeps its words in both words and loaded_words.
TEST_F(ShaderRegistry, ImmediateLoadsFindTheShapeAndTheLaterRegistrationWins) {
  const auto vs = Microcode("demo_vs"), moved = Microcode("demo_vs_moved");
  const uint64_t shape = MicrocodeShapeHash(vs.data(), vs.size());
  renderer->RegisterShader(0x2000, 0x11, true, {}, shape);
  renderer->RegisterShader(0x3000, 0x22, true, {}, MicrocodeShapeHash(moved.data(), moved.size()));
  renderer->OnShaderLoadImmediate(0, vs.data(), uint32_t(vs.size()));
  const zq6render::ActiveShader& active = impl().active_vs;
  ASSERT_NE(active.info, nullptr);
  EXPECT_EQ(active.info->hash, 0x22u);
  EXPECT_TRUE(active.immediate);
  EXPECT_EQ(active.address, 0u);
  EXPECT_EQ(active.words, vs);
  EXPECT_EQ(active.loaded_words, vs);
  // The address map still tells them apart.
  renderer->OnShaderLoad(0, 0x2000, 4);
  EXPECT_EQ(impl().active_vs.info->hash, 0x11u);
  EXPECT_EQ(impl().loads.immediate_loads.load(), 1u);
}

// Built-in immediate shaders are matched by plain hash together with type. The two vertex ones
// match type 0 only and the pixel one matches type 1 only. A hash of 0 in a row means no info is
// expected. The expected elements are compared byte for byte.
TEST_F(ShaderRegistry, TheThreeBuiltInImmediateShadersAreRecognised) {
  struct Row {
    uint32_t type;
    uint64_t plain;
    uint64_t hash;  // 0: not recognised
    bool is_vertex;
    std::vector<VertexElementInfo> elements;
  };
  const Row rows[] = {
      {0, 0x1443297898A19A76ull, 0xB171000000000001ull, true, {{3, 0, 0, 1, 0, 0x0A88}, {4, 10, 0, 0, 0, 0x0688}}},
      {0, 0x2633A3A81DFFE897ull, 0xB171000000000002ull, true, {{2, 0, 0, 0, 0, 0x0B48}}},
      {1, 0xDB8EA0EB7FC160B9ull, 0xB171000000000003ull, false, {}},
      {1, 0x2633A3A81DFFE897ull, 0, false, {}},  // a vertex built-in sent as a pixel shader
      {5, 0xDB8EA0EB7FC160B9ull, 0, false, {}},  // the pixel built-in is type 1 only
      {0, 0xDB8EA0EB7FC160B9ull, 0, false, {}},
      {1, 0x1443297898A19A76ull, 0, false, {}},
  };
  testing::internal::CaptureStderr();
  for (const Row& row : rows) {
    const auto words = Builtin(row.plain);
    ASSERT_EQ(zq6render::MicrocodePlainHash(words.data(), words.size()), row.plain);
    renderer->OnShaderLoadImmediate(row.type, words.data(), uint32_t(words.size()));
    const zq6render::ActiveShader& active = row.type == 0 ? impl().active_vs : impl().active_ps;
    // An unrecognised row leaves the matching slot's info null, for the vertex or pixel slot as
    // the type decides.
    if (row.hash == 0) {
      EXPECT_EQ(active.info, nullptr) << std::hex << row.plain;
      continue;
    }
    ASSERT_NE(active.info, nullptr) << std::hex << row.plain;
    EXPECT_EQ(active.info->hash, row.hash);
    EXPECT_EQ(active.info->is_vertex, row.is_vertex);
    ASSERT_EQ(active.info->elements.size(), row.elements.size());
    for (size_t i = 0; i < row.elements.size(); ++i) {
      EXPECT_EQ(std::memcmp(&active.info->elements[i], &row.elements[i], sizeof(VertexElementInfo)), 0);
    }
  }
  const std::string err = testing::internal::GetCapturedStderr();
  // There are four rows with hash 0, and each prints one unidentified line.
  EXPECT_EQ(impl().loads.unidentified_immediate.load(), 4u);
  // The four that were not recognised printed the unidentified line.
  size_t lines = 0;
  // Each hit moves at one byte forward, so the same line is not found again while every later one
  // still is.
  for (size_t at = 0; (at = err.find("RENDER unidentified IM_LOAD_IMMEDIATE: ", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 4u);
}

// The dump prefix is read at creation, so the renderer is made again after the switch is set.
TEST_F(ShaderRegistry, UnidentifiedLoadsPrintTwelveAndDumpEachNewHashOnce) {
  zq6test::TempDir dir("shader-registry");
  const std::string prefix = (dir.path() / "builtin").string();
  zq6test::ScopedEnv env("ZQ6_RENDER_DUMP_BUILTIN", prefix);
  MakeRenderer();

  const auto ps = Microcode("demo_ps");
  testing::internal::CaptureStderr();
  // Twelve loads of the same words, then a thirteenth of new words, then the first words again.
  for (int i = 0; i < 12; ++i) renderer->OnShaderLoadImmediate(1, ps.data(), uint32_t(ps.size()));
  std::vector<uint32_t> other = ps;
  other.push_back(0x12345678);
  renderer->OnShaderLoadImmediate(1, other.data(), uint32_t(other.size()));
  renderer->OnShaderLoadImmediate(1, ps.data(), uint32_t(ps.size()));
  const std::string err = testing::internal::GetCapturedStderr();

  // All 14 loads are counted, but only the first twelve print a line. The thirteenth, with new
  // words, and the fourteenth, a repeat, do not print.
  EXPECT_EQ(impl().loads.unidentified_immediate.load(), 14u);
  EXPECT_EQ(impl().loads.immediate_loads.load(), 14u);
  size_t lines = 0;
  for (size_t at = 0; (at = err.find("RENDER unidentified IM_LOAD_IMMEDIATE: ", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 12u);
  char first[256];
  // Only the start and the end of the line are checked, and what sits between them is left open. A
  // pixel shader reports 0 vertex fetches. The end gives the first four words and the shape hash.
  std::snprintf(first, sizeof first,
                "RENDER unidentified IM_LOAD_IMMEDIATE: type 1, %zu dwords, 0 vertex fetches, ", ps.size());
  EXPECT_NE(err.find(first), std::string::npos) << err;
  char tail[128];
  std::snprintf(tail, sizeof tail, "first dwords %08X %08X %08X %08X, shape %016llX\n", ps[0], ps[1], ps[2], ps[3],
                (unsigned long long)MicrocodeShapeHash(ps.data(), ps.size()));
  EXPECT_NE(err.find(tail), std::string::npos) << err;

  // One file per new plain hash, the thirteenth load's included.
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 2u);
  char name[64];
  // The name is the prefix, then "_t" and the type, then the 16-digit plain hash and ".bin". The
  // file holds the words in host order, 4 bytes each.
  std::snprintf(name, sizeof name, "builtin_t1_%016llX.bin",
                (unsigned long long)zq6render::MicrocodePlainHash(other.data(), other.size()));
  const std::string bytes = zq6test::ReadWhole(dir.path() / name);
  ASSERT_EQ(bytes.size(), 4 * other.size());
  EXPECT_EQ(std::memcmp(bytes.data(), other.data(), bytes.size()), 0);  // host order
}

// Set but empty, the prefix is empty: the dumps go to the working folder, named from "_t" on.
TEST_F(ShaderRegistry, AnEmptyDumpPrefixDumpsIntoTheWorkingFolder) {
  zq6test::TempDir dir("shader-registry-cwd");
  const std::filesystem::path previous = std::filesystem::current_path();
  // The working folder belongs to the whole process. It is switched before the renderer is made
  // and restored before the checks, so later tests and the temporary folder's removal see the
  // previous one.
  std::filesystem::current_path(dir.path());
  zq6test::ScopedEnv env("ZQ6_RENDER_DUMP_BUILTIN", "");
  MakeRenderer();
  const auto ps = Microcode("demo_ps");
  testing::internal::CaptureStderr();
  renderer->OnShaderLoadImmediate(1, ps.data(), uint32_t(ps.size()));
  testing::internal::GetCapturedStderr();
  std::filesystem::current_path(previous);
  char name[64];
  std::snprintf(name, sizeof name, "_t1_%016llX.bin",
                (unsigned long long)zq6render::MicrocodePlainHash(ps.data(), ps.size()));
  EXPECT_EQ(zq6test::ReadWhole(dir.path() / name).size(), 4 * ps.size());
}

// If the dump cannot be written, the load still completes: it is counted and its words are kept.
TEST_F(ShaderRegistry, ADumpFolderThatCannotBeWrittenIsSkipped) {
  zq6test::ScopedEnv env("ZQ6_RENDER_DUMP_BUILTIN", "/nonexistent-folder/zq6/builtin");
  MakeRenderer();
  const auto ps = Microcode("demo_ps");
  testing::internal::CaptureStderr();
  renderer->OnShaderLoadImmediate(1, ps.data(), uint32_t(ps.size()));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(impl().loads.unidentified_immediate.load(), 1u);
  EXPECT_EQ(impl().active_ps.words, ps);
}

// A shape is registered for exactly these 4097 words, yet the immediate load does not look it up
// because it is over 4096 words. The words are still stored.
TEST_F(ShaderRegistry, ImmediateLoadsOfNoneOrTooManyWordsAreNotLookedUp) {
  const std::vector<uint32_t> many(4097, 0);
  renderer->RegisterShader(0x1000, 9, false, {}, MicrocodeShapeHash(many.data(), many.size()));
  testing::internal::CaptureStderr();
  renderer->OnShaderLoadImmediate(1, many.data(), 4097);
  EXPECT_EQ(impl().active_ps.info, nullptr);
  EXPECT_EQ(impl().active_ps.words.size(), 4097u);
  // A load of no words clears the pixel shader: null info, 0 dwords and no words.
  renderer->OnShaderLoadImmediate(1, nullptr, 0);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(impl().active_ps.info, nullptr);
  EXPECT_EQ(impl().active_ps.dwords, 0u);
  EXPECT_TRUE(impl().active_ps.words.empty());
}

TEST_F(ShaderRegistry, LoadStatisticsCountVertexLoadsAndChangedMicrocode) {
  // The vertex-load statistics are kept only with this switch set at creation.
  zq6test::ScopedEnv env("ZQ6_RENDER_LOAD_STATS", "1");
  MakeRenderer();
  const auto vs = Microcode("demo_vs"), moved = Microcode("demo_vs_moved");
  renderer->RegisterShader(0x2000, 1, true, {}, 0);
  StoreWords(0x2000, vs);
  renderer->OnShaderLoad(0, 0x2000, uint32_t(vs.size()));
  renderer->OnShaderLoad(0, 0x2000, uint32_t(vs.size()));
  StoreWords(0x2000, moved);
  // Each vertex load at an address is compared with the words of the one before it. The first two
  // loads match, and the third sees demo_vs_moved, so exactly one change is counted. The pixel
  // load after it adds to neither count.
  renderer->OnShaderLoad(0, 0x2000, uint32_t(vs.size()));
  renderer->OnShaderLoad(1, 0x2000, uint32_t(vs.size()));  // pixel loads are not counted
  EXPECT_EQ(impl().loads.vertex_loads.load(), 3u);
  EXPECT_EQ(impl().loads.changed_microcode.load(), 1u);
}

TEST_F(ShaderRegistry, LoadsWriteTheirTraceLines) {
  zq6test::TempDir dir("shader-registry");
  const auto path = dir.path() / "trace.txt";
  zq6render::Config config;
  config.memory.physical = physical.base;
  config.trace_path = path.string();
  config.trace_frames = 1;
  std::string error;
  testing::internal::CaptureStderr();
  renderer = Renderer::Create(config, &error);
  // Address loads write "L" lines carrying the registered hash, or zeros when the address is
  // unregistered. Immediate loads write "LI" lines carrying the built-in's hash, or zeros when
  // unrecognised. Resetting the renderer closes the trace before it is read.
  renderer->RegisterShader(0x2000, 0xABCDEF0123456789ull, true, {}, 0);
  renderer->OnShaderLoad(0, 0x2000, 12);
  renderer->OnShaderLoad(1, 0x5000, 3);
  const auto words = Builtin(0x1443297898A19A76ull);
  renderer->OnShaderLoadImmediate(0, words.data(), uint32_t(words.size()));
  const uint32_t odd[2] = {1, 2};
  renderer->OnShaderLoadImmediate(1, odd, 2);
  renderer.reset();
  testing::internal::GetCapturedStderr();
  const std::string trace = zq6test::ReadWhole(path);
  EXPECT_EQ(trace, "L type=0 addr=00002000 size=12 hash=ABCDEF0123456789\n"
                   "L type=1 addr=00005000 size=3 hash=0000000000000000\n"
                   "LI type=0 size=" + std::to_string(words.size()) + " hash=B171000000000001\n"
                   "LI type=1 size=2 hash=0000000000000000\n");
}

// Game threads register while "zq6-gpu" loads: run under ThreadSanitizer.
TEST_F(ShaderRegistry, RegistrationsFromSeveralThreadsWhileLoadsRun) {
  // One thread loads, alternating types over eight addresses and one immediate load, and reads the
  // active info's elements. Four threads register 2000 entries each at the same addresses, and
  // every third entry carries demo_vs's shape.
  const auto vs = Microcode("demo_vs");
  const uint64_t shape = MicrocodeShapeHash(vs.data(), vs.size());
  std::atomic<bool> stop{false};
  testing::internal::CaptureStderr();  // loads before the first registration are unidentified
  std::thread loader([&] {
    uint32_t round = 0;
    while (!stop.load()) {
      renderer->OnShaderLoad(round & 1, 0x1000 + 0x100 * (round % 8), 16);
      renderer->OnShaderLoadImmediate(0, vs.data(), uint32_t(vs.size()));
      if (impl().active_vs.info) (void)impl().active_vs.info->elements.size();
      ++round;
    }
  });
  std::vector<std::thread> registrars;
  for (uint32_t t = 0; t < 4; ++t) {
    registrars.emplace_back([&, t] {
      for (uint32_t i = 0; i < 2000; ++i) {
        renderer->RegisterShader(0x1000 + 0x100 * (i % 8), (uint64_t(t) << 32) | i, true, {{1, 0, 0, 0, 0, 0}},
                                 i % 3 == 0 ? shape : 0);
      }
    });
  }
  for (std::thread& t : registrars) t.join();
  stop.store(true);
  // The loader is joined before the main thread touches active_vs, so only the final load is
  // checked here. Every entry carrying the shape has one element, so whichever one won gives a
  // size of 1.
  loader.join();
  testing::internal::GetCapturedStderr();
  renderer->OnShaderLoadImmediate(0, vs.data(), uint32_t(vs.size()));
  ASSERT_NE(impl().active_vs.info, nullptr);
  EXPECT_EQ(impl().active_vs.info->elements.size(), 1u);
}

}  // namespace
