// korvanthiel-track [--video] [--threads N] [--draw DIR] IMAGE...
//
// Runs the hand tracker on each picture and prints one JSON line per picture, in order:
//   {"image": path, "ms": t, "width": w, "height": h,
//    "hands": [{"side": "left"|"right", "fingers": n, "upright": bool,
//               "landmarks": [[x, y, z] x 21]}]}
// "side", "fingers" and "upright" are what the game makes of the hand. Without --video
// each picture stands alone; with it the pictures are consecutive frames. --draw writes
// each picture with its skeletons into DIR under the picture's file name. A picture that
// cannot be read gives a line with an "error" and the others go on.
// Exit status: 0 all pictures read, 1 some could not be, 2 bad arguments or no tracker.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "cli_style.h"
#include "hand_manager.h"
#include "json_text.h"
#include "tracker/hand_tracker.h"

using json_text::json_string;

namespace {

std::string base_name(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// One hand as JSON, judged by the game's own hand model; the side follows the
// manager's rule (wrist left of the thumb's base: "left").
std::string hand_json(const tracker::HandLandmarks& found) {
  HandLandmarkList list;
  for (int i = 0; i < 21; ++i) list[i] = {found[i].x, found[i].y, found[i].z};
  const Hand hand(list[0].x < list[1].x ? "left" : "right", list);
  std::string out = "{\"side\": " + json_string(hand.type) +
                    ", \"fingers\": " + std::to_string(hand.count_fingers()) +
                    ", \"upright\": " + (hand.hand_straight() ? "true" : "false") +
                    ", \"landmarks\": [";
  for (int i = 0; i < 21; ++i) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s[%.9g, %.9g, %.9g]", i ? ", " : "", found[i].x, found[i].y,
                  found[i].z);
    out += buf;
  }
  return out + "]}";
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Runs the hand tracker on pictures and prints one JSON line per picture.",
               "korvanthiel-track"};
  bool video = false;
  int threads = cli_style::default_threads();
  std::string draw_dir;
  std::vector<std::string> images;
  app.add_flag("--video", video, "the pictures are consecutive frames of one video (tracking)");
  cli_style::add_threads(app, &threads);
  app.add_option("--draw", draw_dir, "write each picture with its skeletons into DIR")
      ->type_name("DIR")
      ->check(CLI::ExistingDirectory);
  app.add_option("IMAGE", images, "the pictures")->required();
  app.footer(
      "Exit status: 0 all pictures read, 1 some could not be, 2 bad arguments or no tracker.");
  if (const auto done = cli_style::parse(app, argc, argv)) return *done;

  tracker::TrackerOptions options;
  options.static_image_mode = !video;
  options.num_threads = threads;
  tracker::HandTracker hands;
  std::string error;
  if (!hands.load(options, &error)) {
    std::fprintf(stderr, "korvanthiel-track: %s\n", error.c_str());
    return 2;
  }

  bool failed = false;
  for (const std::string& path : images) {
    // IMREAD_COLOR gives blue-green-red and drops any alpha channel.
    const cv::Mat bgr = cv::imread(path, cv::IMREAD_COLOR);
    if (bgr.empty()) {
      std::printf("{\"image\": %s, \"error\": \"cannot read the picture\"}\n",
                  json_string(path).c_str());
      std::fflush(stdout);
      failed = true;
      continue;
    }
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    const auto start = std::chrono::steady_clock::now();
    const std::vector<tracker::HandLandmarks> found = hands.process(rgb);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();

    std::string line = "{\"image\": " + json_string(path);
    char buf[96];
    std::snprintf(buf, sizeof buf, ", \"ms\": %.3f, \"width\": %d, \"height\": %d, \"hands\": [",
                  ms, rgb.cols, rgb.rows);
    line += buf;
    for (std::size_t h = 0; h < found.size(); ++h) line += (h ? ", " : "") + hand_json(found[h]);
    std::printf("%s]}\n", line.c_str());
    std::fflush(stdout);

    if (!draw_dir.empty()) {
      cv::Mat drawn = bgr.clone();
      for (const auto& hand : found) tracker::draw_hand(drawn, hand);
      const std::string out = draw_dir + "/" + base_name(path);
      if (!cv::imwrite(out, drawn)) {
        std::fprintf(stderr, "korvanthiel-track: cannot write %s\n", out.c_str());
        failed = true;
      }
    }
  }
  return failed ? 1 : 0;
}
