#include "overlay/fps_meter.h"

// The FPS overlay is not part of this build, so no frame time is kept.
void Zq6FpsNoteFrame(double) {}
