// The demo's GPU program: what the game's D3D library does to the console's GPU, in PM4 packets written
// into a ring buffer in guest physical memory.
//
// Set-up (Begin), on the game's main thread: physical memory through the import table for the ring
// (32 KiB), the read-pointer write-back word, the front buffer, vertex and index data, fence words, an
// ALU constant block and an indirect buffer; the game's two shaders created through the D3D functions
// (so the renderer learns them); VdInitializeRingBuffer (12: 32 KiB), VdEnableRingBufferRPtrWriteBack
// (6: every 16 dwords) and VdSetGraphicsInterruptCallback with a function of the image's function table
// (ZQ6_DEMO_GPU_CALLBACK_FIRST=1: the callback first).
//
// Test aid: ZQ6_DEMO_BREAK_STACK=main (or vblank) sets the stack pointer of the game's main thread (or of
// the thread running the vertical-blank callback) to a page where nothing is mapped once the scene has
// presented five frames, after the line "demo: breaking the stack of thread <name>": a crash of that
// thread's stack.
//
// Every frame (Draw, then Present): the surface, draw-state and EDRAM registers; a vertex fetch constant
// and ALU constants (SET_CONSTANT) and one LOAD_ALU_CONSTANT; IM_LOAD of both shaders at the addresses
// their creation registered; a DRAW_INDX_2 rectangle list and a DRAW_INDX over 16-bit indices; the
// built-in clear and passthrough microcode by IM_LOAD_IMMEDIATE with a draw; the resolve into the front
// buffer; EVENT_WRITE_SHD of the frame's number to a fence word; an INTERRUPT; a WAIT_REG_MEM on a word
// already written; part of the frame in an INDIRECT_BUFFER; VdSwap into room reserved in the ring; then
// the write pointer published through the GPU register window. Every address in a packet is physical.
//
// The ring is the run's: the first GPU scene sets the device up (ring, read-pointer write-back, callback
// record) and every later GPU scene of the run writes on into the same ring, as a game keeps its device;
// each scene sets the interrupt callback at its start and takes it back at its end. A scene is a
// GpuProgram whose Prepare and WriteFrame give its own set-up and frame packets (the defaults are the
// frames above).
//
// Ring space is reused only once the read-pointer write-back has passed it. When nothing executes the
// ring (the runtime's own GPU), the read pointer never moves and no vertical blank comes: after a second
// the program stops drawing and says so in one line ("demo: gpu: nothing executes the ring; no more GPU
// frames"), which is not a failure; the run's later GPU scenes then do not play. Once a GPU runs, the
// waits for it are long (its start and first frames are slow on a software GPU), and each bound on
// waiting for the host is stretched by ZQ6_TEST_TIME_SCALE (Scaled).
//
// Its checks (End): during every interrupt callback the PCR's first word was 0, LR 0xBCBCBCBC and r4 the
// cookie, and r1 was the same at every call of a thread (restored after each); afterwards each GPU
// thread's PCR word is back; vertical blanks came at about 60 per second (when ZQ6_VBLANK_HZ is not
// set); every INTERRUPT packet of the scene reached the callback; the last fence holds the last frame's
// number. Then the callback is taken back and the scene's physical blocks are freed (the ring and its
// data block stay for the run).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "demo_frames.h"
#include "demo_guest.h"
#include "gpu/pm4_writer.h"
#include "kernel/mem/arena.h"

namespace demo::shaders {
struct Container;
}

namespace demo::gpu {

// Guest address of the interrupt callback in the image's function table.
inline constexpr uint32_t kInterruptCallbackAddress = 0x826F6000;

// The display and its front buffer (RGBA8).
inline constexpr uint32_t kDisplayWidth = 1280;
inline constexpr uint32_t kDisplayHeight = 720;

// What packets name for a guest address: its physical address (the 0xE0000000 view lies one page on).
using zq6k::mem::PhysicalAddress;
// A zeroed block of physical memory (large pages, read and write) ending at or below `highest`; 0 when
// none.
uint32_t AllocatePhysical(Guest& guest, uint32_t bytes, uint32_t highest = 0xFFFFFFFF);

// A shader the game creates from one of its containers through its D3D creation function: the container
// copied into physical memory, the object the function returns, and its microcode (the guest address,
// the physical address packets name, the length). `object` is 0 when the creation failed, `container`
// too when there was no memory for it.
struct CreatedShader {
  uint32_t container = 0, object = 0;
  uint32_t microcode = 0, address = 0, dwords = 0;
};
CreatedShader CreateShader(Guest& guest, const shaders::Container& c);

// A ring of PM4 packets in guest physical memory as the game's D3D library keeps it: the write position,
// the read pointer the GPU writes back, the waits for the GPU, and the swap that ends a frame. Its
// addresses are guest addresses.
struct Ring {
  // The dwords reserved for VdSwap's packet at the end of each frame.
  static constexpr uint32_t kSwapRoom = 16;

