// Latency of each hand model on the runner, on both inference paths side by side, at 1 and
// 2 threads. Besides Google Benchmark's mean time per run, each case reports the median and
// 95th percentile of its single runs, the processor time per run of all the process's
// threads (cpu_ms; a pool that spins shows here) and the process's peak resident memory so
// far (a model's own peak is best read from korvanthiel-infer, one process per model).
//
// With --steps it prints instead, for the two full models, a table of every step of the
// avx2 path (median ms, GFLOP/s, share of the processor's peak) beside the XNNPACK time of
// the same operators, each run alone as a one-operator subgraph.
//
//   taskset -c 0,1 bench_models                  # both paths, 1 and 2 threads
//   taskset -c 0,1 bench_models --steps          # per-step tables
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "cpu_time.h"
#include "model/embedded_models.h"
#include "model/model_runner.h"
#include "percentile.h"
#include "tflite_model.h"
#include "xnnpack_runtime.h"

namespace {

// One AVX2 core's FMA peak here: two 8-wide fused multiply-adds per cycle near 3 GHz.
constexpr double kPeakGflopsPerCore = 100.0;

std::vector<float> golden_input(const char* file, std::size_t elements) {
  std::vector<float> v(elements, 0.5f);
  std::ifstream in(std::string(KV_HANDS_DIR) + "/golden/" + file, std::ios::binary);
  if (in) in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(elements * 4));
  return v;
}

struct ModelCase {
  model::ModelId id;
  const char* input_file;
};

