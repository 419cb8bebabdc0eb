// Per-frame tracker time over the shared 45-frame clip in video mode: two hands at 1 and
// 2 threads, one hand in view (the clip with its right half blacked out, which hides one
// hand), and none (the clip's five frames without hands, 30-34, over and over). Each
// iteration is one pass over the clip from a reset tracker; the counters give the median,
// 95th percentile and mean of the per-frame times over all passes, and the median and 95th
// percentile of the frames that start with the hands in view already tracked (the frame
// before found as many): with one hand, those frames also run palm detection. The frames
// without hands (30-34) are part of the clip and of the first figures.
// cpu_ms_per_frame is the processor time of all the process's threads over the passes, per
// frame (idle time between paced frames included, and the copy of each frame).
// Then the stages alone: palm detection, one landmark pass, and the resampling.
// --inference auto|avx2|xnnpack picks the code that runs the models; every other argument
// goes to Google Benchmark.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <thread>
#include <vector>

#include "cli_style.h"
#include "cpu_time.h"
#include "image_warp.h"
#include "landmark_model.h"
#include "palm_detector.h"
#include "percentile.h"
#include "sequence_clip.h"
#include "tracker/hand_tracker.h"

namespace {

model::InferencePath inference = model::InferencePath::automatic;  // --inference

// A copy of `frame` just written, as a frame from the camera is.
const cv::Mat& fresh(const cv::Mat& frame) {
  thread_local cv::Mat copy;
  frame.copyTo(copy);
  return copy;
}

// state.range(0): threads; state.range(1): hands in view, 0 to 2; state.range(2): 1 to pace
// the frames as a 30 fps camera does (the rest of each 33 ms idle), so that idle worker
// threads fall asleep between frames as they do in the game; state.range(3): 1 to recover
// missed hands (the default), 0 for the published passes alone.
void BM_TrackClip(benchmark::State& state) {
  const auto frames = state.range(1) == 0 ? clip_without_hands() : load_clip(state.range(1) == 1);
  if (frames.empty()) {
    state.SkipWithError("the clip was not found under " KV_HANDS_DIR "/sequence");
    return;
  }
  tracker::TrackerOptions options;
  options.num_threads = static_cast<int>(state.range(0));
  options.recover_missed_hands = state.range(3) != 0;
  options.inference = inference;
  tracker::HandTracker hands;
  std::string error;
  if (!hands.load(options, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  const auto in_view = static_cast<std::size_t>(state.range(1));
  for (const auto& f : frames) hands.process(f);  // warm up
  std::vector<double> ms, tracked_ms;
  std::size_t found = 0;
  const double cpu_start = process_cpu_ms();
  for (auto _ : state) {
    hands.reset();
    std::size_t before = 0;
    auto next_frame = std::chrono::steady_clock::now();
    for (const auto& f : frames) {
      if (state.range(2)) std::this_thread::sleep_until(next_frame);
      // The game converts each camera frame just before tracking it, so the tracker reads
      // a picture still in the cache; the clip as a whole (65 MB) is not.
      const cv::Mat& rgb = fresh(f);
      const auto start = std::chrono::steady_clock::now();
      next_frame = start + std::chrono::microseconds(33333);
      const std::size_t n = hands.process(rgb).size();
      const double t =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count();
      ms.push_back(t);
      if (before == in_view && n == in_view) tracked_ms.push_back(t);
      found += n;
      before = n;
    }
  }
  const double cpu = process_cpu_ms() - cpu_start;
  double sum = 0;
  for (double m : ms) sum += m;
  state.counters["cpu_ms_per_frame"] = cpu / ms.size();
  state.counters["median_ms"] = percentile(ms, 0.5);
  state.counters["p95_ms"] = percentile(ms, 0.95);
  state.counters["mean_ms"] = sum / ms.size();
  state.counters["hands_per_frame"] = static_cast<double>(found) / ms.size();
  if (!tracked_ms.empty()) {
    state.counters["tracked_median_ms"] = percentile(tracked_ms, 0.5);
    state.counters["tracked_p95_ms"] = percentile(tracked_ms, 0.95);
  }
}
BENCHMARK(BM_TrackClip)
    ->ArgNames({"threads", "hands", "paced", "recover"})
    ->Args({1, 2, 0, 1})
    ->Args({2, 2, 0, 1})
    ->Args({1, 1, 0, 1})
    ->Args({2, 1, 0, 1})
    ->Args({2, 0, 0, 1})
    ->Args({2, 2, 1, 1})
    ->Args({2, 1, 1, 1})
    ->Args({2, 0, 1, 1})
    ->Args({2, 1, 0, 0})
    ->Args({2, 1, 1, 0})
    ->Iterations(4)
    ->Unit(benchmark::kMillisecond);

// One still picture with one hand (the clip's first frame, its right half blacked out), at
// 2 threads: with room for a second hand, recovery runs every extra pass on it.
// state.range(0): 1 to recover missed hands.
void BM_StillPicture(benchmark::State& state) {
  const auto frames = load_clip(true);
  if (frames.empty()) return state.SkipWithError("the clip was not found");
  tracker::TrackerOptions options;
  options.static_image_mode = true;
  options.num_threads = 2;
  options.recover_missed_hands = state.range(0) != 0;
  options.inference = inference;
  tracker::HandTracker hands;
  std::string error;
  if (!hands.load(options, &error)) return state.SkipWithError(error.c_str());
  hands.process(frames[0]);
  for (auto _ : state) benchmark::DoNotOptimize(hands.process(frames[0]));
}
BENCHMARK(BM_StillPicture)->ArgName("recover")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A picture a million pixels long and 40 across, and the same turned (no hand in either):
// the recovery copies are made at the palm model's size, so the time stays bounded by the
// picture's size. state.range(0), (1): width, height.
void BM_OddShapedPicture(benchmark::State& state) {
  tracker::TrackerOptions options;
  options.static_image_mode = true;
  options.inference = inference;
  tracker::HandTracker hands;
  std::string error;
  if (!hands.load(options, &error)) return state.SkipWithError(error.c_str());
  cv::Mat picture(static_cast<int>(state.range(1)), static_cast<int>(state.range(0)), CV_8UC3);
  cv::randu(picture, 0, 256);
  for (auto _ : state) benchmark::DoNotOptimize(hands.process(picture));
}
BENCHMARK(BM_OddShapedPicture)
    ->ArgNames({"width", "height"})
    ->Args({999999, 40})
    ->Args({40, 999999})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// The stages alone, on the clip's first frame. state.range(0): threads.
void BM_PalmDetection(benchmark::State& state) {
  const auto frames = load_clip(false);
  if (frames.empty()) return state.SkipWithError("the clip was not found");
  tracker::PalmDetector palms;
  std::string error;
  const auto pool = std::make_shared<model::ThreadPool>(static_cast<int>(state.range(0)));
  if (!palms.load(tracker::ModelComplexity::full, pool, &error, inference)) {
    return state.SkipWithError(error.c_str());
  }
  palms.detect(frames[0], 0.5f);
  for (auto _ : state) benchmark::DoNotOptimize(palms.detect(frames[0], 0.5f));
}
BENCHMARK(BM_PalmDetection)->ArgName("threads")->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_LandmarkPass(benchmark::State& state) {
  const auto frames = load_clip(false);
  if (frames.empty()) return state.SkipWithError("the clip was not found");
  tracker::LandmarkModel landmarks;
  std::string error;
  const auto pool = std::make_shared<model::ThreadPool>(static_cast<int>(state.range(0)));
  if (!landmarks.load(tracker::ModelComplexity::full, pool, &error, inference)) {
    return state.SkipWithError(error.c_str());
  }
  const tracker::Region region{300.f, 350.f, 320.f, 320.f, 0.3f};
  landmarks.run(frames[0], region);
  for (auto _ : state) benchmark::DoNotOptimize(landmarks.run(frames[0], region));
}
BENCHMARK(BM_LandmarkPass)->ArgName("threads")->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// state.range(0): 0 the plain code, 1 the AVX2 path.
void BM_LetterboxInto(benchmark::State& state) {
  const auto path = state.range(0) ? tracker::WarpPath::avx2 : tracker::WarpPath::scalar;
  if (!tracker::warp_path_supported(path)) return state.SkipWithError("no AVX2 here");
  const auto frames = load_clip(false);
  if (frames.empty()) return state.SkipWithError("the clip was not found");
  std::vector<float> tensor(192 * 192 * 3);
  const auto box = tracker::fit_letterbox(frames[0].cols, frames[0].rows, 192);
  for (auto _ : state) {
    tracker::letterbox_into(frames[0], box, tensor.data(), path);
    benchmark::DoNotOptimize(tensor.data());
  }
}
BENCHMARK(BM_LetterboxInto)->ArgName("avx2")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// state.range(0): 0 the plain code, 1 the AVX2 path; state.range(1): 1 for a hand low in
// the picture, whose crop reaches past its bottom edge, as hands in the entry band do.
void BM_CropInto(benchmark::State& state) {
  const auto path = state.range(0) ? tracker::WarpPath::avx2 : tracker::WarpPath::scalar;
  if (!tracker::warp_path_supported(path)) return state.SkipWithError("no AVX2 here");
  const auto frames = load_clip(false);
  if (frames.empty()) return state.SkipWithError("the clip was not found");
  std::vector<float> tensor(224 * 224 * 3);
  const float cy = state.range(1) ? frames[0].rows - 60.f : 350.f;
  const tracker::Region region{300.f, cy, 320.f, 320.f, 0.3f};
  for (auto _ : state) {
    tracker::crop_into(frames[0], region, 224, tensor.data(), path);
    benchmark::DoNotOptimize(tensor.data());
  }
}
BENCHMARK(BM_CropInto)
    ->ArgNames({"avx2", "edge"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"The hand tracker's time per frame and per stage.", "bench_tracker"};
  cli_style::add_inference(app, &inference);
  app.allow_extras();
  app.footer("Other arguments go to Google Benchmark (--benchmark_filter=REGEX, ...).");
  if (const auto done = cli_style::parse(app, argc, argv)) return *done;
  std::vector<std::string> rest = app.remaining();
  std::vector<char*> args{argv[0]};
  for (std::string& a : rest) args.push_back(a.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 2;
  benchmark::AddCustomContext("inference", model::inference_path_name(inference));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
