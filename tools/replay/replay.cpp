// korvanthiel-replay: the game on a recorded clip, frame for frame, with an event log.
//
//   korvanthiel-replay [--seed N] [--fps F] [--threads N] [--inference auto|avx2|xnnpack]
//                      [--out VIDEO] [--show] [--bench] [--assist] [--counting classic|joints]
//                      [--drop FRAMES] CLIP
//
// Prints one JSON line per game event and a summary line last. Exit status: 0 done, 1 bad
// input or a failed read or write, 2 bad command line, 128 + N ended by signal N.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/highgui.hpp>
#include <opencv2/videoio.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/display_check.h"
#include "cli_style.h"
#include "counting/counter_option.h"
#include "replay_clip.h"
#include "replay_events.h"
#include "replay_session.h"
#include "tool_files.h"

namespace {

struct Options {
  replay::SessionOptions session;
  double fps = 0;
  std::string out;
  bool show = false;
  std::vector<int> drop;  // frame numbers the game is not given
  std::string clip;
};

// The codec a video named `path` is written with, chosen by its extension; 0 for none.
int video_fourcc(const std::string& path) {
  const size_t dot = path.find_last_of('.');
  const size_t slash = path.find_last_of('/');
  const std::string ext = dot == std::string::npos || (slash != std::string::npos && dot < slash)
                              ? ""
                              : path.substr(dot);
  if (ext == ".mkv") return cv::VideoWriter::fourcc('F', 'F', 'V', '1');
  if (ext == ".avi") return cv::VideoWriter::fourcc('M', 'J', 'P', 'G');
  if (ext == ".mp4") return cv::VideoWriter::fourcc('m', 'p', '4', 'v');
  return 0;
}

// Reads the command line into `options`; an exit status when the program is to stop at once.
std::optional<int> parse_command_line(int argc, char** argv, Options* options) {
  CLI::App app{"Plays the game on a recorded clip, frame for frame, with an event log.",
               "korvanthiel-replay"};
  std::uint32_t seed = 0;
  const CLI::Option* seed_option =
      app.add_option("--seed", seed, "seed the question generator for a repeatable run")
          ->type_name("N")
          ->transform(cli_style::whole_number(0, 4294967295));
  // Beyond 1000 frames a second the millisecond clip times stop telling frames apart.
  app.add_option("--fps", options->fps, "frame rate of the clip (default: the video's own, or 30)")
      ->type_name("F")
      ->check(cli_style::decimal_number(0, 1000));
  int threads = cli_style::default_threads();
  const CLI::Option* threads_option = cli_style::add_threads(app, &threads);
  cli_style::add_inference(app, &options->session.inference);
  app.add_option("--out", options->out,
                 "write the composed frames (.mkv lossless FFV1, .avi MJPG, .mp4 MPEG-4)")
      ->type_name("VIDEO")
      ->check(CLI::Validator(
          [](const std::string& path) -> std::string {
            return video_fourcc(path) ? "" : "the name must end in .mkv, .avi or .mp4";
          },
          ""));
  app.add_flag("--show", options->show,
               "show the game's window at the clip's pace (q: skeletons, Escape: stop)");
  app.add_flag("--bench", options->session.bench, "per-stage median and p95 ms in the summary");
  app.add_flag("--assist", options->session.assist,
               "draw the player assist: the count a sample would type, the time to the next "
               "sample, the entry band, outlined texts and Right/Wrong");
  counting::add_counter_option(app, &options->session.counting);
  app.add_option("--drop", options->drop,
                 "leave out these frames (numbered from 0, as in the log: 12,40), as the game "
                 "goes without a camera's frames it had no time for")
      ->type_name("FRAMES")
      ->delimiter(',')
      ->transform(cli_style::whole_number(0, 2147483647));
  app.add_option("CLIP", options->clip,
                 "a video, a picture, an image-sequence pattern (frames/f_%03d.jpg), or a text "
                 "file of 'PICTURE SECONDS' lines (paths relative to the text file)")
      ->required();
  app.footer(
      "Exit status: 0 done, 1 bad input or a failed read or write, 2 bad command line, 128 + "
      "N ended by signal N (130 for Ctrl-C).");
  if (const auto done = cli_style::parse(app, argc, argv)) return done;
  if (seed_option->count()) options->session.seed = seed;
  // Without --threads the game's own tracker, which has the same default, is kept.
  if (threads_option->count()) options->session.threads = threads;
  return std::nullopt;
}

// The written video: frames go to a unique temporary name beside the final one, which is read
// back once the whole clip is written and only then renamed into place, so a failed or
// interrupted run leaves no file that looks complete and never replaces a file of the user's
// with a partial one. (OpenCV's VideoWriter reports no failed write, a full disk included.)
class OutputVideo {
 public:
  // `inputs`: the files the clip reads, which the video must not replace.
  bool open(const std::string& path, double fps, cv::Size size,
            const std::vector<std::string>& inputs, std::string* error) {
    using tool_files::quoted;
    const int fourcc = video_fourcc(path);  // the command line let only known names through
    if (const std::optional<tool_files::FileId> existing = tool_files::file_id(path)) {
      for (const std::string& input : inputs) {
        if (tool_files::file_id(input) == existing) {
          *error = "--out " + quoted(path) + " would replace the clip's " + quoted(input);
          return false;
        }
      }
      // A folder or a pipe of that name is not replaced (an unreadable file would be).
      std::string problem;
      if (!tool_files::check_input(path, "--out", &problem) &&
          problem.rfind("cannot open", 0) != 0) {
        *error = problem;
        return false;
      }
    }
    if (!file_.create(path, error) || !file_.close_for_writer(error)) return false;
    // The container is chosen by the extension, which the temporary name keeps.
    if (!writer_.open(file_.temporary(), cv::CAP_FFMPEG, fourcc, fps, size)) {
      file_.discard();
      *error = "cannot write video " + quoted(path);
      return false;
    }
    return true;
  }