  uint32_t address = 0;
  uint32_t log2_units = 0;     // 8 << log2_units bytes
  uint32_t write_back = 0;     // the read-pointer copy
  uint32_t interval = 0;       // 8 bytes: the waits' KeDelayExecutionThread interval
  uint32_t write_pointer = 0;  // dwords
  bool executed = false;       // the read pointer has moved at least once

  uint32_t bytes() const { return 8u << log2_units; }
  uint32_t dwords() const { return 2u << log2_units; }
  // VdInitializeRingBuffer, then VdEnableRingBufferRPtrWriteBack (every 2^write_back_log2 bytes).
  void Open(Guest& guest, uint32_t write_back_log2) const;
  uint32_t ReadPointer(Guest& guest) const;
  // A writer at the write position; Advance makes its position the write position and returns the dwords
  // written since `start`.
  zq6gpu::pm4::Writer Writer(Guest& guest) const;
  uint32_t Advance(const zq6gpu::pm4::Writer& w, uint32_t start);
  // Waits until `dwords` from the write position are free of unread packets; false when the read pointer
  // stood still for `limit`. Notes whether the read pointer moved.
  bool WaitForRoom(Guest& guest, uint32_t dwords, std::chrono::nanoseconds limit);
  // Waits until the GPU has read up to the write position; false when the read pointer stood still for
  // `limit`.
  bool WaitUntilRead(Guest& guest, std::chrono::nanoseconds limit);
  // VdSwap into kSwapRoom dwords at the write position (never wrapping: filler packets first, since the
  // runtime writes the swap as one run), then the write pointer published through the GPU registers.
  void Swap(Guest& guest, uint32_t front_fetch);
  void SleepMs(Guest& guest, uint32_t ms) const;
};

class GpuProgram {
 public:
  explicit GpuProgram(Guest& guest) : guest_(guest) {}
  virtual ~GpuProgram() = default;

  // The set-up above; false when the memory cannot be had (a failed check says so) or no GPU executes
  // the ring (said once, by the scene that found it).
  bool Begin();
  // Writes frame `frame` (from 0) into the ring, up to the swap; false when the program stopped drawing.
  bool Draw(uint32_t frame);
  // VdSwap into the ring, then the write pointer is published.
  void Present(uint32_t frame);
  // Waits for the next vertical blank after the last frame; false when none comes within 100 ms (the
  // caller's own pacing applies then, and for the frames after it).
  bool PaceOnVerticalBlank();
  // The checks above, after the last frame.
  void End();

  bool drawing() const { return drawing_; }

 protected:
  // The scene's own set-up, after the device's and the front buffer's; false: the scene cannot play.
  virtual bool Prepare();
  // The scene's packets of one frame, before the frame's fence, interrupt and wait.
  virtual void WriteFrame(zq6gpu::pm4::Writer& w, uint32_t frame);
  // The most one frame takes in the ring, the swap's room included (checked as frames are written).
  virtual uint32_t FrameBudget() const { return 512; }

  uint32_t Physical(uint32_t guest_address) const;
  // A zeroed block of physical memory, freed at End; 0 when none.
  uint32_t Allocate(uint32_t bytes);
  // The front buffer, as a guest address (Physical gives what packets name).
  uint32_t front() const { return front_; }

  Guest& guest_;

 private:
  // Frees the scene's physical blocks.
  void Free();
  bool MakeShaders();
  // A GPU executes the ring: it moved, or a vertical blank reached the callback.
  bool GpuRuns() const;
  // Waits until `dwords` dwords from the write position are free of unread packets; false when the ring
  // does not move within the bounded wait.
  bool WaitForRoom(uint32_t dwords);
  uint32_t ReadPointer() const;
  void SleepMs(uint32_t ms);
  void WriteIndirectBuffer(uint32_t frame);

