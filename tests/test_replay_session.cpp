// The replay session on the real game with hands given as landmark lists instead of the
// tracker's: the event log follows the game exactly, frame for frame.
#include <gtest/gtest.h>

#include <cstdio>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <random>
#include <set>

#include "game_fixtures.h"
#include "hand_data.h"
#include "replay_session.h"
#include "replay_test_util.h"

namespace {

using fixtures::Side;
using replay::Event;
using replay::EventKind;
using replay::Session;

const cv::Mat& grey_picture() {
  static const cv::Mat picture(700, 1100, CV_8UC3, cv::Scalar::all(128));
  return picture;
}

// Hands low in the picture, upright, showing `count` (0..10) fingers between them.
std::vector<HandLandmarkList> showing(int count) {
  const int left = std::min(count, 5);
  std::vector<HandLandmarkList> hands{fixtures::upright_hand(Side::left, left, 0.3, 0.9)};
  if (count > 5) hands.push_back(fixtures::upright_hand(Side::right, count - 5, 0.7, 0.9));
  return hands;
}

// Plays frames at `fps` with the same hands until an event of `kind` or `max_seconds`.
struct Player {
  explicit Player(Session& s) : session(s) {}

  Session& session;
  double fps = 30;
  int frame = 0;
  std::vector<Event> log;
  cv::Mat last;

  double t() const { return frame / fps; }

