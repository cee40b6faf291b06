// Statistics text and the GPU trace file. The statistics text and the profiling, dump and hitch reports
// are still to come; the counters are kept where they happen.
#include <cstdarg>

#include "render/renderer_impl.h"

namespace zq6render {

void Renderer::Impl::Tracef(const char* format, ...) {
  if (!trace) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(trace, format, args);
  va_end(args);
}

std::string Renderer::Impl::StatsLine() { return {}; }

}  // namespace zq6render
