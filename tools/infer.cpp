// korvanthiel-infer MODEL.tflite INPUT.f32 OUT_PREFIX [--threads N]
//                   [--inference auto|avx2|xnnpack] [--repeat N]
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
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli_style.h"
#include "json_text.h"
#include "model/model_runner.h"
#include "percentile.h"
#include "tool_files.h"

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
  model::InferencePath inference = model::InferencePath::automatic;
  cli_style::add_inference(app, &inference);
  app.add_option("--repeat", repeat, "runs to time")
      ->type_name("N")
      ->transform(cli_style::whole_number(1, 1000000))
      ->capture_default_str();
  app.footer(
      "Exit status: 0 done, 1 the model, the input or an output could not be read, used or "
      "written, 2 bad command line, 128 + N ended by signal N.");
  if (const auto done = cli_style::parse(app, argc, argv)) return *done;

  tool_files::remove_outputs_on_signals("korvanthiel-infer");
  const auto fail = [](const std::string& message) {
    std::cerr << "korvanthiel-infer: " << message << "\n";
    return 1;
  };
  std::string error;
  std::vector<char> model;
  if (!tool_files::read_input(model_path, "model", &model, &error)) return fail(error);
  model::ModelRunner runner;
  if (!runner.load(model.data(), model.size(), model_path, threads, &error, inference))
    return fail(error);
  model = {};

  std::size_t wanted = 0;
  for (const auto& info : runner.inputs()) wanted += info.elements();
  const std::optional<std::uint64_t> bytes = tool_files::input_size(input_path, "input", &error);
  if (!bytes) return fail(error);
  if (*bytes != wanted * sizeof(float)) {
    return fail(input_path + " holds " + std::to_string(*bytes) + " bytes; expected " +
                std::to_string(wanted * sizeof(float)) + " (float32 tensor of " +
                std::to_string(wanted) + " values).");
  }
  std::vector<char> input;
  if (!tool_files::read_input(input_path, "input", &input, &error)) return fail(error);
  if (input.size() != wanted * sizeof(float)) return fail(input_path + " changed while read.");
  std::size_t offset = 0;
  for (std::size_t i = 0; i < runner.inputs().size(); ++i) {
    const std::size_t n = runner.inputs()[i].elements() * sizeof(float);
    std::memcpy(runner.input(i), input.data() + offset, n);
    offset += n;
  }

  // Every output is written under a temporary name and renamed only once all are written;
  // none may replace the model or the input.
  const std::optional<tool_files::FileId> inputs[] = {tool_files::file_id(model_path),
                                                      tool_files::file_id(input_path)};
  std::vector<std::unique_ptr<tool_files::OutputFile>> files;
  for (std::size_t i = 0; i < runner.outputs().size(); ++i) {
    const std::string path = prefix + "." + std::to_string(i) + ".f32";
    const std::optional<tool_files::FileId> existing = tool_files::file_id(path);
    if (existing && (existing == inputs[0] || existing == inputs[1])) {
      return fail("the output " + tool_files::quoted(path) + " would replace an input");
    }
    files.push_back(std::make_unique<tool_files::OutputFile>());
    if (!files.back()->create(path, &error)) return fail(error);
  }

  std::vector<double> ms;
  for (int r = 0; r < repeat; ++r) {
    const auto start = std::chrono::steady_clock::now();
    if (!runner.run()) return fail(model_path + " failed to run.");
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }

  std::ostringstream json;
  json << "{\"model\": " << json_string(model_path) << ", \"outputs\": [";
  for (std::size_t i = 0; i < runner.outputs().size(); ++i) {
    const auto& info = runner.outputs()[i];
    const float* data = runner.output(i);
    if (!files[i]->write(data, info.elements() * sizeof(float), &error)) return fail(error);
    const auto [lo, hi] = std::minmax_element(data, data + info.elements());
    json << (i ? ", " : "") << "{\"name\": " << json_string(info.name) << ", \"shape\": [";
    for (std::size_t d = 0; d < info.shape.size(); ++d) json << (d ? ", " : "") << info.shape[d];
    json << "], \"min\": " << json_number(*lo) << ", \"max\": " << json_number(*hi) << "}";
  }
  for (const auto& file : files) {
    if (!file->commit(&error)) return fail(error);
  }
  rusage usage_now{};
  getrusage(RUSAGE_SELF, &usage_now);
  json << "], \"runs\": " << repeat << ", \"ms\": " << json_number(percentile(ms, 0.5))
       << ", \"ms_p95\": " << json_number(percentile(ms, 0.95))
       << ", \"peak_rss_kb\": " << usage_now.ru_maxrss << "}";
  std::cout << json.str() << "\n";
  if (tool_files::stdout_failed(&error)) return fail(error);
  return 0;
}
