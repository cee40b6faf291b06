// GPU frames (ZQ6_DEMO_SCENE=gpu, and the default run): the demo's GPU program (demo_gpu.h), one frame of
// PM4 packets in the ring per frame, swapped into the ring and paced on the GPU's vertical blanks while
// they come.
#include "demo_frames.h"
#include "demo_gpu.h"

using GpuFrames = demo::gpu::ProgramFrames<demo::gpu::GpuProgram>;

DEMO_FRAME_SCENE(200, "gpu", true, GpuFrames);
