// The tracker's pipeline: palm detection -> hand regions -> landmarks, and in video mode
// the next frame's regions from this frame's landmarks.
//
// With two threads or more, passes that do not depend on each other run at the same time,
// each on a runner of its own: the landmark passes of two hands, the tracked hand's
// landmark pass beside a palm detection, and with no hand held the published palm pass
// beside an extra one. On two cores that beats running them one after
// the other on both threads, whose workers then spend much of each operator waiting for
// each other. Every pass writes only its own result, and the results are used in the
// regions' order, so the hands found are those of running the passes one by one.
#include "tracker/hand_tracker.h"

#include <algorithm>
#include <memory>

#include "detection_schedule.h"
#include "hand_recovery.h"
#include "hand_region.h"
#include "landmark_model.h"
#include "palm_detector.h"
#include "same_hand.h"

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
  std::shared_ptr<model::ThreadPool> pool;
  PalmDetector palms;       // on all of `pool`, when it runs alone
  LandmarkModel landmarks;  // the same
  // With two threads or more, runners for passes that run at the same time, each pair on
  // threads of its own: two landmark runners, a palm detector that runs beside the second
  // of them (and so can share the first one's threads), and one on the second one's
  // threads for an extra palm pass beside it.
  std::vector<LandmarkModel> lane_landmarks;
  PalmDetector lane_palms;
  PalmDetector extra_lane_palms;
  HandRecovery recovery;
  std::vector<Region> tracked;  // regions for the next frame, from the last landmarks

  bool load_lanes(std::string* error);

  // Landmarks of regions[first..] into found[first..] (found has a slot per region).
  void landmarks_of(const cv::Mat& rgb, const std::vector<Region>& regions, std::size_t first,
                    std::vector<LandmarkResult>& found);
  // Landmarks of all `regions` and, if `palms` is given, the palms into it: those of `rgb`
  // scoring the published threshold, or with `extra_pass` >= 0 those of that recovery
  // pass's copy of `rgb` scoring the recovery threshold. The copy is made on the palm
  // pass's own thread, beside the landmark pass.
  void landmarks_and_palms(const cv::Mat& rgb, const std::vector<Region>& regions,
                           std::vector<LandmarkResult>& found, std::vector<Detection>* palms,
                           int extra_pass);
  // The published palms of `rgb` into `palms` and those of recovery pass `extra_pass`'s
  // copy into `extra`, at the same time on the lanes; false, with nothing run, without lanes.
  bool palms_beside_extra(const cv::Mat& rgb, int extra_pass, std::vector<Detection>& palms,
                          std::vector<Detection>& extra);
  // The palms of `rgb`, or of a recovery copy of it, as landmarks_and_palms says, on `on`.
  std::vector<Detection> palms_of(const cv::Mat& rgb, int extra_pass, PalmDetector& on);
  // The hands of `found` (landmarks of the regions held) that are present, as finds.
  std::vector<HandFind> present_hands(const cv::Mat& rgb,
                                      const std::vector<LandmarkResult>& found) const;
  // `regions` grown by the `palms` that are neither in a region held nor on one of the
  // `present` hands, up to the maximum.
  void add_palms(const std::vector<Detection>& palms, const std::vector<HandFind>& present,
                 std::vector<Region>& regions) const;
  // The hands of `found` that are present and not already found, in the regions' order;
  // their regions become the tracked ones.
  std::vector<HandLandmarks> keep_hands(const cv::Mat& rgb,
                                        const std::vector<LandmarkResult>& found);
};

bool HandTracker::Impl::load_lanes(std::string* error) {
  const int threads = pool->threads();
  if (threads < 2) return true;
  std::vector<LandmarkModel> models(2);
  std::vector<std::shared_ptr<model::ThreadPool>> pools;
  for (LandmarkModel& model : models) {
    const auto own = std::make_shared<model::ThreadPool>(threads / 2);
    if (!own->ok()) return true;  // no lanes: the passes take turns on `pool`
    if (!model.load_twin(landmarks, own, error)) return false;
    pools.push_back(own);
  }
  if (!lane_palms.load_twin(palms, pools[0], error) ||
      !extra_lane_palms.load_twin(palms, pools[1], error)) {
    return false;
  }
  lane_landmarks = std::move(models);
  return true;
}

void HandTracker::Impl::landmarks_of(const cv::Mat& rgb, const std::vector<Region>& regions,
                                     std::size_t first, std::vector<LandmarkResult>& found) {
  const std::size_t n = regions.size() - first;
  if (n == 0) return;
  if (n == 1 || lane_landmarks.empty()) {
    for (std::size_t k = first; k < regions.size(); ++k) found[k] = landmarks.run(rgb, regions[k]);
    return;
  }
  pool->parallel_for(lane_landmarks.size(), [&](std::size_t lane) {
    for (std::size_t k = first + lane; k < regions.size(); k += lane_landmarks.size()) {
      found[k] = lane_landmarks[lane].run(rgb, regions[k]);
    }
  });
}

std::vector<Detection> HandTracker::Impl::palms_of(const cv::Mat& rgb, int extra_pass,
                                                   PalmDetector& on) {
  if (extra_pass < 0) return on.detect(rgb, options.min_detection_confidence);
  return recovery.extra_palms(rgb, extra_pass, on);
}

