// korvanthiel-replay end to end: the command line, its failures, and whole rounds of the game
// played on clips composed from real hand pictures, checked on the event log and on the
// pixels of the written frames.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <opencv2/videoio.hpp>
#include <optional>

#include "app/assist.h"
#include "core.h"
#include "hand_data.h"
#include "replay_scenes.h"
#include "replay_test_util.h"

namespace {

using replay_test::Json;
using replay_test::TempDir;
using scenes::Scene;

const std::string replay_bin = KV_REPLAY_BIN;
const std::string hands_dir = KV_HANDS_DIR;

// A run of the tool: exit status, the parsed log lines and the raw error output.
struct Replay {
  int status = -1;
  std::vector<Json> log;
  std::string err;

  std::vector<Json> events(const std::string& name) const {
    std::vector<Json> out;
    for (const Json& j : log) {
      if (j["event"].string == name) out.push_back(j);
    }
    return out;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const Json& j : log) out.push_back(j["event"].string);
    return out;
  }
  const Json& summary() const { return log.back(); }
};

Replay run_replay(const TempDir& dir, const std::string& args) {
  const replay_test::RunResult r = replay_test::run("'" + replay_bin + "' " + args, dir);
  Replay replay;
  replay.status = r.status;
  replay.err = r.err;
  for (const std::string& line : replay_test::lines_of(r.out)) {
    Json j;
    EXPECT_TRUE(replay_test::parse_json(line, &j)) << "not JSON: " << line;
    replay.log.push_back(j);
  }
  return replay;
}

std::vector<cv::Mat> read_video(const std::string& path) {
  std::vector<cv::Mat> frames;
  cv::VideoCapture capture(path);
  cv::Mat frame;
  while (capture.read(frame)) frames.push_back(frame.clone());
  return frames;
}

int count_pixels(const cv::Mat& frame, const cv::Rect& box, const cv::Vec3b& color) {
  int n = 0;
  for (int y = box.y; y < box.y + box.height; ++y) {
    for (int x = box.x; x < box.x + box.width; ++x) n += frame.at<cv::Vec3b>(y, x) == color;
  }
  return n;
}

// Where the question line and the score are drawn, clear of the buttons.
const cv::Rect question_band(230, 35, 640, 50);
const cv::Rect score_band(845, 630, 250, 60);
const cv::Vec3b black(0, 0, 0), red(0, 0, 255), green(0, 255, 0);

// ---------------------------------------------------------------------------------------
// The command line and its failures (no hands needed).

class ReplayCommand : public ::testing::Test {
 protected:
  // A text clip of plain grey pictures, `seconds` long.
  std::string grey_clip(double seconds) {
    scenes::ClipWriter clip(dir);
    clip.hold(Scene(), seconds);
    return clip.finish();
  }
  TempDir dir;
};

