#include "core.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>
#include <tuple>
#include <vector>

#include "model/cpu_features.h"
#include "model/inference_path.h"

namespace {

const cv::Scalar black(0, 0, 0);
const cv::Scalar white(255, 255, 255);
const cv::Scalar red(0, 0, 255);
const cv::Scalar green(0, 255, 0);

// Fingertips are placed on the buttons by this fixed reference, whatever the frame's size.
const cv::Size2d fingertip_scale(1100, 700);

// One frame's time at 30 frames a second: the longest the loop waits for the camera, and the
// pace of the failure picture when there is none.
constexpr std::chrono::milliseconds frame_time(33);

// a // b for b > 0, rounding down also when a is negative.
int floor_div(int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// Appends an event of `kind` to `events` for its fields to be filled in.
RoundEvent& record(std::vector<RoundEvent>& events, RoundEvent::Kind kind) {
  events.emplace_back();
  events.back().kind = kind;
  return events.back();
}

double monotonic_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

std::optional<int> question_result(int num_1, char op, int num_2, int max_result) {
  int value = 0;
  switch (op) {
    case '+':
      value = num_1 + num_2;
      break;
    case '-':
      value = num_1 - num_2;
      break;
    case 'x':
      value = num_1 * num_2;
      break;
    case '/':
      // The exact quotient is whole exactly when the division leaves no remainder.
      if (num_2 == 0 || num_1 % num_2 != 0) return std::nullopt;
      value = num_1 / num_2;
      break;
    default:
      return std::nullopt;
  }
  if (value <= 0 || value > max_result) return std::nullopt;
  return value;
}

bool has_questions(const QuestionRules& rules) {
  for (const char op : rules.ops) {
    for (int num_1 = 1; num_1 <= rules.largest_operand(); ++num_1) {
      for (int num_2 = 1; num_2 <= num_1; ++num_2) {
        if (question_result(num_1, op, num_2, rules.max_result)) return true;
      }
    }
  }
  return false;
}

Core::Core(std::string title, cv::Size size, const GameOptions& options)
    : Core(std::move(title), size,
           std::make_unique<CameraSource>(
               parse_source(options.camera)
                   .value_or(SourceAddress{SourceAddress::Kind::index, 0, "0"})),
           monotonic_seconds, game_tracker(options.threads)) {
  if (options.stats) stats.emplace();
  fullscreen = options.fullscreen;
  question_rules = options.questions;
  hand_manager.counter = options.counting;
}

Core::Core(std::string title, cv::Size size, cv::VideoCapture cam, std::function<double()> clock,
           HandFinder find)
    : Core(std::move(title), size, std::make_unique<CameraSource>(std::move(cam)), std::move(clock),
           std::move(find)) {}

Core::Core(std::string title, cv::Size size, std::unique_ptr<CameraSource> cam,
           std::function<double()> clock, HandFinder find)
    : title(std::move(title)),
      size(size),
      cam(std::move(cam)),
      hand_manager(std::move(find)),
      clock(std::move(clock)),
      rng(std::random_device{}()) {}

void Core::run() {
  // The normal GUI flags: the window is the 1100x700 picture alone. The library's default
  // adds a toolbar and a status bar, and with them shortcuts such as Ctrl+S, which opens a
  // modal save dialog. In full screen the window library scales the picture to the screen
  // and keeps its aspect; what the game draws and tests stays in the picture's pixels.
  if (fullscreen) {
    cv::namedWindow(title, cv::WINDOW_NORMAL | cv::WINDOW_KEEPRATIO | cv::WINDOW_GUI_NORMAL);
    cv::setWindowProperty(title, cv::WND_PROP_FULLSCREEN, cv::WINDOW_FULLSCREEN);
  } else {
    cv::namedWindow(title, cv::WINDOW_AUTOSIZE | cv::WINDOW_GUI_NORMAL);
  }
  if (stats) {
    std::cerr << "korvanthiel: the tracker's models run on "
              << model::inference_path_name(model::automatic_path()) << " ("
              << model::cpu_description() << ")" << std::endl;
  }
  for (;;) {
    render();
    if (handle_key(cv::waitKey(1))) return;
    if (cv::getWindowProperty(title, cv::WND_PROP_VISIBLE) < 1) return;
    if (const std::optional<std::string> problem = cam->problem()) {
      std::cerr << "korvanthiel: " << *problem << "; trying again once a second" << std::endl;
    }
    if (stats) {
      if (const auto line = stats->line(monotonic_seconds(), cam->dropped())) {
        std::cerr << *line << std::endl;
      }
    }
  }
}

void Core::render() {
  CameraFrame camera_frame;
  switch (cam->next(&camera_frame, frame_time)) {
    case CameraSource::Status::frame:
      shown_failure.release();
      cv::imshow(title, compose(mirror_and_scale(camera_frame.picture, size)));
      if (stats) {
        const std::chrono::duration<double, std::milli> age =
            std::chrono::steady_clock::now() - camera_frame.read_at;
        stats->shown(age.count(), stage_ms.hands);
      }
      break;
    case CameraSource::Status::lost: {
      // Composed at the loop's pace, so that the rounds go on as ever, but shown only when it
      // changed: the window keeps what it shows, and showing the same picture 30 times a
      // second would cost more than all the rest of the loop without a camera.
      const cv::Mat frame = compose(failure_picture(), false);
      if (shown_failure.empty() ||
          std::memcmp(frame.data, shown_failure.data, frame.total() * frame.elemSize()) != 0) {
        cv::imshow(title, frame);
        shown_failure = frame;
      }
      break;
    }
    case CameraSource::Status::waiting:
      break;
  }
}

bool Core::handle_key(int key_code) {
  const int key = key_code & 0xFF;
  if (key == 'q') {
    toggle_landmark();
  } else if (key == 27) {
    return true;
  }
  return false;
}

void Core::toggle_landmark() { hand_visibility = !hand_visibility; }

cv::Mat mirror_and_scale(const cv::Mat& picture, cv::Size size) {
  // Scaled first, so that a large picture costs what its scaled copy costs.
  cv::Mat scaled;
  cv::resize(picture, scaled, size);
  cv::Mat frame;
  cv::flip(scaled, frame, 1);
  return frame;
}

Picture Core::read_frame() {
  CameraFrame camera_frame;
  if (cam->next(&camera_frame, std::chrono::milliseconds(0)) == CameraSource::Status::frame) {
    return {mirror_and_scale(camera_frame.picture, size), true};
  }
  return {failure_picture(), false};
}

cv::Mat Core::failure_picture() const {
  cv::Mat frame(size.height, size.width, CV_8UC3, black);
  const std::string message = "Could not load video";
  int baseline = 0;
  const cv::Size text = cv::getTextSize(message, cv::FONT_HERSHEY_PLAIN, 4.0, 2, &baseline);
  const cv::Point origin(floor_div(size.width - text.width, 2),
                         floor_div(size.height + text.height, 2));
  cv::putText(frame, message, origin, cv::FONT_HERSHEY_PLAIN, 4.0, red, 2);
  return frame;
}

cv::Mat Core::compose(cv::Mat frame, bool from_camera) {
  using clock_type = std::chrono::steady_clock;
  const auto ms = [](clock_type::time_point from, clock_type::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
  };
  round_events.clear();
  const auto start = clock_type::now();
  if (from_camera) {
    hand_stage(frame);
  } else {
    hand_manager.file_hands({});
  }
  const auto hands_end = clock_type::now();
  draw_buttons(frame);
  if (question.empty()) take_question();
  const auto buttons_end = clock_type::now();
  const cv::Scalar color = input_stage();
  const auto input_end = clock_type::now();
  // Black texts would not show on the black failure picture; the result colours do.
  const cv::Scalar text_color = !from_camera && color == black ? white : color;
  draw_texts(frame, text_color);
  if (overlay) overlay(frame, text_color, from_camera);
  const auto end = clock_type::now();
  stage_ms = {ms(start, hands_end), ms(buttons_end, input_end),
              ms(hands_end, buttons_end) + ms(input_end, end)};
  return frame;
}

void Core::hand_stage(cv::Mat& frame) {
  hand_manager.process_hands(frame);
  if (hand_visibility) hand_manager.draw_landmarks(frame);
}

void Core::draw_buttons(cv::Mat& frame) const {
  draw_button(frame, {40, 20}, {220, 80}, "Reset", red, delete_btn_state ? -1 : 1);
  draw_button(frame, {size.width - 220, 20}, {size.width - 40, 80}, "Submit", green,
              submit_btn_state ? -1 : 1);
}

cv::Scalar Core::input_stage() {
  const double now = clock();
  input = hand_manager.count_fingers();
  const auto& slots = hand_manager.hand_objects;
  if (slots[0] || slots[1]) {
    settle_and_sample(now);
    touch_buttons(now);
  } else {
    hand_process_cooldown.reset();
    reset_touched = false;
  }
  return result_display(now);
}

void Core::settle_and_sample(double now) {
  if (!hand_process_cooldown) {
    hand_process_cooldown = now;
    return;
  }
  if (now - *hand_process_cooldown <= settle_seconds) return;
  if (!input_timer) {
    input_timer = now;
    return;
  }
  if (now - *input_timer <= sample_period_seconds) return;
  for (const auto& hand : hand_manager.hand_objects) {
    if (!hand || !in_entry_band(*hand)) continue;
    typed_timer = now;
    if (answer == "0") answer.clear();
    if (answer_open()) {
      answer += std::to_string(*input);
      RoundEvent& typed = record(round_events, RoundEvent::Kind::digit);
      typed.fingers = *input;
      typed.answer = answer;
      break;
    }
  }
  input_timer.reset();
}

void Core::touch_buttons(double now) {
  bool touching_submit = false;
  bool touching_reset = false;
  for (const auto& hand : hand_manager.hand_objects) {
    if (!hand) continue;
    if (on_reset(*hand)) {
      if ((!reset_touched && !touching_reset) || answer != "0") {
        record(round_events, RoundEvent::Kind::reset).cleared = answer;
      }
      touching_reset = true;
      delete_btn_state = true;
      answer = "0";
    } else if (on_submit(*hand)) {
      submit_btn_state = true;
      touching_submit = true;
      if (!quesiton_cooldown_timer && !submit_held) {
        last_question_result = check_answer();
        RoundEvent& checked = record(round_events, RoundEvent::Kind::check);
        checked.answer = answer;
        checked.right = last_question_result;
        checked.score = score;
      }
    } else {
      delete_btn_state = false;
      submit_btn_state = false;
    }
  }
  reset_touched = touching_reset;
  if (touching_submit) {
    submit_held = true;
    submit_release_timer.reset();
  } else if (submit_held) {
    // Let go only once the fingertips stayed off for 0.2 s: a fingertip jittering on the
    // button's edge leaves it for single frames.
    if (!submit_release_timer) {
      submit_release_timer = now;
    } else if (now - *submit_release_timer >= 0.2) {
      submit_held = false;
      submit_release_timer.reset();
    }
  }
}

cv::Scalar Core::result_display(double now) {
  if (!quesiton_cooldown_timer) return black;
  if (now - *quesiton_cooldown_timer <= result_seconds) {
    return last_question_result ? green : red;
  }
  record(round_events, RoundEvent::Kind::next);
  take_question();
  quesiton_cooldown_timer.reset();
  answer = "0";
  return black;
}

bool Core::in_entry_band(const Hand& hand) {
  return !hand.wrist_above(entry_band_top, 700) && hand.wrist_above(entry_band_bottom, 700) &&
         hand.hand_straight();
}

bool Core::on_reset(const Hand& hand) const {
  return hand.tip_above({{40, 20}, {220, 80}}, fingertip_scale);
}

bool Core::on_submit(const Hand& hand) const {
  return hand.tip_above({{size.width - 220.0, 20}, {size.width - 40.0, 80}}, fingertip_scale);
}

void Core::draw_texts(cv::Mat& frame, const cv::Scalar& color) const {
  for (const TextLine& line : {question_line(), score_line()}) {
    cv::putText(frame, line.text, line.origin, cv::FONT_HERSHEY_PLAIN, line.scale, color, 2);
  }
}

TextLine Core::question_line() const {
  const int x = 450 - 10 * static_cast<int>(question.size() + answer.size());
  return {question + " = " + answer, {x, 75}, 3.5};
}

TextLine Core::score_line() const {
  const std::string text = "Score: " + std::to_string(score);
  int baseline = 0;
  const int width = cv::getTextSize(text, cv::FONT_HERSHEY_PLAIN, 3.0, 2, &baseline).width;
  // At its place while it fits in the picture; wider, it ends 10 px inside the right edge.
  int x = size.width - 250;
  if (x + width > size.width) x = size.width - 10 - width;
  return {text, {x, size.height - 30}, 3.0};
}

void Core::draw_button(cv::Mat& frame, cv::Point start_pos, cv::Point end_pos,
                       const std::string& text, const cv::Scalar& color, int state) const {
  cv::rectangle(frame, start_pos, end_pos, color, state);
  const int width = end_pos.x - start_pos.x;
  const int height = end_pos.y - start_pos.y;
  int baseline = 0;
  const cv::Size text_size = cv::getTextSize(text, cv::FONT_HERSHEY_PLAIN, 2.0, 2, &baseline);
  const cv::Scalar label = state == -1 ? black : color;
  const cv::Point origin(start_pos.x + floor_div(width - text_size.width, 2),
                         start_pos.y + (height - text_size.height));
  cv::putText(frame, text, origin, cv::FONT_HERSHEY_PLAIN, 2.0, label, 2);
}

std::pair<std::string, int> Core::get_question() {
  // Always in this order, so that the full game draws as it always has.
  std::vector<char> operators;
  for (const char op : {'+', '-', 'x', '/'}) {
    if (question_rules.ops.find(op) != std::string::npos) operators.push_back(op);
  }
  std::uniform_int_distribution<int> operand(1, question_rules.largest_operand());
  std::uniform_int_distribution<size_t> pick(0, operators.size() - 1);
  for (;;) {
    const int a = operand(rng);
    const int b = operand(rng);
    const int num_1 = std::max(a, b);
    const int num_2 = std::min(a, b);
    const char op = operators[pick(rng)];
    if (const std::optional<int> value =
            question_result(num_1, op, num_2, question_rules.max_result)) {
      return {std::to_string(num_1) + " " + op + " " + std::to_string(num_2), *value};
    }
  }
}

void Core::take_question() {
  std::tie(question, result) = get_question();
  RoundEvent& shown = record(round_events, RoundEvent::Kind::question);
  shown.text = question;
  shown.result = result;
}

bool Core::check_answer() {
  quesiton_cooldown_timer = clock();
  checked_answer = answer;
  if (std::stoi(answer) == result) {
    ++score;
    return true;
  }
  return false;
}
