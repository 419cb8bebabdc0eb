#include "core.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>
#include <tuple>

#include "assist.h"

namespace {

const cv::Scalar black(0, 0, 0);
const cv::Scalar red(0, 0, 255);
const cv::Scalar green(0, 255, 0);

// a // b for b > 0, rounding down also when a is negative.
int floor_div(int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

double monotonic_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

std::optional<int> question_result(int num_1, char op, int num_2) {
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
  if (value <= 0 || value >= 100) return std::nullopt;
  return value;
}

Core::Core(std::string title, cv::Size size)
    : Core(std::move(title), size, cv::VideoCapture(0), monotonic_seconds) {}

Core::Core(std::string title, cv::Size size, cv::VideoCapture cam, std::function<double()> clock)
    : title(std::move(title)),
      size(size),
      cam(std::move(cam)),
      clock(std::move(clock)),
      rng(std::random_device{}()) {}

void Core::run() {
  for (;;) {
    render();
    if (handle_key(cv::waitKey(1))) return;
    if (cv::getWindowProperty(title, cv::WND_PROP_VISIBLE) < 1) return;
  }
}

void Core::render() { cv::imshow(title, compose(read_frame())); }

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

cv::Mat Core::read_frame() {
  cv::Mat raw;
  if (cam.read(raw) && !raw.empty()) return mirror_and_scale(raw, size);
  cv::Mat frame(size.height, size.width, CV_8UC3, black);
  const std::string message = "Could not load video";
  int baseline = 0;
  const cv::Size text = cv::getTextSize(message, cv::FONT_HERSHEY_PLAIN, 4.0, 2, &baseline);
  const cv::Point origin(floor_div(size.width - text.width, 2),
                         floor_div(size.height + text.height, 2));
  cv::putText(frame, message, origin, cv::FONT_HERSHEY_PLAIN, 4.0, red, 2);
  return frame;
}

cv::Mat Core::compose(cv::Mat frame) {
  hand_stage(frame);
  draw_buttons(frame);
  if (question.empty()) std::tie(question, result) = get_question();
  const cv::Scalar color = input_stage();
  draw_texts(frame, color);
  if (assist) draw_assist(frame, assist_view(*this, color, clock()));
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
  cv::Scalar color = black;
  input = hand_manager.count_fingers();
  const auto& slots = hand_manager.hand_objects;

  if (slots[0] || slots[1]) {
    if (!hand_process_cooldown) {
      hand_process_cooldown = now;
    } else if (now - *hand_process_cooldown > settle_seconds) {
      if (!input_timer) {
        input_timer = now;
      } else if (now - *input_timer > sample_period_seconds) {
        for (const auto& hand : slots) {
          // The entry band is the lowest 250 rows of the 700-row frame.
          if (!hand || hand->wrist_above(450, 700) || !hand->wrist_above(700, 700) ||
              !hand->hand_straight()) {
            continue;
          }
          if (answer == "0") answer.clear();
          if (answer.size() < 4) {
            answer += std::to_string(*input);
            break;
          }
        }
        input_timer.reset();
      }
    }

    // Fingertips are scaled by the fixed 1100x700 reference, not by `size`.
    const cv::Size2d reference(1100, 700);
    const ScreenRect reset_button{{40, 20}, {220, 80}};
    const ScreenRect submit_button{{size.width - 220.0, 20}, {size.width - 40.0, 80}};
    bool on_submit = false;
    for (const auto& hand : slots) {
      if (!hand) continue;
      if (hand->tip_above(reset_button, reference)) {
        delete_btn_state = true;
        answer = "0";
      } else if (hand->tip_above(submit_button, reference)) {
        submit_btn_state = true;
        on_submit = true;
        if (!quesiton_cooldown_timer && submit_released) last_question_result = check_answer();
      } else {
        delete_btn_state = false;
        submit_btn_state = false;
      }
    }
    submit_released = !on_submit;
  } else {
    hand_process_cooldown.reset();
  }

  if (quesiton_cooldown_timer) {
    if (now - *quesiton_cooldown_timer > result_seconds) {
      color = black;
      std::tie(question, result) = get_question();
      quesiton_cooldown_timer.reset();
      answer = "0";
    } else {
      color = last_question_result ? green : red;
    }
  }
  return color;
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
  return {"Score: " + std::to_string(score), {size.width - 250, size.height - 30}, 3.0};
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
  static const std::array<char, 4> operators{'+', '-', 'x', '/'};
  std::uniform_int_distribution<int> operand(1, 100);
  std::uniform_int_distribution<size_t> pick(0, operators.size() - 1);
  for (;;) {
    const int a = operand(rng);
    const int b = operand(rng);
    const int num_1 = std::max(a, b);
    const int num_2 = std::min(a, b);
    const char op = operators[pick(rng)];
    if (const std::optional<int> value = question_result(num_1, op, num_2)) {
      return {std::to_string(num_1) + " " + op + " " + std::to_string(num_2), *value};
    }
  }
}

bool Core::check_answer() {
  quesiton_cooldown_timer = clock();
  if (std::stoi(answer) == result) {
    ++score;
    return true;
  }
  return false;
}
