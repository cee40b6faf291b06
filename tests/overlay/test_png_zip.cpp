// PNG and ZIP writers, checked byte for byte and against independent readers (pngcheck, unzip,
// Python's zlib and zipfile).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "os/crc32.h"
#include "overlay/png_writer.h"
#include "overlay/zip_writer.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Tests the PNG and ZIP writers from outside: each test writes a real file into a temporary
// directory, reads it back as bytes and checks its layout field by field with the little- and
// big-endian readers below. Where a standard tool can judge the file, RunTool runs it through the
// shell (pngcheck, unzip, zipinfo, python3) and expects exit status 0. Scripts for Python are
// written into the same directory before they run. Refusal cases check the return value and that
// no file is left behind or changed.
Bytes ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Little-endian reads through at(), so an offset past the end throws instead of reading stray
// memory.
uint32_t Le16(const Bytes& b, size_t at) { return b.at(at) | b.at(at + 1) << 8; }
uint32_t Le32(const Bytes& b, size_t at) { return Le16(b, at) | Le16(b, at + 2) << 16; }
// The top byte is widened to uint32_t before the shift by 24, because a promoted int would
// overflow on bytes of 0x80 and above.
uint32_t Be32(const Bytes& b, size_t at) {
  return uint32_t{b.at(at)} << 24 | b.at(at + 1) << 16 | b.at(at + 2) << 8 | b.at(at + 3);
}

struct ToolResult {
  int status = -1;
  std::string output;
};

// Stderr is merged into the output so a failing tool's message is shown by the test. The status
// stays -1 if popen fails or the tool did not exit normally; otherwise it is the exit code.
ToolResult RunTool(const std::string& command) {
  ToolResult result;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return result;
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, got);
  const int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string Quote(const fs::path& path) { return "'" + path.string() + "'"; }

// Seeded, so each case gets the same bytes on every run; each byte is the low eight bits of one
// draw.
Bytes RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes bytes(n);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
  return bytes;
}

// Each test gets its own temporary directory, which the TempDir owns.
class WriterFiles : public testing::Test {
 protected:
  const zq6test::TempDir temp_{"zq6_formats"};
  const fs::path dir_ = temp_.path();
};

// ---------------------------------------------------------------------------------------------------
// PNG

// The raw image data of a picture: each row prefixed with filter byte 0.
Bytes RawRows(const Bytes& rgb, uint32_t width, uint32_t height) {
  Bytes raw;
  for (uint32_t y = 0; y < height; ++y) {
    raw.push_back(0);
    // The 3ull keeps y * 3 * width in 64 bits for wide pictures.
    raw.insert(raw.end(), rgb.begin() + y * 3ull * width, rgb.begin() + (y + 1) * 3ull * width);
  }
  return raw;
}

struct StoredBlock {
  uint8_t header;
  uint32_t len;
};

