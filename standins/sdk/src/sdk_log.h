// The SDK's own log lines go to a category of the SDK logger.
#pragma once

#include <string_view>

#include <spdlog/logger.h>

namespace rex::detail {

// The logger of a category; categories are made on first use and live until the process ends.
spdlog::logger& SdkLogger(std::string_view category);

}  // namespace rex::detail
