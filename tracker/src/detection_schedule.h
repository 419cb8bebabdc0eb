#pragma once
// When the tracker runs palm detection in video mode: on every frame while fewer than the
// maximum number of hands are tracked, so that a hand coming into view is followed from
// the first frame it can be found in, and never while that many are (the published
// tracker's rule). Detecting only every few frames while one hand is tracked saves a palm
// pass on those frames but leaves a second hand unseen for up to that many frames: at
// 30 frames a second a hand raised 0.1 s before a sample then misses the sample.

namespace tracker {

// Whether to run palm detection on a frame that starts with `tracked_hands` tracked.
bool should_detect_palms(int tracked_hands, int max_hands);

}  // namespace tracker