  void play(const std::vector<HandLandmarkList>& hands) {
    std::vector<Event> events;
    last = session.play(grey_picture(), t(), frame, &events, &hands);
    ++frame;
    log.insert(log.end(), events.begin(), events.end());
  }
  void hold(const std::vector<HandLandmarkList>& hands, double seconds) {
    const int end = frame + static_cast<int>(seconds * fps + 0.5);
    while (frame < end) play(hands);
  }
  // Returns the event, or none after `max_seconds`.
  std::optional<Event> until(EventKind kind, const std::vector<HandLandmarkList>& hands,
                             double max_seconds) {
    const int end = frame + static_cast<int>(max_seconds * fps);
    while (frame < end) {
      const size_t seen = log.size();
      play(hands);
      for (size_t i = seen; i < log.size(); ++i) {
        if (log[i].kind == kind) return log[i];
      }
    }
    return std::nullopt;
  }
};

// Green (0, 255, 0) pixels in the band of the question line.
int question_line_pixels(const cv::Mat& frame, const cv::Vec3b& color) {
  int n = 0;
  for (int y = 35; y < 80; ++y) {
    for (int x = 250; x < 880; ++x) n += frame.at<cv::Vec3b>(y, x) == color;
  }
  return n;
}

TEST(ReplaySession, MirrorAndScaleIsTheGamesOwnRead) {
  replay_test::TempDir dir;
  const std::string path = dir.file("clip.mkv");
  cv::Mat picture(480, 640, CV_8UC3, cv::Scalar(10, 20, 30));
  cv::rectangle(picture, {0, 0}, {100, 50}, {0, 0, 255}, -1);  // left-right asymmetric
  cv::circle(picture, {500, 400}, 60, {255, 255, 0}, -1);
  {
    cv::VideoWriter writer(path, cv::CAP_FFMPEG, cv::VideoWriter::fourcc('F', 'F', 'V', '1'), 30,
                           picture.size());
    ASSERT_TRUE(writer.isOpened());
    writer.write(picture);
  }
  double now = 0;
  auto game = fixtures::make_core(&now);
  game->cam = std::make_unique<CameraSource>(cv::VideoCapture(path));
  const cv::Mat from_game = game->read_frame().frame;

  cv::VideoCapture again(path);
  cv::Mat decoded;
  ASSERT_TRUE(again.read(decoded));
  const cv::Mat from_replay = mirror_and_scale(decoded, cv::Size(1100, 700));
  ASSERT_EQ(from_game.size(), from_replay.size());
  EXPECT_EQ(cv::norm(from_game, from_replay, cv::NORM_INF), 0);
  EXPECT_EQ(from_replay.at<cv::Vec3b>(10, 1090), cv::Vec3b(0, 0, 255));  // mirrored
}

// Frame for frame what the game composes itself, on the hand clip with the real tracker.
TEST(ReplaySession, ComposesWhatTheGameComposes) {
  const std::string sequence = std::string(KV_HANDS_DIR) + "/sequence";
  if (cv::imread(sequence + "/frame_000.jpg").empty()) {
    KV_HANDS_MISSING() << "no hand clip in " << sequence;
  }
  replay::SessionOptions options;
  options.seed = 9;
  Session session(options);
  double now = 0;
  auto game = fixtures::make_tracking_core(&now);
  game->rng.seed(9);
  game->hand_visibility = session.game().hand_visibility = true;  // skeletons drawn too
  // Two seconds, the clip and its start again: hands lost and found, and a digit typed.
  int digits = 0;
  for (int i = 0; i < 60; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/frame_%03d.jpg", i % 45);
    const cv::Mat picture = cv::imread(sequence + name);
    ASSERT_FALSE(picture.empty()) << name;
    now = i / 30.0;
    std::vector<Event> events;
    const cv::Mat replayed = session.play(picture, now, i, &events);
    for (const Event& e : events) digits += e.kind == EventKind::digit;
    const cv::Mat composed = game->compose(mirror_and_scale(picture, game->size));
    ASSERT_EQ(cv::norm(replayed, composed, cv::NORM_INF), 0) << "frame " << i;
    EXPECT_EQ(session.game().answer, game->answer) << "frame " << i;
    EXPECT_EQ(session.game().question, game->question) << "frame " << i;
  }
  EXPECT_EQ(digits, 1);
}

// A frame without a picture is the game's frame after a failed read: the failure picture,
// no hands even where some are given, and the round going on.
TEST(ReplaySession, AFrameWithoutAPictureIsComposedOnTheFailurePicture) {
  replay::SessionOptions options;
  options.seed = 4;
  Session session(options);
  double now = 0;
  auto game = fixtures::make_core(&now);
  game->rng.seed(4);
  const std::vector<HandLandmarkList> hands{fixtures::on_submit(Side::left)};
  std::vector<Event> events;
  const cv::Mat replayed = session.play(cv::Mat(), 0, 0, &events, &hands);
  const cv::Mat composed = game->compose(game->failure_picture(), false);
  ASSERT_EQ(replayed.size(), composed.size());
  EXPECT_EQ(cv::norm(replayed, composed, cv::NORM_INF), 0);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, EventKind::question);
  EXPECT_FALSE(session.game().hand_manager.hand_objects[0]);
  EXPECT_FALSE(session.game().submit_btn_state);
}

TEST(ReplaySession, TheSeedFixesTheQuestions) {
  replay::SessionOptions options;
  options.seed = 7;
  Session a(options);
  Session b(options);
  std::vector<Event> ea, eb;
  a.play(grey_picture(), 0, 0, &ea);
  b.play(grey_picture(), 0, 0, &eb);
  ASSERT_EQ(ea.size(), 1u);
  ASSERT_EQ(eb.size(), 1u);
  EXPECT_EQ(ea[0].kind, EventKind::question);
  EXPECT_EQ(ea[0].text, eb[0].text);
  // The game seeded the same way asks the same first question.
  double now = 0;
  auto game = fixtures::make_core(&now);
  game->rng.seed(7);
  EXPECT_EQ(game->get_question().first, ea[0].text);
}

