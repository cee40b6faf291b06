// An input driver that lists controllers by name and answers no state: for the tests and benchmarks of
// what lists the players (the options menu's CONTROLLERS tab). Odd positions are guitars, even ones
// gamepads; ids count from 100 in the order given.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <rex/input/input_system.h>

namespace zq6test {

class ListedPads final : public rex::input::InputDriver {
 public:
  explicit ListedPads(std::vector<std::string> names) : names_(std::move(names)) {}

  uint32_t Setup() override { return 0; }
  void EnumerateDevices(std::vector<rex::input::DeviceInfo>& devices) override {
    for (uint32_t i = 0; i < names_.size(); ++i) {
      rex::input::DeviceInfo device;
      device.id = 100 + i;
      device.order = i;
      device.name = names_[i];
      device.subtype = i % 2 ? 6 : 1;
      devices.push_back(device);
    }
  }
  uint32_t GetDeviceState(rex::input::DeviceId, rex::input::X_INPUT_STATE*) override {
    return rex::input::kDeviceNotConnected;
  }
  uint32_t GetDeviceCapabilities(rex::input::DeviceId, uint32_t, rex::input::X_INPUT_CAPABILITIES*) override {
    return rex::input::kDeviceNotConnected;
  }
  uint32_t SetDeviceVibration(rex::input::DeviceId, rex::input::X_INPUT_VIBRATION*) override {
    return rex::input::kDeviceNotConnected;
  }
  uint32_t GetDeviceKeystroke(rex::input::DeviceId, uint32_t, rex::input::X_INPUT_KEYSTROKE*) override {
    return rex::input::kDeviceNotConnected;
  }

 private:
  std::vector<std::string> names_;
};

}  // namespace zq6test