  bool is_open() const { return writer_.isOpened(); }
  void write(const cv::Mat& frame) {
    writer_.write(frame);
    ++frames_;
  }

  bool finish(std::string* error) {
    writer_.release();
    if (!complete()) {
      file_.discard();
      *error = "cannot write video " + tool_files::quoted(file_.path()) + ": fewer than the " +
               std::to_string(frames_) + " frames reached the file (is the disk full?)";
      return false;
    }
    return file_.commit(error);
  }

  void discard() {
    writer_.release();
    file_.discard();
  }

 private:
  // The written file holds every frame: its last one can be read.
  bool complete() const {
    if (frames_ == 0) return true;
    cv::VideoCapture written(file_.temporary(), cv::CAP_FFMPEG);
    cv::Mat last;
    return written.isOpened() && written.get(cv::CAP_PROP_FRAME_COUNT) >= frames_ &&
           written.set(cv::CAP_PROP_POS_FRAMES, frames_ - 1) && written.read(last) && !last.empty();
  }

  cv::VideoWriter writer_;
  tool_files::OutputFile file_;
  int frames_ = 0;
};

// Shows `composed` at the clip's pace: until the wall clock, counted from `wall_start`,
// reaches the next frame's time. False once the player has stopped the replay (Escape, or
// the window closed).
bool show_at_clip_pace(Core& game, const cv::Mat& composed, double fps,
                       std::chrono::steady_clock::time_point wall_start) {
  cv::imshow(game.title, composed);
  const double next_t = game.clock() + 1.0 / fps;
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  const int wait_ms = std::max(1, static_cast<int>((next_t - elapsed) * 1000));
  return !game.handle_key(cv::waitKey(wait_ms)) &&
         cv::getWindowProperty(game.title, cv::WND_PROP_VISIBLE) >= 1;
}

int fail(const std::string& message) {
  std::cerr << "korvanthiel-replay: " << message << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // A bad clip is reported in one line of our own; OpenCV and FFmpeg would add theirs.
  // FFmpeg takes its level when OpenCV first loads it, so this comes before any video.
  ::setenv("OPENCV_FFMPEG_LOGLEVEL", "-8", 0);
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);

  Options options;
  if (const auto done = parse_command_line(argc, argv, &options)) return *done;
  std::string error;

  // Before any file is made: from here on an interrupted run removes what it made.
  tool_files::remove_outputs_on_signals("korvanthiel-replay");

  std::unique_ptr<replay::Clip> opened = replay::Clip::open(options.clip, options.fps, &error);
  if (!opened) return fail(error);
  replay::DroppingClip clip(std::move(opened), {options.drop.begin(), options.drop.end()});

  replay::Session session(options.session);
  if (!session.ready(&error)) return fail(error);
  Core& game = session.game();

  DisplayConnection display(nullptr, xcb_disconnect);
  if (options.show) {
    if (const std::optional<DisplayProblem> problem = display_problem(&display)) {
      return fail(problem->kind == DisplayProblem::Kind::unset
                      ? "--show needs a display, and DISPLAY is not set"
                      : "--show cannot reach the display " + tool_files::quoted(problem->display));
    }
    cv::namedWindow(game.title);
  }

  OutputVideo out;
  if (!options.out.empty() && !out.open(options.out, clip.fps(), game.size, clip.files(), &error)) {
    return fail(error);
  }

  const auto wall_start = std::chrono::steady_clock::now();
  bool stopped = false;
  cv::Mat composed;
  std::vector<replay::Event> events;
  for (;;) {
    events.clear();
    if (!session.play_next(clip, &composed, &events, &error)) break;
    for (const replay::Event& event : events) std::cout << replay::event_json(event) << "\n";
    if (!events.empty() && tool_files::stdout_failed(&error)) {
      out.discard();
      return fail(error);
    }
    if (out.is_open()) out.write(composed);
    if (options.show && !show_at_clip_pace(game, composed, clip.fps(), wall_start)) {
      stopped = true;
      break;
    }
  }
  if (!error.empty()) {
    out.discard();
    return fail(error);
  }
  if (out.is_open() && !out.finish(&error)) return fail(error);

  std::string summary = session.summary_json();
  if (!options.drop.empty()) {
    summary.insert(summary.size() - 1, ",\"dropped\":" + std::to_string(clip.dropped()));
  }
  if (stopped) summary.insert(summary.size() - 1, ",\"stopped\":true");
  std::cout << summary << "\n";
  if (tool_files::stdout_failed(&error)) return fail(error);
  return 0;
}
