#pragma once
// The tracker layer: on the model layer (model/) and OpenCV; it knows nothing of the game.
//
// Hand-landmark tracker: finds up to `max_num_hands` hands in an RGB picture and,
// in video mode, follows them from frame to frame. Each hand is 21 landmarks
// (0 wrist; 1-4 thumb; 5-8 index; 9-12 middle; 13-16 ring; 17-20 pinky), with x and y
// normalised to the picture (0..1, origin top left) and z a relative depth.
// It runs the published MediaPipe palm-detection and hand-landmark models on this project's
// AVX2/FMA kernels (XNNPACK on other processors); the models are built into the library.
//
//   tracker::HandTracker hands;
//   std::string error;
//   if (!hands.load(tracker::TrackerOptions{}, &error)) { report(error); }
//   for (;;) {
//     cv::Mat rgb = next_frame_rgb();                      // CV_8UC3, red-green-blue
//     std::vector<tracker::HandLandmarks> found = hands.process(rgb);
//     for (const auto& hand : found) tracker::draw_hand(bgr_frame, hand);
//   }

#include <array>
#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <utility>
#include <vector>

#include "model/inference_path.h"
#include "tracker/hand_types.h"

namespace tracker {

struct TrackerOptions {
  bool static_image_mode = false;  // true: every picture on its own, no tracking
  int max_num_hands = 2;
  float min_detection_confidence = 0.5f;
  float min_tracking_confidence = 0.5f;
  ModelComplexity model_complexity = ModelComplexity::full;
  int num_threads = 0;  // 0: the smaller of 2 and the machine's cores
  model::InferencePath inference = model::InferencePath::automatic;  // which kernels run the models
  // While fewer than max_num_hands are found, extra palm passes on blurred, brightened and
  // darkened copies find hands the published pass misses (fists, hands against the light);
  // their finds are checked twice by the landmark model. false: the published passes only.
  bool recover_missed_hands = true;
};

class HandTracker {
 public:
  HandTracker();
  ~HandTracker();
  HandTracker(HandTracker&&) noexcept;
  HandTracker& operator=(HandTracker&&) noexcept;

  // Loads the built-in models. On failure returns false and, if `error` is given,
  // sets it to one sentence naming the model and what was wrong.
  bool load(const TrackerOptions& options, std::string* error = nullptr);
  bool loaded() const;

  // Hands in `rgb` (CV_8UC3, red-green-blue; only read). An unloaded tracker finds none.
  std::vector<HandLandmarks> process(const cv::Mat& rgb);

  // Forgets the hands being tracked; the next picture starts with a palm detection.
  void reset();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The 21 landmark pairs of the standard hand skeleton.
extern const std::array<std::pair<int, int>, 21> hand_connections;

struct DrawStyle {
  cv::Scalar point_color{255, 0, 0};
  int point_thickness = 2;
  int point_radius = 2;
  cv::Scalar line_color{0, 0, 255};
  int line_thickness = 2;
};

// Draws the skeleton lines, then the points, of one hand onto `frame` (any size;
// landmarks are scaled by its width and height).
void draw_hand(cv::Mat& frame, const HandLandmarks& hand, const DrawStyle& style = {});

}  // namespace tracker
