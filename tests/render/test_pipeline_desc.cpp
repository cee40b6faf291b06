// Pipeline descriptions without a device: the record (key) format, the list file and its refusals, the
// driver blob's header check, the files' saving, the folder rules, the pool size and the fixed-function
// decoding BuildPipeline hands to Vulkan.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "render/pipeline_desc.h"
#include "support/read_file.h"
#include "support/temp_dir.h"

namespace {

using zq6render::PipelineDesc;

// Tests the pipeline description code without a device. A fixed sample description is the base
// that each test edits, one field at a time or one 32-bit word of its serialized record at a time.
// Each test then checks what Deserialize, ParsePipelineList, CacheBlobMismatch,
// DescribeFixedFunction and the other helpers return. The record tests patch little-endian words
// at fixed byte offsets into Serialize output, so they depend on the layout the golden test pins:
// a 72-byte fixed part, then 12 bytes per binding and 16 bytes per attribute. The file tests work
// in a temporary folder, and the cache test passes CreatePipelineCacheWithRetry a lambda that
// fails its first call on demand.
PipelineDesc Sample() {
  PipelineDesc d;
  d.vs_hash = 0x0123456789ABCDEFull;
  d.ps_hash = 0xFEDCBA9876543210ull;
  d.vs_spec = 1;
  d.ps_spec = 2;
  d.samples = 4;
  d.rect_list = true;
  d.primitive_restart = false;
  d.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  d.color_format = VK_FORMAT_B8G8R8A8_UNORM;
  d.color_write_mask = 0xF;
  d.blend_control = 0x07060706;
  d.depth_control = 0x00000076;
  d.raster_control = 0x1006;
  d.bindings = {{0, 28, VK_VERTEX_INPUT_RATE_VERTEX}};
  d.attributes = {{0, 0, VK_FORMAT_R32G32B32_SFLOAT, 0}, {8, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 12}};
  return d;
}

// Spells each byte as two lowercase hex digits so a record can be compared against a readable
// golden string; b holds the two digits plus the terminator snprintf writes.
std::string Hex(const std::string& s) {
  std::string out;
  char b[3];
  for (unsigned char c : s) {
    std::snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

// ParsePipelineList takes bytes, so test strings are copied into a byte vector.
std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Overwrites the 4 bytes at offset at with v in host byte order, which matches the record's
// little-endian words on the little-endian host the golden bytes assume.
void Set32(std::string& s, size_t at, uint32_t v) { std::memcpy(s.data() + at, &v, 4); }

TEST(PipelineRecord, GoldenBytesAndRoundTrip) {
  const PipelineDesc d = Sample();
  const std::string key = zq6render::Serialize(d);
  EXPECT_EQ(key, zq6render::PipelineKey(d));
  // The size is the 72-byte fixed part, one 12-byte binding (number, stride, rate) and two 16-byte
  // attributes (location, binding, format, offset).
  ASSERT_EQ(key.size(), 72u + 12 + 32);
  // Fields are little-endian: the vertex hash 0x0123456789ABCDEF starts with byte ef. The two spec
  // values sit at 16 and 20, samples at 24, rect_list at 28, primitive_restart at 32, topology at
  // 36, colour format at 40, write mask at 44, blend word at 48, depth word at 52, raster word at
  // 56, binding count at 60 and attribute count at 64. The binding starts at 72 and the attributes
  // at 84 and 100, which are the offsets the refusal cases patch.
  EXPECT_EQ(Hex(key),
            "efcdab8967452301" "1032547698badcfe" "01000000" "02000000" "04000000" "01000000" "00000000"
            "03000000" "2c000000" "0f000000" "06070607" "76000000" "06100000" "01000000" "02000000" "00000000"
            "00000000" "1c000000" "00000000"
            "00000000" "00000000" "6a000000" "00000000"
            "08000000" "00000000" "6d000000" "0c000000");
  PipelineDesc back;
  // Deserialize returns how many bytes it consumed, so a whole record read back gives the key's
  // full size; the shader module handle is not in the record and comes back null.
  ASSERT_EQ(zq6render::Deserialize(reinterpret_cast<const uint8_t*>(key.data()), key.size(), &back), key.size());
  EXPECT_EQ(zq6render::Serialize(back), key);
  EXPECT_EQ(back.vs_module, VK_NULL_HANDLE);
  EXPECT_TRUE(back.rect_list);
  EXPECT_EQ(back.attributes[1].offset, 12u);
}

TEST(PipelineRecord, StoredSampleCounts) {
  // Counts 2 and 4 are kept, while the other stored values tried here (0, 3 and 8) read back as 1
  // rather than refusing the record.
  for (const auto& [stored, read] : {std::pair{3u, 1u}, {2u, 2u}, {4u, 4u}, {0u, 1u}, {8u, 1u}}) {
    std::string key = zq6render::Serialize(Sample());
    Set32(key, 24, stored);
    PipelineDesc d;
    ASSERT_NE(zq6render::Deserialize(reinterpret_cast<const uint8_t*>(key.data()), key.size(), &d), 0u);
    EXPECT_EQ(d.samples, read) << stored;
  }
}

TEST(PipelineRecord, Refusals) {
  const std::string good = zq6render::Serialize(Sample());
  // Each case changes one 32-bit word of a good record at byte offset at (none when at is
  // SIZE_MAX) and may hand over only the first length bytes; each case must be refused with a
  // reason.
  const struct {
    const char* what;
    size_t at;  // a u32 to change, or SIZE_MAX
    uint32_t value;
    size_t length;  // bytes handed over (0: all)
  } cases[] = {
      {"71 bytes", SIZE_MAX, 0, 71},
      {"cut inside the attributes", SIZE_MAX, 0, 72 + 12 + 31},
      {"17 bindings", 60, 17, 0},
      {"33 attributes", 64, 33, 0},
      {"bindings counted beyond the record", 60, 3, 0},
      {"point list", 36, VK_PRIMITIVE_TOPOLOGY_POINT_LIST, 0},
      {"patch list", 36, VK_PRIMITIVE_TOPOLOGY_PATCH_LIST, 0},
      {"topology far out", 36, 0x7FFFFFFF, 0},
      {"colour format D32S8", 40, VK_FORMAT_D32_SFLOAT_S8_UINT, 0},
      {"colour format R8G8B8A8", 40, VK_FORMAT_R8G8B8A8_UNORM, 0},
      {"write mask 0x10", 44, 0x10, 0},
      {"raster word 0x2000", 56, 0x2000, 0},
      {"binding number 1 of 1", 72, 1, 0},
      {"instance rate", 80, VK_VERTEX_INPUT_RATE_INSTANCE, 0},
      {"location 16", 84, 16, 0},
      {"location repeated", 100, 0, 0},
      {"attribute of binding 1", 88, 1, 0},
      {"attribute format D16", 92, VK_FORMAT_D16_UNORM, 0},
      {"attribute format far out", 108, 0xFFFFFFFF, 0},
      // Records no draw makes, though every value alone is one a draw may use.
      {"primitive restart of a triangle list", 32, 1, 0},
      {"a rectangle list as a strip", 36, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP, 0},
      {"stride 0xFFFFFFF0", 76, 0xFFFFFFF0, 0},
      {"stride 1024", 76, 1024, 0},
      {"stride 30 (no whole dwords)", 76, 30, 0},
      {"stride 0 under vertex data", 76, 0, 0},
      {"offset 0x7FFFFFF0", 112, 0x7FFFFFF0, 0},
      {"offset at the stride", 112, 28, 0},
      {"an attribute reaching past the stride", 112, 16, 0},
  };
  for (const auto& c : cases) {
    std::string key = good;
    if (c.at != SIZE_MAX) Set32(key, c.at, c.value);
    // A length of 0 hands over the whole key, so only the two short cases cut it: 71 bytes falls
    // inside the 72-byte fixed part, and 115 bytes stops one byte short of the last attribute.
    const size_t n = c.length ? c.length : key.size();
    const char* reason = nullptr;
    // No output description is given, so only the check runs; a refused record must report 0
    // consumed bytes.
    EXPECT_EQ(zq6render::Deserialize(reinterpret_cast<const uint8_t*>(key.data()), n, nullptr, &reason), 0u) << c.what;
    // The reason starts null, so a non-null value shows the refusal named a cause.
    EXPECT_NE(reason, nullptr) << c.what;
  }
}

TEST(PipelineRecord, AcceptsWhatTheDrawPathMakes) {
  PipelineDesc d = Sample();
  d.color_format = 0;  // depth only
  d.topology = VK_PRIMITIVE_TOPOLOGY_LINE_STRIP;
  d.rect_list = false;  // rectangle lists are drawn as triangle lists
  d.primitive_restart = true;
  // Binding 1 with stride 0 is listed before binding 0 and is accepted here; the same stride on
  // binding 0 is refused in ConstantInputsAndStrideLimits.
  d.bindings = {{1, 0, VK_VERTEX_INPUT_RATE_VERTEX}, {0, 16, VK_VERTEX_INPUT_RATE_VERTEX}};
  // Locations need not be sorted, and 15 is accepted where Refusals shows 16 refused; the
  // R32_SFLOAT at offset 12 ends at 16, exactly binding 0's stride.
  d.attributes = {{15, 0, VK_FORMAT_R16G16_SFLOAT, 0},
                  {1, 0, VK_FORMAT_R32_UINT, 4},
                  {9, 0, VK_FORMAT_R8G8B8A8_USCALED, 8},
                  {10, 1, VK_FORMAT_R32G32B32A32_UINT, 0},
                  {11, 0, VK_FORMAT_R32_SFLOAT, 12}};
  // Each of these raw colour format numbers must pass, and the key is rebuilt for each because it
  // carries the format.
  for (uint32_t format : {44u, 64u, 83u, 97u, 100u, 103u}) {
    d.color_format = format;
    const std::string key = zq6render::Serialize(d);
    EXPECT_EQ(zq6render::Deserialize(reinterpret_cast<const uint8_t*>(key.data()), key.size(), nullptr), key.size())
        << format;
  }
}

TEST(PipelineRecord, ConstantInputsAndStrideLimits) {
  PipelineDesc d = Sample();
  d.rect_list = false;
  d.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_FAN;
  d.primitive_restart = true;
  // Binding 0 has stride 1020, the largest accepted (1024 is refused in Refusals); binding 1 has
  // stride 0, the binding whose inputs the messages below call constant.
  d.bindings = {{0, 1020, VK_VERTEX_INPUT_RATE_VERTEX}, {1, 0, VK_VERTEX_INPUT_RATE_VERTEX}};
  // The first attribute, 16 bytes at offset 1004, ends exactly at 1020; the second, at offset 112,
  // is 16-byte slot 7 counting from 0 of the constant binding, its eighth input.
  d.attributes = {{0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 1004}, {8, 1, VK_FORMAT_R32G32B32A32_SFLOAT, 112}};
  const auto accepted = [](const PipelineDesc& desc) {
    const std::string key = zq6render::Serialize(desc);
    return zq6render::Deserialize(reinterpret_cast<const uint8_t*>(key.data()), key.size(), nullptr) == key.size();
  };
  EXPECT_TRUE(accepted(d)) << "the largest stride, an attribute ending at it, the eighth constant input";
  PipelineDesc e = d;
  // Offset 128 would be slot 8, a ninth constant input.
  e.attributes[1].offset = 128;
  EXPECT_FALSE(accepted(e)) << "a ninth constant input";
  e = d;
  // Offset 8 is not a multiple of 16, so it straddles two 16-byte slots.
  e.attributes[1].offset = 8;
  EXPECT_FALSE(accepted(e)) << "a constant input between two vectors";
  e = d;
  e.attributes[1].format = VK_FORMAT_R32G32_SFLOAT;
  EXPECT_FALSE(accepted(e)) << "a constant input of two words";
  e = d;
  // After the swap binding 0 has stride 0 and binding 1 stride 1020, the reverse of the accepted
  // layout.
  std::swap(e.bindings[0].stride, e.bindings[1].stride);
  EXPECT_FALSE(accepted(e)) << "stride 0 on the first of two bindings";
}

// A minimal SPIR-V module declaring vertex inputs: location 0 vec4 (float), 1 uint, 2 ivec2, 9 uvec4.
std::vector<uint32_t> SpirvWithInputs() {
  // The five header words are the SPIR-V magic number, version 1.0, generator 0, an id bound of
  // 100 and schema 0; instructions start at word 5.
  std::vector<uint32_t> w = {0x07230203u, 0x00010000u, 0, 100, 0};
  // Each instruction's first word carries its word count (operands plus one) in the high 16 bits
  // and its opcode in the low 16 bits.
  const auto op = [&w](uint32_t code, std::initializer_list<uint32_t> operands) {
    w.push_back(uint32_t(operands.size() + 1) << 16 | code);
    w.insert(w.end(), operands);
  };
  op(71, {20, 30, 0});  // OpDecorate %20 Location 0
  op(71, {21, 30, 1});
  op(71, {22, 30, 2});
  op(71, {23, 30, 9});
  op(71, {24, 30, 3});  // an output, not an input
  op(22, {1, 32});      // float
  // OpTypeInt takes width and then signedness, so %2 is unsigned and %3 signed; the kinds read
  // below follow from that flag.
  op(21, {2, 32, 0});   // uint
  op(21, {3, 32, 1});   // int
  // OpTypeVector takes component type and then count: %4 is four floats, %5 two signed ints and %6
  // four unsigned ints.
  op(23, {4, 1, 4});    // vec4
  op(23, {5, 3, 2});    // ivec2
  op(23, {6, 2, 4});    // uvec4
  // OpTypePointer's second operand is the storage class (1 Input, 3 Output) and its third is the
  // pointee type.
  op(32, {10, 1, 4});   // Input pointers
  op(32, {11, 1, 2});
  op(32, {12, 1, 5});
  op(32, {13, 1, 6});
  op(32, {14, 3, 4});   // Output pointer
  op(59, {10, 20, 1});  // OpVariable %10 %20 Input
  op(59, {11, 21, 1});
  op(59, {12, 22, 1});
  op(59, {13, 23, 1});
  // %24 is an Output variable, so its Location 3 decoration must not make location 3 an input.
  op(59, {14, 24, 3});
  return w;
}

TEST(PipelineRecord, AttributesAgainstTheShadersInputs) {
  using zq6render::InputKind;
  const std::vector<uint32_t> words = SpirvWithInputs();
  zq6render::VertexInputKinds kinds;
  // kinds maps each location to the base component type of the Input variable decorated with it.
  ASSERT_TRUE(zq6render::ReadVertexInputKinds(words.data(), words.size(), &kinds));
  EXPECT_EQ(kinds[0], InputKind::kFloat);
  EXPECT_EQ(kinds[1], InputKind::kUint);
  EXPECT_EQ(kinds[2], InputKind::kSint);
  EXPECT_EQ(kinds[9], InputKind::kUint);
  EXPECT_EQ(kinds[3], InputKind::kNone) << "an output";
  // Location 8 has no decoration at all.
  EXPECT_EQ(kinds[8], InputKind::kNone);
  std::vector<uint32_t> cut = words;
  cut[9] = 0x00FF0047;  // the second instruction, longer than the module
  // Word 9 starts the second instruction because the first OpDecorate takes words 5 to 8; a count
  // of 255 words runs past the module's end, and the whole read fails.
  EXPECT_FALSE(zq6render::ReadVertexInputKinds(cut.data(), cut.size(), &kinds));

  // Read again so the rows below use kinds from the whole module rather than anything the refused
  // read left behind.
  ASSERT_TRUE(zq6render::ReadVertexInputKinds(words.data(), words.size(), &kinds));
  // Every location the shader reads (0 float, 1 uint, 2 int, 9 uint) given, one changed per row.
  const std::vector<VkVertexInputAttributeDescription> fitting = {{0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0},
                                                                  {1, 0, VK_FORMAT_R32_UINT, 0},
                                                                  {2, 0, VK_FORMAT_R32G32_SINT, 0},
                                                                  {9, 0, VK_FORMAT_R32G32B32A32_UINT, 0}};
  constexpr const char* kType = "an attribute type the shader does not read";
  constexpr const char* kMissing = "a shader input no attribute gives";
  // A float input accepts normalized and scaled formats as well as float ones, while unsigned and
  // signed integer inputs each accept only their own kind; refused holds the exact message
  // expected, or null for a match.
  const struct {
    uint32_t location, format;
    const char* refused;
  } rows[] = {
      {0, VK_FORMAT_R8G8B8A8_UNORM, nullptr}, {0, VK_FORMAT_R16G16_SSCALED, nullptr},
      {0, VK_FORMAT_R32_UINT, kType},         {1, VK_FORMAT_R32_UINT, nullptr},
      {1, VK_FORMAT_R32_SFLOAT, kType},       {1, VK_FORMAT_R32_SINT, kType},
      {2, VK_FORMAT_R32G32_SINT, nullptr},    {2, VK_FORMAT_R32G32_UINT, kType},
      {9, VK_FORMAT_R32G32B32A32_UINT, nullptr}, {9, VK_FORMAT_R32G32B32A32_SFLOAT, kType},
  };
  for (const auto& r : rows) {
    PipelineDesc d;
    d.attributes = fitting;
    for (auto& a : d.attributes) {
      // Only the attribute at the row's location takes the row's format; the other three keep
      // fitting formats, so each row tests one change.
      if (a.location == r.location) a.format = VkFormat(r.format);
    }
    const char* got = zq6render::VertexInputMismatch(d, kinds);
    // Null is compared as an empty string so EXPECT_STREQ can check a match and a refusal the same
    // way.
    EXPECT_STREQ(got ? got : "", r.refused ? r.refused : "") << r.location << " " << r.format;
  }
  // A location nothing reads may be given; one the shader reads must be.
  PipelineDesc d;
  d.attributes = fitting;
  // No shader input is at location 8, so an extra attribute there is accepted.
  d.attributes.push_back({8, 0, VK_FORMAT_R32G32B32A32_UINT, 0});
  EXPECT_EQ(zq6render::VertexInputMismatch(d, kinds), nullptr);
  // Each pass drops one fitting attribute, then separately moves it to location 3; both ways leave
  // a location the shader reads with no attribute.
  for (uint32_t left_out = 0; left_out < fitting.size(); ++left_out) {
    d.attributes = fitting;
    d.attributes.erase(d.attributes.begin() + left_out);
    EXPECT_STREQ(zq6render::VertexInputMismatch(d, kinds), kMissing) << left_out;
    d.attributes = fitting;
    d.attributes[left_out].location = 3;  // moved where the shader reads nothing
    EXPECT_STREQ(zq6render::VertexInputMismatch(d, kinds), kMissing) << left_out;
  }
  d.attributes.clear();
  EXPECT_STREQ(zq6render::VertexInputMismatch(d, kinds), kMissing);
  // A shader that reads nothing takes any attributes, or none.
  zq6render::VertexInputKinds none;
  // A table of kNone for every location describes a shader with no vertex inputs.
  none.fill(InputKind::kNone);
  EXPECT_EQ(zq6render::VertexInputMismatch(d, none), nullptr);
  d.attributes = fitting;
  EXPECT_EQ(zq6render::VertexInputMismatch(d, none), nullptr);
}

// These records differ only in the vertex hash, so the list tests can tell which records were
// kept; hash 2 is the one the refusing check picks out.
std::string Record(uint64_t vs) {
  PipelineDesc d = Sample();
  d.vs_hash = vs;
  return zq6render::Serialize(d);
}

TEST(PipelineList, Parse) {
  const std::string a = Record(1), b = Record(2), c = Record(3);
  // 17 bindings at offset 60 and topology 0 (a point list) at offset 36 give records the record
  // check refuses.
  std::string big_b = b;
  Set32(big_b, 60, 17);
  std::string odd_b = b;
  Set32(odd_b, 36, 0);
  // The list header is 16 bytes: an 8-byte magic, a 32-bit record count and four zero bytes.
  const auto header = [](uint32_t count) {
    std::string s("ZQ6PLST2", 8);
    s.append(reinterpret_cast<const char*>(&count), 4);
    s.append(4, '\0');
    return s;
  };
  // keys is how many distinct records come back, and stopped is whether a stop reason is set; a
  // count above the records present stops reading, while a count below them simply leaves the
  // later records unread.
  const struct {
    const char* what;
    std::string file;
    size_t keys;
    bool stopped;
  } cases[] = {
      {"three", header(3) + a + b + c, 3, false},
      {"count larger than the records", header(5) + a + b, 2, true},
      {"count smaller than the records", header(1) + a + b, 1, false},
      {"cut inside the second", header(2) + a + b.substr(0, 80), 1, true},
      {"17 bindings stops reading", header(3) + a + big_b + c, 1, true},
      {"a point list stops reading", header(3) + a + odd_b + c, 1, true},
      {"repeats kept once", header(3) + a + a + b, 2, false},
      {"15 bytes", header(0).substr(0, 15), 0, true},
      {"another magic", "ZQ6PLST1" + header(1).substr(8) + a, 0, true},
      {"empty", "", 0, false},
  };
  // An empty file gives no keys and no reason, while 15 bytes (short of the header) or another
  // magic stops reading. The cut case keeps 80 of b's 116 bytes, and a a b reads three records but
  // keeps two keys.
  for (const auto& c : cases) {
    const auto list = zq6render::ParsePipelineList(Bytes(c.file));
    EXPECT_EQ(list.keys.size(), c.keys) << c.what;
    EXPECT_EQ(list.stopped != nullptr, c.stopped) << c.what;
    if (c.keys > 0) {
      // When any key is read, the first must be a, showing reading starts at the first record.
      EXPECT_EQ(list.keys[0], a) << c.what;
    }
  }
}

TEST(PipelineList, ACheckRefusingARecordStopsReading) {
  const std::string a = Record(1), b = Record(2), c = Record(3);
  // The same 16-byte header written by hand, with count 3.
  std::string file("ZQ6PLST2\x03\0\0\0\0\0\0\0", 16);
  file += a + b + c;
  // The check runs on each decoded record; a returned reason refuses that record and stops
  // reading, so c is never reached.
  const auto list = zq6render::ParsePipelineList(Bytes(file), [](const PipelineDesc& d) -> const char* {
    return d.vs_hash == 2 ? "a vertex shader hash that names a pixel shader" : nullptr;
  });
  EXPECT_EQ(list.keys, std::vector<std::string>{a});
  // records_read counts a alone; the refused b is not counted.
  EXPECT_EQ(list.records_read, 1u);
  // stopped carries the check's own message.
  EXPECT_STREQ(list.stopped, "a vertex shader hash that names a pixel shader");
}

TEST(PipelineList, BuildIsExactAndReadsBack) {
  const std::vector<std::string> keys = {Record(7), Record(9)};
  // BuildPipelineList writes the header with the key count and then the keys back to back, with
  // nothing between them.
  const std::string file = zq6render::BuildPipelineList(keys);
  EXPECT_EQ(file.substr(0, 16), std::string("ZQ6PLST2\x02\0\0\0\0\0\0\0", 16));
  EXPECT_EQ(file.substr(16), keys[0] + keys[1]);
  const auto list = zq6render::ParsePipelineList(Bytes(file));
  EXPECT_EQ(list.keys, keys);
  EXPECT_EQ(list.records_read, 2u);
  EXPECT_EQ(list.stopped, nullptr);
}

TEST(PipelineCacheBlob, HeaderAgainstTheDevice) {
  VkPhysicalDeviceProperties device{};
  device.vendorID = 0x10005;
  device.deviceID = 0;
  for (int i = 0; i < 16; ++i) device.pipelineCacheUUID[i] = uint8_t(i * 3);
  // The blob is exactly the 32-byte Vulkan cache header, version one: header length, header
  // version, vendor ID and device ID as 32-bit words, then the 16-byte cache UUID, all set to
  // match device.
  std::vector<uint8_t> blob(32);
  const auto put = [&](size_t at, uint32_t v) { std::memcpy(blob.data() + at, &v, 4); };
  put(0, 32);
  put(4, VK_PIPELINE_CACHE_HEADER_VERSION_ONE);
  put(8, device.vendorID);
  put(12, device.deviceID);
  std::memcpy(blob.data() + 16, device.pipelineCacheUUID, 16);
  EXPECT_EQ(zq6render::CacheBlobMismatch(blob, device), nullptr);
  // An empty blob has no header to compare, and it is not a mismatch.
  EXPECT_EQ(zq6render::CacheBlobMismatch({}, device), nullptr);
  // Each change is made to a copy, so every case starts from the matching blob.
  const auto mismatch = [&](auto change) {
    auto copy = blob;
    change(copy);
    return zq6render::CacheBlobMismatch(copy, device) != nullptr;
  };
  // In turn: 31 bytes is shorter than the header, then a header length of 64, version 2, and one
  // changed byte each in vendor ID, device ID and the UUID's last byte.
  EXPECT_TRUE(mismatch([](auto& b) { b.resize(31); }));
  EXPECT_TRUE(mismatch([](auto& b) { b[0] = 64; }));
  EXPECT_TRUE(mismatch([](auto& b) { b[4] = 2; }));
  EXPECT_TRUE(mismatch([](auto& b) { b[8] ^= 1; }));
  EXPECT_TRUE(mismatch([](auto& b) { b[12] = 1; }));
  EXPECT_TRUE(mismatch([](auto& b) { b[31] ^= 0x80; }));
}

TEST(PipelineFiles, SaveReplacesWhole) {
  zq6test::TempDir dir;
  const std::string path = (dir.path() / "pipelines.list").string();
  ASSERT_TRUE(zq6render::SaveFile(path, "old content", 11));
  // Saving 3 bytes after 11 shows the file is replaced: none of the old content's tail survives.
  ASSERT_TRUE(zq6render::SaveFile(path, "new", 3));
  EXPECT_EQ(zq6test::ReadWhole(path), "new");
  // No temporary file for that path is left after a successful save.
  EXPECT_EQ(zq6test::TemporariesOf(path), std::vector<std::string>{});
  const auto bytes = zq6render::LoadFile(path);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "new");
  // A missing file loads as no bytes.
  EXPECT_TRUE(zq6render::LoadFile((dir.path() / "absent").string()).empty());
  // Saving into a folder that does not exist reports failure.
  EXPECT_FALSE(zq6render::SaveFile((dir.path() / "no" / "folder").string(), "x", 1));
}

// A write the disk refuses only at the flush (here the file-size limit, as a full disk would) keeps the
// old file and leaves no temporary file behind.
TEST(PipelineFiles, FailedFlushKeepsTheOldFile) {
  zq6test::TempDir dir;
  const std::string path = (dir.path() / "pipeline_cache.bin").string();
  ASSERT_TRUE(zq6render::SaveFile(path, "good", 4));
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // The soft limit of 64 cannot exceed the hard limit, so a hard limit under 64 skips the test.
  if (old.rlim_max != RLIM_INFINITY && old.rlim_max < 64) GTEST_SKIP() << "file-size limit already below 64";
  // Writing past RLIMIT_FSIZE raises SIGXFSZ, whose default action ends the process; ignoring it
  // makes the write fail with an error instead.
  auto* previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string big(1000, 'x');  // fits the stdio buffer: the write itself reports no failure
  const bool saved = zq6render::SaveFile(path, big.data(), big.size());
  // The limit and the handler are restored before any check, so a failed expectation cannot leave
  // them in force for later tests.
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, previous);
  // 1000 bytes exceed the 64-byte limit, so the flush fails and SaveFile must report it.
  EXPECT_FALSE(saved);
  EXPECT_EQ(zq6test::ReadWhole(path), "good");
  EXPECT_EQ(zq6test::TemporariesOf(path), std::vector<std::string>{});
}

TEST(PipelineFiles, FolderRules) {
  // Arguments in order: configured folder, switch from the environment, folder from the
  // environment, user cache folder; an empty result means no folder.
  const struct {
    const char* configured;
    const char* env_switch;
    const char* env_dir;
    const char* cache_dir;
    const char* folder;
  } cases[] = {
      {"", nullptr, nullptr, "/home/u/.cache/zq6", "/home/u/.cache/zq6"},
      {"", "off", "/tmp/p", "/c", ""},
      {"/cfg", "0", "/tmp/p", "/c", ""},
      {"", "on", "/tmp/p", "/c", "/tmp/p"},
      {"", "00", "", "/c", "/c"},
      {"/cfg", nullptr, "/tmp/p", "/c", "/cfg"},
      {"", nullptr, "", "", ""},
  };
  // From the cases: "off" or "0" gives no folder even over a configured one, and "on" picks the
  // environment folder. "00" is not read as off, and with an empty environment folder it falls
  // back to the cache folder. A configured folder wins over the environment folder when no switch
  // is set, and all empty gives empty.
  for (const auto& c : cases) {
    EXPECT_EQ(zq6render::ChoosePipelineCacheFolder(c.configured, c.env_switch, c.env_dir, c.cache_dir), c.folder)
        << c.configured << "|" << (c.env_switch ? c.env_switch : "-") << "|" << (c.env_dir ? c.env_dir : "-");
  }
}

TEST(CompilePool, SizeByHardwareThreads) {
  // The pairs fit a third of the hardware threads, rounded down and held between 2 and 6: 17 gives
  // 5, 32 gives 10 held to 6, and 0 gives 0 raised to 2.
  for (const auto& [h, t] : {std::pair{0u, 2u}, {1u, 2u}, {2u, 2u}, {8u, 2u}, {9u, 3u}, {11u, 3u}, {12u, 4u},
                            {15u, 5u}, {17u, 5u}, {18u, 6u}, {32u, 6u}}) {
    EXPECT_EQ(zq6render::CompilePoolSize(h), t) << h;
  }
}

TEST(FixedFunction, BlendTables) {
  // Index i is the field value: 1, 2 and 3 all give ONE, and so do 17 and 18 after
  // SRC_ALPHA_SATURATE at 16.
  const VkBlendFactor factors[] = {
      VK_BLEND_FACTOR_ZERO,           VK_BLEND_FACTOR_ONE,
      VK_BLEND_FACTOR_ONE,            VK_BLEND_FACTOR_ONE,
      VK_BLEND_FACTOR_SRC_COLOR,      VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR,
      VK_BLEND_FACTOR_SRC_ALPHA,      VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA,
      VK_BLEND_FACTOR_DST_COLOR,      VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR,
      VK_BLEND_FACTOR_DST_ALPHA,      VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA,
      VK_BLEND_FACTOR_CONSTANT_COLOR, VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_COLOR,
      VK_BLEND_FACTOR_CONSTANT_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_ALPHA,
      VK_BLEND_FACTOR_SRC_ALPHA_SATURATE, VK_BLEND_FACTOR_ONE,
      VK_BLEND_FACTOR_ONE,
  };
  for (uint32_t i = 0; i < std::size(factors); ++i) EXPECT_EQ(zq6render::BlendFactor(i), factors[i]) << i;
  // 31, beyond the table, also gives ONE.
  EXPECT_EQ(zq6render::BlendFactor(31), VK_BLEND_FACTOR_ONE);
  // Values 5 to 7 fall back to ADD.
  const VkBlendOp ops[8] = {VK_BLEND_OP_ADD, VK_BLEND_OP_SUBTRACT, VK_BLEND_OP_MIN, VK_BLEND_OP_MAX,
                            VK_BLEND_OP_REVERSE_SUBTRACT, VK_BLEND_OP_ADD, VK_BLEND_OP_ADD, VK_BLEND_OP_ADD};
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(zq6render::BlendOp(i), ops[i]) << i;
}

TEST(FixedFunction, BlendWord) {
  PipelineDesc d = Sample();
  // Mask 3 keeps only the two low colour write bits.
  d.color_write_mask = 3;
  // source alpha, add, one minus source alpha; alpha: one, reverse subtract, destination alpha
  d.blend_control = 6 | 0 << 5 | 7 << 8 | 1 << 16 | 4 << 21 | 10 << 24;
  // The word holds colour source factor in bits 0–4 (6), colour op in 5–7 (0), colour destination
  // in 8–12 (7), alpha source in 16–20 (1), alpha op in 21–23 (4) and alpha destination in 24–28
  // (10), mapped as in the tables above.
  auto f = zq6render::DescribeFixedFunction(d);
  EXPECT_EQ(f.color_attachments, 1u);
  EXPECT_TRUE(f.blend.blendEnable);
  EXPECT_EQ(f.blend.colorWriteMask, 3u);
  EXPECT_EQ(f.blend.srcColorBlendFactor, VK_BLEND_FACTOR_SRC_ALPHA);
  EXPECT_EQ(f.blend.colorBlendOp, VK_BLEND_OP_ADD);
  EXPECT_EQ(f.blend.dstColorBlendFactor, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA);
  EXPECT_EQ(f.blend.srcAlphaBlendFactor, VK_BLEND_FACTOR_ONE);
  EXPECT_EQ(f.blend.alphaBlendOp, VK_BLEND_OP_REVERSE_SUBTRACT);
  EXPECT_EQ(f.blend.dstAlphaBlendFactor, VK_BLEND_FACTOR_DST_ALPHA);
  // With both the blend word and the colour format zero, blending is off and there is no colour
  // attachment.
  d.blend_control = 0;
  d.color_format = 0;
  f = zq6render::DescribeFixedFunction(d);
  EXPECT_FALSE(f.blend.blendEnable);
  EXPECT_EQ(f.color_attachments, 0u);
}

TEST(FixedFunction, CullAndFrontFace) {
  const struct {
    uint32_t topology;
    bool rect_list;
    uint32_t raster;
    VkCullModeFlags cull;
    VkFrontFace front;
    bool bias;
  } cases[] = {
      {VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, false, 0, VK_CULL_MODE_NONE, VK_FRONT_FACE_COUNTER_CLOCKWISE, false},
      {VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, false, 1, VK_CULL_MODE_FRONT_BIT, VK_FRONT_FACE_COUNTER_CLOCKWISE, false},
      {VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP, false, 2 | 4, VK_CULL_MODE_BACK_BIT, VK_FRONT_FACE_CLOCKWISE, false},
      {VK_PRIMITIVE_TOPOLOGY_TRIANGLE_FAN, false, 3, VK_CULL_MODE_FRONT_AND_BACK, VK_FRONT_FACE_COUNTER_CLOCKWISE, false},
      {VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, true, 2, VK_CULL_MODE_NONE, VK_FRONT_FACE_COUNTER_CLOCKWISE, false},
      {VK_PRIMITIVE_TOPOLOGY_LINE_LIST, false, 2 | 4, VK_CULL_MODE_NONE, VK_FRONT_FACE_CLOCKWISE, false},
      {VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, false, 1u << 11, VK_CULL_MODE_NONE, VK_FRONT_FACE_COUNTER_CLOCKWISE, true},
      {VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, false, 1u << 12, VK_CULL_MODE_NONE, VK_FRONT_FACE_COUNTER_CLOCKWISE, true},
  };
  // From the cases: raster bit 0 culls front faces, bit 1 culls back faces, bit 2 makes clockwise
  // the front face, and bit 11 or 12 turns on depth bias. The rectangle list and the line list get
  // no culling, though the line list still takes the clockwise face.
  for (const auto& c : cases) {
    PipelineDesc d = Sample();
    d.topology = c.topology;
    d.rect_list = c.rect_list;
    d.raster_control = c.raster;
    const auto f = zq6render::DescribeFixedFunction(d);
    EXPECT_EQ(f.cull, c.cull) << c.topology << " " << c.raster;
    EXPECT_EQ(f.front_face, c.front) << c.raster;
    EXPECT_EQ(f.depth_bias, c.bias) << c.raster;
  }
}

TEST(FixedFunction, DepthStencilAndFixedParts) {
  PipelineDesc d = Sample();
  // stencil on, depth test and write, less-equal (3); front fail 1, pass 2, zfail 3, compare always (7)
  d.depth_control = 1 | 2 | 4 | 3 << 4 | 7 << 8 | 1 << 11 | 2 << 14 | 3 << 17;
  // Fields: bit 0 stencil, 1 depth test, 2 depth write, 4–6 depth compare, 8–10 front compare,
  // 11–13 fail, 14–16 pass, 17–19 depth fail; here each field's value equals the Vulkan enum value
  // it yields.
  auto f = zq6render::DescribeFixedFunction(d);
  auto& ds = f.depth_stencil;
  EXPECT_EQ(ds.sType, VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO);
  EXPECT_TRUE(ds.depthTestEnable && ds.depthWriteEnable && ds.stencilTestEnable);
  EXPECT_EQ(ds.depthCompareOp, VK_COMPARE_OP_LESS_OR_EQUAL);
  EXPECT_EQ(ds.front.failOp, VK_STENCIL_OP_ZERO);
  EXPECT_EQ(ds.front.passOp, VK_STENCIL_OP_REPLACE);
  EXPECT_EQ(ds.front.depthFailOp, VK_STENCIL_OP_INCREMENT_AND_CLAMP);
  EXPECT_EQ(ds.front.compareOp, VK_COMPARE_OP_ALWAYS);
  EXPECT_EQ(ds.back.passOp, ds.front.passOp);  // no back stencil without bit 7
  EXPECT_EQ(ds.back.compareOp, ds.front.compareOp);
  // Bit 7 enables a separate back stencil, whose compare, fail, pass and depth-fail fields sit at
  // bits 20, 23, 26 and 29: 1 gives LESS, 4 DECREMENT_AND_CLAMP, 5 INVERT and 7
  // DECREMENT_AND_WRAP.
  d.depth_control |= 0x80 | 1u << 20 | 4u << 23 | 5u << 26 | 7u << 29;
  f = zq6render::DescribeFixedFunction(d);
  EXPECT_EQ(f.depth_stencil.back.compareOp, VK_COMPARE_OP_LESS);
  EXPECT_EQ(f.depth_stencil.back.failOp, VK_STENCIL_OP_DECREMENT_AND_CLAMP);
  EXPECT_EQ(f.depth_stencil.back.passOp, VK_STENCIL_OP_INVERT);
  EXPECT_EQ(f.depth_stencil.back.depthFailOp, VK_STENCIL_OP_DECREMENT_AND_WRAP);
  d.depth_control = 4;  // write without test: neither
  f = zq6render::DescribeFixedFunction(d);
  EXPECT_FALSE(f.depth_stencil.depthTestEnable || f.depth_stencil.depthWriteEnable);

  // The samples still come from Sample's 4, since only depth_control changed.
  EXPECT_EQ(f.samples, VK_SAMPLE_COUNT_4_BIT);
  d.samples = 3;
  // A stored 3 gives a single sample, as Deserialize reads it.
  EXPECT_EQ(zq6render::DescribeFixedFunction(d).samples, VK_SAMPLE_COUNT_1_BIT);
  const std::array<VkDynamicState, 7> order = {
      VK_DYNAMIC_STATE_VIEWPORT,           VK_DYNAMIC_STATE_SCISSOR,           VK_DYNAMIC_STATE_BLEND_CONSTANTS,
      VK_DYNAMIC_STATE_STENCIL_COMPARE_MASK, VK_DYNAMIC_STATE_STENCIL_WRITE_MASK, VK_DYNAMIC_STATE_STENCIL_REFERENCE,
      VK_DYNAMIC_STATE_DEPTH_BIAS};
  // All seven dynamic states must appear, in exactly this order.
  EXPECT_EQ(f.dynamic_states, order);
}

}  // namespace

