// The native audio pump: the game's five XAudio render-driver exports answered by the host. The game's
// render-driver callback runs on the native guest thread "zq6-audio", each frame it submits goes
// straight into an audio sink, and the callback is paced by the frames the sink consumes (one call per
// consumed frame, a fixed number of frames queued ahead). Every export falls back to the runtime's own
// when the pump is off or the call is not for the native client.
#pragma once

#include <cstdint>
#include <string>

namespace zq6rt::hooks {

// The handle of the native client, as the game sees it.
inline constexpr uint32_t kAudioClientHandle = 0x41550000;

// The native client's statistics ("audio: 6 ch, ... | N callbacks"); empty before the first native
// registration.
std::string AudioStatsLine();

// Raises the calling thread for audio work unless ZQ6_AUDIO_RT begins with "0", and says how.
void RaiseAudioThreadPriority();

}  // namespace zq6rt::hooks