  uint32_t front_ = 0;  // guest addresses
  uint32_t vs_container_ = 0, ps_container_ = 0, vs_object_ = 0, ps_object_ = 0;
  uint32_t vs_address_ = 0, vs_dwords_ = 0;  // physical microcode of the two shaders
  uint32_t ps_address_ = 0, ps_dwords_ = 0;
  uint32_t blocks_[8] = {};  // what Allocate gave the scene
  uint32_t indirect_dwords_ = 0;
  uint32_t frames_ = 0;
  uint32_t last_frame_ = 0;
  uint32_t interrupts_at_begin_ = 0;
  uint64_t vblanks_at_begin_ = 0;
  uint64_t begin_ns_ = 0;
  bool drawing_ = false;
};

// A frame scene that plays a GPU program: its frames written, swapped and paced on vertical blanks.
template <class Program>
class ProgramFrames : public FrameScene {
 public:
  explicit ProgramFrames(Guest& guest) : FrameScene(guest), gpu_(guest) {}
  bool Begin() override { return gpu_.Begin(); }
  bool Draw(uint32_t frame) override { return gpu_.Draw(frame); }
  void Present(uint32_t frame) override { gpu_.Present(frame); }
  bool Pace() override { return gpu_.PaceOnVerticalBlank(); }
  void End() override { gpu_.End(); }

 private:
  Program gpu_;
};

// A frame scene with a ring of its own (the draw-path scenes, whose frames are large): 256 KiB of ring,
// so that several frames fit; a data block whose first kSceneData bytes hold the ring's records (the
// read-pointer copy, the front buffer's fetch constant, the wait interval); the front buffer. Each
// frame waits for room for its budget (WaitForFrameRoom), writes its packets between BeginFrame (the
// frame's common state) and EndFrame (the resolve into the front buffer, the budget checked), and
// Present swaps in the ring. Finish waits until the GPU has read everything, then frees the scene's
// blocks. Failed waits are failed checks named after the scene, and the scene stops drawing.
class RingScene : public FrameScene {
 public:
  void Present(uint32_t frame) override;

 protected:
  static constexpr uint32_t kSceneData = 0x100;  // where the scene's own data starts in the data block

  RingScene(Guest& guest, std::string name, uint32_t frame_budget)
      : FrameScene(guest), name_(std::move(name)), frame_budget_(frame_budget) {}

  // A zeroed block of physical memory, freed by Finish; 0 when none.
  uint32_t Allocate(uint32_t bytes, uint32_t highest = 0xFFFFFFFF);
  // A shader created as the game creates its shaders (CreateShader); its blocks are freed by Finish.
  CreatedShader MakeShader(const shaders::Container& c);
  // The ring, the data block (`data_bytes`) and the front buffer, and the ring opened; false (a failed
  // check) when memory cannot be had.
  bool OpenRing(uint32_t data_bytes);
  // Waits for room for one frame, while the GPU reads on (it may stand still 20 s at most, stretched on a
  // slower build: Scaled).
  bool WaitForFrameRoom();
  // Waits until the GPU has read the ring up to the write position, with the same bound.
  bool WaitUntilRead();
  // A writer at the write position with the frame's common state written: surface, scissor, colour
  // mask, depth, blending and culling off, the viewport's identity and the vertex constants every
  // draw uses.
  zq6gpu::pm4::Writer BeginFrame();
  // The frame's colour resolved into the front buffer, the writer's position taken, the budget checked.
  void EndFrame(zq6gpu::pm4::Writer& w);
  // After the last frame: true, with the blocks freed, once the GPU has read everything; else a failed
  // check and the blocks stay.
  bool Finish();
  void Delay1ms() { ring_.SleepMs(guest_, 1); }

  uint32_t data() const { return data_; }
  uint32_t front() const { return front_; }
  bool drawing_ = false;

 private:
  std::string name_;
  uint32_t frame_budget_;  // dwords, the swap's room included
  Ring ring_;
  uint32_t data_ = 0, front_ = 0;
  uint32_t frame_start_ = 0;
  std::vector<uint32_t> blocks_;
};

}  // namespace demo::gpu