// Walks the PNG's chunks and its zlib stream of stored blocks by hand; fills the blocks and the data.
void ParsePng(const Bytes& png, std::vector<StoredBlock>& blocks, Bytes& raw, uint32_t& width,
              uint32_t& height) {
  const Bytes signature = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  ASSERT_GE(png.size(), 8u);
  ASSERT_EQ(Bytes(png.begin(), png.begin() + 8), signature);
  std::vector<std::string> types;
  Bytes idat;
  for (size_t at = 8; at < png.size();) {
    const uint32_t length = Be32(png, at);
    const std::string type(png.begin() + at + 4, png.begin() + at + 8);
    ASSERT_LE(at + 12 + length, png.size());
    // Each chunk's CRC covers its four type bytes and its data, not the length.
    EXPECT_EQ(Be32(png, at + 8 + length), Zq6Crc32(png.data() + at + 4, 4 + length, 0)) << type;
    types.push_back(type);
    if (type == "IHDR") {
      ASSERT_EQ(length, 13u);
      width = Be32(png, at + 8);
      height = Be32(png, at + 12);
      // By the PNG standard: bit depth 8, colour type 2 (RGB), and compression, filter and
      // interlace methods all 0.
      EXPECT_EQ(Bytes(png.begin() + at + 16, png.begin() + at + 21), (Bytes{8, 2, 0, 0, 0}));
    }
    if (type == "IDAT") idat.assign(png.begin() + at + 8, png.begin() + at + 8 + length);
    at += 12 + length;
  }
  ASSERT_EQ(types, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
  ASSERT_GE(idat.size(), 6u);
  EXPECT_EQ(idat[0], 0x78);
  EXPECT_EQ(idat[1], 0x01);
  // The zlib rule that the two header bytes, read big-endian, are a multiple of 31.
  EXPECT_EQ((idat[0] << 8 | idat[1]) % 31, 0);
  size_t at = 2;
  // The last four bytes of the IDAT data are the Adler-32, so blocks are parsed only while more
  // than four bytes remain.
  while (at + 4 < idat.size()) {
    // Each stored block is a header byte, LEN and its one's complement NLEN, then LEN bytes of raw
    // data.
    const StoredBlock block{idat[at], Le16(idat, at + 1)};
    ASSERT_EQ(Le16(idat, at + 3), ~block.len & 0xFFFF);
    ASSERT_LE(at + 5 + block.len, idat.size() - 4);
    raw.insert(raw.end(), idat.begin() + at + 5, idat.begin() + at + 5 + block.len);
    blocks.push_back(block);
    at += 5 + block.len;
  }
  ASSERT_EQ(at + 4, idat.size());
  // Adler-32 over the raw data, computed here by hand and compared with the stream's trailer.
  uint32_t a = 1, b = 0;
  for (uint8_t byte : raw) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  EXPECT_EQ(Be32(idat, at), b << 16 | a);
}

struct PngCase {
  uint32_t width;
  uint32_t height;
  // Stored blocks hold at most 65535 bytes, so this is the raw size divided by 65535, rounded up.
  size_t blocks;  // stored deflate blocks the raw data needs
};

// "WxH": how the case shows in test names and in CTest's listing.
std::string SizeText(const PngCase& c) { return std::to_string(c.width) + "x" + std::to_string(c.height); }

void PrintTo(const PngCase& c, std::ostream* os) { *os << SizeText(c); }

class PngSizes : public WriterFiles, public testing::WithParamInterface<PngCase> {};

TEST_P(PngSizes, LayoutAndIndependentReaders) {
  const PngCase& c = GetParam();
  const Bytes rgb = RandomBytes(3ull * c.width * c.height, c.width * 31 + c.height);
  const fs::path file = dir_ / "picture.png";
  ASSERT_TRUE(Zq6WritePngRgb(file.string(), c.width, c.height, rgb.data()));

  const Bytes png = ReadBytes(file);
  const Bytes expected_raw = RawRows(rgb, c.width, c.height);
  // 63 bytes of fixed overhead: 8 of signature, 25 of IHDR, 12 of IDAT framing, 2 of zlib header,
  // 4 of Adler-32, 12 of IEND; each stored block adds 5. For 1x1 that is 63 + 4 + 5 = 72.
  EXPECT_EQ(png.size(), 63 + expected_raw.size() + 5 * c.blocks);

  std::vector<StoredBlock> blocks;
  Bytes raw;
  uint32_t width = 0, height = 0;
  ASSERT_NO_FATAL_FAILURE(ParsePng(png, blocks, raw, width, height));
  EXPECT_EQ(width, c.width);
  EXPECT_EQ(height, c.height);
  EXPECT_TRUE(raw == expected_raw);
  ASSERT_EQ(blocks.size(), c.blocks);
  for (size_t i = 0; i < blocks.size(); ++i) {
    const bool last = i + 1 == blocks.size();
    // Only the last block sets the final bit; every earlier one must be full.
    EXPECT_EQ(blocks[i].header, last ? 1 : 0) << "block " << i;
    if (!last) {
      EXPECT_EQ(blocks[i].len, 65535u) << "block " << i;
    }
  }
  // An empty final block would mean the writer split exactly at a block's end instead of closing
  // with the data.
  EXPECT_GE(blocks.back().len, 1u);

  const ToolResult pngcheck = RunTool("pngcheck " + Quote(file));
  EXPECT_EQ(pngcheck.status, 0) << pngcheck.output;

  // Python's zlib checks the stored blocks and the Adler-32; its output must be the rows.
  const std::string script =
      "import sys, zlib, struct\n"
      "d = open(sys.argv[1], 'rb').read()\n"
      "at, idat = 8, b''\n"
      "while at < len(d):\n"
      "    n, t = struct.unpack('>I4s', d[at:at + 8])\n"
      "    assert struct.unpack('>I', d[at + 8 + n:at + 12 + n])[0] == zlib.crc32(d[at + 4:at + 8 + n])\n"
      "    if t == b'IDAT': idat += d[at + 8:at + 8 + n]\n"
      "    at += 12 + n\n"
      "open(sys.argv[2], 'wb').write(zlib.decompress(idat))\n";
  WriteBytes(dir_ / "png.py", script);
  const ToolResult python =
      RunTool("python3 " + Quote(dir_ / "png.py") + " " + Quote(file) + " " + Quote(dir_ / "raw"));
  ASSERT_EQ(python.status, 0) << python.output;
  EXPECT_TRUE(ReadBytes(dir_ / "raw") == expected_raw);
}

std::string PngCaseName(const testing::TestParamInfo<PngCase>& info) { return SizeText(info.param); }

// Raw size is height * (1 + 3 * width): 771 * 85 = 65535 for one block, 256 * 256 = 65536 for two,
// and 13107 * 10 = 131070 for two full ones.
INSTANTIATE_TEST_SUITE_P(Blocks, PngSizes,
                         testing::Values(PngCase{1, 1, 1},     // 4 raw bytes
                                         PngCase{28, 771, 1},  // exactly 65535 raw bytes: one final block
                                         PngCase{85, 256, 2},  // 65536 raw bytes: a full block, then one byte
                                         PngCase{21845, 1, 2},  // one 65536-byte row split across two blocks
                                         PngCase{3, 13107, 2},  // exactly two full blocks
                                         PngCase{2560, 1440, 169}),  // a screen: 11061760 raw bytes
                         PngCaseName);

TEST_F(WriterFiles, PngOfOnePixel) {
  const uint8_t pixel[3] = {0x10, 0x20, 0x30};
  const fs::path file = dir_ / "one.png";
  ASSERT_TRUE(Zq6WritePngRgb(file.string(), 1, 1, pixel));
  const Bytes png = ReadBytes(file);
  // 72 = 63 of overhead + 4 raw bytes + 5 for the one block.
  ASSERT_EQ(png.size(), 72u);
  // IDAT: length 15, then zlib header, one final block of LEN 4 / NLEN 0xFFFB, the row, Adler-32.
  const Bytes idat(png.begin() + 33, png.begin() + 33 + 23);
  // Adler-32 of the row 0, 0x10, 0x20, 0x30: a = 1 + 0 + 16 + 32 + 48 = 97 (0x61) and b = 1 + 17 +
  // 49 + 97 = 164 (0xA4).
  EXPECT_EQ(idat, (Bytes{0,    0,    0,    15,   'I',  'D',  'A',  'T',  0x78, 0x01, 0x01, 0x04,
                         0x00, 0xFB, 0xFF, 0x00, 0x10, 0x20, 0x30, 0x00, 0xA4, 0x00, 0x61}));
  EXPECT_EQ(Bytes(png.end() - 12, png.end()),
            (Bytes{0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82}));
}

// The largest raw image data that still fits one chunk of at most 2^31 - 1 bytes.
uint64_t LargestRawData() {
  // Counts down from the chunk limit until 6 bytes of zlib header and Adler-32, the data and 5
  // bytes per stored block fit; (raw + 65534) / 65535 is the block count rounded up.
  uint64_t raw = 0x7FFFFFFF;
  while (6 + raw + 5 * ((raw + 65534) / 65535) > 0x7FFFFFFF) --raw;
  return raw;
}

TEST_F(WriterFiles, PngRefusesWhatItCannotWrite) {
  const uint8_t pixels[12] = {};
  // A row is 3 * width + 1 bytes, so this width gives one row just over what a chunk can hold.
  const uint64_t too_long_row = LargestRawData() / 3 + 1;  // 3 * width + 1 just past the largest raw data
  struct Case {
    const char* what;
    uint32_t width;
    uint32_t height;
    const uint8_t* rgb;
  } cases[] = {
      {"zero width", 0, 1, pixels},
      {"zero height", 1, 0, pixels},
      {"no pixels", 1, 1, nullptr},
      {"one row past the chunk limit", static_cast<uint32_t>(too_long_row), 1, pixels},
      {"many rows past the chunk limit", 1, 0x7FFFFFFF, pixels},
      {"sizes whose product overflows 64 bits", 0xFFFFFFFF, 0xFFFFFFFF, pixels},
  };
  for (const Case& c : cases) {
    const fs::path file = dir_ / "refused.png";
    EXPECT_FALSE(Zq6WritePngRgb(file.string(), c.width, c.height, c.rgb)) << c.what;
    // A refused picture must not leave even an empty file.
    EXPECT_FALSE(fs::exists(file)) << c.what;
  }
}

TEST_F(WriterFiles, FailedWritesAreReported) {
  const uint8_t pixel[3] = {1, 2, 3};
  // The parent directory does not exist, so opening the file fails.
  EXPECT_FALSE(Zq6WritePngRgb((dir_ / "missing" / "a.png").string(), 1, 1, pixel));
  EXPECT_FALSE(Zq6WriteZip((dir_ / "missing" / "a.zip").string(), {}));
  // A full disk: the few bytes fit the stream's buffer, so only the close can tell.
  EXPECT_FALSE(Zq6WritePngRgb("/dev/full", 1, 1, pixel));
  EXPECT_FALSE(Zq6WriteZip("/dev/full", {}));
}

// ---------------------------------------------------------------------------------------------------
// ZIP

uint32_t DosTime(const tm& t) { return t.tm_hour * 2048 + t.tm_min * 32 + t.tm_sec / 2; }
uint32_t DosDate(const tm& t) { return (t.tm_year + 1900 - 1980) * 512 + (t.tm_mon + 1) * 32 + t.tm_mday; }

TEST_F(WriterFiles, EmptyZipIsTheEndRecordAlone) {
  const fs::path file = dir_ / "empty.zip";
  ASSERT_TRUE(Zq6WriteZip(file.string(), {}));
  // An empty archive is the 22-byte end record alone, all its counts and offsets zero.
  EXPECT_EQ(ReadBytes(file),
            (Bytes{0x50, 0x4B, 0x05, 0x06, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  const ToolResult python = RunTool("python3 -m zipfile -t " + Quote(file));
  EXPECT_EQ(python.status, 0) << python.output;
}

TEST_F(WriterFiles, ZipLayoutByteForByte) {
  const std::string text = "hello, report\n";
  WriteBytes(dir_ / "text.txt", text);
  WriteBytes(dir_ / "empty.bin", "");
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"a/b.txt", (dir_ / "text.txt").string()}, {"empty.bin", (dir_ / "empty.bin").string()}};

  const time_t before = time(nullptr);
  ASSERT_TRUE(Zq6WriteZip((dir_ / "out.zip").string(), entries));
  const time_t after = time(nullptr);
  const Bytes zip = ReadBytes(dir_ / "out.zip");
  // Each entry takes 30 bytes of local header and 46 of central header plus its name twice (7 and
  // 9 bytes); 14 + 152 + 32 + 22 = 220.
  ASSERT_EQ(zip.size(), text.size() + 2 * 76 + 2 * (7 + 9) + 22);

  tm t_before{}, t_after{};
  localtime_r(&before, &t_before);
  localtime_r(&after, &t_after);
  // The time read before and after the write may differ when a second passes, so the stamp may
  // match either.
  const uint32_t stamp = Le16(zip, 10) | Le16(zip, 12) << 16;
  EXPECT_TRUE(stamp == (DosTime(t_before) | DosDate(t_before) << 16) ||
              stamp == (DosTime(t_after) | DosDate(t_after) << 16));

  struct Expected {
    std::string name;
    uint32_t crc;
    uint32_t size;
    uint32_t offset;
  };
  // The second local header follows the first one's 30 bytes, 7-byte name and 14 data bytes, at
  // 51; the directory then starts at 51 + 30 + 9 = 90.
  const uint32_t second_offset = 30 + 7 + static_cast<uint32_t>(text.size());
  const Expected expected[] = {{"a/b.txt", Zq6Crc32(text.data(), text.size(), 0), uint32_t(text.size()), 0},
                               {"empty.bin", 0, 0, second_offset}};
  const uint32_t directory_offset = second_offset + 30 + 9;
  uint32_t at = directory_offset;
  for (const Expected& e : expected) {
    // Local header.
    const uint32_t local = e.offset;
    EXPECT_EQ(Le32(zip, local), 0x04034B50u);
    // Both versions are 20 and flags and method are 0: the data is stored, not compressed.
    EXPECT_EQ(Le16(zip, local + 4), 20u);
    EXPECT_EQ(Le16(zip, local + 6), 0u);
    EXPECT_EQ(Le16(zip, local + 8), 0u);
    EXPECT_EQ(Le16(zip, local + 10) | Le16(zip, local + 12) << 16, stamp);
    EXPECT_EQ(Le32(zip, local + 14), e.crc);
    EXPECT_EQ(Le32(zip, local + 18), e.size);
    EXPECT_EQ(Le32(zip, local + 22), e.size);
    EXPECT_EQ(Le16(zip, local + 26), e.name.size());
    EXPECT_EQ(Le16(zip, local + 28), 0u);
    EXPECT_EQ(std::string(zip.begin() + local + 30, zip.begin() + local + 30 + e.name.size()), e.name);
    // Central directory header.
    EXPECT_EQ(Le32(zip, at), 0x02014B50u);
    EXPECT_EQ(Le16(zip, at + 4), 20u);
    // The central header repeats the local one's 26 bytes from version needed to extra length,
    // only shifted by 2 for its own version field.
    EXPECT_TRUE(Bytes(zip.begin() + at + 6, zip.begin() + at + 32) ==
                Bytes(zip.begin() + local + 4, zip.begin() + local + 30));
    // Comment length, disk number, internal and external attributes are all zero.
    EXPECT_EQ(Bytes(zip.begin() + at + 32, zip.begin() + at + 42), Bytes(10, 0));
    EXPECT_EQ(Le32(zip, at + 42), e.offset);
    EXPECT_EQ(std::string(zip.begin() + at + 46, zip.begin() + at + 46 + e.name.size()), e.name);
    at += 46 + static_cast<uint32_t>(e.name.size());
  }
  EXPECT_EQ(std::string(zip.begin() + 30 + 7, zip.begin() + 30 + 7 + text.size()), text);
  // End record.
  EXPECT_EQ(Le32(zip, at), 0x06054B50u);
  EXPECT_EQ(Le32(zip, at + 4), 0u);
  // Entries on this disk and in total, both 2 since there is one disk.
  EXPECT_EQ(Le16(zip, at + 8), 2u);
  EXPECT_EQ(Le16(zip, at + 10), 2u);
  EXPECT_EQ(Le32(zip, at + 12), at - directory_offset);
  EXPECT_EQ(Le32(zip, at + 16), directory_offset);
  EXPECT_EQ(Le16(zip, at + 20), 0u);
  EXPECT_EQ(at + 22, zip.size());
}

TEST_F(WriterFiles, ZipPassesIndependentReaders) {
  const Bytes binary = RandomBytes(200000, 3);
  WriteBytes(dir_ / "binary.bin", std::string(binary.begin(), binary.end()));
  WriteBytes(dir_ / "report.txt", "line 1\nline 2\n");
  WriteBytes(dir_ / "empty", "");
  const fs::path file = dir_ / "report.zip";
  const time_t before = time(nullptr);
  ASSERT_TRUE(Zq6WriteZip(file.string(), {{"report.txt", (dir_ / "report.txt").string()},
                                          {"shots/picture.bin", (dir_ / "binary.bin").string()},
                                          {"empty", (dir_ / "empty").string()}}));
  const time_t after = time(nullptr);

  const ToolResult unzip = RunTool("unzip -t " + Quote(file));
  EXPECT_EQ(unzip.status, 0) << unzip.output;
  const ToolResult zipinfo = RunTool("zipinfo " + Quote(file));
  EXPECT_EQ(zipinfo.status, 0) << zipinfo.output;
  const ToolResult test = RunTool("python3 -m zipfile -t " + Quote(file));
  EXPECT_EQ(test.status, 0) << test.output;

  // Names, stored method, CRCs checked by reading every member, contents and times.
  const std::string script =
      "import sys, zipfile, time\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "before, after = float(sys.argv[2]), float(sys.argv[3])\n"
      "for i in z.infolist():\n"
      "    assert i.compress_type == zipfile.ZIP_STORED, i.filename\n"
      "    assert before - 2 <= time.mktime(i.date_time + (0, 0, -1)) <= after, i.date_time\n"
      "    assert z.read(i) == open(sys.argv[4 + z.infolist().index(i)], 'rb').read(), i.filename\n"
      "    print(i.filename, i.file_size, i.CRC)\n";
  WriteBytes(dir_ / "zip.py", script);
  const ToolResult python =
      RunTool("python3 " + Quote(dir_ / "zip.py") + " " + Quote(file) + " " + std::to_string(before) + " " +
              std::to_string(after) + " " + Quote(dir_ / "report.txt") + " " + Quote(dir_ / "binary.bin") +
              " " + Quote(dir_ / "empty"));
  ASSERT_EQ(python.status, 0) << python.output;
  EXPECT_EQ(python.output, "report.txt 14 " + std::to_string(Zq6Crc32("line 1\nline 2\n", 14, 0)) +
                               "\nshots/picture.bin 200000 " +
                               std::to_string(Zq6Crc32(binary.data(), binary.size(), 0)) + "\nempty 0 0\n");
}

TEST_F(WriterFiles, ZipRefusalsLeaveTheArchiveUntouched) {
  WriteBytes(dir_ / "ok.txt", "ok");
  fs::create_directory(dir_ / "folder");
  const std::string ok = (dir_ / "ok.txt").string();
  const fs::path huge = dir_ / "huge.bin";
  { std::ofstream touch(huge); }
  // Sparse: 4 GiB and one byte of length, no data on disk; it must be refused before it is read.
  const bool have_huge = truncate(huge.c_str(), 0x100000001ll) == 0;

  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> entries;
  };
  std::vector<Case> cases = {
      {"missing source", {{"ok.txt", ok}, {"gone.txt", (dir_ / "gone.txt").string()}}},
      {"source that opens but cannot be read", {{"ok.txt", ok}, {"folder", (dir_ / "folder").string()}}},
      {"name longer than 65535 bytes", {{std::string(65536, 'n'), ok}}},
      {"65536 entries", std::vector<std::pair<std::string, std::string>>(65536, {"ok.txt", ok})},
  };
  if (have_huge) cases.push_back({"source past 4 GiB", {{"huge.bin", huge.string()}}});

  const fs::path file = dir_ / "kept.zip";
  WriteBytes(file, "previous archive");
  // A refusal must leave an existing archive's bytes as they were and must not create a new file.
  for (const Case& c : cases) {
    EXPECT_FALSE(Zq6WriteZip(file.string(), c.entries)) << c.what;
    EXPECT_TRUE(ReadBytes(file) ==
                Bytes({'p', 'r', 'e', 'v', 'i', 'o', 'u', 's', ' ', 'a', 'r', 'c', 'h', 'i', 'v', 'e'}))
        << c.what;
    EXPECT_FALSE(Zq6WriteZip((dir_ / "new.zip").string(), c.entries)) << c.what;
    EXPECT_FALSE(fs::exists(dir_ / "new.zip")) << c.what;
  }
  if (!have_huge) GTEST_SKIP() << "no sparse file for the 4 GiB case";
}

TEST_F(WriterFiles, ZipOfTheMostEntries) {
  WriteBytes(dir_ / "e", "");
  std::vector<std::pair<std::string, std::string>> entries;
  for (int i = 0; i < 65535; ++i) entries.emplace_back(std::to_string(i), (dir_ / "e").string());
  const fs::path file = dir_ / "many.zip";
  ASSERT_TRUE(Zq6WriteZip(file.string(), entries));

  const Bytes zip = ReadBytes(file);
  // The end record is the last 22 bytes, so its two entry counts sit 14 and 12 bytes from the end.
  EXPECT_EQ(Le16(zip, zip.size() - 14), 65535u);
  EXPECT_EQ(Le16(zip, zip.size() - 12), 65535u);
  const ToolResult unzip = RunTool("unzip -tq " + Quote(file));
  EXPECT_EQ(unzip.status, 0) << unzip.output;
  const ToolResult python = RunTool(
      "python3 -c 'import sys, zipfile; print(len(zipfile.ZipFile(sys.argv[1]).namelist()))' " + Quote(file));
  EXPECT_EQ(python.output, "65535\n");
}

}  // namespace
