// The tracker's pipeline: palm detection -> hand regions -> landmarks, and in video mode
// the next frame's regions from this frame's landmarks.
#include "tracker/hand_tracker.h"

#include <algorithm>
#include <memory>

#include "detection_schedule.h"
#include "hand_recovery.h"
#include "hand_region.h"
#include "landmark_model.h"
#include "palm_detector.h"

namespace tracker {

namespace {
// A palm whose region overlaps a region already held by more than this IoU is the same
// hand; the region held wins (the models' published setting for tracked hands).
constexpr float same_hand_iou = 0.5f;

// Whether one of `regions` covers the same hand as `r`.
bool holds_hand(const std::vector<Region>& regions, const Region& r) {
  return std::any_of(regions.begin(), regions.end(),
                     [&](const Region& other) { return region_iou(r, other) > same_hand_iou; });
}

}  // namespace

struct HandTracker::Impl {
  TrackerOptions options;
  PalmDetector palms;
  LandmarkModel landmarks;
  HandRecovery recovery;
  std::vector<Region> tracked;  // regions for the next frame, from the last landmarks

  // `regions` grown by the palms in `rgb` that are not already held, up to the maximum.
  void add_palms(const cv::Mat& rgb, std::vector<Region>& regions);
};

void HandTracker::Impl::add_palms(const cv::Mat& rgb, std::vector<Region>& regions) {
  for (const Detection& palm : palms.detect(rgb, options.min_detection_confidence)) {
    if (static_cast<int>(regions.size()) >= options.max_num_hands) break;
    const Region r = region_from_palm(palm);
    if (!holds_hand(regions, r)) regions.push_back(r);
  }
}

HandTracker::HandTracker() = default;
HandTracker::~HandTracker() = default;
HandTracker::HandTracker(HandTracker&&) noexcept = default;
HandTracker& HandTracker::operator=(HandTracker&&) noexcept = default;

bool HandTracker::load(const TrackerOptions& options, std::string* error) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  // The two models run one after the other, on one set of worker threads.
  const auto pool = std::make_shared<ThreadPool>(options.num_threads);
  if (!impl->palms.load(options.model_complexity, pool, error) ||
      !impl->landmarks.load(options.model_complexity, pool, error)) {
    impl_.reset();
    return false;
  }
  impl_ = std::move(impl);
  return true;
}

bool HandTracker::loaded() const { return impl_ != nullptr; }

std::vector<HandLandmarks> HandTracker::process(const cv::Mat& rgb) {
  if (!impl_ || rgb.empty() || rgb.depth() != CV_8U || rgb.channels() < 3) return {};
  Impl& s = *impl_;
  if (s.options.max_num_hands <= 0) return {};
  std::vector<Region> regions;
  if (!s.options.static_image_mode) regions = s.tracked;
  PassPlan passes{true, 0, 0};
  if (should_detect_palms(static_cast<int>(regions.size()), s.options.max_num_hands)) {
    if (s.options.recover_missed_hands) {
      passes = s.recovery.plan(s.options.static_image_mode, static_cast<int>(regions.size()));
    }
    if (passes.plain) s.add_palms(rgb, regions);
  }

  std::vector<HandLandmarks> hands;
  s.tracked.clear();
  for (const Region& region : regions) {
    const LandmarkResult found = s.landmarks.run(rgb, region);
    if (found.presence < s.options.min_tracking_confidence) continue;
    // Two regions can settle on one hand (hands crossing, or a palm found twice); the
    // game would count its fingers twice, so the hand held longer keeps it.
    const Region next = region_from_landmarks(found.landmarks, rgb.cols, rgb.rows);
    if (holds_hand(s.tracked, next)) continue;
    hands.push_back(found.landmarks);
    s.tracked.push_back(next);
  }
  s.recovery.recover(rgb, passes, s.options.max_num_hands, s.palms, s.landmarks, hands, s.tracked);
  return hands;
}

void HandTracker::reset() {
  if (!impl_) return;
  impl_->tracked.clear();
  impl_->recovery.reset();
}

}  // namespace tracker
