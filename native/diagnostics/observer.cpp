/*
 * Records each shader container the game creates: its hash, a copy of its microcode and whether
 * the shader cache holds it, shared by every object made from the same bytes. At each draw-state
 * commit, the bound vertex and pixel objects are looked up, and their live microcode is scanned
 * for fetch usage once per object and declaration. That scan is handed to the GraphicsState model,
 * and the commit's PM4 packets are walked to check each IM_LOAD against the live microcode. Hooked
 * D3D calls bypass the observer's mutex and go straight to the model, which has its own. A
 * background thread reports from 10 s on; End stops it, closes the observer and writes the final
 * report.
 */
#include "diagnostics/observer.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "diagnostics/d3d_device.h"
#include "diagnostics/graphics_state.h"
#include "gpu/fetch_scan.h"
#include "gpu/pm4.h"
#include "gpu/shader_container.h"
#include "os/guest_bytes.h"
#include "os/switches.h"
#include "os/thread_start.h"
#include "os/zq6os.h"

namespace zq6gfx::d3d {
namespace {

using zq6k::mem::BEField;

constexpr uint64_t kGuestSpace = uint64_t{1} << 32;

// Both sizes are capped at 16 MiB, so their 64-bit sum stays at most 32 MiB.
constexpr uint32_t kMaxContainerPart = 0x1000000;  // largest container header and largest data area


// Commits whose command range exceeds 4096 bytes are not walked.
constexpr uint64_t kMaxCommandBytes = 0x1000;
// Only the first 20 distinct unregistered objects are printed; later ones are only counted.
constexpr size_t kMaxUnregisteredLines = 20;
// A longer summary is cut by snprintf to 399 characters.
constexpr size_t kSummaryBytes = 400;

constexpr int kVertex = 0, kPixel = 1;
const char* StageName(int stage) { return stage == kVertex ? "vertex" : "pixel"; }

// The big-endian guest word at `address`; 0 when it would reach past the guest space.
uint32_t GuestWord(const uint8_t* base, uint64_t address) {
  return address + 4 <= kGuestSpace ? zq6k::mem::LoadBE<uint32_t>(base + address) : 0;
}
// A field of the guest record at `record`, read as GuestWord does.
template <typename Field>
uint32_t Read(const uint8_t* base, uint64_t record) {
  // GuestWord reads four bytes, so only 32-bit fields may be read this way.
  static_assert(sizeof(typename Field::Value) == 4);
  return GuestWord(base, record + Field::kOffset);
}
// `count` guest words from `address` on, in host order.
std::vector<uint32_t> GuestWords(const uint8_t* base, uint64_t address, size_t count) {
  // Words that would reach past the guest space come back as 0, so the vector always has count
  // entries.
  std::vector<uint32_t> words(count);
  for (size_t i = 0; i < count; ++i) words[i] = GuestWord(base, address + 4 * uint64_t(i));
  return words;
}


// The bucket key of a count of differing words: 0, 2 (1-2), 6 (3-6), 18 (7-18), 19 (19 and more).
int32_t DiffBucket(size_t diff) {
  if (diff == 0) return 0;
  if (diff <= 2) return 2;
  if (diff <= 6) return 6;
  if (diff <= 18) return 18;
  return 19;
}
const char* BucketName(int32_t key) {
  switch (key) {
    case 0: return "0";
    case 2: return "1-2";
    case 6: return "3-6";
    case 18: return "7-18";
    default: return "19+";
  }
}

// One line on standard error, written whole.
void PrintLine(const std::string& line) {
  // The line and its end go out in a single fwrite call.
  std::string text = line;
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// ZQ6_D3D_DUMP_PATCHES as a base-10 number (0 when unset or not a number); beyond the signed 32-bit
// range, the nearest end of it.
int32_t PatchBudgetFromEnvironment() {
  const char* text = zq6os::SwitchText("ZQ6_D3D_DUMP_PATCHES");
  if (!text) return 0;
  const int64_t value = zq6os::LeadingInteger(text);
  // Only values above the range are announced. Values below INT32_MIN are clamped silently, and
  // any budget of 0 or less dumps nothing, since CheckImLoad needs it above 0.
  if (value > INT32_MAX) {
    char line[160];
    std::snprintf(line, sizeof line, "D3DOBS ZQ6_D3D_DUMP_PATCHES=\"%.64s\" is too large: taken as %d", text,
                  INT32_MAX);
    PrintLine(line);
    return INT32_MAX;
  }
  return value < INT32_MIN ? INT32_MIN : static_cast<int32_t>(value);
}

bool VerifyFromEnvironment() {
  const char* text = zq6os::SwitchText("ZQ6_D3D_VERIFY");
  // Only the first character counts: "1" and "10" enable verification, while "true" does not.
  return text && text[0] == '1';
}

// One distinct container, shared by every object created from it; never removed.
struct Original {
  uint64_t hash = 0;
  Stage stage = Stage::kVertex;  // of the first creation
  bool in_cache = false;
  uint32_t ucode_offset = 0;     // in the data area
  // When ucode is empty, the fetch scan gets no words, and CheckImLoad's layout test needs a live
  // size of 0.
  std::vector<uint32_t> ucode;   // host order; empty when the program record's range is unusable
};

// What objects_ keeps per object address: the shared record and the container it came from.
struct Object {
  std::shared_ptr<const Original> record;
  uint32_t container = 0;
};

// created counts every creation, while the two sets count distinct container hashes. The draw
// counters count commits with an object bound.
struct StageStats {
  uint64_t created = 0;
  uint64_t bound_draws = 0;
  uint64_t registered_draws = 0;
  uint64_t cache_hit_draws = 0;
  uint64_t im_loads = 0;
  uint64_t im_load_address_ok = 0;
  uint64_t ucode_checked = 0;
  uint64_t ucode_identical = 0;
  uint64_t ucode_layout_ok = 0;
  std::map<int32_t, uint64_t> diff_words_buckets;
  std::unordered_set<uint64_t> containers;
  std::unordered_set<uint64_t> containers_in_cache;
};

// The live microcode of a shader object, read through its header block.
struct LiveMicrocode {
  uint64_t address = 0;  // data area + offset; may lie past the guest space
  uint32_t offset = 0;
  uint32_t size = 0;     // bytes
};
// Follows the object's header block to its info record, then adds the record's microcode offset to
// the object's data-area pointer. The sum is kept in 64 bits, so callers must still bound it
// before reading.
LiveMicrocode ReadLiveMicrocode(const uint8_t* base, uint32_t object, int stage) {
  const uint64_t data = stage == kVertex ? Read<VertexShaderObject::DataArea>(base, object)
                                         : Read<PixelShaderObject::DataArea>(base, object);
  const uint64_t block =
      uint64_t(object) + (stage == kVertex ? VertexShaderObject::kHeaderBlock : PixelShaderObject::kHeaderBlock);
  const uint64_t record = block + Read<ShaderContainer::InfoOffset>(base, block);
  LiveMicrocode live;
  live.offset = Read<ShaderInfoBlock::MicrocodeOffset>(base, record);
  live.size = Read<ShaderInfoBlock::MicrocodeSize>(base, record);
  live.address = data + live.offset;
  return live;
}

class ShaderObserverImpl final : public ShaderObserver {
 public:
  // reporter_ is started in the body, after every member, including stop_ and mutex_, has been
  // built, since ReportLoop uses them at once. The thread may be absent, which End allows for by
  // testing joinable.
  ShaderObserverImpl(std::unique_ptr<ShaderCache> pack, std::string report, ObserverClock clock)
      : cache_(std::move(pack)),
        report_path_(std::move(report)),
        graphics_(VerifyFromEnvironment()),
        patch_budget_(PatchBudgetFromEnvironment()),
        clock_(std::move(clock)),
        start_(clock_.now()) {
    reporter_ = zq6os::StartOptionalThread("D3DOBS report thread", [this] { ReportLoop(); });
  }

  ~ShaderObserverImpl() override { End(); }

  void OnShaderCreated(uint8_t* base, Stage stage, uint32_t container, uint32_t object) override {
    if (object == 0 || container == 0) return;
    // The guest fields are read before the lock is taken. Only the observer's own state needs
    // mutex_.
    const uint32_t magic = Read<ShaderContainer::Magic>(base, container);
    const uint32_t header_size = Read<ShaderContainer::DataOffset>(base, container);
    const uint32_t data_size = Read<ShaderContainer::DataSize>(base, container);
    const uint32_t program = Read<ShaderContainer::InfoOffset>(base, container);
    std::lock_guard lock(mutex_);
    if (closed_.load()) return;
    // Sums of guest words in 64 bits: a crafted size must not wrap into a small one.
    const uint64_t bytes = uint64_t(header_size) + data_size;
    // Rejected: a magic whose top 24 bits differ, either part over 16 MiB, a program record whose
    // microcode-size field lies outside the header, or a container ending past the guest space.
    // For example, a header size of 0xFFFFFFFF fails the 16 MiB cap.
    if ((magic & ~0xFFu) != ShaderContainer::kMagicWord || header_size > kMaxContainerPart ||
        data_size > kMaxContainerPart || uint64_t(program) + ShaderInfoBlock::MicrocodeSize::kEnd > header_size ||
        container + bytes > kGuestSpace) {
      ++bad_containers_;
      return;
    }
    const int s = stage == Stage::kVertex ? kVertex : kPixel;
    // This check expects bit 0 of the magic set for vertex containers. A disagreement is only
    // counted, and the hook's stage is kept.
    if ((magic & 1) != (s == kVertex ? 1u : 0u)) ++stage_mismatch_;

    const uint8_t* host = base + container;
    const uint64_t hash = ShaderCache::HashContainer(host, size_t(bytes));
    // operator[] inserts an empty pointer on the first sight of a hash. A later container with the
    // same bytes reuses the record, keeping the stage and cache result of its first creation.
    std::shared_ptr<const Original>& record = records_[hash];
    if (!record) {
      auto original = std::make_shared<Original>();
      original->hash = hash;
      original->stage = stage;
      original->ucode_offset = Read<ShaderInfoBlock::MicrocodeOffset>(base, uint64_t(container) + program);
      const uint32_t size = Read<ShaderInfoBlock::MicrocodeSize>(base, uint64_t(container) + program);
      // Microcode is copied only when its range lies inside the data area and holds at least one
      // word. size / 4 drops trailing bytes.
      if (uint64_t(original->ucode_offset) + size <= data_size && size >= 4) {
        original->ucode = GuestWords(base, uint64_t(container) + header_size + original->ucode_offset, size / 4);
      }
      // This branch runs once per distinct hash, so each unknown container is reported to the
      // cache once.
      original->in_cache = cache_->Find(hash).found;
      if (!original->in_cache) {
        char context[96];
        std::snprintf(context, sizeof context, "d3d create, container at guest %08X, object %08X", container, object);
        cache_->ReportUnknown(hash, s == kVertex ? ShaderStage::kVertex : ShaderStage::kPixel, host, size_t(bytes),
                              context);
      }
      record = std::move(original);
    }
    // An object address handed out again takes the latest container.
    objects_[object] = Object{record, container};
    StageStats& st = stats_[s];
    ++st.created;
    st.containers.insert(hash);
    if (record->in_cache) st.containers_in_cache.insert(hash);
  }

  void OnDrawStateCommit(uint8_t* base, uint32_t device, uint32_t before, uint32_t after) override {
    const uint32_t bound[2] = {Read<D3DDevice::VertexShader>(base, device), Read<D3DDevice::PixelShader>(base, device)};
    std::lock_guard lock(mutex_);
    if (closed_.load()) return;
    ++commits_;

    const Object* registered[2] = {nullptr, nullptr};
    uint64_t hashes[2] = {0, 0};
    for (int s : {kVertex, kPixel}) {
      if (bound[s] == 0) continue;
      StageStats& st = stats_[s];
      ++st.bound_draws;
      const auto it = objects_.find(bound[s]);
      if (it != objects_.end()) {
        registered[s] = &it->second;
        ++st.registered_draws;
        if (it->second.record->in_cache) ++st.cache_hit_draws;
        hashes[s] = it->second.record->hash;
        continue;
      }
      ++unregistered_draws_;
      // insert().second is true only for a new address, and the size limit stops printing after 20
      // distinct objects.
      if (unregistered_.insert(bound[s]).second && unregistered_.size() <= kMaxUnregisteredLines) {
        char line[128];
        std::snprintf(line, sizeof line,
                      "D3DOBS a %s shader object %08X was bound that the hooked creation functions never returned",
                      StageName(s), bound[s]);
        PrintLine(line);
      }
    }
    // A stage with nothing registered takes hash 0 in the pair. A commit where neither stage is
    // registered adds no pair.
    if (hashes[kVertex] != 0 || hashes[kPixel] != 0) ++pairs_[{hashes[kVertex], hashes[kPixel]}];

    PipelineInfo info;
    const uint32_t declaration = Read<D3DDevice::Declaration>(base, device);
    for (int s : {kVertex, kPixel}) {
      if (!registered[s]) continue;
      const Original& original = *registered[s]->record;
      // The object address fills the high 32 bits. For the vertex stage the declaration fills the
      // low 32 bits, so one vertex shader is scanned again for each declaration it is drawn with;
      // pixel shaders use 0.
      const uint64_t key = (uint64_t(bound[s]) << 32) | (s == kVertex ? declaration : 0);
      std::shared_ptr<const FetchUsage>& usage = usage_[s][key];
      if (!usage) {
        const size_t n = original.ucode.size();
        // The live words are read at the length of the original copy, not the live size, and only
        // on the first commit of each key. The result is kept from then on.
        const std::vector<uint32_t> live = GuestWords(base, ReadLiveMicrocode(base, bound[s], s).address, n);
        usage = std::make_shared<const FetchUsage>(ScanFetches(n ? live.data() : nullptr, n));
      }
      (s == kVertex ? info.vs_hash : info.ps_hash) = original.hash;
      (s == kVertex ? info.vs_usage : info.ps_usage) = usage;
    }
    info.valid = info.vs_usage || info.ps_usage;
    // Called while mutex_ is held; the model takes its own mutex second.
    graphics_.OnPipeline(device, info);

    // The range is walked only when it is non-empty, at most 4096 bytes long and word-aligned at
    // both ends.
    if (before < after && after - before <= kMaxCommandBytes && before % 4 == 0 && after % 4 == 0) {
      WalkCommands(base, bound, registered, before, after);
    }
  }

  void OnCall(uint8_t* base, const Call& call) override {
    // Without the observer's mutex: the model has its own. The count lets End wait for calls already
    // past the check.
    calls_in_flight_.fetch_add(1);
    if (!closed_.load()) graphics_.OnCall(base, call);
    calls_in_flight_.fetch_sub(1);
  }

  // Unlike the other notifications, this one does not test closed_, so it still answers after End.
  ResolvedShaders Resolve(uint8_t* base, uint32_t device) override {
    const uint32_t bound[2] = {Read<D3DDevice::VertexShader>(base, device), Read<D3DDevice::PixelShader>(base, device)};
    std::lock_guard lock(mutex_);
    ResolvedShaders out;
    for (int s : {kVertex, kPixel}) {
      ResolvedShaders::Shader& shader = s == kVertex ? out.vertex : out.pixel;
      shader.object = bound[s];
      const auto it = objects_.find(bound[s]);
      if (bound[s] == 0 || it == objects_.end()) continue;
      shader.registered = true;
      shader.hash = it->second.record->hash;
      shader.lookup = cache_->Find(shader.hash);
    }
    return out;
  }

  // exchange lets only the first End proceed. The thread is joined before mutex_ is taken, because
  // ReportLoop takes mutex_ itself. Waiting for calls in flight after closed_ is set means no
  // model update lands after the final report.
  void End() override {
    if (stop_.exchange(true)) return;
    if (reporter_.joinable()) reporter_.join();
    {
      std::lock_guard lock(mutex_);
      closed_.store(true);
      while (calls_in_flight_.load() != 0) std::this_thread::yield();
      Report(Seconds(), false);
    }
    if (GetObserver() == this) SetObserver(nullptr);
  }

 private:
  double Seconds() const { return std::chrono::duration<double>(clock_.now() - start_).count(); }

  // Reports at the first ticks at or after 10, 15, 20 s and so on, one per tick; those at multiples of
  // 10 s also on standard error.
  void ReportLoop() {
    // due advances by 5 after each report, so a late tick catches up one step per 200 ms tick. If
    // the first tick reads 27 s, the 10 s report is written then, and the 15, 20 and 25 s reports
    // follow on the next ticks.
    int due = 10;
    while (!stop_.load()) {
      clock_.sleep(std::chrono::milliseconds(200));
      const double seconds = Seconds();
      if (seconds >= due) {
        std::lock_guard lock(mutex_);
        Report(seconds, due % 10 == 0);
        due += 5;
      }
    }
  }

  // The PM4 packets from before + 4 up to and including after: every IM_LOAD is checked against the
  // bound object of its stage.
  void WalkCommands(const uint8_t* base, const uint32_t bound[2], const Object* const registered[2], uint32_t before,
                    uint32_t after) {
    for (uint64_t k = uint64_t(before) + 4; k <= after;) {
      const zq6gpu::pm4::Header h = zq6gpu::pm4::DecodeHeader(GuestWord(base, k));
      // An IM_LOAD whose header has bit 15 clear, with its two words.
      if (h.type == 3 && h.opcode == zq6gpu::pm4::op::kImLoad && (h.word & 0x8000) == 0 && h.payload >= 2 &&
          k + 8 <= after) {
        CheckImLoad(base, bound, registered, GuestWord(base, k + 4), GuestWord(base, k + 8));
      }
      k += 4 + 4 * uint64_t(h.payload);
    }
  }

  void CheckImLoad(const uint8_t* base, const uint32_t bound[2], const Object* const registered[2], uint32_t w1,
                   uint32_t w2) {
    // The low two bits of w1 select the stage: 0 is vertex and 1 is pixel, and other values are
    // ignored. Its remaining bits are compared with the live microcode's physical address, and the
    // low 16 bits of w2 with its size in words; 0x200 bytes expects 0x80.
    const uint32_t s = w1 & 3;
    if (s > 1) return;
    StageStats& st = stats_[s];
    ++st.im_loads;
    if (!registered[s]) return;
    const Original& original = *registered[s]->record;
    const LiveMicrocode live = ReadLiveMicrocode(base, bound[s], int(s));
    const size_t n = original.ucode.size();
    // The layout matches when the offset equals the recorded one and the live size equals four
    // bytes per copied word. Only then are the words compared.
    const bool layout = live.offset == original.ucode_offset && uint64_t(live.size) == 4 * uint64_t(n);
    if (layout) ++st.ucode_layout_ok;
    if (live.address < kGuestSpace && (w1 & ~3u) == (PhysicalAddress(uint32_t(live.address)) & ~3u) &&
        (w2 & 0xFFFF) == live.size / 4) {
      ++st.im_load_address_ok;
    }
    if (!layout) return;

    ++st.ucode_checked;
    size_t diff = 0;
    // Counts the live words that differ from the copy made at creation.
    for (size_t i = 0; i < n; ++i) diff += GuestWord(base, live.address + 4 * uint64_t(i)) != original.ucode[i];
    if (diff == 0) ++st.ucode_identical;
    ++st.diff_words_buckets[DiffBucket(diff)];

    if (diff == 0 || patch_budget_ <= 0) return;
    const std::vector<uint32_t> words = GuestWords(base, live.address, n);
    // The key combines the hash of the patched words with the original's hash, so each distinct
    // patch of each container is printed at most once. The budget drops by one per printed patch.
    const uint64_t key = ShaderCache::HashContainer(words.data(), n * sizeof(uint32_t)) ^ original.hash;
    if (!dumped_patches_.insert(key).second) return;
    --patch_budget_;
    char head[96];
    std::snprintf(head, sizeof head, "D3DOBS patch of %s shader %016llX (%zu words):", StageName(int(s)),
                  static_cast<unsigned long long>(original.hash), n);
    std::string line = head;
    // Only the differing words are listed, so a heavy patch gives one long line, still written
    // whole.
    for (size_t i = 0; i < n; ++i) {
      if (words[i] == original.ucode[i]) continue;
      char item[64];
      std::snprintf(item, sizeof item, " [%zu: %08X -> %08X, xor %08X]", i, original.ucode[i], words[i],
                    original.ucode[i] ^ words[i]);
      line += item;
    }
    PrintLine(line);
  }

  // One report; the caller holds mutex_.
  void Report(double seconds, bool to_stderr) {
    const StageStats& vs = stats_[kVertex];
    const StageStats& ps = stats_[kPixel];
    char summary[kSummaryBytes];
    std::snprintf(summary, sizeof summary,
                  "D3DOBS T+%.0fs commits %llu | created: vs %llu (%zu containers, %zu in cache), ps %llu (%zu, %zu) | "
                  "draws with a registered shader: vs %llu/%llu ps %llu/%llu, in cache: vs %llu ps %llu | "
                  "unregistered objects bound: %zu (%llu draws)",
                  seconds, U(commits_), U(vs.created), vs.containers.size(), vs.containers_in_cache.size(),
                  U(ps.created), ps.containers.size(), ps.containers_in_cache.size(), U(vs.registered_draws),
                  U(vs.bound_draws), U(ps.registered_draws), U(ps.bound_draws), U(vs.cache_hit_draws),
                  U(ps.cache_hit_draws), unregistered_.size(), U(unregistered_draws_));
    if (to_stderr) {
      // One write for both lines: other threads' reports at the same moment must not come between them.
      PrintLine(std::string(summary) + "\n" + graphics_.SummaryLine(seconds));
    }
    if (!report_path_.empty()) WriteReportFile(seconds);
  }

  static unsigned long long U(uint64_t v) { return v; }

  // The JSON report is built in memory and replaces the report as one step (unsynced: it is written
  // again at the next report): a reader never finds it cut, and a failed write keeps the last good one. A
  // run of failures is told once, with the system's reason.
  void WriteReportFile(double seconds) {
    const std::string path = report_path_.string();
    char* text = nullptr;
    size_t size = 0;
    int error = 0;
    // open_memstream grows text as JSON is written, and fclose finalises its size. When errno is
    // 0, ENOMEM stands in as the reason.
    if (std::FILE* memory = open_memstream(&text, &size)) {
      WriteJson(memory, seconds);
      if (std::fclose(memory) != 0) error = errno ? errno : ENOMEM;
    } else {
      error = errno ? errno : ENOMEM;
    }
    if (error == 0 &&
        !zq6os::ReplaceFile(path, std::string_view(text, size), nullptr, {zq6os::Durability::kCached})) {
      error = errno ? errno : EIO;
    }
    // text may still be null when open_memstream failed; free accepts that.
    std::free(text);
    if (error == 0) {
      // Clearing the flag on success lets the next run of failures be told again.
      report_failing_ = false;
    } else if (!report_failing_) {
      report_failing_ = true;
      PrintLine("D3DOBS cannot write the report " + path + ": " + std::strerror(error));
    }
  }

  void WriteJson(std::FILE* f, double seconds) {
    std::fprintf(f, "{\n");
    std::fprintf(f, " \"seconds\": %.1f,\n", seconds);
    std::fprintf(f, " \"commits\": %llu,\n", U(commits_));
    std::fprintf(f, " \"bad_containers\": %llu,\n", U(bad_containers_));
    std::fprintf(f, " \"stage_mismatch\": %llu,\n", U(stage_mismatch_));
    std::fprintf(f, " \"unregistered_objects\": %zu,\n", unregistered_.size());
    std::fprintf(f, " \"unregistered_draws\": %llu,\n", U(unregistered_draws_));
    std::fprintf(f, " \"distinct_vs_ps_pairs\": %zu,\n", pairs_.size());
    WriteStage(f, "vertex", stats_[kVertex], ",");
    WriteStage(f, "pixel", stats_[kPixel], "");
    // The leading comma follows the pixel stage's object, which was written without one. The
    // model's JSON brings its own line end.
    std::fprintf(f, " ,\"graphics\": ");
    graphics_.WriteJson(f, seconds);
    std::fprintf(f, "}\n");
  }

  static void WriteStage(std::FILE* f, const char* name, const StageStats& st, const char* end) {
    std::fprintf(f,
                 " \"%s\": {\"created\": %llu, \"distinct_containers\": %zu, \"distinct_containers_in_cache\": %zu, "
                 "\"bound_draws\": %llu, \"registered_draws\": %llu, \"cache_hit_draws\": %llu, \"im_loads\": %llu, "
                 "\"im_load_address_ok\": %llu, \"ucode_layout_ok\": %llu, \"ucode_checked\": %llu, "
                 "\"ucode_identical\": %llu, \"diff_words_buckets\": {",
                 name, U(st.created), st.containers.size(), st.containers_in_cache.size(), U(st.bound_draws),
                 U(st.registered_draws), U(st.cache_hit_draws), U(st.im_loads), U(st.im_load_address_ok),
                 U(st.ucode_layout_ok), U(st.ucode_checked), U(st.ucode_identical));
    const char* separator = "";
    for (const auto& [key, count] : st.diff_words_buckets) {
      std::fprintf(f, "%s\"%s\": %llu", separator, BucketName(key), U(count));
      separator = ", ";
    }
    std::fprintf(f, "}}%s\n", end);
  }

  const std::unique_ptr<ShaderCache> cache_;
  const std::filesystem::path report_path_;
  GraphicsState graphics_;
  // One map per stage, keyed by (object << 32) | declaration and never cleared, holding the fetch
  // scans shared with the model's pipeline information.
  std::unordered_map<uint64_t, std::shared_ptr<const FetchUsage>> usage_[2];
  // Guarded by mutex_; 0 or less turns patch dumps off.
  int32_t patch_budget_;
  std::unordered_set<uint64_t> dumped_patches_;
  std::mutex mutex_;
  std::unordered_map<uint32_t, Object> objects_;
  std::unordered_map<uint64_t, std::shared_ptr<const Original>> records_;
  std::unordered_set<uint32_t> unregistered_;
  std::map<std::pair<uint64_t, uint64_t>, uint64_t> pairs_;
  StageStats stats_[2];
  uint64_t commits_ = 0;
  uint64_t unregistered_draws_ = 0;
  uint64_t bad_containers_ = 0;
  uint64_t stage_mismatch_ = 0;
  bool report_failing_ = false;  // the last report file could not be written (told once per run)
  const ObserverClock clock_;
  const std::chrono::steady_clock::time_point start_;
  std::thread reporter_;
  std::atomic<bool> stop_{false};
  // Set by End: notifications are dropped from then on (read under mutex_, except by OnCall, which
  // counts itself in calls_in_flight_ around its check so that End can wait for it).
  std::atomic<bool> closed_{false};
  std::atomic<uint32_t> calls_in_flight_{0};
};

ObserverClock RealClock() {
  return {[] { return std::chrono::steady_clock::now(); },
          [](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); }};
}

}  // namespace

std::unique_ptr<ShaderObserver> MakeShaderObserver(const std::string& pack_folder, const std::string& report_path) {
  return MakeShaderObserver(pack_folder, report_path, RealClock());
}

// The entry count is read before the cache moves into the observer. A clock given with only one
// function gets the other from the real clock.
std::unique_ptr<ShaderObserver> MakeShaderObserver(const std::string& pack_folder, const std::string& report_path,
                                                   ObserverClock clock) {
  std::string error;
  std::unique_ptr<ShaderCache> pack = ShaderCache::Open(pack_folder, &error);
  // Without a readable shader cache, no observer is made and the caller gets null.
  if (!pack) {
    PrintLine("D3DOBS cannot open the shader cache " + pack_folder + ": " + error);
    return nullptr;
  }
  const size_t entries = pack->entry_count();
  ObserverClock defaults = RealClock();
  if (!clock.now) clock.now = defaults.now;
  if (!clock.sleep) clock.sleep = defaults.sleep;
  auto observer = std::make_unique<ShaderObserverImpl>(std::move(pack), report_path, std::move(clock));
  char line[128];
  std::snprintf(line, sizeof line, "D3DOBS observing the game's D3D library; shader cache with %zu shaders", entries);
  PrintLine(line);
  return observer;
}

}  // namespace zq6gfx::d3d
