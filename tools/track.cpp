// korvanthiel-track [--video] [--threads N] [--inference auto|avx2|xnnpack] [--draw DIR]
//                   [--counting classic|joints] IMAGE...
//
// Runs the hand tracker on each picture and prints one JSON line per picture, in order:
//   {"image": path, "ms": t, "width": w, "height": h,
//    "hands": [{"side": "left"|"right", "fingers": n, "upright": bool,
//               "landmarks": [[x, y, z] x 21]}]}
// "side", "fingers" and "upright" are what the game makes of the hand; "fingers" is counted
// by the --counting counter. Without --video each picture stands alone; with it the
// pictures are consecutive frames, and the joints counter carries each side's hand on from
// the picture before, as the game's hand manager does. --draw writes
// each picture with its skeletons into DIR under the picture's file name (with ".png" added
// where that names no format it can be written in); names that would collide, or replace a
// picture, are refused before anything is read. A picture that cannot be read gives a line
// with an "error" and the others go on.
// Exit status: 0 all pictures read, 1 some could not be, 2 bad command line or no tracker,
// 128 + N ended by signal N.
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cli_style.h"
#include "counting/counter_option.h"
#include "hand_manager.h"
#include "json_text.h"
#include "tool_files.h"
#include "tracker/hand_tracker.h"

using json_text::json_string;

namespace {

std::string base_name(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The name a picture is drawn under: its own, or with ".png" added where its extension
// names no format the drawing can be written in (none, ".exr", ".gif").
std::string drawing_name(const std::string& picture) {
  const std::string name = base_name(picture);
  const std::size_t dot = name.find_last_of('.');
  std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* writable : {"jpg", "jpeg", "jpe", "png", "bmp", "tif", "tiff", "webp", "ppm"}) {
    if (ext == writable) return name;
  }
  return name + ".png";
}

// The drawings' names in `dir`, one per picture, checked before anything is written: no two
// pictures are drawn under one name, and no drawing replaces one of the pictures.
bool plan_drawings(const std::vector<std::string>& pictures, const std::string& dir,
                   std::vector<std::string>* names, std::string* error) {
  using tool_files::quoted;
  std::map<std::string, const std::string*> drawn_from;
  std::vector<std::optional<tool_files::FileId>> inputs;
  for (const std::string& picture : pictures) inputs.push_back(tool_files::file_id(picture));
  for (const std::string& picture : pictures) {
    const std::string name = dir + "/" + drawing_name(picture);
    const auto [earlier, fresh] = drawn_from.emplace(name, &picture);
    if (!fresh) {
      *error = quoted(*earlier->second) + " and " + quoted(picture) + " would both be drawn as " +
               quoted(name);
      return false;
    }
    const std::optional<tool_files::FileId> existing = tool_files::file_id(name);
    for (std::size_t i = 0; existing && i < pictures.size(); ++i) {
      if (inputs[i] == existing) {
        *error = "the drawing of " + quoted(picture) + " would replace the picture " +
                 quoted(pictures[i]);
        return false;
      }
    }
    names->push_back(name);
  }
  return true;
}

// Writes `picture` with the skeletons of `found` as `name`, in the format its extension names.
bool draw(const cv::Mat& picture, const std::vector<tracker::HandLandmarks>& found,
          const std::string& name, std::string* error) {
  cv::Mat drawn = picture.clone();
  for (const auto& hand : found) tracker::draw_hand(drawn, hand);
  std::vector<unsigned char> encoded;
  try {
    if (!cv::imencode(name.substr(name.find_last_of('.')), drawn, encoded)) encoded.clear();
  } catch (const cv::Exception&) {
    encoded.clear();
  }
  if (encoded.empty()) {
    *error = "cannot encode the drawing " + tool_files::quoted(name);
    return false;
  }
  tool_files::OutputFile out;
  return out.create(name, error) && out.write(encoded, error) && out.commit(error);
}

// The hands of one picture as the game's hand model judges them, each filed on its side as
// the hand manager files it. In video mode a side's hand is carried on from the picture
// before, so the joints counter holds its fingers' states as in the game.
class HandJudge {
 public:
  HandJudge(counting::Counter counter, bool video) : counter_(counter), video_(video) {}

  // The hands of the next picture, of `size` in pixels, in the order found.
  std::vector<Hand> judge(const std::vector<tracker::HandLandmarks>& found, cv::Size size) {
    std::array<std::optional<Hand>, 2> filed;
    std::vector<Hand> hands;
    for (const tracker::HandLandmarks& points : found) {
      HandLandmarkList list;
      for (int i = 0; i < 21; ++i) list[i] = {points[i].x, points[i].y, points[i].z};
      const std::string side = hand_side(list);
      const std::size_t slot = side == "left" ? 0 : 1;
      if (!filed[slot] && video_) filed[slot] = held_[slot];
      if (filed[slot]) {
        filed[slot]->update_fingers(list);
      } else {
        filed[slot].emplace(side, list);
      }
      if (counter_ == counting::Counter::joints) filed[slot]->judge_joints(size);
      hands.push_back(*filed[slot]);
    }
    held_ = filed;
    return hands;
  }

