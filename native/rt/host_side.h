// The game module loader: finds, opens and checks libzq6game.so against the module contract.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <rex/ppc_image.h>

#include "rt/module_contract.h"

namespace zq6module {

// Loads and checks the game module once; every call returns the game's image description. Ends the
// process with one "MODULE: " line and exit status 1 when the module cannot be used.
const rex::PPCImageInfo* OpenGameModule();

// The folder the module is looked for in, from the text of the link /proc/self/exe (read_ok false when
// it could not be read): the text before the last '/', "" for an executable in "/". None when the
// folder cannot be known: the module is then never looked for relative to the working folder.
std::optional<std::string> ModuleFolder(std::string_view exe_text, bool read_ok);

}  // namespace zq6module
