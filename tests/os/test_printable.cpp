// Names from files in log lines: one line each, whatever bytes the name holds.
#include <gtest/gtest.h>

#include <string>

#include "os/printable.h"

namespace {

TEST(PrintableName, ControlBytesAreEscapedTheRestKept) {
  struct Case {
    std::string name, shown;
  } cases[] = {
      {"songs/list.txt", "songs/list.txt"},
      {"two\nlines", "two\\x0alines"},
      {"cr\r", "cr\\x0d"},
      {std::string("nul\0in", 6), "nul\\x00in"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"del\x7f", "del\\x7f"},
      {"game:\\Media\\intro.wmv", "game:\\Media\\intro.wmv"},
      {"caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(zq6os::PrintableName(c.name), c.shown) << c.shown;
}

}  // namespace
