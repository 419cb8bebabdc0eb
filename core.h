#pragma once
// The game object: camera, window, questions, gesture input and score.
//
//   Core game("Korvanthiel", cv::Size(1100, 700));  // camera 0, monotonic clock
//   game.run();                                       // until Escape or the window is closed
//
// One frame, step by step (what `render` does; a tool or test may drive it itself):
//
//   Core game("Korvanthiel", cv::Size(1100, 700), cv::VideoCapture("clip.mp4"), my_clock);
//   game.rng.seed(42);                  // reproducible questions
//   cv::Mat frame = game.read_frame();  // mirrored and scaled, or the "Could not load video"
//   picture frame = game.compose(frame);        // hands, buttons, question, input, texts
//   cv::imshow(game.title, frame);
//
// `compose` itself is hand_stage, draw_buttons, the first question if there is none yet,
// input_stage and draw_texts, in that order; each may be called on its own.

#include <functional>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include "hand_manager.h"

// The result of `num_1 op num_2` for op one of '+', '-', 'x', '/', if the game accepts the
// question: a whole number from 1 to 99 (a quotient must divide evenly).
std::optional<int> question_result(int num_1, char op, int num_2);

// One line of the game's texts: plain Hershey face at thickness 2, origin at the left end of
// the baseline.
struct TextLine {
  std::string text;
  cv::Point origin;
  double scale = 1;
};

// A camera picture as the game shows it: mirrored left to right, then scaled to `size`
// with the default interpolation whatever its own size and aspect ratio.
cv::Mat mirror_and_scale(const cv::Mat& picture, cv::Size size);

class Core {
 public:
  // The input stage's timing, in seconds: hands must be in view this long before the
  // sampling starts, a sample falls once a period has passed, and a checked answer is
  // shown this long.
  static constexpr double settle_seconds = 0.2;
  static constexpr double sample_period_seconds = 1.5;
  static constexpr double result_seconds = 2.0;

  // Opens camera 0 and uses a monotonic clock.
  Core(std::string title, cv::Size size);
  // Reads frames from `cam` (opened or not) and times everything on `clock` (seconds).
  Core(std::string title, cv::Size size, cv::VideoCapture cam, std::function<double()> clock);

  // Main loop: a frame, a 1 ms key wait, the window check; returns on Escape or once the
  // window is closed.
  void run();
  // Composes the next camera frame and shows it in the window `title`.
  void render();
  // Handles one code from waitKey: q toggles the skeletons; returns true for Escape.
  // Only the low 8 bits count, so "no key" (-1) and upper-case Q do nothing.
  bool handle_key(int key_code);
  void toggle_landmark();

  // The next camera frame mirrored left to right and scaled to `size`; if the read fails, a
  // black picture of `size` with "Could not load video" centred in red.
  cv::Mat read_frame();
  // Everything after the read on `frame`: hand stage, buttons, first question, input stage,
  // texts. Returns the finished frame.
  cv::Mat compose(cv::Mat frame);
  // Files the hands of `frame` into the hand manager and, if `hand_visibility`, draws them.
  void hand_stage(cv::Mat& frame);
  // "Reset" (red) and "Submit" (green), filled when their flag is set.
  void draw_buttons(cv::Mat& frame) const;
  // Gesture input and round logic for this frame, on one clock reading; returns the colour
  // of this frame's texts: black, or green/red while a result is on show.
  cv::Scalar input_stage();
  // The question line ("question = answer") and the score in `color`.
  void draw_texts(cv::Mat& frame, const cv::Scalar& color) const;
  // Where and how large draw_texts writes them: the question line moves 10 pixels to the
  // left for every character it holds; the score sits 250 and 30 pixels in from the
  // bottom right.
  TextLine question_line() const;
  TextLine score_line() const;

  // One button: rectangle of thickness `state` (1 outline, -1 filled) and its label centred
  // horizontally, black on a filled button, else in `color`.
  void draw_button(cv::Mat& frame, cv::Point start_pos, cv::Point end_pos, const std::string& text,
                   const cv::Scalar& color, int state) const;
  // A new question text (e.g. "84 / 12") and its result, drawn from `rng`.
  std::pair<std::string, int> get_question();
  // Starts the result display; true (and a point) if `answer` equals `result`.
  bool check_answer();

  std::string title;
  cv::Size size;
  cv::VideoCapture cam;
  bool hand_visibility = false;
  bool delete_btn_state = false;
  bool submit_btn_state = false;
  std::string question;
  std::string answer = "0";
  int result = 0;
  int score = 0;
  HandManager hand_manager;
  std::optional<double> hand_process_cooldown;
  std::optional<int> input;
  std::optional<double> input_timer;
  bool last_question_result = false;
  std::optional<double> quesiton_cooldown_timer;
  // False from a frame in which a fingertip is on "Submit" until a frame with hands in which
  // none is: a fingertip held on "Submit" checks once. Frames without hands leave it as it
  // is, so a moment of lost tracking does not count as having let go.
  bool submit_released = true;
  // Draws the player assist over each composed frame (assist.h); it never changes the game.
  bool assist = false;

  std::function<double()> clock;  // seconds
  std::mt19937 rng;               // seeded from std::random_device
};
