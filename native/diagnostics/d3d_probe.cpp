#include "diagnostics/d3d_probe.h"

namespace zq6gfx::d3d {

namespace detail {
bool g_probe_on = false;
}  // namespace detail

namespace {
TestProbe* g_test_probe = nullptr;
}  // namespace

uint32_t ProbeIndexOf(uint32_t address) { return g_test_probe ? g_test_probe->IndexOf(address) : kNotProbed; }

void ProbeEnter(uint32_t index, const ProbeArgs& args, const uint8_t* base) {
  if (g_test_probe) g_test_probe->Enter(index, args, base);
}

void ProbeLeave(uint32_t index, uint32_t result, const ProbeArgs& args, const uint8_t* base) {
  if (g_test_probe) g_test_probe->Leave(index, result, args, base);
}

void ProbeSetDevice(uint32_t device) {
  if (g_test_probe) g_test_probe->SetDevice(device);
}

void ProbeFrameMark(const ProbeArgs& args, const uint8_t* base) {
  if (g_test_probe) g_test_probe->FrameMark(args, base);
}

void InstallTestProbe(TestProbe* probe) {
  g_test_probe = probe;
  detail::g_probe_on = probe != nullptr;
}

}  // namespace zq6gfx::d3d
