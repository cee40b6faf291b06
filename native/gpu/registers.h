// The console GPU's registers that the host and the demo game module give a meaning: dword indices into the
// register file (a register's MMIO address is its index times 4 in the GPU window). Every index is declared
// here once; the command processor, the renderer, the diagnostics and the demo module's command streams all
// name them from this list. Header-only and free of any dependency but the C++ library.
#pragma once

#include <cstdint>

namespace zq6gpu::reg {

// ---- Registers of the command processor ----
inline constexpr uint32_t kWritePointer = 0x1C5;    // ring write pointer (an MMIO write publishes it)
inline constexpr uint32_t kScratchMask = 0x1DC;     // scratch write-back mask (bit n for scratch register n)
inline constexpr uint32_t kScratchAddress = 0x1DD;  // scratch write-back address (physical)
inline constexpr uint32_t kScratch0 = 0x578;        // scratch registers 0 .. 7
inline constexpr uint32_t kScratch7 = 0x57F;
inline constexpr uint32_t kCoherencyStatus = 0xA31;  // bit 31: a request is pending
inline constexpr uint32_t kVizQueryStatus0 = 0xC44;  // visibility-query status, ids 0 .. 31
inline constexpr uint32_t kVizQueryStatus1 = 0xC45;  // ids 32 .. 63
inline constexpr uint32_t kGpuId0 = 0xF00;
inline constexpr uint32_t kGpuId1 = 0xF01;
inline constexpr uint32_t kDisplayHeight = 0x194C;
inline constexpr uint32_t kDisplayEnabled = 0x1951;
inline constexpr uint32_t kDisplaySize = 0x1961;
inline constexpr uint32_t kVgtEventInitiator = 0x21F9;  // event type & 0x3F
inline constexpr uint32_t kVgtIndexBase = 0x21FA;       // index buffer base of the last draw
inline constexpr uint32_t kVgtIndexSize = 0x21FB;       // index buffer size word of the last draw
inline constexpr uint32_t kVgtDrawInitiator = 0x21FC;   // draw initiator of the last draw
inline constexpr uint32_t kVizQueryControl = 0x2293;
inline constexpr uint32_t kSampleCountAddress = 0x2325;  // sample-count record address (physical)

// ---- Context registers (the block SET_CONSTANT type 4 writes starts at the first of them) ----
inline constexpr uint32_t kSurfaceInfo = 0x2000;  // bits 16-17: sample count
inline constexpr uint32_t kColorInfo = 0x2001;    // render target 0: bits 0-11 EDRAM base, 16-19 colour format
inline constexpr uint32_t kDepthInfo = 0x2002;    // bits 0-11 EDRAM base, bit 16 depth format
inline constexpr uint32_t kColorInfo1 = 0x2003;   // render targets 1-3: 0x2003, 0x2004, 0x2005
inline constexpr uint32_t kWindowOffset = 0x2080;
inline constexpr uint32_t kWindowScissorTl = 0x2081;  // bits 0-13 x, bits 16-29 y
inline constexpr uint32_t kWindowScissorBr = 0x2082;
inline constexpr uint32_t kVgtIndexRange = 0x2100;  // two words: the index range the draw log shows as "vgt"
inline constexpr uint32_t kIndexOffset = 0x2102;    // signed base vertex
inline constexpr uint32_t kRestartIndex = 0x2103;   // primitive-reset index
inline constexpr uint32_t kColorMask = 0x2104;      // bits 0-3: write mask of render target 0
inline constexpr uint32_t kBlendRed = 0x2105;       // blend constants: red, green, blue, alpha (floats)
inline constexpr uint32_t kStencilBack = 0x210C;    // stencil reference and masks of back faces
inline constexpr uint32_t kStencilFront = 0x210D;   // ... of front faces
inline constexpr uint32_t kAlphaReference = 0x210E;
inline constexpr uint32_t kViewportXScale = 0x210F;  // then x offset, y scale, y offset, z scale, z offset
inline constexpr uint32_t kDepthControl = 0x2200;
inline constexpr uint32_t kBlendControl = 0x2201;    // render target 0
inline constexpr uint32_t kColorControl = 0x2202;    // alpha function, alpha test, alpha to mask
inline constexpr uint32_t kPrimitiveSetup = 0x2205;  // cull, front face, polygon offset, primitive reset
inline constexpr uint32_t kViewportControl = 0x2206;  // viewport transform enables (VTE)
inline constexpr uint32_t kEdramMode = 0x2208;       // bits 0-2: 4 colour and depth, 5 depth only, 6 copy
inline constexpr uint32_t kCopyControl = 0x2318;     // bits 0-2 source, bit 8 clear colour, bit 9 clear depth
inline constexpr uint32_t kCopyDestBase = 0x2319;
inline constexpr uint32_t kCopyDestPitch = 0x231A;   // bits 0-13 pitch, bits 16-29 height
inline constexpr uint32_t kCopyDestInfo = 0x231B;    // bits 7-12 destination texture format
inline constexpr uint32_t kDepthClear = 0x231D;      // bits 0-7 stencil, bits 8-31 depth
inline constexpr uint32_t kColorClear = 0x231E;

// ---- Constants ----
inline constexpr uint32_t kVertexConstants = 0x4000;  // ALU constants: 256 four-float vectors of the vertex shader
inline constexpr uint32_t kPixelConstants = 0x4400;   // ... and 256 of the pixel shader
inline constexpr uint32_t kFetchConstants = 0x4800;   // 32 texture fetch constants of 6 words = 96 vertex ones of 2
inline constexpr uint32_t kFetchConstantWords = 0xC0;  // so 0x4800 .. 0x48BF
inline constexpr uint32_t kVertexBooleans = 0x4900;   // boolean constants: bits 0-15 of the vertex shader
inline constexpr uint32_t kPixelBooleans = 0x4904;    // ... and of the pixel shader
inline constexpr uint32_t kLoopConstants = 0x4908;

}  // namespace zq6gpu::reg