void run_model(benchmark::State& state, ModelCase model, model::InferencePath path, int threads) {
  const model::EmbeddedModel blob = model::embedded_model(model.id);
  model::ModelRunner runner;
  std::string error;
  if (!runner.load(blob.data, blob.size, blob.name, threads, &error, path)) {
    state.SkipWithError(error.c_str());
    return;
  }
  const std::vector<float> input = golden_input(model.input_file, runner.inputs()[0].elements());
  std::copy(input.begin(), input.end(), runner.input(0));
  runner.run();  // first run pays for page faults and thread start-up

  std::vector<double> ms;
  const double cpu_start = process_cpu_ms();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!runner.run()) {
      state.SkipWithError("run failed");
      return;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  const double cpu = process_cpu_ms() - cpu_start;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["median_ms"] = percentile(ms, 0.5);
  state.counters["cpu_ms"] = ms.empty() ? 0.0 : cpu / static_cast<double>(ms.size());
  state.counters["p95_ms"] = percentile(ms, 0.95);
  state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// ---- per-step tables

// The XNNPACK time of operator `op` of `model` run alone: a subgraph of that operator (and
// the DEQUANTIZE operators of its weights) whose computed inputs are fed in.
double xnnpack_operator_ms(const model::tflite::Model& model, int op, model::ThreadPool& pool,
                           int runs) {
  using model::tflite::OpCode;
  model::tflite::Model one;
  one.tensors = model.tensors;
  const auto& target = model.operators[op];
  for (const auto& o : model.operators) {
    if (o.code == OpCode::dequantize &&
        std::count(target.inputs.begin(), target.inputs.end(), o.outputs[0])) {
      one.operators.push_back(o);
    }
  }
  one.operators.push_back(target);
  for (int t : target.inputs) {
    const bool made_here = std::any_of(one.operators.begin(), one.operators.end() - 1,
                                       [&](const auto& o) { return o.outputs[0] == t; });
    if (t >= 0 && !model.tensors[t].data && !made_here) one.inputs.push_back(t);
  }
  one.outputs = target.outputs;
  model::XnnpackRuntime runtime;
  std::string error;
  if (!runtime.build(one, "operator", pool, &error)) return -1.0;
  for (std::size_t i = 0; i < one.inputs.size(); ++i) {
    std::fill(runtime.input(i), runtime.input(i) + model.tensors[one.inputs[i]].elements(), 0.5f);
  }
  runtime.run();
  std::vector<double> ms;
  for (int r = 0; r < runs; ++r) {
    const auto start = std::chrono::steady_clock::now();
    runtime.run();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  return percentile(ms, 0.5);
}

void print_steps(ModelCase model, int threads, int runs) {
  const model::EmbeddedModel blob = model::embedded_model(model.id);
  model::tflite::Model parsed;
  std::string error;
  if (!model::tflite::parse_model(blob.data, blob.size, blob.name, &parsed, &error)) {
    std::printf("%s\n", error.c_str());
    return;
  }
  auto pool = std::make_shared<model::ThreadPool>(threads);
  model::ModelRunner runner;
  if (!runner.load(blob.data, blob.size, blob.name, pool, &error, model::InferencePath::avx2)) {
    std::printf("%s\n", error.c_str());
    return;
  }
  const std::vector<float> input = golden_input(model.input_file, runner.inputs()[0].elements());
  std::copy(input.begin(), input.end(), runner.input(0));
  std::vector<std::vector<double>> seconds;
  std::vector<model::ModelRunner::StepTime> steps;
  for (int r = 0; r < runs + 1; ++r) {
    steps = runner.run_timed();
    if (r == 0) continue;  // warm-up
    seconds.resize(steps.size());
    for (std::size_t i = 0; i < steps.size(); ++i) seconds[i].push_back(steps[i].seconds);
  }

  std::printf("\n%s at %d thread(s): median of %d runs; peak %.0f GFLOP/s\n", blob.name, threads,
              runs, kPeakGflopsPerCore * threads);
  std::printf("%-4s %-52s %8s %7s %6s | %8s %7s %6s\n", "step", "avx2 step (folded operators)",
              "ms", "GFLOP/s", "peak", "xnnpack", "GFLOP/s", "ratio");
  double total = 0, total_xnn = 0, flops = 0;
  struct Kind {
    double ms = 0, xnn = 0, flops = 0;
    int count = 0;
  };
  std::map<std::string, Kind> kinds;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const double ms = percentile(seconds[i], 0.5) * 1e3;
    double xnn = 0;
    for (int op : steps[i].operators) xnn += xnnpack_operator_ms(parsed, op, *pool, runs);
    const double gf = steps[i].flops / (ms * 1e6);
    const double gf_xnn = steps[i].flops / (xnn * 1e6);
    std::printf("%-4zu %-52s %8.3f %7.1f %5.0f%% | %8.3f %7.1f %5.2fx\n", i, steps[i].what.c_str(),
                ms, gf, 100.0 * gf / (kPeakGflopsPerCore * threads), xnn, gf_xnn, xnn / ms);
    total += ms;
    total_xnn += xnn;
    flops += steps[i].flops;
    // Kinds: the operator and its window, e.g. "DEPTHWISE_CONV_2D 5x5/2".
    const std::string& w = steps[i].what;
    const std::size_t cut = w.find(' ', w.find(' ') + 1);
    Kind& k = kinds[steps[i].flops > 0 ? w.substr(0, cut) : w.substr(0, w.find(' '))];
    k.ms += ms;
    k.xnn += xnn;
    k.flops += steps[i].flops;
    ++k.count;
  }
  std::printf("%-4s %-52s %8.3f %7.1f %5.0f%% | %8.3f %7.1f %5.2fx\n", "", "all steps", total,
              flops / (total * 1e6), 100.0 * flops / (total * 1e6) / (kPeakGflopsPerCore * threads),
              total_xnn, flops / (total_xnn * 1e6), total_xnn / total);
  std::printf("\n%-36s %5s %8s %7s %6s | %8s %7s\n", "by kind", "steps", "ms", "GFLOP/s", "peak",
              "xnnpack", "GFLOP/s");
  for (const auto& [name, k] : kinds) {
    std::printf("%-36s %5d %8.3f %7.1f %5.0f%% | %8.3f %7.1f\n", name.c_str(), k.count, k.ms,
                k.flops / (k.ms * 1e6),
                100.0 * k.flops / (k.ms * 1e6) / (kPeakGflopsPerCore * threads), k.xnn,
                k.flops / (k.xnn * 1e6));
  }
}

const ModelCase kModels[] = {{model::ModelId::palm_detection_full, "palm_input.f32"},
                             {model::ModelId::palm_detection_lite, "palm_input.f32"},
                             {model::ModelId::hand_landmark_full, "landmark_input.f32"},
                             {model::ModelId::hand_landmark_lite, "landmark_input.f32"}};

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--steps") == 0) {
      for (int threads : {1, 2}) {
        print_steps(kModels[0], threads, 50);
        print_steps(kModels[2], threads, 50);
      }
      return 0;
    }
  }
  // Each model on the avx2 path then on XNNPACK, so the two stand side by side. At least
  // 2 s per case so the 95th percentile rests on enough runs.
  for (const ModelCase& m : kModels) {
    const std::string model = model::embedded_model(m.id).name;
    const std::string stem = model.substr(0, model.find('.'));
    for (int threads : {1, 2}) {
      for (auto path : {model::InferencePath::avx2, model::InferencePath::xnnpack}) {
        const std::string name = "BM_" + stem + "/" + model::inference_path_name(path) +
                                 "/threads:" + std::to_string(threads);
        benchmark::RegisterBenchmark(name.c_str(), run_model, m, path, threads)
            ->MinTime(2.0)
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
