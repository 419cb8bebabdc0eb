// The tracker on two threads, where passes run at the same time on runners of their own,
// against the same tracker on one thread, where they run one after the other: the same
// hands in the same order with the same landmarks, on the shared clip's real frames.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "model/cpu_features.h"
#include "tracker/hand_tracker.h"

namespace {

const std::string hands_dir = KV_HANDS_DIR;

std::vector<cv::Mat> clip_frames() {
  std::vector<cv::Mat> frames;
  for (int f = 0;; ++f) {
    char name[64];
    std::snprintf(name, sizeof name, "/sequence/frame_%03d.jpg", f);
    if (!std::ifstream(hands_dir + name).good()) break;
    const cv::Mat bgr = cv::imread(hands_dir + name, cv::IMREAD_COLOR);
    if (bgr.empty()) break;
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    frames.push_back(rgb);
  }
  return frames;
}

void hide_right_half(cv::Mat& m) {
  m(cv::Rect(m.cols / 2, 0, m.cols - m.cols / 2, m.rows)).setTo(cv::Scalar::all(0));
}

struct Tracked {
  std::vector<std::vector<tracker::HandLandmarks>> frames;
};

Tracked track(const std::vector<cv::Mat>& frames, int threads, bool static_image_mode,
              model::InferencePath path) {
  tracker::TrackerOptions options;
  options.inference = path;
  options.num_threads = threads;
  options.static_image_mode = static_image_mode;
  tracker::HandTracker hands;
  std::string error;
  EXPECT_TRUE(hands.load(options, &error)) << error;
  Tracked run;
  for (const cv::Mat& f : frames) run.frames.push_back(hands.process(f));
  return run;
}

void expect_same(const Tracked& together, const Tracked& in_turn, const std::string& what) {
  ASSERT_EQ(together.frames.size(), in_turn.frames.size());
  for (std::size_t f = 0; f < in_turn.frames.size(); ++f) {
    const auto& a = together.frames[f];
    const auto& b = in_turn.frames[f];
    ASSERT_EQ(a.size(), b.size()) << what << ", frame " << f;
    for (std::size_t h = 0; h < a.size(); ++h) {
      for (int i = 0; i < 21; ++i) {
        EXPECT_EQ(a[h][i].x, b[h][i].x)
            << what << ", frame " << f << " hand " << h << " point " << i;
        EXPECT_EQ(a[h][i].y, b[h][i].y)
            << what << ", frame " << f << " hand " << h << " point " << i;
        EXPECT_EQ(a[h][i].z, b[h][i].z)
            << what << ", frame " << f << " hand " << h << " point " << i;
      }
    }
  }
}

class TrackerThreads : public ::testing::TestWithParam<model::InferencePath> {};

TEST_P(TrackerThreads, PassesAtTheSameTimeFindWhatTheyFindInTurn) {
  const model::InferencePath path = GetParam();
  if (path == model::InferencePath::avx2 && !model::engine_kernels_supported()) {
    GTEST_SKIP() << "the engine's kernels do not run on this processor";
  }
  std::vector<cv::Mat> frames = clip_frames();
  if (frames.empty()) GTEST_SKIP() << "the hand clip was not found under " << hands_dir;
  // Frames 0-6 with one hand hidden: one hand tracked while palm detection runs, then a
  // second hand found beside it; later frames: two hands tracked, lost (30-34) and both
  // found again by one palm detection.
  for (int f = 0; f < 7; ++f) hide_right_half(frames[f]);
  const Tracked together = track(frames, 2, false, path);
  std::size_t two = 0;
  for (const auto& hands : together.frames) two += hands.size() == 2;
  EXPECT_GE(two, 30u);  // the passes did run two at a time
  expect_same(together, track(frames, 1, false, path), "video");
  // Every picture on its own: palm detection, then both hands' passes at once.
  const std::vector<cv::Mat> some(frames.begin() + 5, frames.begin() + 12);
  expect_same(track(some, 2, true, path), track(some, 1, true, path), "pictures");
}

INSTANTIATE_TEST_SUITE_P(BothPaths, TrackerThreads,
                         ::testing::Values(model::InferencePath::avx2,
                                           model::InferencePath::xnnpack),
                         [](const ::testing::TestParamInfo<model::InferencePath>& info) {
                           return std::string(model::inference_path_name(info.param));
                         });

}  // namespace
