// The file exports. NtClose is here in its first form: object handles close natively, every other handle
// goes to the SDK runtime.
#include "kernel/hooks_objects.h"
#include "rt/boundary.h"
#include "rt/hook_args.h"

extern "C" void __wrap___imp__NtClose(PPCContext& ctx, uint8_t* base) {
  ZQ6_TRACE_HOOK(ctx, "NtClose");
  auto [handle] = zq6rt::HookArgs<uint32_t>(ctx);
  uint32_t status = 0;
  if (zq6rt::hooks::detail::NativeObjectClose(handle, &status)) return zq6rt::SetResult(ctx, status);
  __imp__NtClose(ctx, base);
}
