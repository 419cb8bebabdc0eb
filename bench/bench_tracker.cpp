// Per-frame tracker time over the shared 45-frame clip in video mode: two hands at 1 and
// 2 threads, and one hand in view (the clip with its right half blacked out, which hides
// one hand). Each iteration is one pass over the clip from a reset tracker; the counters
// give the median, 95th percentile and mean of the per-frame times over all passes.
// The frames without hands (30-34) are part of the clip and of the figures.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "image_warp.h"
#include "percentile.h"
#include "tracker/hand_tracker.h"

namespace {

std::vector<cv::Mat> load_clip(bool hide_right_half) {
  std::vector<cv::Mat> frames;
  for (int f = 0;; ++f) {
    char name[64];
    std::snprintf(name, sizeof name, "/sequence/frame_%03d.jpg", f);
    const std::string path = std::string(KV_HANDS_DIR) + name;
    if (!std::ifstream(path).good()) break;
    const cv::Mat bgr = cv::imread(path, cv::IMREAD_COLOR);
    if (bgr.empty()) break;
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    if (hide_right_half) {
      rgb(cv::Rect(rgb.cols / 2, 0, rgb.cols - rgb.cols / 2, rgb.rows)).setTo(cv::Scalar::all(0));
    }
    frames.push_back(rgb);
  }
  return frames;
}

// Times `hands` on every frame of `frames`, from a reset tracker on each iteration, and
// gives the median, 95th percentile and mean per-frame times and the hands per frame.
void time_frames(benchmark::State& state, tracker::HandTracker& hands,
                 const std::vector<cv::Mat>& frames) {
  for (const auto& f : frames) hands.process(f);  // warm up
  std::vector<double> ms;
  std::size_t found = 0;
  for (auto _ : state) {
    hands.reset();
    for (const auto& f : frames) {
      const auto start = std::chrono::steady_clock::now();
      found += hands.process(f).size();
      ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count());
    }
  }
  double sum = 0;
  for (double m : ms) sum += m;
  state.counters["median_ms"] = percentile(ms, 0.5);
  state.counters["p95_ms"] = percentile(ms, 0.95);
  state.counters["mean_ms"] = sum / ms.size();
  state.counters["hands_per_frame"] = static_cast<double>(found) / ms.size();
}

// state.range(0): threads; state.range(1): 1 to hide one hand.
void BM_TrackClip(benchmark::State& state) {
  const auto frames = load_clip(state.range(1) != 0);
  if (frames.empty()) {
    state.SkipWithError("the clip was not found under " KV_HANDS_DIR "/sequence");
    return;
  }
  tracker::TrackerOptions options;
  options.num_threads = static_cast<int>(state.range(0));
  tracker::HandTracker hands;
  std::string error;
  if (!hands.load(options, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  time_frames(state, hands, frames);
}
BENCHMARK(BM_TrackClip)
    ->ArgNames({"threads", "one_hand"})
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({1, 1})
    ->Args({2, 1})
    ->Iterations(4)
    ->Unit(benchmark::kMillisecond);

// The cost of finding missed hands, at 2 threads, on the clip with one hand in view: with
// room for a second hand, video frames run the published pass or an extra pass by turns,
// and each still picture runs the published pass and every extra pass.
// state.range(0): 1 to recover missed hands; state.range(1): 1 for still pictures.
void BM_MissedHandRecovery(benchmark::State& state) {
  const auto frames = load_clip(true);
  if (frames.empty()) {
    state.SkipWithError("the clip was not found under " KV_HANDS_DIR "/sequence");
    return;
  }
  tracker::TrackerOptions options;
  options.num_threads = 2;
  options.recover_missed_hands = state.range(0) != 0;
  options.static_image_mode = state.range(1) != 0;
  tracker::HandTracker hands;
  std::string error;
  if (!hands.load(options, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  time_frames(state, hands, frames);
}
BENCHMARK(BM_MissedHandRecovery)
    ->ArgNames({"recover", "still"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Iterations(4)
    ->Unit(benchmark::kMillisecond);

// The resampling stages alone, on the clip's first frame.
void BM_LetterboxInto(benchmark::State& state) {
  const auto frames = load_clip(false);
  if (frames.empty()) return state.SkipWithError("the clip was not found");
  std::vector<float> tensor(192 * 192 * 3);
  const auto box = tracker::fit_letterbox(frames[0].cols, frames[0].rows, 192);
  for (auto _ : state) {
    tracker::letterbox_into(frames[0], box, tensor.data());
    benchmark::DoNotOptimize(tensor.data());
  }
}
BENCHMARK(BM_LetterboxInto)->Unit(benchmark::kMicrosecond);

void BM_CropInto(benchmark::State& state) {
  const auto frames = load_clip(false);
  if (frames.empty()) return state.SkipWithError("the clip was not found");
  std::vector<float> tensor(224 * 224 * 3);
  const tracker::Region region{300.f, 350.f, 320.f, 320.f, 0.3f};
  for (auto _ : state) {
    tracker::crop_into(frames[0], region, 224, tensor.data());
    benchmark::DoNotOptimize(tensor.data());
  }
}
BENCHMARK(BM_CropInto)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
