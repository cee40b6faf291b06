// The stand-in graphics system answers the GPU's register window through the process's MMIO handler.
#include <gtest/gtest.h>
#include <rex/graphics/graphics_system.h>
#include <rex/runtime/mmio_handler.h>

#include <memory>

namespace {

using rex::graphics::GraphicsSystem;
using rex::runtime::MMIOHandler;

constexpr uint32_t kFirst = GraphicsSystem::kRegisterWindowBase;
constexpr uint32_t kLast = GraphicsSystem::kRegisterWindowBase + GraphicsSystem::kRegisterWindowSize - 4;

// Every register reads back what was last stored in it, and only the window is answered.
void ExpectRegisterFile(MMIOHandler& handler) {
  uint32_t value = 0xFFFFFFFF;
  ASSERT_TRUE(handler.CheckLoad(kLast, &value));
  EXPECT_EQ(value, 0u) << "registers start at 0";
  for (uint32_t address : {kFirst, kFirst + 0x10, kLast}) {
    EXPECT_TRUE(handler.CheckStore(address, address ^ 0xCAFEF00D));
  }
  for (uint32_t address : {kFirst, kFirst + 0x10, kLast}) {
    ASSERT_TRUE(handler.CheckLoad(address, &value));
    EXPECT_EQ(value, address ^ 0xCAFEF00D) << std::hex << address;
  }
  EXPECT_FALSE(handler.CheckLoad(kFirst - 4, &value));
  EXPECT_FALSE(handler.CheckStore(kLast + 4, 1));
}

TEST(GraphicsSystemRegisters, InstallsAHandlerOfItsOwnWhenThereIsNone) {
  ASSERT_EQ(MMIOHandler::global_handler(), nullptr);
  {
    GraphicsSystem graphics;
    MMIOHandler* handler = MMIOHandler::global_handler();
    ASSERT_NE(handler, nullptr);
    ExpectRegisterFile(*handler);
  }
  EXPECT_EQ(MMIOHandler::global_handler(), nullptr) << "its handler goes with it";
}

TEST(GraphicsSystemRegisters, JoinsAnInstalledHandlerThatMayOutliveIt) {
  std::unique_ptr<MMIOHandler> handler = MMIOHandler::Install();
  ASSERT_NE(handler, nullptr);
  uint32_t device = 0;
  handler->RegisterRange(0x7FD00000, 4, [&](uint32_t) { return device; }, [&](uint32_t, uint32_t v) { device = v; });
  auto graphics = std::make_unique<GraphicsSystem>();
  EXPECT_EQ(MMIOHandler::global_handler(), handler.get());
  ExpectRegisterFile(*handler);
  EXPECT_TRUE(handler->CheckStore(0x7FD00000, 5));
  EXPECT_EQ(device, 5u) << "the other device keeps its range";
  graphics.reset();
  // The handler outlives the graphics system: its registers stay readable, never freed memory.
  uint32_t value = 0;
  EXPECT_TRUE(handler->CheckLoad(kFirst + 0x10, &value));
  EXPECT_EQ(value, (kFirst + 0x10) ^ 0xCAFEF00D);
}

}  // namespace
