// The shader observer: an opt-in diagnostic of the game's own D3D library (ZQ6_D3D_OBSERVE).
//
// Installed in the D3D hooks' observer slot, it hears of every shader the game creates, every draw-state
// commit and every other hooked call. It identifies a created shader by the hash of its D3D shader
// container (the shader pack's key) and looks it up in the pack; at each commit it checks that the bound
// vertex and pixel shader objects were seen at creation and are in the pack, counts the distinct pairs,
// follows the IM_LOAD packets the commit wrote and compares the microcode the GPU will load with the
// container's (runtime patches, optionally printed word by word, ZQ6_D3D_DUMP_PATCHES=<budget>). It owns
// the graphics-state model (ZQ6_D3D_VERIFY=1 turns its verification on), hands it the bound shaders'
// hashes and fetch usage at each commit and every other call as it comes.
//
// Reports: a report thread prints a "D3DOBS T+..." summary line (and the model's "D3DGFX T+..." line) on
// standard error every 10 s from 10 s on, and, with a report file, rewrites it whole as JSON every 5 s;
// the end of life writes the final report.
//
// Guest data comes from the game and is read as it is, but never outside guest addresses [0, 2^32): every
// sum of guest values is taken in 64 bits, a container whose bytes would leave the guest space is a bad
// container, and a word that would reach past the top reads as 0.
//
// Locks: the observer's mutex first, then the model's or the pack's own; never the reverse.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "diagnostics/d3d_hooks.h"
#include "gpu/shader_cache.h"

namespace zq6gfx::d3d {

// What the observer knows of the shaders bound on a device.
struct ResolvedShaders {
  struct Shader {
    bool registered = false;  // the object was returned by a hooked creation function
    uint32_t object = 0;      // the bound object's guest address
    uint64_t hash = 0;        // its container's hash; 0 when not registered
    ShaderCache::Lookup lookup;  // the pack's answer for the hash; not found when not looked up
  };
  Shader vertex, pixel;
};

class ShaderObserver : public Observer {
 public:
  // What the bound shaders of the device are, as far as the observer knows; takes the observer's mutex.
  virtual ResolvedShaders Resolve(uint8_t* base, uint32_t device) = 0;
  // The end of life, once (later calls do nothing): stops and joins the report thread, writes the final
  // report (to the file only), takes the observer out of the hooks' slot when it is still the installed
  // one, and from then on drops every notification. Frees nothing: a hook on another thread may still
  // hold the observer, so it stays alive, the model with it. The destructor runs it too.
  virtual void End() = 0;
};

// The report thread's clock and sleep; the defaults are the steady clock and a real sleep. Tests give
// their own, so that a schedule of 25 seconds takes none.
struct ObserverClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};

// Opens the pack in `pack_folder` and makes the observer, which starts reporting (to `report_path` too
// when it is not empty); prints "D3DOBS observing the game's D3D library; shader cache with N shaders".
// Null, with "D3DOBS cannot open the shader cache <folder>: <error>", when the pack does not open.
std::unique_ptr<ShaderObserver> MakeShaderObserver(const std::string& pack_folder, const std::string& report_path);
std::unique_ptr<ShaderObserver> MakeShaderObserver(const std::string& pack_folder, const std::string& report_path,
                                                   ObserverClock clock);

}  // namespace zq6gfx::d3d