TEST(ReplaySession, ARoundTypedSubmittedAndShownFollowsTheGame) {
  replay::SessionOptions options;
  options.seed = 11;
  Session session(options);
  Player player(session);
  player.play({});
  ASSERT_EQ(player.log.size(), 1u);
  const int result = player.log[0].result;

  // Type the result digit by digit; each sample comes about 1.5 s after the one before.
  const std::string digits = std::to_string(result);
  for (size_t i = 0; i < digits.size(); ++i) {
    const auto digit = player.until(EventKind::digit, showing(digits[i] - '0'), 2.5);
    ASSERT_TRUE(digit) << "digit " << i;
    EXPECT_EQ(digit->answer, digits.substr(0, i + 1));
  }
  const auto check = player.until(EventKind::check, {fixtures::on_submit(Side::left)}, 0.5);
  ASSERT_TRUE(check);
  EXPECT_TRUE(check->right);
  EXPECT_EQ(check->score, 1);
  EXPECT_GT(question_line_pixels(player.last, {0, 255, 0}), 100);

  // Held on "Submit" through the display: no second check, then the next question.
  const auto next = player.until(EventKind::next, {fixtures::on_submit(Side::left)}, 2.5);
  ASSERT_TRUE(next);
  EXPECT_GT(next->t - check->t, 2.0);
  EXPECT_LT(next->t - check->t, 2.0 + 2 / player.fps);
  EXPECT_EQ(player.log.back().kind, EventKind::question);
  EXPECT_EQ(question_line_pixels(player.last, {0, 255, 0}), 0);
  player.hold({fixtures::on_submit(Side::left)}, 1.0);
  int checks = 0;
  for (const Event& e : player.log) checks += e.kind == EventKind::check;
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(session.game().answer, "0");
}

// Random hands, random moments: the log tells the game's rounds in order.
TEST(ReplaySession, TheLogFollowsTheGameOnRandomHands) {
  replay::SessionOptions options;
  options.seed = 3;
  Session session(options);
  std::mt19937 random(2024);
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
  auto hand = [&](Side side) -> HandLandmarkList {
    const double x = side == Side::left ? 0.3 : 0.7;
    switch (pick(6)) {
      case 0:
        return fixtures::on_reset(side);
      case 1:
        return fixtures::on_submit(side);
      case 2:
        return fixtures::away(side);
      case 3:
        return fixtures::upright_hand(side, pick(6), x, 0.5);  // above the entry band
      default:
        return fixtures::upright_hand(side, pick(6), x, 0.9);
    }
  };

  // A small picture: what the game makes of it does not matter here, only the hands.
  const cv::Mat picture(70, 110, CV_8UC3, cv::Scalar::all(128));
  std::vector<Event> log;
  double t = 0;
  int frame = 0;
  int right = 0;
  while (frame < 2500) {
    std::vector<HandLandmarkList> hands;
    const int layout = pick(4);
    if (layout == 1 || layout == 3) hands.push_back(hand(Side::left));
    if (layout >= 2) hands.push_back(hand(Side::right));
    const double dt = 1.0 / (10 + pick(50));
    for (int held = 1 + pick(40); held > 0; --held, ++frame, t += dt) {
      std::vector<Event> events;
      session.play(picture, t, frame, &events, &hands);
      for (const Event& e : events) right += e.kind == EventKind::check && e.right;
      log.insert(log.end(), events.begin(), events.end());
    }
  }
  EXPECT_EQ(session.game().score, right);
  // In order, and every display ends before the next check.
  bool on_show = false;
  int kinds[5] = {};
  for (size_t i = 1; i < log.size(); ++i) {
    EXPECT_LE(log[i - 1].frame, log[i].frame);
    ++kinds[static_cast<int>(log[i].kind)];
    if (log[i].kind == EventKind::check) {
      EXPECT_FALSE(on_show) << "check at frame " << log[i].frame << " during a display";
      on_show = true;
    }
    if (log[i].kind == EventKind::next) {
      EXPECT_TRUE(on_show);
      on_show = false;
      ASSERT_LT(i + 1, log.size());
      EXPECT_EQ(log[i + 1].kind, EventKind::question);
    }
  }
  // The script is long enough to make every kind of event many times.
  for (int k = 0; k < 5; ++k) EXPECT_GT(kinds[k], 5) << replay::event_name(EventKind(k));
}