namespace {

// The driver refusing the blob: the cache is made again without it. (Lavapipe accepts any blob, so the
// refusal is injected.)
TEST(PipelineCacheBlob, RetryWithoutDataWhenRefused) {
  const std::vector<uint8_t> blob(48, 0xAB);
  std::vector<size_t> sizes;
  // The lambda records each call's size (0 when data is null) and returns first on the first call
  // and success afterwards; a successful call's handle is its call number, so the returned handle
  // shows which call made the cache.
  const auto create = [&](VkResult first) {
    sizes.clear();
    return zq6render::CreatePipelineCacheWithRetry(
        [&, first](const void* data, size_t size, VkPipelineCache* out) {
          sizes.push_back(data ? size : 0);
          const VkResult r = sizes.size() == 1 ? first : VK_SUCCESS;
          if (r == VK_SUCCESS) *out = reinterpret_cast<VkPipelineCache>(uintptr_t(sizes.size()));
          return r;
        },
        blob);
  };
  // When accepted at once there is one call, with all 48 bytes.
  EXPECT_EQ(create(VK_SUCCESS), reinterpret_cast<VkPipelineCache>(uintptr_t(1)));
  EXPECT_EQ(sizes, std::vector<size_t>{48});
  EXPECT_EQ(create(VK_ERROR_INITIALIZATION_FAILED), reinterpret_cast<VkPipelineCache>(uintptr_t(2)));
  // When refused, a second call is made with no data, and its cache is returned.
  EXPECT_EQ(sizes, (std::vector<size_t>{48, 0}));
  // If creation fails even with an empty blob, the result is a null handle.
  const auto none = zq6render::CreatePipelineCacheWithRetry(
      [&](const void*, size_t, VkPipelineCache*) { return VK_ERROR_OUT_OF_HOST_MEMORY; }, {});
  EXPECT_EQ(none, VK_NULL_HANDLE);
}

}  // namespace
