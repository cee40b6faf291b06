// The D3D scene (ZQ6_DEMO_SCENE=d3d): ZQ6_DEMO_FRAMES frames (60 by default) of the demo's D3D library
// (demo_d3d.h), which needs no native GPU. Its library answers the override slots it calls while it runs.
#include "demo_d3d.h"
#include "demo_frames.h"
#include "demo_guest.h"

DEMO_FUNCTION(demo::d3d::kLoaderThreadAddress, D3DLoaderThread) { demo::d3d::LoaderThread(ctx, base); }

DEMO_SCENARIO(950, "d3d") {
  if (!demo::SceneAsked("d3d")) return;
  demo::d3d::GameAccess access;
  access.base = guest.base();
  access.call_import = demo::CallImport;
  access.call_override = demo::CallOverride;
  access.log = [](std::string_view line) { demo::Log(1, line); };
  access.check = [&guest](bool ok, std::string_view what) { guest.Check(ok, what); };
  access.original_calls = demo::OriginalCalls;
  demo::SetSceneOriginals(&demo::d3d::LibraryOriginal);
  demo::d3d::RunScene(access, guest.ctx(), demo::FrameCount(demo::d3d::kDefaultFrames));
  demo::SetSceneOriginals(nullptr);
}
