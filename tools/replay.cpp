// korvanthiel-replay: the game on a recorded clip, frame for frame, with an event log.
//
//   korvanthiel-replay [--seed N] [--fps F] [--threads N] [--out VIDEO] [--show] [--bench] CLIP
//
// Prints one JSON line per game event and a summary line last. Exit status: 0 done, 1 bad
// input or a failed read or write, 2 bad command line, 3 the event log disagreed with the
// game (a fault of this tool), 130 interrupted.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/highgui.hpp>
#include <opencv2/videoio.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cli_style.h"
#include "replay_clip.h"
#include "replay_events.h"
#include "replay_session.h"

namespace {

volatile std::sig_atomic_t interrupted = 0;
void on_signal(int) { interrupted = 1; }

struct Options {
  replay::SessionOptions session;
  double fps = 0;
  std::string out;
  bool show = false;
  std::string clip;
};

// Reads the command line into `options`; an exit status when the program is to stop at once.
std::optional<int> parse_command_line(int argc, char** argv, Options* options) {
  CLI::App app{"Plays the game on a recorded clip, frame for frame, with an event log.",
               "korvanthiel-replay"};
  std::uint32_t seed = 0;
  const CLI::Option* seed_option =
      app.add_option("--seed", seed, "seed the question generator for a repeatable run")
          ->transform(cli_style::decimal_whole)
          ->check(CLI::Range(0ull, 4294967295ull));
  // Beyond 1000 frames a second the millisecond clip times stop telling frames apart.
  app.add_option("--fps", options->fps, "frame rate of the clip (default: the video's own, or 30)")
      ->check(cli_style::decimal_fraction)
      ->check(CLI::Validator(
          [](std::string& text) {
            const double fps = std::stod(text);
            return fps > 0 && fps <= 1000 ? "" : "wants frames a second above 0 and up to 1000";
          },
          ""));
  int threads = cli_style::default_threads();
  const CLI::Option* threads_option = cli_style::add_threads(app, &threads);
  app.add_option("--out", options->out,
                 "write the composed frames (.mkv lossless FFV1, .avi MJPG, .mp4 MPEG-4)")
      ->type_name("VIDEO");
  app.add_flag("--show", options->show,
               "show the game's window at the clip's pace (q: skeletons, Escape: stop)");
  app.add_flag("--bench", options->session.bench, "per-stage median and p95 ms in the summary");
  app.add_option("CLIP", options->clip,
                 "a video, an image-sequence pattern (frames/f_%03d.jpg), or a text file of "
                 "'PICTURE SECONDS' lines (paths relative to the text file)")
      ->required();
  app.footer(
      "Exit status: 0 done, 1 bad input or a failed read or write, 2 bad command line, 3 the "
      "event log disagreed with the game, 130 interrupted.");
  if (const auto done = cli_style::parse(app, argc, argv)) return done;
  if (seed_option->count()) options->session.seed = seed;
  // Without --threads the game's own tracker, which has the same default, is kept.
  if (threads_option->count()) options->session.threads = threads;
  return std::nullopt;
}

// The written video: frames go to a temporary name beside the final one, renamed only when
// the whole clip has been written, so a failed or interrupted run leaves no file that looks
// complete.
class OutputVideo {
 public:
  bool open(const std::string& path, double fps, cv::Size size, std::string* error) {
    const size_t dot = path.find_last_of('.');
    const size_t slash = path.find_last_of('/');
    const std::string ext = dot == std::string::npos || (slash != std::string::npos && dot < slash)
                                ? ""
                                : path.substr(dot);
    int fourcc = 0;
    if (ext == ".mkv") {
      fourcc = cv::VideoWriter::fourcc('F', 'F', 'V', '1');
    } else if (ext == ".avi") {
      fourcc = cv::VideoWriter::fourcc('M', 'J', 'P', 'G');
    } else if (ext == ".mp4") {
      fourcc = cv::VideoWriter::fourcc('m', 'p', '4', 'v');
    } else {
      *error = "--out '" + path + "': the name must end in .mkv, .avi or .mp4";
      return false;
    }
    // The container is chosen by the extension, so the temporary name keeps it.
    path_ = path;
    temp_ = path.substr(0, path.size() - ext.size()) + ".partial" + ext;
    if (!writer_.open(temp_, cv::CAP_FFMPEG, fourcc, fps, size)) {
      std::remove(temp_.c_str());
      *error = "cannot write video '" + path + "'";
      return false;
    }
    return true;
  }

  bool is_open() const { return writer_.isOpened(); }
  void write(const cv::Mat& frame) { writer_.write(frame); }

  bool finish(std::string* error) {
    writer_.release();
    if (std::rename(temp_.c_str(), path_.c_str()) != 0) {
      std::remove(temp_.c_str());
      *error = "cannot write video '" + path_ + "'";
      return false;
    }
    return true;
  }

  void discard() {
    if (!writer_.isOpened()) return;
    writer_.release();
    std::remove(temp_.c_str());
  }

  ~OutputVideo() { discard(); }

 private:
  cv::VideoWriter writer_;
  std::string path_;
  std::string temp_;
};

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

  std::unique_ptr<replay::Clip> clip = replay::Clip::open(options.clip, options.fps, &error);
  if (!clip) return fail(error);

  replay::Session session(options.session);
  if (!session.ready(&error)) return fail(error);
  Core& game = session.game();

  OutputVideo out;
  if (!options.out.empty() && !out.open(options.out, clip->fps(), game.size, &error)) {
    return fail(error);
  }

  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);

  const auto wall_start = std::chrono::steady_clock::now();
  bool stopped = false;
  cv::Mat composed;
  std::vector<replay::Event> events;
  for (;;) {
    if (interrupted) {
      out.discard();
      std::cerr << "korvanthiel-replay: interrupted\n";
      return 130;
    }
    events.clear();
    if (!session.play_next(*clip, &composed, &events, &error)) break;
    for (const replay::Event& event : events) std::cout << replay::event_json(event) << "\n";
    if (!events.empty()) std::cout.flush();
    if (out.is_open()) out.write(composed);
    if (options.show) {
      cv::imshow(game.title, composed);
      // Shown at the clip's pace: wait until the wall clock reaches the next frame's time.
      const double next_t = game.clock() + 1.0 / clip->fps();
      const double elapsed =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
      const int wait_ms = std::max(1, static_cast<int>((next_t - elapsed) * 1000));
      if (game.handle_key(cv::waitKey(wait_ms)) ||
          cv::getWindowProperty(game.title, cv::WND_PROP_VISIBLE) < 1) {
        stopped = true;
        break;
      }
    }
  }
  if (!error.empty()) {
    out.discard();
    return fail(error);
  }
  if (out.is_open() && !out.finish(&error)) return fail(error);

  std::string summary = session.summary_json();
  if (stopped) summary.insert(summary.size() - 1, ",\"stopped\":true");
  std::cout << summary << std::endl;

  if (!session.disagreement().empty()) {
    std::cerr << "korvanthiel-replay: the event log disagrees with the game at "
              << session.disagreement() << "\n";
    return 3;
  }
  return 0;
}
