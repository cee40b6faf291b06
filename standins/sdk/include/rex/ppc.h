// Guest register context of the translated game and the entry signature of every translated function,
// kernel export and host replacement.
//
// Every general and floating-point register is a 64-bit field; the guest's 32-bit words are the low
// halves (`.u32`, the host being little-endian). The record is plain data: threads make, copy and zero
// contexts freely.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

union PPCRegister {
  int8_t s8;
  uint8_t u8;
  int16_t s16;
  uint16_t u16;
  int32_t s32;
  uint32_t u32;
  int64_t s64;
  uint64_t u64;
  float f32;
  double f64;
};

// One field of the condition register.
struct PPCCRField {
  uint8_t lt;
  uint8_t gt;
  uint8_t eq;
  uint8_t so;
};

struct PPCXERRegister {
  uint8_t so;
  uint8_t ov;
  uint8_t ca;
  uint8_t reserved;
};

struct PPCContext {
  PPCRegister r0, r1, r2, r3, r4, r5, r6, r7, r8, r9, r10, r11, r12, r13, r14, r15;
  PPCRegister r16, r17, r18, r19, r20, r21, r22, r23, r24, r25, r26, r27, r28, r29, r30, r31;
  uint64_t lr;
  PPCRegister ctr;
  uint64_t msr;
  PPCXERRegister xer;
  uint32_t reserved;
  uint32_t fpscr;  // guest floating-point status and control register
  uint32_t mxcsr;  // host SSE control word the thread's translated code runs with
  PPCCRField cr0, cr1, cr2, cr3, cr4, cr5, cr6, cr7;
  PPCRegister f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15;
  PPCRegister f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31;
};

static_assert(sizeof(PPCRegister) == 8);
static_assert(std::is_trivially_copyable_v<PPCContext> && std::is_standard_layout_v<PPCContext>);
static_assert(offsetof(PPCContext, r31) == 0xF8 && offsetof(PPCContext, lr) == 0x100);
static_assert(offsetof(PPCContext, fpscr) == 0x120 && offsetof(PPCContext, mxcsr) == 0x124);
static_assert(offsetof(PPCContext, f0) == 0x148 && sizeof(PPCContext) == 0x248);

// A translated function, kernel export or host replacement: the calling guest thread's context and the
// guest memory base (the host address of guest address 0). Arguments in r3 to r10, the result in r3.
using PPCFunc = void(PPCContext& ctx, uint8_t* base);
