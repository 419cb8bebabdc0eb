// Latency of each hand model on the runner at 1 and 2 threads. Besides Google Benchmark's
// mean time per run, each case reports the median and 95th percentile of its single runs
// and the process's peak resident memory so far (a model's own peak is best read from
// korvanthiel-infer, one process per model).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "model/embedded_models.h"
#include "model/model_runner.h"
#include "percentile.h"

namespace {

std::vector<float> golden_input(const char* file, std::size_t elements) {
  std::vector<float> v(elements, 0.5f);
  std::ifstream in(std::string(KV_HANDS_DIR) + "/golden/" + file, std::ios::binary);
  if (in) in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(elements * 4));
  return v;
}

void run_model(benchmark::State& state, tracker::ModelId id, const char* input_file) {
  const int threads = static_cast<int>(state.range(0));
  const tracker::EmbeddedModel blob = tracker::embedded_model(id);
  tracker::ModelRunner runner;
  std::string error;
  if (!runner.load(blob.data, blob.size, blob.name, threads, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  const std::vector<float> input = golden_input(input_file, runner.inputs()[0].elements());
  std::copy(input.begin(), input.end(), runner.input(0));
  runner.run();  // first run pays for page faults and thread start-up

  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!runner.run()) {
      state.SkipWithError("run failed");
      return;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["median_ms"] = percentile(ms, 0.5);
  state.counters["p95_ms"] = percentile(ms, 0.95);
  state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_palm_detection_full(benchmark::State& s) {
  run_model(s, tracker::ModelId::palm_detection_full, "palm_input.f32");
}
void BM_palm_detection_lite(benchmark::State& s) {
  run_model(s, tracker::ModelId::palm_detection_lite, "palm_input.f32");
}
void BM_hand_landmark_full(benchmark::State& s) {
  run_model(s, tracker::ModelId::hand_landmark_full, "landmark_input.f32");
}
void BM_hand_landmark_lite(benchmark::State& s) {
  run_model(s, tracker::ModelId::hand_landmark_lite, "landmark_input.f32");
}

// Arg: thread count. At least 2 s per case so the 95th percentile rests on enough runs.
BENCHMARK(BM_palm_detection_full)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(2)
    ->MinTime(2.0)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_palm_detection_lite)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(2)
    ->MinTime(2.0)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_hand_landmark_full)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(2)
    ->MinTime(2.0)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_hand_landmark_lite)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(2)
    ->MinTime(2.0)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
