// Texts in the host's JSON files: whatever bytes a name holds (a guest path, a command line, a thread's
// name), it is written as one valid JSON string that reads back as the name.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "os/json_text.h"
#include "support/json_check.h"
#include "support/temp_dir.h"

namespace {

struct JsonCase {
  std::string text;
  std::string written;  // the JSON string, quotes left out
  std::string read;     // what python3 reads back, written again as ASCII JSON, quotes left out
};

const JsonCase kJsonCases[] = {
    {"game:\\Data\\x.bin", "game:\\\\Data\\\\x.bin", "game:\\\\Data\\\\x.bin"},
    {"a\"b", "a\\\"b", "a\\\"b"},
    {"two\nlines", "two\\u000alines", "two\\nlines"},
    {"tab\there\r", "tab\\u0009here\\u000d", "tab\\there\\r"},
    {std::string("a\0b", 3), "a\\u0000b", "a\\u0000b"},
    {"\x1b[31m\x1f", "\\u001b[31m\\u001f", "\\u001b[31m\\u001f"},
    {"del\x7f", "del\x7f", "del\\u007f"},
    {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb8", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb8",
     "caf\\u00e9 \\u20ac \\ud83c\\udfb8"},  // UTF-8 kept
    // Bytes that are not UTF-8 stand for themselves, so that the file stays UTF-8.
    {"\xff\xfe", "\\u00ff\\u00fe", "\\u00ff\\u00fe"},
    {"\x80x", "\\u0080x", "\\u0080x"},                                       // a stray continuation byte
    {"\xc3", "\\u00c3", "\\u00c3"},                                          // cut at the end
    {"\xc3(", "\\u00c3(", "\\u00c3("},                                       // cut before a plain byte
    {"\xc0\xaf", "\\u00c0\\u00af", "\\u00c0\\u00af"},                        // overlong
    {"\xed\xa0\x80", "\\u00ed\\u00a0\\u0080", "\\u00ed\\u00a0\\u0080"},      // a surrogate
    {"\xf4\x90\x80\x80", "\\u00f4\\u0090\\u0080\\u0080", "\\u00f4\\u0090\\u0080\\u0080"},  // above U+10FFFF
    {"", "", ""},
};

TEST(JsonText, QuotesBackslashesControlBytesAndBrokenUtf8AreEscapedTheRestKept) {
  for (const JsonCase& c : kJsonCases) EXPECT_EQ(zq6os::JsonString(c.text), '"' + c.written + '"') << c.written;
}

TEST(JsonText, EveryTextReadsBackAsItselfFromAFileOfThem) {
  const zq6test::TempDir dir("zq6-json");
  std::string document = "{";
  std::string expected = "{";
  for (size_t i = 0; i < std::size(kJsonCases); ++i) {
    // Each text as a member name and as a value.
    const std::string separator = i == 0 ? "" : ", ";
    document += separator + zq6os::JsonString(kJsonCases[i].text) + ": [" + zq6os::JsonString(kJsonCases[i].text) + "]";
    expected += separator + '"' + kJsonCases[i].read + "\": [\"" + kJsonCases[i].read + "\"]";
  }
  document += "}\n";
  expected += "}";
  std::ofstream(dir.path() / "texts.json") << document;
  EXPECT_EQ(zq6test::JsonAsPython(dir.path() / "texts.json"), expected) << document;
}

}  // namespace
