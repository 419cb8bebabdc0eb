#pragma once
// Finding the hands the published palm pass misses.
//
// The palm model sees the picture sampled down to its input without smoothing; on
// textured scenes and on over- or under-exposed ones a hand's palm score then stays
// below the threshold, mostly for fists and one- or two-finger poses. While fewer than
// the maximum number of hands are found, extra palm passes run on transformed copies of
// the picture (slightly blurred; blurred and brightened; blurred and darkened). Those
// passes also find dark faces, so each candidate must pass the landmark model twice,
// the second time on the crop made from its own first landmarks and with a much higher
// presence; a candidate on a hand already found is dropped. Hands of the published pass
// are never touched: recovery only adds hands.

#include <array>
#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

#include "detection.h"
#include "hand_region.h"
#include "same_hand.h"
#include "tracker/hand_types.h"

namespace tracker {

class LandmarkModel;
class PalmDetector;

// How one extra palm pass transforms the picture: a Gaussian blur, then a gamma curve on
// the 0..1 samples (below 1 brightens, above 1 darkens).
struct PassTransform {
  float blur_sigma = 0.f;  // in palm-model input pixels
  float gamma = 1.f;
};

// The extra passes in the order they are tried. About 0.6 input pixels of blur is what
// makes the down-sampling smooth enough for the hands missed on textured scenes; the
// brightened and darkened copies bring back a few backlit and dark ones.
inline constexpr std::array<PassTransform, 3> recovery_passes{{
    {0.6f, 1.f},
    {0.6f, 0.6f},
    {0.6f, 1.6f},
}};

// The blur of `t` in picture pixels for a picture that the palm input holds at
// `letterbox_scale` input pixels per picture pixel.
float picture_sigma(const PassTransform& t, float letterbox_scale);

// out[v] = round(255 * (v / 255) ^ gamma).
std::array<std::uint8_t, 256> gamma_table(float gamma);

// `rgb` (CV_8UC3 or CV_8UC4) blurred and gamma-mapped as `t` says, into `out` (same type).
void transform_picture(const cv::Mat& rgb, const PassTransform& t, float letterbox_scale,
                       cv::Mat& out);

// The side lengths `rgb` has in a `size` x `size` letterbox, rounded, at least 1 pixel and
// never larger than the picture: the size its copies are made at.
cv::Size copy_size(const cv::Size& picture, int size);

// The copy of `rgb` for an extra pass `t` on a palm model of `size` x `size` inputs, made at
// copy_size: the picture averaged over 2x2 blocks while it stays at least that size, sampled
// linearly (or, from odd sides, averaged) to it, then blurred and gamma-mapped as `t` says,
// the blur counting the smoothing of the steps before it. Its cost is bounded by the
// picture's pixels once over, and by the model's input after that, whatever its shape.
void model_size_copy(const cv::Mat& rgb, const PassTransform& t, int size, cv::Mat& out);

// What a candidate from an extra pass must reach: its palm score, then the landmark
// model's presence on the crop of its palm, then on the crop made from those first
// landmarks. The palm threshold is lower than the published one because the two presence
// checks, not the palm score, tell hands from faces: on the webcam frames measured,
// recovered hands scored 0.92 or more on the second run and faces at most 0.86, so the
// second threshold sits between them.
struct RecoveryChecks {
  float palm_score = 0.3f;
  float first_presence = 0.5f;
  float second_presence = 0.9f;
};

// Whether a candidate with these two presences is a hand.
bool accepted_candidate(float first_presence, float second_presence,
                        const RecoveryChecks& checks = {});

// Candidates of video mode in which the landmark model saw no hand at all. In front of a
// still background an extra pass finds the same false palms on every round of its turn,
// each costing a landmark pass for nothing: on the shared clip's frames without hands two
// of them, at the same places on all five frames, cost 10 ms on every third frame. A
// candidate whose first run gave a presence below `no_hand_presence` is kept here, and a
// later one whose region is the same crop (IoU of `same_crop_iou` or more) is not run again
// for `frames` detection frames: a hand moving there makes a palm of another size and
// place, and after that time the crop is checked again in any case. Detection frames follow
// each other while fewer than the maximum number of hands are tracked; the tracker forgets
// the dismissed candidates on the first frame that runs no detection.
class DismissedCandidates {
 public:
  // A fifth of the first presence check; the false palms measured gave presences below 0.01.
  static constexpr float no_hand_presence = 0.1f;
  static constexpr float same_crop_iou = 0.9f;
  // About a second at 30 frames a second.
  static constexpr int frames = 30;