 private:
  counting::Counter counter_;
  bool video_;
  std::array<std::optional<Hand>, 2> held_;  // each side's hand in the picture before
};

// One hand as JSON.
std::string hand_json(const Hand& hand, counting::Counter counter,
                      const tracker::HandLandmarks& found) {
  std::string out = "{\"side\": " + json_string(hand.type) +
                    ", \"fingers\": " + std::to_string(hand.count_fingers(counter)) +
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

// What the command line asks for.
struct Options {
  bool video = false;
  int threads = cli_style::default_threads();
  model::InferencePath inference = model::InferencePath::automatic;
  std::string draw_dir;
  counting::Counter counter = counting::Counter::classic;
  std::vector<std::string> images;
};

// The command line into `options`; an exit status when the program is to stop at once.
std::optional<int> parse_command_line(int argc, char** argv, Options* options) {
  CLI::App app{"Runs the hand tracker on pictures and prints one JSON line per picture.",
               "korvanthiel-track"};
  app.add_flag("--video", options->video,
               "the pictures are consecutive frames of one video (tracking)");
  cli_style::add_threads(app, &options->threads);
  cli_style::add_inference(app, &options->inference);
  app.add_option("--draw", options->draw_dir, "write each picture with its skeletons into DIR")
      ->type_name("DIR")
      ->check(cli_style::existing_folder());
  counting::add_counter_option(app, &options->counter);
  app.add_option("IMAGE", options->images, "the pictures")->required();
  app.footer(
      "Exit status: 0 all pictures read, 1 some could not be, 2 bad command line or no tracker, "
      "128 + N ended by signal N.");
  return cli_style::parse(app, argc, argv);
}

// The line of picture `path`, read as `bgr`: the hands the tracker finds in it (into
// `found`), timed, and judged by `judge`.
std::string picture_line(const std::string& path, const cv::Mat& bgr, tracker::HandTracker& hands,
                         HandJudge& judge, counting::Counter counter,
                         std::vector<tracker::HandLandmarks>* found) {
  cv::Mat rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  const auto start = std::chrono::steady_clock::now();
  *found = hands.process(rgb);
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::string line = "{\"image\": " + json_string(path);
  char buf[96];
  std::snprintf(buf, sizeof buf, ", \"ms\": %.3f, \"width\": %d, \"height\": %d, \"hands\": [", ms,
                rgb.cols, rgb.rows);
  line += buf;
  const std::vector<Hand> judged = judge.judge(*found, rgb.size());
  for (std::size_t h = 0; h < found->size(); ++h) {
    line += (h ? ", " : "") + hand_json(judged[h], counter, (*found)[h]);
  }
  return line + "]}";
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (const auto done = parse_command_line(argc, argv, &options)) return *done;
  const std::vector<std::string>& images = options.images;

  tool_files::remove_outputs_on_signals("korvanthiel-track");
  std::string error;
  std::vector<std::string> drawn_names;
  const bool drawing = !options.draw_dir.empty();
  if (drawing && !plan_drawings(images, options.draw_dir, &drawn_names, &error)) {
    std::fprintf(stderr, "korvanthiel-track: --draw: %s\n", error.c_str());
    return 2;
  }

  tracker::TrackerOptions tracker_options;
  tracker_options.static_image_mode = !options.video;
  tracker_options.num_threads = options.threads;
  tracker_options.inference = options.inference;
  tracker::HandTracker hands;
  if (!hands.load(tracker_options, &error)) {
    std::fprintf(stderr, "korvanthiel-track: %s\n", error.c_str());
    return 2;
  }

  HandJudge judge(options.counter, options.video);
  bool failed = false;
  for (std::size_t i = 0; i < images.size(); ++i) {
    const std::string& path = images[i];
    cv::Mat bgr;
    std::string line;
    std::vector<tracker::HandLandmarks> found;
    if (!tool_files::read_picture(path, &bgr, &error)) {
      line = "{\"image\": " + json_string(path) + ", \"error\": " + json_string(error) + "}";
      failed = true;
    } else {
      line = picture_line(path, bgr, hands, judge, options.counter, &found);
    }
    std::printf("%s\n", line.c_str());
    if (tool_files::stdout_failed(&error)) {
      std::fprintf(stderr, "korvanthiel-track: %s\n", error.c_str());
      return 1;
    }
    if (!bgr.empty() && drawing && !draw(bgr, found, drawn_names[i], &error)) {
      std::fprintf(stderr, "korvanthiel-track: %s\n", error.c_str());
      failed = true;
    }
  }
  return failed ? 1 : 0;
}