TEST_F(ReplayCommand, WritesTheLogAndTheFramesOfAWholeClip) {
  const std::string clip = grey_clip(1.0);
  const std::string out = dir.file("out.mkv");
  const Replay r = run_replay(dir, "--seed 42 --fps 10 --out '" + out + "' '" + clip + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(r.names(), (std::vector<std::string>{"question", "summary"}));
  EXPECT_EQ(r.summary()["frames"].number, 10);
  EXPECT_EQ(r.summary()["questions"].number, 1);
  EXPECT_EQ(r.summary()["t"].number, 0.9);
  EXPECT_FALSE(r.summary().has("ms"));  // timings only with --bench

  const std::vector<cv::Mat> frames = read_video(out);
  ASSERT_EQ(frames.size(), 10u);
  EXPECT_EQ(frames[0].size(), cv::Size(1100, 700));
  EXPECT_GT(count_pixels(frames[9], question_band, black), 200);  // the question, in black
  EXPECT_EQ(replay_test::names_starting(dir, ".out."), std::vector<std::string>{});

  // The same seed asks the same question; the game seeded so asks it too.
  const Replay again = run_replay(dir, "--seed 42 '" + clip + "'");
  EXPECT_EQ(again.log[0]["text"].string, r.log[0]["text"].string);
  double now = 0;
  Core game("Korvanthiel", cv::Size(1100, 700), cv::VideoCapture(), [&] { return now; });
  game.rng.seed(42);
  EXPECT_EQ(game.get_question().first, r.log[0]["text"].string);
}

TEST_F(ReplayCommand, DropLeavesOutFramesAndCountsThem) {
  const std::string clip = grey_clip(1.0);
  const Replay r = run_replay(dir, "--seed 42 --fps 10 --drop 0,3 --drop 99 '" + clip + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.names(), (std::vector<std::string>{"question", "summary"}));
  EXPECT_EQ(r.log[0]["frame"].number, 1);  // the game's first frame is the clip's second
  EXPECT_EQ(r.log[0]["t"].number, 0.1);
  EXPECT_EQ(r.summary()["frames"].number, 8);
  EXPECT_EQ(r.summary()["dropped"].number, 2);
  EXPECT_FALSE(run_replay(dir, "--seed 42 '" + clip + "'").summary().has("dropped"));
}

TEST_F(ReplayCommand, BenchAddsTheStagesToTheSummary) {
  const Replay r = run_replay(dir, "--bench --threads 1 '" + grey_clip(0.5) + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  const Json& ms = r.summary()["ms"];
  for (const char* stage : {"read", "tracker", "drawing", "input", "frame"}) {
    EXPECT_TRUE(ms.has(stage)) << stage;
    EXPECT_LE(ms[stage]["median"].number, ms[stage]["p95"].number) << stage;
  }
  EXPECT_EQ(r.summary()["threads"].number, 1);
}

// Ctrl-C in the middle of a long clip: exit status 130, and the frames written so far are
// removed rather than left looking like a whole replay.
TEST_F(ReplayCommand, AnInterruptedRunLeavesNoVideo) {
  const std::string clip = grey_clip(600.0);
  const std::string out = dir.file("out.mkv");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::execl(replay_bin.c_str(), replay_bin.c_str(), "--out", out.c_str(), clip.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Wait (up to a minute, in small steps) until frames are being written.
  const auto writing = [&] { return !replay_test::names_starting(dir, ".out.").empty(); };
  for (int i = 0; i < 6000 && !writing(); ++i) ::usleep(10000);
  ASSERT_TRUE(writing()) << "the replay never started writing";
  ::kill(pid, SIGINT);
  int raw = 0;
  ASSERT_EQ(::waitpid(pid, &raw, 0), pid);
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 130);
  EXPECT_FALSE(writing());
  EXPECT_FALSE(replay_test::file_exists(out));
}

TEST_F(ReplayCommand, BadInputIsOneErrorLineAndNoOutput) {
  scenes::ClipWriter good(dir);
  good.hold(Scene(), 0.2);
  good.finish("good.txt");
  replay_test::write_text(dir.file("badline.txt"), "scene_0.png 0.5\nscene_0.png half\n");
  replay_test::write_text(dir.file("missing.txt"), "scene_0.png 0.5\nnowhere.png 1\n");
  replay_test::write_text(dir.file("junk.mp4"), std::string("\0\0\0\x18"
                                                            "ftypjunk",
                                                            12));
  const std::string out = dir.file("out.mkv");

  struct Case {
    std::string args;
    int status;
    std::string message;  // part of the one error line
  };
  const std::vector<Case> cases = {
      {"'" + dir.file("absent.mp4") + "'", 1, "no such clip"},
      {"'" + dir.file("badline.txt") + "'", 1, "badline.txt:2: the duration 'half'"},
      {"'" + dir.file("missing.txt") + "'", 1, "missing.txt:2: no such picture"},
      {"'" + dir.file("junk.mp4") + "'", 1, "cannot read video"},
      {"--out '" + dir.file("no/such/dir/out.mkv") + "' '" + dir.file("good.txt") + "'", 1,
       "cannot write '" + dir.file("no/such/dir/out.mkv") + "': No such file or directory"},
      {"", 2, "CLIP is required"},
      {"--out '" + dir.file("out.gif") + "' '" + dir.file("good.txt") + "'", 2,
       "--out: the name must end in .mkv, .avi or .mp4"},
      {"--fps -3 '" + dir.file("good.txt") + "'", 2, "--fps"},
      {"--seed x '" + dir.file("good.txt") + "'", 2, "--seed"},
      {"--threads 0 '" + dir.file("good.txt") + "'", 2, "--threads"},
      {"--drop 3,x '" + dir.file("good.txt") + "'", 2, "--drop"},
      {"--drop -1 '" + dir.file("good.txt") + "'", 2, "--drop"},
      {"--fast '" + dir.file("good.txt") + "'", 2, "not expected: --fast"},
      {"a.txt b.txt", 2, "not expected: b.txt"},
  };
  for (const Case& c : cases) {
    const std::string args = c.args.find("--out") == std::string::npos && c.status == 1
                                 ? "--out '" + out + "' " + c.args
                                 : c.args;
    const Replay r = run_replay(dir, args);
    EXPECT_EQ(r.status, c.status) << args;
    EXPECT_TRUE(r.log.empty()) << args;
    const std::vector<std::string> lines = replay_test::lines_of(r.err);
    ASSERT_FALSE(lines.empty()) << args;
    EXPECT_EQ(lines[0].rfind("korvanthiel-replay: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(c.message), std::string::npos) << args << " gave: " << lines[0];
    EXPECT_EQ(lines.size(), 1u) << r.err;
    EXPECT_FALSE(replay_test::file_exists(out)) << args;
    EXPECT_EQ(replay_test::names_starting(dir, ".out."), std::vector<std::string>{}) << args;
  }
}

// ---------------------------------------------------------------------------------------
// Whole rounds on real hand pictures.

class ReplayRealHands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!replay_test::file_exists(hands_dir + "/reference.jsonl")) return;
    reference_ =
        new std::map<std::string, scenes::ReferencePicture>(scenes::load_reference(hands_dir));
    // The tracker must find the typing hand of these scenes, or nothing below can work.
    Scene scene;
    place_typing_hand(&scene);
    HandManager manager(game_tracker());
    cv::Mat frame;
    cv::flip(scene.recorded(), frame, 1);
    for (int i = 0; i < 3; ++i) manager.process_hands(frame);
    tracker_works_ = manager.hand_objects[0] || manager.hand_objects[1];
  }
  static void TearDownTestSuite() {
    delete reference_;
    reference_ = nullptr;
  }

  void SetUp() override {
    if (!reference_) KV_HANDS_MISSING() << "no hand pictures in " << hands_dir;
    if (!tracker_works_) {
      KV_HANDS_MISSING() << "the hand tracker finds no hand in a composed frame; these tests need "
                            "the real tracker";
    }
  }

  static const scenes::ReferencePicture& picture(const std::string& name) {
    return reference_->at(name);
  }

  // An upright right hand showing 3 fingers (index, middle, ring), wrist low in the entry band.
  static void place_typing_hand(Scene* scene) {
    const auto hands = scene->place(picture("55_pic00028.jpg"), {0}, 1.0, 0, {550, 640});
    const scenes::GameView v = scenes::game_view(hands.at(0));
    ASSERT_EQ(v.fingers, 3);
    ASSERT_TRUE(v.upright && v.in_entry_band);
  }
  static Scene typing_hand() {
    Scene scene;
    place_typing_hand(&scene);
    return scene;
  }
  // Both hands of one picture, 3 fingers each, upright and low.
  static Scene two_hands() {
    Scene scene;
    const auto hands = scene.place(picture("26_pic00031.jpg"), {}, 1.0, 0, {400, 640});
    EXPECT_EQ(hands.size(), 2u);
    int fingers = 0;
    for (const auto& hand : hands) {
      const scenes::GameView v = scenes::game_view(hand);
      fingers += v.fingers;
      EXPECT_TRUE(v.upright && v.in_entry_band);
    }
    EXPECT_EQ(scenes::game_view(hands[0]).side, "left");
    EXPECT_EQ(scenes::game_view(hands[1]).side, "right");
    EXPECT_EQ(fingers, 6);
    return scene;
  }
  // A pointing hand whose index fingertip is in the middle of a button; its wrist is above
  // the entry band, so it types nothing.
  static Scene pointing_at(cv::Point2d button_centre) {
    Scene scene;
    const auto hands =
        scene.place(picture("1528664299.56_pic00078.jpg"), {0}, 1.0, 8, button_centre);
    const scenes::GameView v = scenes::game_view(hands.at(0));
    EXPECT_FALSE(v.in_entry_band);
    EXPECT_EQ(v.on_reset, button_centre.x < 550);
    EXPECT_EQ(v.on_submit, button_centre.x > 550);
    return scene;
  }
  static Scene on_submit() { return pointing_at({970, 50}); }
  static Scene on_reset() { return pointing_at({130, 50}); }

  // A seed whose first question has a result that `wanted` accepts.
  static std::uint32_t seed_for(const std::function<bool(int)>& wanted) {
    double now = 0;
    Core game("Korvanthiel", cv::Size(1100, 700), cv::VideoCapture(), [&] { return now; });
    for (std::uint32_t seed = 1;; ++seed) {
      game.rng.seed(seed);
      if (wanted(game.get_question().second)) return seed;
    }
  }

  // Replays `clip` at 15 fps with the frames written, and reads them back.
  Replay play(const std::string& clip, std::uint32_t seed) {
    const std::string out = dir.file("out.mkv");
    Replay r = run_replay(dir, "--seed " + std::to_string(seed) + " --fps " + std::to_string(fps) +
                                   " --out '" + out + "' '" + clip + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(r.log.empty());
    if (r.log.empty()) r.log.emplace_back();
    frames = read_video(out);
    EXPECT_EQ(static_cast<double>(frames.size()), r.summary()["frames"].number);
    return r;
  }

  const cv::Mat& frame_at(const Json& event, int offset = 0) {
    return frames.at(static_cast<size_t>(event["frame"].number + offset));
  }

  static constexpr int fps = 15;
  TempDir dir;
  std::vector<cv::Mat> frames;

  static std::map<std::string, scenes::ReferencePicture>* reference_;
  static bool tracker_works_;
};

std::map<std::string, scenes::ReferencePicture>* ReplayRealHands::reference_ = nullptr;
bool ReplayRealHands::tracker_works_ = false;

// The typical round: 3 fingers typed after about 1.7 s, "Submit" scores it, green for 2 s,
// then a new question with the answer 0.
TEST_F(ReplayRealHands, TypedRightAnswerScoresAndShowsGreen) {
  scenes::ClipWriter clip(dir);
  clip.hold(typing_hand(), 2.0);
  clip.hold(on_submit(), 0.6);
  clip.hold(Scene(), 2.4);
  const Replay r = play(clip.finish(), seed_for([](int result) { return result == 3; }));

  ASSERT_EQ(r.names(), (std::vector<std::string>{"question", "digit", "check", "next", "question",
                                                 "summary"}));
  EXPECT_EQ(r.log[0]["result"].number, 3);
  const Json& digit = r.log[1];
  EXPECT_EQ(digit["fingers"].number, 3);
  EXPECT_EQ(digit["answer"].string, "3");
  // Settling 0.2 s, then a 1.5 s period, each ended by the first frame past it.
  EXPECT_GE(digit["t"].number, 1.7);
  EXPECT_LE(digit["t"].number, 1.7 + 3.0 / fps);
  const Json& check = r.log[2];
  EXPECT_EQ(check["answer"].string, "3");
  EXPECT_TRUE(check["right"].boolean);
  EXPECT_EQ(check["score"].number, 1);
  EXPECT_GE(check["t"].number, 2.0);
  EXPECT_LE(check["t"].number, 2.0 + 3.0 / fps);
  const double shown = r.log[3]["t"].number - check["t"].number;
  EXPECT_GT(shown, 2.0 - 1e-6);
  EXPECT_LE(shown, 2.0 + 1.5 / fps);
  EXPECT_EQ(r.summary()["score"].number, 1);
  EXPECT_EQ(r.summary()["questions"].number, 2);

  // Green from the check to the end of the display, black again with the next question.
  for (int f = static_cast<int>(check["frame"].number);
       f < static_cast<int>(r.log[3]["frame"].number); ++f) {
    EXPECT_GT(count_pixels(frames[f], question_band, green), 200) << "frame " << f;
    EXPECT_EQ(count_pixels(frames[f], question_band, red), 0) << "frame " << f;
    EXPECT_GT(count_pixels(frames[f], score_band, green), 100) << "frame " << f;
  }
  const cv::Mat& after = frame_at(r.log[3]);
  EXPECT_EQ(count_pixels(after, question_band, green), 0);
  EXPECT_GT(count_pixels(after, question_band, black), 200);
  EXPECT_EQ(count_pixels(after, score_band, green), 0);
}

TEST_F(ReplayRealHands, WrongAnswerShowsRedAndKeepsTheScore) {
  scenes::ClipWriter clip(dir);
  clip.hold(typing_hand(), 2.0);
  clip.hold(on_submit(), 0.6);
  clip.hold(Scene(), 1.0);
  const Replay r = play(clip.finish(), seed_for([](int result) { return result != 3; }));

  ASSERT_EQ(r.names(), (std::vector<std::string>{"question", "digit", "check", "summary"}));
  const Json& check = r.log[2];
  EXPECT_EQ(check["answer"].string, "3");
  EXPECT_FALSE(check["right"].boolean);
  EXPECT_EQ(check["score"].number, 0);
  EXPECT_EQ(r.summary()["score"].number, 0);
  for (size_t f = static_cast<size_t>(check["frame"].number); f < frames.size(); ++f) {
    EXPECT_GT(count_pixels(frames[f], question_band, red), 200) << "frame " << f;
    EXPECT_EQ(count_pixels(frames[f], question_band, green), 0) << "frame " << f;
    EXPECT_GT(count_pixels(frames[f], score_band, red), 100) << "frame " << f;
  }
}

TEST_F(ReplayRealHands, ResetClearsTheAnswerAndLightsTheButton) {
  scenes::ClipWriter clip(dir);
  clip.hold(typing_hand(), 2.0);
  clip.hold(on_reset(), 0.6);
  clip.hold(Scene(), 0.4);
  clip.hold(on_submit(), 0.4);
  const Replay r = play(clip.finish(), seed_for([](int result) { return result > 10; }));

  ASSERT_EQ(r.names(),
            (std::vector<std::string>{"question", "digit", "reset", "check", "summary"}));
  EXPECT_EQ(r.log[1]["answer"].string, "3");
  const Json& reset = r.log[2];
  EXPECT_EQ(reset["cleared"].string, "3");
  EXPECT_GE(reset["t"].number, 2.0);
  EXPECT_EQ(r.log[3]["answer"].string, "0");  // what was left to check
  EXPECT_FALSE(r.log[3]["right"].boolean);

  // The button lights from the frame after the touch, and stays lit while no hand is seen.
  const cv::Point inside_reset(45, 25);
  EXPECT_NE(frame_at(reset).at<cv::Vec3b>(inside_reset), red);
  EXPECT_EQ(frame_at(reset, 1).at<cv::Vec3b>(inside_reset), red);
  const int empty_frame = static_cast<int>(std::lround((2.6 + 0.3) * fps));
  EXPECT_EQ(frames.at(empty_frame).at<cv::Vec3b>(inside_reset), red);
}

TEST_F(ReplayRealHands, TwoHandsAreSummed) {
  scenes::ClipWriter clip(dir);
  clip.hold(two_hands(), 2.0);
  clip.hold(on_submit(), 0.5);
  const Replay r = play(clip.finish(), seed_for([](int result) { return result == 6; }));

  ASSERT_EQ(r.names(), (std::vector<std::string>{"question", "digit", "check", "summary"}));
  EXPECT_EQ(r.log[1]["fingers"].number, 6);
  EXPECT_EQ(r.log[1]["answer"].string, "6");
  EXPECT_TRUE(r.log[2]["right"].boolean);
  EXPECT_EQ(r.summary()["score"].number, 1);
}

// One hand types alone until a second is raised beside it two frames before the sample:
// the sample counts both. The tracker looks for palms on every frame while it follows
// fewer hands than it can, so the new hand is followed from the frame it shows.
TEST_F(ReplayRealHands, SecondHandRaisedJustBeforeTheSampleIsCounted) {
  // The left hand of the two-hand scene on its own, where it is in that scene.
  Scene left_alone;
  const auto placed = left_alone.place(picture("26_pic00031.jpg"), {0}, 1.0, 0, {400, 640});
  ASSERT_EQ(scenes::game_view(placed.at(0)).fingers, 3);
  {
    HandManager manager(game_tracker());
    cv::Mat frame;
    cv::flip(left_alone.recorded(), frame, 1);
    for (int i = 0; i < 3; ++i) manager.process_hands(frame);
    ASSERT_EQ(manager.count_fingers(), 3) << "the left hand alone is not seen as 3 fingers";
  }
  // At 15 fps: hands from frame 0, settled at frame 4, the sample 1.5 s later at frame 27.
  const int sample_frame = 27, second_hand_frame = sample_frame - 2;
  scenes::ClipWriter clip(dir);
  clip.hold(left_alone, (second_hand_frame - 0.5) / fps);
  clip.hold(two_hands(), 1.0);
  const Replay r = play(clip.finish(), 1);

  const std::vector<Json> digits = r.events("digit");
  ASSERT_EQ(digits.size(), 1u) << r.err;
  EXPECT_EQ(digits[0]["frame"].number, sample_frame);
  EXPECT_EQ(digits[0]["fingers"].number, 6);
  EXPECT_EQ(digits[0]["answer"].string, "6");
}

// Hands leave while a period runs and come back after it would have ended: the sample is
// taken as soon as they have settled again.
TEST_F(ReplayRealHands, HandsComingBackAreSampledAfterSettling) {
  scenes::ClipWriter clip(dir);
  clip.hold(typing_hand(), 1.0);
  clip.hold(Scene(), 1.2);
  clip.hold(typing_hand(), 1.4);
  const Replay r = play(clip.finish(), 1);

  const std::vector<Json> digits = r.events("digit");
  ASSERT_EQ(digits.size(), 1u) << r.err;
  EXPECT_GE(digits[0]["t"].number, 2.2 + 0.2);
  EXPECT_LE(digits[0]["t"].number, 2.2 + 0.2 + 3.0 / fps);
  EXPECT_EQ(digits[0]["answer"].string, "3");
}

// The typing hand held still in a camera's recording (MJPEG, 30 fps, wrist low in the
// picture): a palm detection that finds the followed hand again, from a worse crop that
// counts 4, is that hand and not a second one, so at every frame rate each digit is 3.
TEST_F(ReplayRealHands, AStillHandTypesItsFingersAtEveryFrameRate) {
  const std::string clip = hands_dir + "/clips/still_hand_mjpeg.avi";
  if (!replay_test::file_exists(clip)) KV_HANDS_MISSING() << "no clip " << clip;
  for (const double rate : {15.0, 20.0, 24.0, 25.0, 30.0}) {
    const Replay r =
        run_replay(dir, "--seed 112 --fps " + std::to_string(rate) + " '" + clip + "'");
    ASSERT_EQ(r.status, 0) << rate << " fps: " << r.err;
    const std::vector<Json> digits = r.events("digit");
    ASSERT_FALSE(digits.empty()) << rate << " fps";
    for (const Json& digit : digits) {
      EXPECT_EQ(digit["fingers"].number, 3) << rate << " fps, t " << digit["t"].number;
    }
    EXPECT_EQ(r.events("check").size(), 1u) << rate << " fps";
  }
}

// A fingertip kept on "Submit" past the end of a result display checks once: the fresh
// question is not checked against "0".
TEST_F(ReplayRealHands, SubmitHeldThroughTheDisplayChecksOnce) {
  scenes::ClipWriter clip(dir);
  clip.hold(typing_hand(), 2.0);
  clip.hold(on_submit(), 3.0);
  clip.hold(Scene(), 0.2);
  const Replay r = play(clip.finish(), seed_for([](int result) { return result == 3; }));

  ASSERT_EQ(r.names(), (std::vector<std::string>{"question", "digit", "check", "next", "question",
                                                 "summary"}));
  EXPECT_TRUE(r.log[2]["right"].boolean);
  EXPECT_EQ(r.summary()["checks"].number, 1);
  // Still on "Submit" after the display: the button is lit, the texts are black.
  const cv::Point inside_submit(885, 25);
  for (size_t f = static_cast<size_t>(r.log[3]["frame"].number) + 1;
       f < static_cast<size_t>(5.0 * fps); ++f) {
    EXPECT_EQ(frames[f].at<cv::Vec3b>(inside_submit), green) << "frame " << f;
    EXPECT_EQ(count_pixels(frames[f], question_band, red), 0) << "frame " << f;
    EXPECT_EQ(count_pixels(frames[f], question_band, green), 0) << "frame " << f;
  }
}

// The three --inference choices play the same round: their landmarks differ by far less
// than any rule of the game can tell.
TEST_F(ReplayRealHands, EveryInferencePathPlaysTheSameRound) {
  scenes::ClipWriter clip(dir);
  clip.hold(two_hands(), 2.0);
  clip.hold(on_submit(), 0.5);
  const std::string args = " --seed 7 --fps " + std::to_string(fps) + " '" + clip.finish() + "'";
  std::map<std::string, replay_test::RunResult> runs;
  for (const char* path : {"auto", "avx2", "xnnpack"}) {
    runs[path] =
        replay_test::run("'" + replay_bin + "' --inference " + std::string(path) + args, dir);
  }
  ASSERT_EQ(runs["xnnpack"].status, 0) << runs["xnnpack"].err;
  EXPECT_NE(runs["xnnpack"].out.find("\"fingers\":6"), std::string::npos) << runs["xnnpack"].out;
  EXPECT_EQ(runs["auto"].out, runs["xnnpack"].out);
  // A processor without AVX2 and FMA refuses the avx2 path before playing.
  if (runs["avx2"].status == 0) {
    EXPECT_EQ(runs["avx2"].out, runs["xnnpack"].out);
  }
}

// --assist only draws: the same clip gives the same log, while the frames carry the gauge.
TEST_F(ReplayRealHands, TheAssistChangesNoEvent) {
  scenes::ClipWriter clip(dir);
  clip.hold(typing_hand(), 2.0);
  clip.hold(on_submit(), 0.6);
  clip.hold(Scene(), 0.6);
  const std::string path = clip.finish();
  const std::string args = " --seed 7 --fps " + std::to_string(fps) + " '" + path + "'";
  const replay_test::RunResult plain = replay_test::run("'" + replay_bin + "'" + args, dir);
  const std::string out = dir.file("assisted.mkv");
  const replay_test::RunResult assisted =
      replay_test::run("'" + replay_bin + "' --assist --out '" + out + "'" + args, dir);
  ASSERT_EQ(plain.status, 0) << plain.err;
  ASSERT_EQ(assisted.status, 0) << assisted.err;
  EXPECT_EQ(assisted.out, plain.out);
  EXPECT_NE(plain.out.find("\"digit\""), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find("\"check\""), std::string::npos) << plain.out;

  // The period ring is empty while the hand settles and nearly full just before the digit.
  const std::vector<cv::Mat> written = read_video(out);
  ASSERT_EQ(written.size(), static_cast<size_t>(3.2 * fps + 0.5));
  const cv::Rect gauge(0, 700 - 2 * assist_layout::gauge_from_bottom, 160, 170);
  const cv::Vec3b fill(assist_layout::period_fill[0], assist_layout::period_fill[1],
                       assist_layout::period_fill[2]);
  EXPECT_EQ(count_pixels(written.at(1), gauge, fill), 0);
  const int before_digit = static_cast<int>(1.7 * fps) - 1;
  EXPECT_GT(count_pixels(written.at(before_digit), gauge, fill), 1000);
}

// --counting classic is the default: the same clip gives the same log. --counting joints
// types what the hand shows where the classic counter miscounts it: a hand labelled 2 whose
// tucked thumb the classic side test counts.
TEST_F(ReplayRealHands, TheCountingOptionChoosesTheCounter) {
  Scene scene;
  const auto hands = scene.place(picture("2_pic00329.jpg"), {0}, 1.5, 0, {550, 640});
  const scenes::GameView v = scenes::game_view(hands.at(0));
  ASSERT_TRUE(v.upright && v.in_entry_band);
  ASSERT_EQ(v.fingers, 3) << "the classic counter no longer miscounts this hand";
  scenes::ClipWriter clip(dir);
  clip.hold(scene, 2.0);
  clip.hold(on_submit(), 0.6);
  const std::string path = clip.finish();
  const std::string args = " --seed 7 --fps " + std::to_string(fps) + " '" + path + "'";
  const replay_test::RunResult plain = replay_test::run("'" + replay_bin + "'" + args, dir);
  const replay_test::RunResult classic =
      replay_test::run("'" + replay_bin + "' --counting classic" + args, dir);
  ASSERT_EQ(plain.status, 0) << plain.err;
  ASSERT_EQ(classic.status, 0) << classic.err;
  EXPECT_EQ(classic.out, plain.out);
  EXPECT_NE(plain.out.find("\"event\":\"digit\",\"fingers\":3,\"answer\":\"3\""), std::string::npos)
      << plain.out;

  const Replay joints = run_replay(dir, "--counting joints" + args);
  ASSERT_EQ(joints.status, 0) << joints.err;
  const std::vector<Json> digits = joints.events("digit");
  ASSERT_EQ(digits.size(), 1u);
  EXPECT_EQ(digits[0]["fingers"].number, 2);
  EXPECT_EQ(joints.events("check").at(0)["answer"].string, "2");
}

}  // namespace