  // Whether the crop `region` was dismissed fewer than `frames` detection frames before
  // `frame`.
  bool holds(const Region& region, int frame) const;
  // Remembers `region` as dismissed on `frame`, and forgets those dismissed `frames` or
  // more before it.
  void add(const Region& region, int frame);
  void clear() { dismissed_.clear(); }

 private:
  struct Dismissed {
    Region region;
    int frame = 0;
  };
  std::vector<Dismissed> dismissed_;
};

// Which palm passes one detection frame runs.
struct PassPlan {
  bool plain = true;     // the published pass on the picture as it is
  int first_extra = 0;   // index in `recovery_passes` of the first extra pass
  int extra_passes = 0;  // extra passes after it, while fewer than the maximum are found
};

// The passes of a detection frame. A still picture runs the published pass and then every
// extra pass. In video mode an extra pass costs as much as the published one, so a frame
// runs at most one, each in turn (`extra_turn` counts the extra passes planned before):
// with no hand tracked the frame has no landmark pass to pay for and runs the published
// pass and one extra pass; with a hand tracked and room for another, frames alternate
// between the published pass (`detection_frame` even) and an extra pass, so a hand the
// published pass finds is still counted within two frames. `detection_frame` counts the
// detection frames since the tracker started.
PassPlan plan_passes(bool static_image_mode, int tracked_hands, int detection_frame,
                     int extra_turn);

// The extra palm passes with their checks, and the turns of video mode.
class HandRecovery {
 public:
  // The passes of this detection frame; in video mode each call is the next frame's turn.
  PassPlan plan(bool static_image_mode, int tracked_hands);

  // Runs the extra passes of `plan` on `rgb` while fewer than `max_hands` are in `hands`:
  // a copy, its palms, then add_candidates. With `first_palms` given, they are the palms of
  // the plan's first extra pass, found beforehand by extra_palms.
  void recover(const cv::Mat& rgb, const PassPlan& plan, int max_hands, PalmDetector& palms,
               LandmarkModel& landmarks, std::vector<HandLandmarks>& hands,
               std::vector<Region>& tracked, const std::vector<Detection>* first_palms = nullptr);

  // The palms of the copy of `rgb` for extra pass `pass` (an index in `recovery_passes`)
  // that reach palm_score, in picture pixels, found by `palms`. For a palm pass that runs
  // beside other work: they then go to add_candidates. Not to be called from two threads
  // at once (the copy is kept for the next call).
  std::vector<Detection> extra_palms(const cv::Mat& rgb, int pass, PalmDetector& palms);

  // The palm score the palms of a copy must reach to be candidates.
  float palm_score() const { return checks_.palm_score; }

  // Checks the candidates `palms` (best first, found on the latest copy of `rgb`) while
  // fewer than `max_hands` are in `hands`. Every candidate that passes the checks and is
  // none of the hands in `hands`, judged on its palm and again on its landmarks, is
  // appended to it (the landmarks of its second run), and the region that follows it in
  // the next frame to `tracked`. In video mode a candidate dismissed a moment ago is not
  // run again (see DismissedCandidates).
  void add_candidates(const cv::Mat& rgb, const std::vector<Detection>& palms, int max_hands,
                      LandmarkModel& landmarks, std::vector<HandLandmarks>& hands,
                      std::vector<Region>& tracked);

  // Video mode starts its turns again and forgets the candidates dismissed.
  void reset();
  // Forgets the candidates dismissed, for a frame that runs no palm detection: after it the
  // detection frames no longer follow each other.
  void forget_dismissed() { dismissed_.clear(); }

 private:
  RecoveryChecks checks_;
  bool video_ = false;  // the mode of the latest plan
  int detection_frames_ = 0;
  int extra_turns_ = 0;
  DismissedCandidates dismissed_;
  cv::Mat copy_;
};

}  // namespace tracker
