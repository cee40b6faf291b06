// The 47 D3D hooks over test originals placed in the table their trampolines jump through, with a
// recording observer and a recording probe.
#include "diagnostics/d3d_hooks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/d3d_probe.h"
#include "os/guest_bytes.h"
#include "rt/boundary.h"

namespace {

using namespace zq6gfx::d3d;

// The hooks as the override list has them: slot, replacement, guest address.
struct Slot {
  uint32_t slot;
  PPCFunc* hook;
  uint32_t address;
};
// Collects the override list's entries whose kind is d3d, in list order, so the i-th entry here
// can be matched with row i of HookTable.
std::vector<Slot> D3DSlots() {
  std::vector<Slot> slots;
// The kind token is stringized and compared as text; entries of any other kind expand to an if
// whose body never runs.
#define ZQ6_TEST_D3D_SLOT(slot, name, address, kind) \
  if (std::string_view(#kind) == "d3d") slots.push_back({slot, &name, address});
  ZQ6_OVERRIDE_LIST(ZQ6_TEST_D3D_SLOT)
#undef ZQ6_TEST_D3D_SLOT
  return slots;
}

// ---- the table -----------------------------------------------------------------------------------

TEST(D3DHookTable, HoldsThe47FunctionsWithTheirGroupsAndKinds) {
  using G = HookGroup;
  // Maps each guest address to its expected group and kind; the two shader creations and the
  // commit keep a default kind that is never compared, since only kCall rows check it below.
  std::map<uint32_t, std::pair<G, Api>> expected = {
      {0x823CBE80, {G::kVertexShaderCreation, {}}},   {0x823CBD70, {G::kPixelShaderCreation, {}}},
      {0x823D4CC8, {G::kDrawStateCommit, {}}},        {0x823CA620, {G::kCall, Api::SetVertexDeclaration}},
      {0x823CBF70, {G::kCall, Api::SetFVF}},          {0x823CA638, {G::kCall, Api::CreateVertexDeclaration}},
      {0x823C3C68, {G::kCall, Api::CreateVertexBuffer}}, {0x823C3D90, {G::kCall, Api::CreateIndexBuffer}},
      {0x823BFE20, {G::kCall, Api::SetStreamSource}}, {0x823BFFC8, {G::kCall, Api::SetIndices}},
      {0x823BD238, {G::kCall, Api::CreateTexture}},   {0x823BCBD8, {G::kCall, Api::CreateTextureHeader}},
      {0x823BD358, {G::kCall, Api::CreateSurface}},   {0x823BD580, {G::kCall, Api::SetTexture}},
      {0x823C0718, {G::kCall, Api::SetRenderTarget}}, {0x823C0A80, {G::kCall, Api::SetDepthStencilSurface}},
      {0x823C2770, {G::kCall, Api::Resolve}},         {0x823C1EA8, {G::kCall, Api::Clear}},
      {0x823CF950, {G::kCall, Api::Swap}},            {0x823C7A08, {G::kCall, Api::DrawVertices}},
      {0x823C7DF0, {G::kCall, Api::DrawIndexedVertices}}, {0x823C74D8, {G::kCall, Api::DrawIndexedVerticesUP}},
      {0x823C6FB8, {G::kCall, Api::BeginVertices}},   {0x823C7458, {G::kCall, Api::EndVertices}},
      {0x823C3D30, {G::kCall, Api::LockVertexBuffer}}, {0x823C3E40, {G::kCall, Api::LockIndexBuffer}},
      {0x823BCA80, {G::kCall, Api::TextureLevelAddress}},
  };
  // The twenty SetSamplerState addresses join the 27 above; a repeated address would overwrite an
  // entry and fail the size check of 47.
  for (uint32_t address : {0x823BF2F0, 0x823BF3E0, 0x823BF478, 0x823BF568, 0x823BF600, 0x823BF658, 0x823BF6F0,
                           0x823BF768, 0x823BF7C8, 0x823BF810, 0x823BF870, 0x823BF8B0, 0x823BF930, 0x823BF9B0,
                           0x823BFA20, 0x823BFA70, 0x823BFAC0, 0x823BFB10, 0x823BFB68, 0x823BFBC0}) {
    expected[address] = {G::kCall, Api::SetSamplerState};
  }
  ASSERT_EQ(expected.size(), 47u);

  const std::span<const HookRow> table = HookTable();
  ASSERT_EQ(table.size(), 47u);
  const std::vector<Slot> slots = D3DSlots();
  ASSERT_EQ(slots.size(), 47u);
  // Row i must carry the address of the i-th d3d slot, so the hook table and the override list
  // stay in one order.
  for (size_t i = 0; i < table.size(); ++i) {
    const HookRow& row = table[i];
    EXPECT_EQ(row.address, slots[i].address) << i;
    // Asserted rather than expected: expected[...] on a missing key would insert a default entry
    // and the checks would then compare against it.
    ASSERT_TRUE(expected.count(row.address)) << std::hex << row.address;
    EXPECT_EQ(row.group, expected[row.address].first) << std::hex << row.address;
    if (row.group == G::kCall) {
      EXPECT_EQ(row.api, expected[row.address].second) << std::hex << row.address;
    }
  }
}

TEST(D3DHookTable, KindsAreNamedAsTheirEnumerators) {
  const char* const names[] = {
      "SetVertexDeclaration", "SetFVF", "CreateVertexDeclaration", "CreateVertexBuffer", "CreateIndexBuffer",
      "SetStreamSource", "SetIndices", "CreateTexture", "CreateTextureHeader", "CreateSurface", "SetTexture",
      "SetSamplerState", "SetRenderTarget", "SetDepthStencilSurface", "Resolve", "Clear", "Swap", "DrawVertices",
      "DrawIndexedVertices", "DrawIndexedVerticesUP", "BeginVertices", "EndVertices", "LockVertexBuffer",
      "LockIndexBuffer", "TextureLevelAddress"};
  static_assert(std::size(names) == kApiCount);
  for (int i = 0; i < kApiCount; ++i) EXPECT_STREQ(ApiName(Api(i)), names[i]);
  // With 25 names, Api(25) is one past the last kind, so ApiName answers its fallback string.
  EXPECT_STREQ(ApiName(Api(25)), "?");
  EXPECT_STREQ(ApiName(Api::DrawIndexedVerticesUP), "DrawIndexedVerticesUP");
}

// ---- the hooks -----------------------------------------------------------------------------------

constexpr uint32_t kDevice = 0x2000;
// Both are byte offsets into the fixture's 64 KiB memory; kDevice's position is the big-endian
// 32-bit field at byte 48 of the device.
constexpr uint32_t kContainer = 0x3000;
using PositionWord = zq6k::mem::BEField<uint32_t, 48>;

// What every hook's test original does: counts, moves the device's command position when r3 is the
// device, and leaves results in r3 and other registers.
std::atomic<int> g_original_runs{0};
// Set by each test; when empty, TestOriginal only counts the run.
std::function<void(PPCContext&, uint8_t*)> g_original_body;

void TestOriginal(PPCContext& ctx, uint8_t* base) {
  g_original_runs.fetch_add(1);
  if (g_original_body) g_original_body(ctx, base);
}

void MovingOriginal(PPCContext& ctx, uint8_t* base) {
  // Moves the position from 0x100 to 0x140 when r3 holds kDevice, which the commit and call tests
  // read back as before and after.
  if (ctx.r3.u32 == kDevice) PositionWord::Store(base + kDevice, PositionWord::Load(base + kDevice) + 0x40);
  // The low word becomes arg0 + 0x111, e.g. 0x2000 gives 0x2111, with all ones above it, so a hook
  // that rebuilds r3 from its low word alone changes the context and fails the memcmp.
  ctx.r3.u64 = 0xFFFFFFFF00000000ull | (ctx.r3.u32 + 0x111);  // high word too: nothing may touch it
  // Set values in r4, r11, f1 and cr0 let the whole-context comparison catch a hook that touches
  // any of them after the original.
  ctx.r4.u64 = 0x4444;
  ctx.r11.u64 = 0xBBBB;
  ctx.f1.f64 = 2.5;
  ctx.cr0.eq = 1;
}

// One notice of any kind: for a shader creation a and b hold container and created shader, for a
// commit a, b and c hold device, position before and position after; call holds a full Call.
struct Notice {
  std::string what;
  Stage stage = Stage::kVertex;
  uint32_t a = 0, b = 0, c = 0;
  Call call{};
};

class RecordingObserver : public Observer {
 public:
  // When given, order is a log shared with a RecordingProbe, so a test can check how observer and
  // probe notices interleave.
  explicit RecordingObserver(std::vector<std::string>* order = nullptr) : order_(order) {}
  void OnShaderCreated(uint8_t*, Stage stage, uint32_t container, uint32_t shader) override {
    Add({"shader", stage, container, shader});
  }
  void OnDrawStateCommit(uint8_t*, uint32_t device, uint32_t before, uint32_t after) override {
    Add({"commit", {}, device, before, after});
  }
  void OnCall(uint8_t*, const Call& call) override {
    Notice n{"call"};
    n.call = call;
    Add(n);
  }
  std::vector<Notice> notices;

 private:
  void Add(const Notice& n) {
    notices.push_back(n);
    if (order_) order_->push_back("observer " + n.what);
  }
  std::vector<std::string>* order_;
};

class RecordingProbe : public TestProbe {
 public:
  explicit RecordingProbe(std::vector<std::string>* order) : order_(order) {}
  uint32_t IndexOf(uint32_t address) override {
    order_->push_back("index");
    // Each probed address maps to its low 16 bits, e.g. 0x823C7A08 to 0x7A08; only the address set
    // in unprobed answers kNotProbed.
    return address == unprobed ? kNotProbed : address & 0xFFFF;
  }
  void Enter(uint32_t index, const ProbeArgs& args, const uint8_t*) override {
    order_->push_back("enter " + std::to_string(index));
    enter_args = args;
  }
  void Leave(uint32_t index, uint32_t result, const ProbeArgs& args, const uint8_t*) override {
    order_->push_back("leave " + std::to_string(index) + " " + std::to_string(result));
    leave_args = args;
  }
  void SetDevice(uint32_t device) override { order_->push_back("device " + std::to_string(device)); }
  void FrameMark(const ProbeArgs&, const uint8_t*) override { order_->push_back("frame"); }

  uint32_t unprobed = 0;
  ProbeArgs enter_args{}, leave_args{};

 private:
  std::vector<std::string>* order_;
};

class D3DHooks : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every d3d slot's trampoline target becomes TestOriginal, whose body defaults to
    // MovingOriginal, and the device's position starts at 0x100.
    for (const Slot& s : slots_) zq6h_originals[s.slot] = &TestOriginal;
    g_original_runs = 0;
    g_original_body = MovingOriginal;
    PositionWord::Store(base() + kDevice, 0x100);
  }
  void TearDown() override {
    SetObserver(nullptr);
    InstallTestProbe(nullptr);
    g_original_body = nullptr;
    // Clears the whole originals table, not only the d3d slots, so no test original stays
    // reachable after the fixture.
    std::fill(std::begin(zq6h_originals), std::end(zq6h_originals), nullptr);
  }

  uint8_t* base() { return memory_.data(); }

  // Fills r3 to r10 with 0x700000010 + i, so Call.args, which keep only the low words, read 0x10 +
  // i; then sets r3 and f1 = 1.25, which the Clear test expects back.
  PPCContext Context(uint32_t r3) {
    PPCContext ctx{};
    PPCRegister* args[] = {&ctx.r3, &ctx.r4, &ctx.r5, &ctx.r6, &ctx.r7, &ctx.r8, &ctx.r9, &ctx.r10};
    for (uint32_t i = 0; i < 8; ++i) args[i]->u64 = 0x700000000ull + 0x10 + i;
    ctx.r3.u64 = r3;
    ctx.f1.f64 = 1.25;
    return ctx;
  }

  // Runs the hook of the guest address with r3 = arg0; returns the context it left.
  PPCContext Run(uint32_t address, uint32_t r3) {
    PPCContext ctx = Context(r3);
    Hook(address)(ctx, base());
    return ctx;
  }

  // Linear search over the d3d slots; an address not among them records a test failure.
  PPCFunc* Hook(uint32_t address) const {
    for (const Slot& s : slots_) {
      if (s.address == address) return s.hook;
    }
    ADD_FAILURE() << std::hex << address << " is no D3D hook";
    return nullptr;
  }

  const std::vector<Slot> slots_ = D3DSlots();
  std::vector<uint8_t> memory_ = std::vector<uint8_t>(0x10000);
};

// With or without an observer and the probe, each hook leaves exactly the context its original left.
TEST_F(D3DHooks, NoHookChangesARegisterItsOriginalLeft) {
  RecordingObserver observer;
  std::vector<std::string> order;
  RecordingProbe probe(&order);
  // Setting 0 runs with neither, 1 with the observer, 2 with observer and probe; the observer
  // hears only settings 1 and 2, hence 2 * 47 notices at the end.
  for (int setting = 0; setting < 3; ++setting) {
    SetObserver(setting >= 1 ? &observer : nullptr);
    InstallTestProbe(setting == 2 ? &probe : nullptr);
    for (const Slot& s : slots_) {
      // The position is reset before building the expected context and again before the hook, so
      // both runs start from 0x100.
      PositionWord::Store(base() + kDevice, 0x100);
      PPCContext expected = Context(kDevice);
      MovingOriginal(expected, base());
      PositionWord::Store(base() + kDevice, 0x100);
      g_original_runs = 0;
      PPCContext ctx = Context(kDevice);
      s.hook(ctx, base());
      EXPECT_EQ(g_original_runs, 1) << std::hex << s.address;
      // memcmp covers every register, including the high words, f1 and cr0 that MovingOriginal
      // sets.
      EXPECT_EQ(std::memcmp(&ctx, &expected, sizeof ctx), 0) << std::hex << s.address << " setting " << setting;
    }
  }
  EXPECT_EQ(observer.notices.size(), 2 * 47u);
}

TEST_F(D3DHooks, WithoutAnObserverNobodyIsNotified) {
  RecordingObserver earlier;
  SetObserver(&earlier);
  SetObserver(nullptr);
  EXPECT_EQ(GetObserver(), nullptr);
  // One shader creation plus one run of each of the 47 hooks makes the 48 original runs counted
  // below.
  const PPCContext ctx = Run(0x823CBE80, kContainer);
  EXPECT_EQ(ctx.r3.u32, kContainer + 0x111);
  for (const Slot& s : slots_) Run(s.address, kDevice);
  EXPECT_TRUE(earlier.notices.empty());
  EXPECT_EQ(g_original_runs, 48);
}

TEST_F(D3DHooks, ShaderCreationsReportTheContainerAndTheCreatedObject) {
  RecordingObserver observer;
  SetObserver(&observer);
  Run(0x823CBE80, kContainer);
  Run(0x823CBD70, kContainer + 0x100);
  ASSERT_EQ(observer.notices.size(), 2u);
  EXPECT_EQ(observer.notices[0].what, "shader");
  EXPECT_EQ(observer.notices[0].stage, Stage::kVertex);
  EXPECT_EQ(observer.notices[0].a, kContainer);
  // The created shader is the original's r3: 0x3000 + 0x111.
  EXPECT_EQ(observer.notices[0].b, kContainer + 0x111);
  EXPECT_EQ(observer.notices[1].stage, Stage::kPixel);
  EXPECT_EQ(observer.notices[1].a, kContainer + 0x100);
  // 0x3100 + 0x111.
  EXPECT_EQ(observer.notices[1].b, kContainer + 0x211);
}

TEST_F(D3DHooks, ACommitReportsTheDeviceAndItsPositionsAndNamesTheProbesDevice) {
  RecordingObserver observer;
  SetObserver(&observer);
  std::vector<std::string> order;
  RecordingProbe probe(&order);
  InstallTestProbe(&probe);
  Run(0x823D4CC8, kDevice);
  ASSERT_EQ(observer.notices.size(), 1u);
  EXPECT_EQ(observer.notices[0].what, "commit");
  EXPECT_EQ(observer.notices[0].a, kDevice);
  EXPECT_EQ(observer.notices[0].b, 0x100u);
  // 0x100 before and 0x140 after, as MovingOriginal moves it.
  EXPECT_EQ(observer.notices[0].c, 0x140u);
  ASSERT_FALSE(order.empty());
  // The commit tells the probe its device before the index lookup or any enter.
  EXPECT_EQ(order.front(), "device " + std::to_string(kDevice));
}

TEST_F(D3DHooks, CallsReportTheirArgumentsResultAndOnlyDeviceCallsTheirPositions) {
  RecordingObserver observer;
  SetObserver(&observer);
  Run(0x823C1EA8, kDevice);  // Clear
  Run(0x823BD580, kDevice);  // SetTexture: its first argument is also the device, but it reports no positions
  ASSERT_EQ(observer.notices.size(), 2u);
  const Call& clear = observer.notices[0].call;
  EXPECT_EQ(clear.api, Api::Clear);
  EXPECT_EQ(clear.function, 0x823C1EA8u);
  EXPECT_EQ(clear.args[0], kDevice);
  // Arguments keep only the low words of r4 to r10, 0x10 + i as Context set them.
  for (uint32_t i = 1; i < 8; ++i) EXPECT_EQ(clear.args[i], 0x10 + i) << i;
  EXPECT_EQ(clear.f1, 1.25);
  EXPECT_EQ(clear.result, kDevice + 0x111);
  EXPECT_EQ(clear.position_before, 0x100u);
  EXPECT_EQ(clear.position_after, 0x140u);
  const Call& texture = observer.notices[1].call;
  EXPECT_EQ(texture.api, Api::SetTexture);
  // Kinds without positions leave both fields zero.
  EXPECT_EQ(texture.position_before, 0u);
  EXPECT_EQ(texture.position_after, 0u);
  EXPECT_EQ(texture.result, kDevice + 0x111);

  // Every position kind reports positions; every other kind none.
  for (const HookRow& row : HookTable()) {
    if (row.group != HookGroup::kCall) continue;
    observer.notices.clear();
    PositionWord::Store(base() + kDevice, 0x100);
    Run(row.address, kDevice);
    ASSERT_EQ(observer.notices.size(), 1u);
    const Call& call = observer.notices[0].call;
    EXPECT_EQ(call.api, row.api);
    EXPECT_EQ(call.function, row.address);
    // HasPositions decides per kind whether after is MovingOriginal's 0x140 or 0.
    EXPECT_EQ(call.position_after, HasPositions(row.api) ? 0x140u : 0u) << ApiName(row.api);
  }
}

TEST_F(D3DHooks, OnlyTheLastInstalledObserverHears) {
  RecordingObserver a, b;
  SetObserver(&a);
  SetObserver(nullptr);
  SetObserver(&b);
  EXPECT_EQ(GetObserver(), &b);
  Run(0x823CBD70, kContainer);
  // A commit and a Swap after the pixel-shader creation: three notices, all to b.
  Run(0x823D4CC8, kDevice);
  Run(0x823CF950, kDevice);
  EXPECT_TRUE(a.notices.empty());
  EXPECT_EQ(b.notices.size(), 3u);
}

TEST_F(D3DHooks, AProbedCallEntersBeforeAndLeavesAfterTheOriginalAndItsNotice) {
  std::vector<std::string> order;
  RecordingObserver observer(&order);
  SetObserver(&observer);
  RecordingProbe probe(&order);
  InstallTestProbe(&probe);
  g_original_body = [&](PPCContext& ctx, uint8_t* base) {
    order.push_back("original");
    MovingOriginal(ctx, base);
  };
  Run(0x823C7A08, kDevice);  // DrawVertices
  const uint32_t result = kDevice + 0x111;
  // Index lookup, enter with index 0x7A08, the original, the observer's notice, and last the leave
  // carrying the result 0x2111.
  const std::vector<std::string> expected = {"index", "enter " + std::to_string(0x7A08), "original", "observer call",
                                             "leave " + std::to_string(0x7A08) + " " + std::to_string(result)};
  EXPECT_EQ(order, expected);
  // The probe sees the low words of r3 to r8: kDevice, then 0x11 to 0x15.
  const ProbeArgs args = {kDevice, 0x11, 0x12, 0x13, 0x14, 0x15};
  EXPECT_EQ(probe.enter_args, args);
  EXPECT_EQ(probe.leave_args, args);
}

TEST_F(D3DHooks, AnExceptionLeavingTheOriginalStillEndsTheProbedCall) {
  std::vector<std::string> order;
  RecordingProbe probe(&order);
  InstallTestProbe(&probe);
  RecordingObserver observer;
  SetObserver(&observer);
  g_original_body = [](PPCContext& ctx, uint8_t*) {
    ctx.r3.u64 = 77;
    throw std::runtime_error("guest fault");
  };
  // One address from each group: a shader creation, the commit and a call.
  for (uint32_t address : {0x823CBE80u, 0x823D4CC8u, 0x823C1EA8u}) {
    order.clear();
    EXPECT_THROW(Run(address, kDevice), std::runtime_error);
    ASSERT_FALSE(order.empty());
    // The leave still runs during unwinding and reports the 77 the original put in r3 before
    // throwing; each call gets exactly one leave.
    EXPECT_EQ(order.back(), "leave " + std::to_string(address & 0xFFFF) + " 77") << std::hex << address;
    EXPECT_EQ(std::count_if(order.begin(), order.end(), [](const std::string& s) { return s.rfind("leave", 0) == 0; }),
              1);
  }
  // No group notifies the observer when the original does not return.
  EXPECT_TRUE(observer.notices.empty());
}

TEST_F(D3DHooks, AFunctionWithoutAProbeIndexMakesNoProbeCalls) {
  std::vector<std::string> order;
  RecordingProbe probe(&order);
  probe.unprobed = 0x823BD580;
  InstallTestProbe(&probe);
  Run(0x823BD580, kDevice);
  // For an address answering kNotProbed only the index lookup is made.
  EXPECT_EQ(order, std::vector<std::string>{"index"});
  InstallTestProbe(nullptr);
  order.clear();
  Run(0x823C1EA8, kDevice);
  EXPECT_TRUE(order.empty()) << "with the probe off nothing is asked";
}

// Observers are swapped while hooks run on other threads; every observer stays alive, so each notice
// reaches one of them.
TEST_F(D3DHooks, ObserversCanBeSwappedWhileHooksRun) {
  class Counting : public Observer {
   public:
    void OnShaderCreated(uint8_t*, Stage, uint32_t, uint32_t) override { count.fetch_add(1); }
    void OnDrawStateCommit(uint8_t*, uint32_t, uint32_t, uint32_t) override { count.fetch_add(1); }
    void OnCall(uint8_t*, const Call&) override { count.fetch_add(1); }
    std::atomic<int> count{0};
  };
  // Returns r3 + 1, so each caller can check its own result.
  g_original_body = [](PPCContext& ctx, uint8_t*) { ctx.r3.u64 = ctx.r3.u32 + 1; };
  Counting a, b;
  SetObserver(&a);
  std::atomic<bool> stop{false};
  constexpr int kCalls = 2000;
  std::vector<std::thread> callers;
  for (int t = 0; t < 3; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        PPCContext ctx = Context(kContainer);
        // Alternates the vertex-shader creation and the first SetSamplerState hook.
        Hook(i % 2 ? 0x823CBE80 : 0x823BF2F0)(ctx, base());
        EXPECT_EQ(ctx.r3.u32, kContainer + 1);
      }
    });
  }
  std::thread swapper([&] {
    // Swaps between a and b as fast as it can until the callers have finished.
    for (int i = 0; !stop.load(); ++i) SetObserver(i % 2 ? &a : &b);
  });
  for (auto& t : callers) t.join();
  stop = true;
  swapper.join();
  // 3 threads times 2000 calls, each call notifying exactly one of the two observers.
  EXPECT_EQ(a.count + b.count, 3 * kCalls);
}

}  // namespace
