// Installation of downloadable-content packages, and the list of installed packs.
//
// One installer for the start-up flag and the options menu: runs are exclusive (a second run waits for
// the first and then counts its packs as already installed), and busy stays set while any run is
// started or under way.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace rex {
class Runtime;
}

// One row of the installed-packs list.
struct DlcEntry {
  std::string name;    // display name, UTF-8
  std::string folder;  // the package's file name, as the content manager keeps it
  bool loaded = false; // the game has opened this pack
};

extern std::atomic<rex::Runtime*> g_runtime;
extern std::atomic<bool> g_install_busy;
extern std::mutex g_install_mutex;
extern std::string g_install_status;  // the last finished run's summary; under g_install_mutex
extern std::atomic<bool> g_dlc_dirty;

// Installs the packages named by flag install_content (paths separated by ";") before the game starts.
void Zq6InstallRequestedContent(rex::Runtime* runtime);

// Checks and installs the packages of these files and folders; returns the summary (also stored as
// the status and logged, except "The game is not ready yet.").
std::string InstallPackages(const std::vector<std::string>& paths);

// The installed packs, in the content manager's order; empty before the runtime has a content manager.
std::vector<DlcEntry> ListDlc();

// The file dialogs' callback: installs the chosen paths on a worker of their own; a null or empty list
// (failed or cancelled dialog), or no runtime, does nothing.
void OnPathsPicked(void* userdata, const char* const* filelist, int filter);

// When the session ends, before the runtime goes: no runtime from now on (installs answer that the game
// is not ready, the list is empty, a dialog's answer starts nothing), and the workers are joined, each
// after the run it was started for.
void Zq6EndContentInstalls();
