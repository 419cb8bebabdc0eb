// korvanthiel-infer MODEL.tflite INPUT.f32 OUT_PREFIX [--threads N] [--repeat N]
//
// Runs one model file on a raw little-endian float32 NHWC tensor (all inputs back to back),
// writes OUT_PREFIX.<i>.f32 per output and prints one JSON line: per output its name,
// shape, min and max; the median and 95th percentile time of `--repeat` runs; and the
// process's peak resident memory.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "cli_style.h"
#include "json_text.h"
#include "model/model_runner.h"
#include "percentile.h"

using json_text::json_number;
using json_text::json_string;

int main(int argc, char** argv) {
  CLI::App app{"Runs one model file on a raw float32 tensor and prints a JSON summary.",
               "korvanthiel-infer"};
  std::string model_path, input_path, prefix;
  int threads = cli_style::default_threads();
  int repeat = 1;
  app.add_option("MODEL", model_path, "the .tflite model")->required();
  app.add_option("INPUT", input_path, "little-endian float32 NHWC, all inputs back to back")
      ->required();
  app.add_option("OUT_PREFIX", prefix, "output i is written to OUT_PREFIX.<i>.f32")->required();
  cli_style::add_threads(app, &threads);
  app.add_option("--repeat", repeat, "runs to time")
      ->transform(cli_style::decimal_whole)
      ->check(CLI::Range(1, 1000000))
      ->capture_default_str();
  if (const auto done = cli_style::parse(app, argc, argv)) return *done;

  tracker::ModelRunner runner;
  std::string error;
  if (!runner.load_file(model_path, threads, &error)) {
    std::cerr << "korvanthiel-infer: " << error << "\n";
    return 1;
  }

  std::size_t wanted = 0;
  for (const auto& info : runner.inputs()) wanted += info.elements();
  std::ifstream in(input_path, std::ios::binary | std::ios::ate);
  if (!in) {
    std::cerr << "korvanthiel-infer: " << input_path << " could not be opened for reading.\n";
    return 1;
  }
  const auto bytes = static_cast<std::size_t>(in.tellg());
  if (bytes != wanted * sizeof(float)) {
    std::cerr << "korvanthiel-infer: " << input_path << " holds " << bytes << " bytes; expected "
              << wanted * sizeof(float) << " (float32 tensor of " << wanted << " values).\n";
    return 1;
  }
  in.seekg(0);
  for (std::size_t i = 0; i < runner.inputs().size(); ++i) {
    in.read(reinterpret_cast<char*>(runner.input(i)),
            static_cast<std::streamsize>(runner.inputs()[i].elements() * sizeof(float)));
  }
  if (!in) {
    std::cerr << "korvanthiel-infer: " << input_path << " could not be read.\n";
    return 1;
  }

  std::vector<double> ms;
  for (int r = 0; r < repeat; ++r) {
    const auto start = std::chrono::steady_clock::now();
    if (!runner.run()) {
      std::cerr << "korvanthiel-infer: " << model_path << " failed to run.\n";
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }

  std::ostringstream json;
  json << "{\"model\": " << json_string(model_path) << ", \"outputs\": [";
  for (std::size_t i = 0; i < runner.outputs().size(); ++i) {
    const auto& info = runner.outputs()[i];
    const float* data = runner.output(i);
    const std::string path = prefix + "." + std::to_string(i) + ".f32";
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data),
              static_cast<std::streamsize>(info.elements() * sizeof(float)));
    if (!out) {
      std::cerr << "korvanthiel-infer: " << path << " could not be written.\n";
      return 1;
    }
    const auto [lo, hi] = std::minmax_element(data, data + info.elements());
    json << (i ? ", " : "") << "{\"name\": " << json_string(info.name) << ", \"shape\": [";
    for (std::size_t d = 0; d < info.shape.size(); ++d) json << (d ? ", " : "") << info.shape[d];
    json << "], \"min\": " << json_number(*lo) << ", \"max\": " << json_number(*hi) << "}";
  }
  rusage usage_now{};
  getrusage(RUSAGE_SELF, &usage_now);
  json << "], \"runs\": " << repeat << ", \"ms\": " << json_number(percentile(ms, 0.5))
       << ", \"ms_p95\": " << json_number(percentile(ms, 0.95))
       << ", \"peak_rss_kb\": " << usage_now.ru_maxrss << "}";
  std::cout << json.str() << "\n";
  return 0;
}
