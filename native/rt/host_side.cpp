/*
 * Loads the game module, a shared library named by ZQ6_GAME_MODULE or found next to the
 * executable, and links it to this executable through a contract record. Load fills a
 * process-lived ModuleContract with the import and override tables, their hashes and counts, and
 * the host callbacks, then passes it to the module's zq6game_open. It checks the reply's version,
 * size, error text and identity before copying the module's original-code pointers into
 * zq6h_originals. Any failure prints a "MODULE:" line and exits with status 1, and OpenGameModule
 * runs all of this once.
 */
#include "rt/host_side.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "os/switches.h"
#include "os/zq6os.h"
#include "rt/backend_rex/backend_rex.h"
#include "rt/boundary.h"
#include "rt/hooks_misc.h"

namespace zq6module {
namespace {

constexpr const char* kModuleFile = "/libzq6game.so";
// readlink does not terminate its output, so the buffer is one byte larger than the limit and the
// returned length is used instead of a terminator.
constexpr size_t kExeLinkLimit = 4095;

// Lives for the whole process: the module may keep pointers to it and to the tables it names.
ModuleContract g_contract;

[[noreturn]] void Fail(const std::string& detail) {
  std::fprintf(stderr, "MODULE: %s\n", detail.c_str());
  std::exit(1);  // the ordinary exit path, so exit handlers (the boundary tracer's flush) still run
}

std::string ModulePath() {
  const char* configured = zq6os::SwitchText("ZQ6_GAME_MODULE");
  // An empty ZQ6_GAME_MODULE counts as unset.
  if (configured && *configured) return configured;
  char exe[kExeLinkLimit + 1];
  const ssize_t n = readlink("/proc/self/exe", exe, kExeLinkLimit);
  // Example: "/opt/zq6/bin/zq6" gives "/opt/zq6/bin", and so "/opt/zq6/bin/libzq6game.so". When
  // readlink fails, n is -1 and an empty view is passed with read_ok false.
  const auto folder = ModuleFolder(std::string_view(exe, n > 0 ? size_t(n) : 0), n > 0);
  if (!folder) Fail("cannot determine the executable's folder");
  return *folder + kModuleFile;
}

void FillContract() {
  // Load runs once through OpenGameModule's static, so the contract is filled once, before
  // zq6game_open sees it.
  g_contract = ModuleContract{
      .version = kModuleContractVersion,
      .size = sizeof(ModuleContract),
      .identity = zq6lists::kContractIdentity,
      .imports_hash = zq6h_imports_hash,
      .overrides_hash = zq6h_overrides_hash,
      .import_count = zq6h_import_count,
      .override_count = zq6h_override_count,
      .resolve_indirect = zq6_resolve_indirect,
      .guest_tick_count = zq6_guest_tick_count,
      .global_lock = zq6_global_lock,
      .global_unlock = zq6_global_unlock,
      .global_try_lock = zq6_global_try_lock,
      .mmio_load = zq6_mmio_load,
      .mmio_store = zq6_mmio_store,
      .log = zq6_log,
      .spin_hint = zq6_spin_hint,
      .imports = zq6h_imports,
      .overrides = zq6h_overrides,
  };
}

bool MatchesContract(const ModuleReply& reply) {
  // The hashes and counts must equal the executable's own, and the image and originals pointers
  // must be non-null.
  return reply.identity == g_contract.identity && reply.imports_hash == g_contract.imports_hash &&
         reply.overrides_hash == g_contract.overrides_hash && reply.import_count == g_contract.import_count &&
         reply.override_count == g_contract.override_count && reply.image && reply.originals;
}

const rex::PPCImageInfo* Load() {
  const std::string path = ModulePath();
  // A FIFO or device in the module's place would hold dlopen for ever: the safe open refuses it first.
  if (const int probe = zq6os::OpenForReading(path); probe >= 0) {
    close(probe);
  } else if (errno != ENOENT) {
    Fail(path + ": cannot be loaded");
  }
  void* library = dlopen(path.c_str(), RTLD_NOW);  // never closed: the game's code runs until exit
  if (!library) {
    const char* reason = dlerror();
    Fail(path + ": " + (reason ? reason : "cannot be loaded"));
  }
  auto* open = reinterpret_cast<Zq6GameOpen*>(dlsym(library, "zq6game_open"));
  if (!open) Fail(path + ": it has no zq6game_open (not a game module)");
  FillContract();
  const ModuleReply* reply = open(&g_contract);
  if (!reply) Fail(path + ": zq6game_open returned nothing");
  if (reply->version != kModuleContractVersion || reply->size != sizeof(ModuleReply)) {
    Fail(path + ": it was built for another version of the module contract");
  }
  if (reply->error) Fail(path + ": " + reply->error);
  if (!MatchesContract(*reply)) Fail(path + ": it does not match this executable");
  // reply->override_count equals zq6h_override_count, as MatchesContract checked, and every
  // original pointer must be non-null.
  for (uint32_t k = 0; k < reply->override_count; ++k) {
    if (!reply->originals[k]) Fail(path + ": original code #" + std::to_string(k) + " is missing");
    zq6h_originals[k] = reply->originals[k];
  }
  std::fprintf(stderr, "MODULE: %s: contract v%u, %u kernel imports, %u overridden game functions\n",
               path.c_str(), kModuleContractVersion, reply->import_count, reply->override_count);
  return reply->image;
}

}  // namespace

std::optional<std::string> ModuleFolder(std::string_view exe_text, bool read_ok) {
  // Refused on a failed read or a path without a slash; "/zq6" gives an empty folder, so the
  // module path becomes "/libzq6game.so".
  const size_t slash = exe_text.rfind('/');
  if (!read_ok || slash == std::string_view::npos) return std::nullopt;
  return std::string(exe_text.substr(0, slash));
}

const rex::PPCImageInfo* OpenGameModule() {
  // The first call loads the module, and concurrent first calls wait for it; a failure exits the
  // process, so no call ever retries.
  static const rex::PPCImageInfo* const image = Load();
  return image;
}

}  // namespace zq6module