TEST(ReplaySession, TheSummaryCountsFramesQuestionsAndChecks) {
  replay::SessionOptions options;
  options.seed = 5;
  options.bench = true;
  Session session(options);
  Player player(session);
  player.hold({}, 0.5);
  player.until(EventKind::check, {fixtures::on_submit(Side::left)}, 0.5);
  player.hold({fixtures::away(Side::left)}, 2.2);

  replay_test::Json summary;
  ASSERT_TRUE(replay_test::parse_json(session.summary_json(), &summary)) << session.summary_json();
  EXPECT_EQ(summary["event"].string, "summary");
  EXPECT_EQ(summary["frames"].number, player.frame);
  EXPECT_EQ(summary["questions"].number, 2);
  EXPECT_EQ(summary["checks"].number, 1);
  EXPECT_EQ(summary["score"].number, session.game().score);
  for (const char* stage : {"read", "tracker", "drawing", "input", "frame"}) {
    const replay_test::Json& ms = summary["ms"][stage];
    EXPECT_GE(ms["median"].number, 0) << stage;
    EXPECT_GE(ms["p95"].number, ms["median"].number) << stage;
  }
  EXPECT_GE(summary["ms"]["frame"]["median"].number, summary["ms"]["drawing"]["median"].number);
}

// One clip shifted by 0 to 29 frames of an empty picture: every event after the first
// question comes exactly that many frames later. The game's limits (0.2 s settling, 1.5 s
// sampling, 2.0 s display) are whole numbers of frames at 30 fps, so clip times that are
// i / 30 in floating point would tie with them and rounding, not the clip, would decide.
TEST(ReplaySession, EventsShiftWithTheClipFrameForFrame) {
  replay_test::TempDir dir;
  const cv::Scalar empty(128, 128, 128), typing(100, 100, 100), submitting(60, 60, 60);
  cv::imwrite(dir.file("empty.png"), cv::Mat(70, 110, CV_8UC3, empty));
  cv::imwrite(dir.file("typing.png"), cv::Mat(70, 110, CV_8UC3, typing));
  cv::imwrite(dir.file("submitting.png"), cv::Mat(70, 110, CV_8UC3, submitting));
  const auto hands_for = [&](const cv::Mat& picture) -> std::vector<HandLandmarkList> {
    const cv::Vec3b pixel = picture.at<cv::Vec3b>(0, 0);
    if (pixel[0] == typing[0]) return showing(3);
    if (pixel[0] == submitting[0]) return {fixtures::on_submit(Side::left)};
    return {};
  };

  std::vector<std::pair<EventKind, int>> unshifted;
  for (int shift = 0; shift < 30; ++shift) {
    char empty_line[64];
    std::snprintf(empty_line, sizeof empty_line, "empty.png %.17f\n", shift / 30.0);
    replay_test::write_text(dir.file("clip.txt"), (shift ? empty_line : std::string()) +
                                                      "typing.png 3.5\nsubmitting.png 2.5\n");
    std::string error;
    const auto clip = replay::Clip::open(dir.file("clip.txt"), 30, &error);
    ASSERT_TRUE(clip) << error;
    replay::SessionOptions options;
    options.seed = 2;
    Session session(options);
    std::vector<Event> log;
    replay::ClipFrame frame;
    while (clip->read(&frame, &error)) {
      const std::vector<HandLandmarkList> hands = hands_for(frame.picture);
      session.play(frame.picture, frame.t, frame.index, &log, &hands);
    }
    ASSERT_EQ(error, "");
    std::vector<std::pair<EventKind, int>> events;
    for (size_t i = 1; i < log.size(); ++i) events.emplace_back(log[i].kind, log[i].frame - shift);
    if (shift == 0) {
      unshifted = events;
      // Two digits (one per sampling period), the check, the end of the display.
      ASSERT_EQ(events.size(), 5u);
      EXPECT_EQ(events[0], std::make_pair(EventKind::digit, 7 + 46));
      EXPECT_EQ(events[3], std::make_pair(EventKind::next, 105 + 61));
    }
    EXPECT_EQ(events, unshifted) << "shifted by " << shift << " frames";
  }
}

