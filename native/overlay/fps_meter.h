// The frame-rate meter behind the FPS overlay.
#pragma once

// Adds one guest frame time (milliseconds) to the meter.
void Zq6FpsNoteFrame(double frame_ms);
