/*
 * Builds and tears down the runtime's subsystems and loads a game image into guest memory. Setup
 * must come first: it creates memory, kernel state and the content manager, the optional input,
 * audio and graphics, and installs the function table. LoadXexImage then reads the image from the
 * game data root, copies it to its base address and records its header. PrepareModuleLaunch needs
 * a loaded image and creates the main guest thread once. The destructor waits for that thread,
 * shuts audio down, and frees memory last. Tests can replace the status of the next Setup or image
 * load.
 */
#include <rex/runtime.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <vector>

#include <rex/audio/audio_system.h>
#include <rex/graphics/graphics_system.h>
#include <rex/input/input_system.h>
#include <rex/kernel/crt.h>
#include <rex/memory.h>
#include <rex/runtime/function_dispatcher.h>
#include <rex/runtime/function_table.h>
#include <rex/runtime/thread_state.h>
#include <rex/system/achievement_manager.h>
#include <rex/system/kernel_state.h>
#include <rex/system/xam/content_manager.h>
#include <rex/system/xthread.h>
#include <rex/testing/runtime.h>

#include "file_exports.h"
#include "guest_threads.h"
#include "sdk_log.h"

namespace rex {
namespace {

constexpr uint32_t kPageReadWrite = 0x04;

std::mutex g_injected_mutex;
// Each holds a status for one call only.
std::optional<uint32_t> g_next_setup_status;
std::optional<uint32_t> g_next_xex_status;

// The injected status if there is one (used up), else the runtime's own.
uint32_t Answer(std::optional<uint32_t>& injected, uint32_t own) {
  std::lock_guard lock(g_injected_mutex);
  // exchange leaves the optional empty, so an injected value affects exactly one call.
  return std::exchange(injected, std::nullopt).value_or(own);
}

// "game:\a\b.xex" and "d:\a\b.xex" name files under the game data root.
std::optional<std::filesystem::path> GameFilePath(const std::filesystem::path& root, const std::string& guest_path) {
  // Only the "game" and "d" devices are mapped, ignoring case: "GAME:\a\b.xex" becomes
  // root/a/b.xex. Any other device, or no ":\", gives nullopt.
  const size_t colon = guest_path.find(":\\");
  if (colon == std::string::npos) return std::nullopt;
  std::string device = guest_path.substr(0, colon);
  std::transform(device.begin(), device.end(), device.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  if (device != "game" && device != "d") return std::nullopt;
  std::string rest = guest_path.substr(colon + 2);
  std::replace(rest.begin(), rest.end(), '\\', '/');
  return root / rest;
}

// A regular file only: a FIFO or device in the image's place would hold the start for ever.
std::optional<std::vector<uint8_t>> ReadFile(const std::filesystem::path& path) {
  // The descriptor only tests the file type. It is closed, and a regular file is reopened as a
  // stream and read whole.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat info {};
  const bool regular = fd >= 0 && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  if (fd >= 0) ::close(fd);
  if (!regular) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

namespace testing {
void SetNextSetupStatus(std::optional<uint32_t> status) {
  std::lock_guard lock(g_injected_mutex);
  g_next_setup_status = status;
}
void SetNextXexLoadStatus(std::optional<uint32_t> status) {
  std::lock_guard lock(g_injected_mutex);
  g_next_xex_status = status;
}
}  // namespace testing

Runtime::Runtime(std::filesystem::path game_data_root, std::filesystem::path user_data_root,
                 std::filesystem::path update_data_root, std::filesystem::path cache_root,
                 std::filesystem::path metadata_root)
    : game_data_root_(std::move(game_data_root)), user_data_root_(std::move(user_data_root)),
      update_data_root_(std::move(update_data_root)), cache_root_(std::move(cache_root)),
      metadata_root_(std::move(metadata_root)) {
  // File exports get their roots at construction, before Setup.
  kernel::SetFileRoots(game_data_root_, user_data_root_);
}

Runtime::~Runtime() {
  if (main_thread_) main_thread_->Wait(0, 0, 0, nullptr);
  main_thread_.reset();
  // The function table is cleared only if Setup installed it.
  if (set_up_) runtime::SetFunctionTable(nullptr);
  graphics_system_.reset();
  // The audio clients' threads run guest code: they stop before the memory goes.
  if (auto* audio = dynamic_cast<audio::AudioSystem*>(audio_system_.get())) audio->Shutdown();
  audio_system_.reset();
  dispatcher_.reset();
  input_owner_.reset();
  content_manager_.reset();
  kernel_state_.reset();
  // Memory goes last because kernel state, the dispatcher and audio were built over it.
  memory_.reset();
}

uint8_t* Runtime::virtual_membase() const { return memory_ ? memory_->virtual_membase() : nullptr; }

uint32_t Runtime::Setup(const PPCImageInfo& image, RuntimeConfig config) {
  // A second Setup fails without touching the existing objects.
  if (set_up_) return kStatusUnsuccessful;
  image_ = image;
  config_ = std::move(config);
  memory_ = std::make_unique<memory::Memory>();
  kernel_state_ = std::make_unique<system::KernelState>(memory_.get());
  content_manager_ = std::make_unique<system::xam::ContentManager>(user_data_root_, kernel_state_.get());
  // kernel_init runs once kernel state and the content manager exist, before the dispatcher and
  // audio are made.
  if (config_.kernel_init) config_.kernel_init(this, kernel_state_.get());
  if (config_.input_system_factory) {
    input_owner_ = config_.input_system_factory(false);
    // input_system_ stays null when the factory's object is not an InputSystem, while input_owner_
    // still owns it.
    input_system_ = dynamic_cast<input::InputSystem*>(input_owner_.get());
  }
  dispatcher_ = std::make_unique<runtime::FunctionDispatcher>(memory_.get());
  if (config_.audio_system_factory) audio_system_ = config_.audio_system_factory(dispatcher_.get());
  if (auto* audio = dynamic_cast<audio::AudioSystem*>(audio_system_.get())) audio->Setup(kernel_state_.get());
  if (config_.gpu_plugin) graphics_system_ = std::make_unique<graphics::GraphicsSystem>();
  runtime::SetFunctionTable(&image_);
  set_up_ = true;
  // An injected status is returned even though setup has fully taken effect.
  return Answer(g_next_setup_status, kStatusSuccess);
}

uint32_t Runtime::LoadXexImage(const std::string& guest_path) {
  // LoadImageBytes runs first, so its effects stand even when an injected status replaces its
  // result.
  return Answer(g_next_xex_status, LoadImageBytes(guest_path));
}

uint32_t Runtime::LoadImageBytes(const std::string& guest_path) {
  if (!set_up_) return kStatusUnsuccessful;
  const std::optional<std::filesystem::path> path = GameFilePath(game_data_root_, guest_path);
  const std::optional<std::vector<uint8_t>> file = path ? ReadFile(*path) : std::nullopt;
  if (!file) return kStatusNoSuchFile;
  std::string error;
  const std::optional<xex::Header> header = xex::ParseHeader(*file, &error);
  if (!header) {
    detail::SdkLogger("runtime").error("{}: {}", guest_path, error);
    return kStatusInvalidImageFormat;
  }
  // The image is every byte after the header's image_offset.
  const uint64_t size = file->size() - header->image_offset;
  memory::Heap* heap = memory_->LookupHeap(header->image_base);
  // The block must hold every image byte: a size cut to 32 bits would let the copy run past it.
  if (!heap || size > UINT32_MAX || !heap->AllocFixed(header->image_base, uint32_t(size))) {
    detail::SdkLogger("runtime").error("{}: no room for {} image bytes at {:08X}", guest_path, size, header->image_base);
    return kStatusInvalidImageFormat;
  }
  // The block's pages are committed read-write before the copy writes into them.
  heap->SetState(header->image_base, kPageReadWrite, true);
  std::copy(file->begin() + header->image_offset, file->end(), memory_->TranslateVirtual(header->image_base));
  // The first image_offset bytes of the file are placed separately. If this fails, the image block
  // stays allocated and image_loaded_ stays false.
  if (!kernel::PlaceModuleHeader(*memory_, std::span(*file).first(header->image_offset))) {
    detail::SdkLogger("runtime").error("{}: no room for the image's header", guest_path);
    return kStatusInvalidImageFormat;
  }
  xex_header_ = *header;
  // The header's stack size and TLS layout become the defaults for guest threads made later.
  kernel::SetThreadDefaults({header->default_stack_size, header->tls.slot_count, header->tls.data_size});
  kernel_state_->set_title_id(header->title_id);
  kernel::SetFileTitleId(header->title_id);
  image_loaded_ = true;
  return kStatusSuccess;
}

system::object_ref<system::XThread> Runtime::PrepareModuleLaunch() {
  // An empty ref is returned when no image is loaded, a main thread already exists, the entry has
  // no resolved function, or the thread blocks cannot be made.
  if (!image_loaded_ || main_thread_) return {};
  PPCFunc* entry = runtime::ResolveIndirectFunction(image_.entry_point);
  if (!entry) return {};
  kernel::GuestThreadBlocks blocks;
  if (!kernel::CreateGuestThreadBlocks(*memory_, xex_header_.default_stack_size, image_.entry_point, 0, &blocks)) {
    return {};
  }
  memory::Memory* memory = memory_.get();
  // memory, blocks and entry are captured by value, so the thread does not depend on this frame.
  // The entry's r3 becomes the thread's result.
  auto* thread = new system::XThread(kernel_state_.get(), [=] {
    kernel::RunGuestThread(memory, blocks, [entry](PPCContext& ctx, uint8_t* base) {
      entry(ctx, base);
      return ctx.r3.u32;
    });
  });
  // main_thread_ keeps its own reference so the destructor can wait on it. The returned ref is a
  // second one.
  main_thread_ = system::retain_object(thread);
  return system::object_ref<system::XThread>(thread);
}

bool kernel::crt::InitHeap(uint32_t size_mb, memory::Memory* memory) {
  // Keeping size_mb below 4096 keeps size_mb * 1024 * 1024 within 32 bits (4095 gives 0xFFF00000).
  // The block's start is not kept.
  if (!memory || size_mb == 0 || size_mb >= 4096) return false;
  uint32_t start = 0;
  return memory->virtual_heap_64k().Alloc(size_mb * 1024u * 1024u, 0x10000, false, &start);
}

}  // namespace rex

namespace rex::system {

// The stand-in's guest threads end by themselves; nothing here waits for them.
void KernelState::TerminateTitle() {}

AchievementManager* KernelState::achievement_manager() {
  // Never destroyed: threads of the application may still show notifications while the process exits.
  static AchievementManager* manager = new AchievementManager;
  return manager;
}

}  // namespace rex::system
