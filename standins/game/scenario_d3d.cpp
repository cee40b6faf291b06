// The D3D scene (ZQ6_DEMO_SCENE=d3d), a scene of the frame loop: the frames of the demo's D3D library
// (demo_d3d.h), which needs no native GPU. Its library answers the override slots it calls while it plays.
#include "demo_d3d.h"
#include "demo_frames.h"

DEMO_FUNCTION(demo::d3d::kLoaderThreadAddress, D3DLoaderThread) { demo::d3d::LoaderThread(ctx, base); }

namespace {

class D3DScene : public demo::FrameScene {
 public:
  explicit D3DScene(demo::Guest& guest) : FrameScene(guest), run_(Access(guest), guest.ctx()) {}
  ~D3DScene() override { demo::SetSceneOriginals(nullptr); }

  bool Begin() override {
    demo::SetSceneOriginals(&demo::d3d::LibraryOriginal);
    return run_.Begin();
  }
  bool Draw(uint32_t frame) override {
    run_.Draw(frame);
    return true;
  }
  void Present(uint32_t) override { run_.Present(); }
  void End() override { run_.End(); }

 private:
  // The scene reaches the game's tables as translated code does, and checks through the guest.
  const demo::d3d::GameAccess& Access(demo::Guest& guest) {
    access_.base = guest.base();
    access_.call_import = demo::CallImport;
    access_.call_override = demo::CallOverride;
    access_.log = [](std::string_view line) { demo::Log(1, line); };
    access_.check = [&guest](bool ok, std::string_view what) { guest.Check(ok, what); };
    access_.original_calls = demo::OriginalCalls;
    access_.frames = demo::FrameCount();
    return access_;
  }

  demo::d3d::GameAccess access_;
  demo::d3d::SceneRun run_;
};

}  // namespace

DEMO_FRAME_SCENE(950, "d3d", false, D3DScene);