// A dropped frame is one the game never sees, as when a live camera's frame is replaced by
// the next while the game is still busy: a sample due at it falls on the next frame, and a
// touch that lasted only that frame is not seen at all.
TEST(ReplaySession, ADroppedFrameIsOneTheGameNeverSees) {
  replay_test::TempDir dir;
  const cv::Scalar typing(100, 100, 100), submitting(60, 60, 60);
  cv::imwrite(dir.file("typing.png"), cv::Mat(70, 110, CV_8UC3, typing));
  cv::imwrite(dir.file("submitting.png"), cv::Mat(70, 110, CV_8UC3, submitting));
  cv::imwrite(dir.file("empty.png"), cv::Mat(70, 110, CV_8UC3, cv::Scalar::all(128)));
  // Three fingers until the first sample, then one frame on "Submit".
  replay_test::write_text(dir.file("clip.txt"),
                          "typing.png 2.5\nsubmitting.png 0.1\nempty.png 0.5\n");
  const auto play = [&](std::set<int> dropped) {
    std::string error;
    std::unique_ptr<replay::Clip> opened = replay::Clip::open(dir.file("clip.txt"), 10, &error);
    EXPECT_TRUE(opened) << error;
    replay::DroppingClip clip(std::move(opened), std::move(dropped));
    replay::SessionOptions options;
    options.seed = 6;
    Session session(options);
    std::vector<Event> log;
    replay::ClipFrame frame;
    while (clip.read(&frame, &error)) {
      const cv::Vec3b pixel = frame.picture.at<cv::Vec3b>(0, 0);
      std::vector<HandLandmarkList> hands;
      if (pixel[0] == typing[0]) hands = showing(3);
      if (pixel[0] == submitting[0]) hands = {fixtures::on_submit(Side::left)};
      session.play(frame.picture, frame.t, frame.index, &log, &hands);
    }
    EXPECT_EQ(error, "");
    return log;
  };
  const auto kinds = [](const std::vector<Event>& log) {
    std::vector<EventKind> out;
    for (const Event& e : log) out.push_back(e.kind);
    return out;
  };

  const std::vector<Event> all = play({});
  ASSERT_EQ(kinds(all),
            (std::vector<EventKind>{EventKind::question, EventKind::digit, EventKind::check}));
  const int sample = all[1].frame;
  const int touch = all[2].frame;
  EXPECT_EQ(touch, 25);  // the one frame on "Submit"

  const std::vector<Event> late = play({sample});
  ASSERT_EQ(kinds(late), kinds(all));
  EXPECT_EQ(late[1].frame, sample + 1);
  EXPECT_EQ(late[1].fingers, 3);
  EXPECT_EQ(late[2].answer, "3");

  const std::vector<Event> untouched = play({touch});
  EXPECT_EQ(kinds(untouched), (std::vector<EventKind>{EventKind::question, EventKind::digit}));
}

TEST(ReplaySpread, MedianAndP95ByNearestRank) {
  std::vector<double> samples;
  for (int i = 100; i >= 1; --i) samples.push_back(i);
  const replay::Spread s = replay::spread_of(samples);
  EXPECT_EQ(s.median, 50);
  EXPECT_EQ(s.p95, 95);
  EXPECT_EQ(replay::spread_of({4}).p95, 4);
  EXPECT_EQ(replay::spread_of({}).median, 0);
}

}  // namespace
