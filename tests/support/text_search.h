// What the tests look for in a run's output or report: how often a piece occurs, a number a pattern
// caught, and pieces in their order.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <regex>
#include <string>
#include <vector>

namespace zq6test {

// Fails when a text of the list is missing or they come out of order.
inline void ExpectInOrder(const std::string& output, const std::vector<std::string>& texts) {
  size_t at = 0;
  for (const std::string& text : texts) {
    const size_t found = output.find(text, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order after byte " << at << ": " << text << "\n"
                                        << output;
    at = found + text.size();
  }
}

// How often `piece` occurs in `text`; occurrences that overlap count each ("aa" twice in "aaa").
inline size_t Occurrences(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// The first group of the first match of `pattern` in `text`, as a number; UINT64_MAX when nothing matches.
inline uint64_t CaughtNumber(const std::string& text, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(pattern))) return UINT64_MAX;
  return std::stoull(m[1].str());
}

}  // namespace zq6test
