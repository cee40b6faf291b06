// Memory export hooks (observe-only, with optional traces, see memory_trace.h) and the host guest-memory
// copy that replaces the game's own (see mem/guest_copy.h).
#pragma once

#include "kernel/mem/guest_copy.h"