bool HandTracker::Impl::palms_beside_extra(const cv::Mat& rgb, int extra_pass,
                                           std::vector<Detection>& palms_found,
                                           std::vector<Detection>& extra) {
  if (lane_landmarks.empty()) return false;
  pool->parallel_for(2, [&](std::size_t job) {
    if (job == 0) {
      palms_found = palms_of(rgb, -1, lane_palms);
    } else {
      extra = palms_of(rgb, extra_pass, extra_lane_palms);
    }
  });
  return true;
}

void HandTracker::Impl::landmarks_and_palms(const cv::Mat& rgb, const std::vector<Region>& regions,
                                            std::vector<LandmarkResult>& found,
                                            std::vector<Detection>* palms_found, int extra_pass) {
  if (!palms_found || regions.empty() || lane_landmarks.empty()) {
    if (palms_found) *palms_found = palms_of(rgb, extra_pass, palms);
    landmarks_of(rgb, regions, 0, found);
    return;
  }
  pool->parallel_for(2, [&](std::size_t job) {
    if (job == 0) {
      *palms_found = palms_of(rgb, extra_pass, lane_palms);
    } else {
      for (std::size_t k = 0; k < regions.size(); ++k) {
        found[k] = lane_landmarks[1].run(rgb, regions[k]);
      }
    }
  });
}

std::vector<HandFind> HandTracker::Impl::present_hands(
    const cv::Mat& rgb, const std::vector<LandmarkResult>& found) const {
  std::vector<HandFind> present;
  for (const LandmarkResult& hand : found) {
    if (hand.presence >= options.min_tracking_confidence) {
      present.push_back(hand_find(hand.landmarks, rgb.cols, rgb.rows));
    }
  }
  return present;
}

void HandTracker::Impl::add_palms(const std::vector<Detection>& palms_found,
                                  const std::vector<HandFind>& present,
                                  std::vector<Region>& regions) const {
  for (const Detection& palm : palms_found) {
    if (static_cast<int>(regions.size()) >= options.max_num_hands) break;
    // A palm on a hand followed from the last frame is that hand found again, often from a
    // worse crop: the followed hand is kept and the palm costs no landmark pass.
    if (holds_same_hand(present, hand_find(palm))) continue;
    const Region r = region_from_palm(palm);
    if (!holds_hand(regions, r)) regions.push_back(r);
  }
}

std::vector<HandLandmarks> HandTracker::Impl::keep_hands(const cv::Mat& rgb,
                                                         const std::vector<LandmarkResult>& found) {
  std::vector<HandLandmarks> hands;
  std::vector<HandFind> kept;
  tracked.clear();
  for (const LandmarkResult& hand : found) {
    if (hand.presence < options.min_tracking_confidence) continue;
    // Two regions can settle on one hand (hands crossing, or a palm found twice); the
    // game would count its fingers twice, so the hand held longer keeps it.
    const HandFind find = hand_find(hand.landmarks, rgb.cols, rgb.rows);
    if (holds_same_hand(kept, find)) continue;
    kept.push_back(find);
    hands.push_back(hand.landmarks);
    tracked.push_back(region_from_landmarks(hand.landmarks, rgb.cols, rgb.rows));
  }
  return hands;
}

HandTracker::HandTracker() = default;
HandTracker::~HandTracker() = default;
HandTracker::HandTracker(HandTracker&&) noexcept = default;
HandTracker& HandTracker::operator=(HandTracker&&) noexcept = default;

bool HandTracker::load(const TrackerOptions& options, std::string* error) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  // The two models take turns on one set of worker threads when they run alone.
  impl->pool = std::make_shared<model::ThreadPool>(options.num_threads);
  if (!impl->palms.load(options.model_complexity, impl->pool, error, options.inference) ||
      !impl->landmarks.load(options.model_complexity, impl->pool, error, options.inference) ||
      !impl->load_lanes(error)) {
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
  std::vector<LandmarkResult> found(regions.size());
  std::vector<Detection> palms;
  const bool detect =
      should_detect_palms(static_cast<int>(regions.size()), s.options.max_num_hands);
  PassPlan passes{true, 0, 0};
  if (detect && s.options.recover_missed_hands) {
    passes = s.recovery.plan(s.options.static_image_mode, static_cast<int>(regions.size()));
  } else if (!detect) {
    s.recovery.forget_dismissed();
  }
  // A frame whose one palm pass is an extra one runs it where the published one runs.
  const bool extra_only = detect && !passes.plain;
  // With no hand held, the first extra pass runs beside the published one; its palms wait
  // until the published pass's hands are known.
  std::vector<Detection> extra_palms;
  const bool beside = detect && passes.plain && passes.extra_passes > 0 && regions.empty() &&
                      s.palms_beside_extra(rgb, passes.first_extra, palms, extra_palms);
  if (!beside) {
    s.landmarks_and_palms(rgb, regions, found, detect ? &palms : nullptr,
                          extra_only ? passes.first_extra : -1);
  }

  const std::size_t held = regions.size();
  if (!extra_only) s.add_palms(palms, s.present_hands(rgb, found), regions);
  found.resize(regions.size());
  s.landmarks_of(rgb, regions, held, found);
  std::vector<HandLandmarks> hands = s.keep_hands(rgb, found);
  const int max_hands = s.options.max_num_hands;
  if (extra_only) {
    s.recovery.add_candidates(rgb, palms, max_hands, s.landmarks, hands, s.tracked);
  } else {
    s.recovery.recover(rgb, passes, max_hands, s.palms, s.landmarks, hands, s.tracked,
                       beside ? &extra_palms : nullptr);
  }
  return hands;
}

void HandTracker::reset() {
  if (!impl_) return;
  impl_->tracked.clear();
  impl_->recovery.reset();
}

}  // namespace tracker
