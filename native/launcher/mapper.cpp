// The guitar mapper's device handling, shared with the frame's navigation and the home screen's check.
#include <SDL3/SDL_init.h>

#include "launcher/launcher_app.h"

void LauncherApp::MapperLoad() {
  map_path = Zq6GuitarMapPath(Prefix() + "/app");
  maps = zq6plat::LoadGuitarMaps(map_path);
  maps_loaded = true;
  // The navigation reopens mapped guitars under the new maps.
  for (auto& [id, joystick] : guitar_joysticks) {
    if (joystick) SDL_CloseJoystick(joystick);
  }
  guitar_joysticks.clear();
}

const zq6plat::GuitarMap* LauncherApp::MapFor(SDL_JoystickID id) {
  if (!maps_loaded) MapperLoad();
  char guid[40] = {};
  SDL_GUIDToString(SDL_GetJoystickGUIDForID(id), guid, int(sizeof guid));
  const char* name = SDL_GetJoystickNameForID(id);
  return zq6plat::FindGuitarMap(maps, guid, SDL_GetJoystickVendorForID(id), SDL_GetJoystickProductForID(id),
                                name ? name : "");
}

bool LauncherApp::MapperOpen(SDL_JoystickID id) {
  MapperClose();
  mapper_joystick = SDL_OpenJoystick(id);
  if (!mapper_joystick) {
    mapper_message = std::string("Could not open it: ") + SDL_GetError();
    return false;
  }
  mapper_id = id;
  char guid[40] = {};
  SDL_GUIDToString(SDL_GetJoystickGUIDForID(id), guid, int(sizeof guid));
  mapper_seen.insert(guid);
  if (const zq6plat::GuitarMap* saved = MapFor(id)) {
    mapper_map = *saved;
    mapper_message =
        "Your saved mapping. Press each control and watch its row; choose a row to learn that control again.";
  } else {
    mapper_map = zq6plat::AutoGuitarMap(id);
    mapper_message =
        "Detected automatically: this is how the game reads it now. Press each control and watch its row; choose a "
        "row that is wrong to learn it again.";
  }
  return true;
}

void LauncherApp::MapperClose() {
  if (mapper_joystick) SDL_CloseJoystick(mapper_joystick);
  mapper_joystick = nullptr;
  mapper_id = 0;
  capturing = false;
  mapper_dirty = false;
  learn_single = false;
  learned_mask = 0;
  learn_step = -1;
  mapper_message.clear();
}

// The guitar mapping screen's list and device view come with the mapper itself; until then it shows the
// frame only.
void LauncherApp::DrawMapper() {}
