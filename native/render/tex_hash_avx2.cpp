// XXH3-64 inlined into this file alone, which is compiled with -mavx2 so that xxHash picks its AVX2
// accumulation loop; nothing else of the program needs AVX2.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include "render/tex_hash.h"

namespace zq6render {

uint64_t HashBytesAvx2(const void* data, size_t length) { return XXH3_64bits(data, length); }

}  // namespace zq6render
