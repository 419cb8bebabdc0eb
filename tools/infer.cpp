// korvanthiel-infer MODEL.tflite INPUT.f32 OUT_PREFIX [--threads N]
//                   [--inference auto|avx2|xnnpack] [--repeat N] [--fps F]
//
// Runs one model file on a raw little-endian float32 NHWC tensor (all inputs back to back),
// writes OUT_PREFIX.<i>.f32 per output and prints one JSON line: per output its name,
// shape, min and max; the median and 95th percentile time of `--repeat` runs and the
// processor time per run of all threads together; and the process's peak resident memory.
// With --fps the runs start at a camera's pace, the threads idle between them as they do in
// the game, where the tracker waits for each frame.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli_style.h"
#include "cpu_time.h"
#include "json_text.h"
#include "model/model_runner.h"
#include "percentile.h"
#include "tool_files.h"

using json_text::json_number;
using json_text::json_string;

namespace {

// What the command line asks for.
struct Options {
  std::string model_path, input_path, prefix;
  int threads = cli_style::default_threads();
  int repeat = 1;
  double fps = 0;  // 0: back to back
  model::InferencePath inference = model::InferencePath::automatic;
};

// The command line into `options`; an exit status when the program is to stop at once.
std::optional<int> parse_command_line(int argc, char** argv, Options* options) {
  CLI::App app{"Runs one model file on a raw float32 tensor and prints a JSON summary.",
               "korvanthiel-infer"};
  app.add_option("MODEL", options->model_path, "the .tflite model")->required();
  app.add_option("INPUT", options->input_path,
                 "little-endian float32 NHWC, all inputs back to back")
      ->required();
  app.add_option("OUT_PREFIX", options->prefix, "output i is written to OUT_PREFIX.<i>.f32")
      ->required();
  cli_style::add_threads(app, &options->threads);
  cli_style::add_inference(app, &options->inference);
  app.add_option("--repeat", options->repeat, "runs to time")
      ->type_name("N")
      ->transform(cli_style::whole_number(1, 1000000))
      ->capture_default_str();
  app.add_option("--fps", options->fps,
                 "start the runs this many times a second, idle in between (default: back to "
                 "back)")
      ->type_name("F")
      ->check(cli_style::decimal_number(0, 1000));
  app.footer(
      "Exit status: 0 done, 1 the model, the input or an output could not be read, used or "
      "written, 2 bad command line, 128 + N ended by signal N.");
  return cli_style::parse(app, argc, argv);
}

// Loads the model file into `runner`; the file's bytes are let go once it is loaded.
bool load_model(const Options& options, model::ModelRunner* runner, std::string* error) {
  std::vector<char> bytes;
  return tool_files::read_input(options.model_path, "model", &bytes, error) &&
         runner->load(bytes.data(), bytes.size(), options.model_path, options.threads, error,
                      options.inference);
}

// Fills the runner's inputs from `path`, which holds exactly all of them, back to back.
bool read_inputs(const std::string& path, model::ModelRunner* runner, std::string* error) {
  std::size_t wanted = 0;
  for (const auto& info : runner->inputs()) wanted += info.elements();
  const std::optional<std::uint64_t> bytes = tool_files::input_size(path, "input", error);
  if (!bytes) return false;
  if (*bytes != wanted * sizeof(float)) {
    *error = path + " holds " + std::to_string(*bytes) + " bytes; expected " +
             std::to_string(wanted * sizeof(float)) + " (float32 tensor of " +
             std::to_string(wanted) + " values).";
    return false;
  }
  std::vector<char> input;
  if (!tool_files::read_input(path, "input", &input, error)) return false;
  if (input.size() != wanted * sizeof(float)) {
    *error = path + " changed while read.";
    return false;
  }
  std::size_t offset = 0;
  for (std::size_t i = 0; i < runner->inputs().size(); ++i) {
    const std::size_t n = runner->inputs()[i].elements() * sizeof(float);
    std::memcpy(runner->input(i), input.data() + offset, n);
    offset += n;
  }
  return true;
}

// One file per output, OUT_PREFIX.<i>.f32, each written under a temporary name and renamed
// only once all are written; none may replace the model or the input.
bool create_outputs(const Options& options, std::size_t outputs,
                    std::vector<std::unique_ptr<tool_files::OutputFile>>* files,
                    std::string* error) {
  const std::optional<tool_files::FileId> inputs[] = {tool_files::file_id(options.model_path),
                                                      tool_files::file_id(options.input_path)};
  for (std::size_t i = 0; i < outputs; ++i) {
    const std::string path = options.prefix + "." + std::to_string(i) + ".f32";
    const std::optional<tool_files::FileId> existing = tool_files::file_id(path);
    if (existing && (existing == inputs[0] || existing == inputs[1])) {
      *error = "the output " + tool_files::quoted(path) + " would replace an input";
      return false;
    }
    files->push_back(std::make_unique<tool_files::OutputFile>());
    if (!files->back()->create(path, error)) return false;
  }
  return true;
}

// Runs the model `repeat` times, `fps` runs a second or back to back for 0, and gives each
// run's time in milliseconds; false if a run failed. A run that overran its frame delays the
// next one, as a late frame does, instead of leaving two to follow back to back.
bool time_runs(model::ModelRunner& runner, int repeat, double fps, std::vector<double>* ms) {
  const auto period = std::chrono::microseconds(fps > 0 ? std::llround(1e6 / fps) : 0);
  auto next = std::chrono::steady_clock::now();
  for (int r = 0; r < repeat; ++r) {
    if (fps > 0) std::this_thread::sleep_until(next);
    const auto start = std::chrono::steady_clock::now();
    next = start + period;
    if (!runner.run()) return false;
    ms->push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  return true;
}

// Writes each output into its file and appends its JSON (name, shape, min and max) to `json`.
bool write_outputs(const model::ModelRunner& runner,
                   const std::vector<std::unique_ptr<tool_files::OutputFile>>& files,
                   std::ostringstream& json, std::string* error) {
  for (std::size_t i = 0; i < runner.outputs().size(); ++i) {
    const auto& info = runner.outputs()[i];
    const float* data = runner.output(i);
    if (!files[i]->write(data, info.elements() * sizeof(float), error)) return false;
    const auto [lo, hi] = std::minmax_element(data, data + info.elements());
    json << (i ? ", " : "") << "{\"name\": " << json_string(info.name) << ", \"shape\": [";
    for (std::size_t d = 0; d < info.shape.size(); ++d) json << (d ? ", " : "") << info.shape[d];
    json << "], \"min\": " << json_number(*lo) << ", \"max\": " << json_number(*hi) << "}";
  }
  return true;
}

int fail(const std::string& message) {
  std::cerr << "korvanthiel-infer: " << message << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (const auto done = parse_command_line(argc, argv, &options)) return *done;

  tool_files::remove_outputs_on_signals("korvanthiel-infer");
  std::string error;
  model::ModelRunner runner;
  if (!load_model(options, &runner, &error)) return fail(error);
  if (!read_inputs(options.input_path, &runner, &error)) return fail(error);
  std::vector<std::unique_ptr<tool_files::OutputFile>> files;
  if (!create_outputs(options, runner.outputs().size(), &files, &error)) return fail(error);
  std::vector<double> ms;
  const double cpu_start = process_cpu_ms();
  if (!time_runs(runner, options.repeat, options.fps, &ms))
    return fail(options.model_path + " failed to run.");
  const double cpu_end = process_cpu_ms();

  std::ostringstream json;
  json << "{\"model\": " << json_string(options.model_path) << ", \"outputs\": [";
  if (!write_outputs(runner, files, json, &error)) return fail(error);
  for (const auto& file : files) {
    if (!file->commit(&error)) return fail(error);
  }
  rusage usage_now{};
  getrusage(RUSAGE_SELF, &usage_now);
  json << "], \"runs\": " << options.repeat << ", \"ms\": " << json_number(percentile(ms, 0.5))
       << ", \"ms_p95\": " << json_number(percentile(ms, 0.95))
       << ", \"cpu_ms\": " << json_number((cpu_end - cpu_start) / options.repeat)
       << ", \"peak_rss_kb\": " << usage_now.ru_maxrss << "}";
  std::cout << json.str() << "\n";
  if (tool_files::stdout_failed(&error)) return fail(error);
  return 0;
}
