// Finding the hands the published palm pass misses: the pure parts on fixed values, then
// the whole rule against the published settings on the shared hand pictures.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hand_data.h"
#include "hand_pictures.h"
#include "hand_recovery.h"
#include "tracker/hand_tracker.h"

namespace tracker {
namespace {

// ---- transforms

TEST(RecoveryTransform, BlurIsGivenInModelInputPixels) {
  // An 800 x 600 picture fills a 192 input at 0.24 input pixels per picture pixel.
  EXPECT_FLOAT_EQ(picture_sigma({0.6f, 1.f}, 0.24f), 2.5f);
  EXPECT_FLOAT_EQ(picture_sigma({0.6f, 1.f}, 1.f), 0.6f);
  EXPECT_FLOAT_EQ(picture_sigma({0.f, 1.f}, 0.24f), 0.f);
  EXPECT_FLOAT_EQ(picture_sigma({0.6f, 1.f}, 0.f), 0.f);  // no picture: nothing to blur
}

TEST(RecoveryTransform, GammaTable) {
  struct Case {
    float gamma;
    int in, out;
  };
  const Case cases[] = {
      {1.f, 0, 0},     {1.f, 77, 77},    {1.f, 255, 255},  // identity
      {0.6f, 0, 0},    {0.6f, 255, 255},                   // ends stay put
      {0.6f, 64, 111}, {0.6f, 128, 169},                   // 255 * (v / 255)^0.6, rounded
      {1.6f, 64, 28},  {1.6f, 128, 85},  {1.6f, 1, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gamma_table(c.gamma)[c.in], c.out) << c.gamma << " at " << c.in;
  }
  const auto bright = gamma_table(0.6f), dark = gamma_table(1.6f);
  for (int v = 1; v < 255; ++v) {
    EXPECT_GE(bright[v], bright[v - 1]) << v;  // monotonic
    EXPECT_GE(bright[v], v) << v;
    EXPECT_LE(dark[v], v) << v;
  }
}

TEST(RecoveryTransform, BlursThenMapsAndKeepsTheType) {
  // A vertical edge, 0 left and 200 right: the blur spreads it symmetrically, a flat
  // area stays flat, and the gamma curve maps the blurred values.
  for (int type : {CV_8UC3, CV_8UC4}) {
    cv::Mat picture(40, 40, type, cv::Scalar::all(0));
    picture(cv::Rect(20, 0, 20, 40)).setTo(cv::Scalar::all(200));
    cv::Mat blurred, dark;
    transform_picture(picture, {2.f, 1.f}, 1.f, blurred);
    transform_picture(picture, {2.f, 1.6f}, 1.f, dark);
    ASSERT_EQ(blurred.type(), type);
    ASSERT_EQ(blurred.size(), picture.size());
    const auto at = [](const cv::Mat& m, int x) {
      return static_cast<int>(m.ptr(20)[x * m.channels()]);
    };
    EXPECT_EQ(at(blurred, 0), 0);
    EXPECT_EQ(at(blurred, 39), 200);
    EXPECT_GT(at(blurred, 19), 0);
    EXPECT_LT(at(blurred, 20), 200);
    EXPECT_NEAR(at(blurred, 19) + at(blurred, 20), 200, 1);
    const auto table = gamma_table(1.6f);
    for (int x : {0, 18, 19, 20, 21, 39}) EXPECT_EQ(at(dark, x), table[at(blurred, x)]) << x;
  }
}

TEST(RecoveryTransform, CopiesAreMadeAtTheSizeThePalmModelSeesThePictureAt) {
  struct Case {
    cv::Size picture, copy;
  };
  const Case cases[] = {
      {{1100, 700}, {192, 122}},  // the game's frame: 122.2 rows in the letterbox
      {{640, 480}, {192, 144}},   // exactly
      {{480, 640}, {144, 192}},   // tall
      {{192, 192}, {192, 192}},   // already the model's size
      {{100, 50}, {100, 50}},     // smaller: never enlarged
      {{999999, 40}, {192, 1}},   // a line in the letterbox: still one row
      {{40, 999999}, {1, 192}},   // and one column
      {{999999, 1}, {192, 1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(copy_size(c.picture, 192), c.copy) << c.picture;
  }
}

TEST(RecoveryTransform, ModelSizeCopyAveragesBlursAndMaps) {
  // Flat areas keep their value through the averaging, the sampling and the blur and are
  // then mapped by the gamma table; an edge half-way across the picture stays half-way
  // across the copy, smoothed by about the same 0.6 copy pixels whichever steps made it.
  const cv::Size pictures[] = {
      {1100, 700},  // halved twice, then sampled from 275x175
      {800, 600},   // halved twice, then sampled from 200x150
      {768, 576},   // halved twice to the copy's size exactly
      {1366, 768},  // halved once to odd sides, then averaged from 683x384
      {1280, 720},  // halved twice, then sampled from 320x180
  };
  for (const cv::Size& size : pictures) {
    for (int type : {CV_8UC3, CV_8UC4}) {
      cv::Mat picture(size, type, cv::Scalar::all(40));
      picture(cv::Rect(size.width / 2, 0, size.width / 2, size.height)).setTo(cv::Scalar::all(200));
      cv::Mat plain, dark;
      model_size_copy(picture, {0.6f, 1.f}, 192, plain);
      model_size_copy(picture, {0.6f, 1.6f}, 192, dark);
      ASSERT_EQ(plain.type(), type);
      ASSERT_EQ(plain.size(), copy_size(size, 192)) << size;
      ASSERT_EQ(dark.size(), plain.size());
      const int row = plain.rows / 2;
      const auto at = [row](const cv::Mat& m, int x) {
        return static_cast<int>(m.ptr(row)[x * m.channels()]);
      };
      EXPECT_EQ(at(plain, 0), 40) << size;
      EXPECT_EQ(at(plain, 191), 200) << size;
      EXPECT_GT(at(plain, 95), 40) << size;  // the edge, smoothed over the copy pixels beside it
      EXPECT_LT(at(plain, 96), 200) << size;
      EXPECT_NEAR(at(plain, 95) + at(plain, 96), 240, 1) << size;
      const auto table = gamma_table(1.6f);
      for (int x : {0, 94, 95, 96, 97, 191}) EXPECT_EQ(at(dark, x), table[at(plain, x)]) << x;
    }
  }
}

TEST(RecoveryTransform, OddShapedPicturesAreTracked) {
  // A picture a million pixels long and 40 across fills one line of the palm model's
  // input: every copy is made from it at that size, so memory and time stay bounded by
  // the picture itself (a blur at its own size would need gigabytes). No hand is expected.
  for (const bool still : {true, false}) {
    TrackerOptions options;
    options.static_image_mode = still;
    HandTracker hands;
    ASSERT_TRUE(hands.load(options));
    for (const cv::Size size : {cv::Size(999999, 40), cv::Size(40, 999999)}) {
      const cv::Mat picture(size, CV_8UC3, cv::Scalar(90, 120, 150));
      for (int frame = 0; frame < (still ? 1 : 3); ++frame) {
        EXPECT_TRUE(hands.process(picture).empty()) << size << (still ? " still" : " video");
      }
    }
  }
}

// ---- boxes and checks

TEST(RecoveryBoxes, OverlapOfTheSmallerBox) {
  struct Case {
    PixelBox a, b;
    float overlap;
  };
  const Case cases[] = {
      {{0, 0, 10, 10}, {0, 0, 10, 10}, 1.f},      // the same box
      {{0, 0, 100, 100}, {40, 40, 50, 50}, 1.f},  // one holds the other, either way round
      {{40, 40, 50, 50}, {0, 0, 100, 100}, 1.f},
      {{0, 0, 10, 10}, {5, 0, 15, 10}, 0.5f},      // half of equal boxes
      {{0, 0, 100, 100}, {90, 0, 110, 20}, 0.5f},  // half of the small one, at the edge
      {{0, 0, 10, 10}, {10, 0, 20, 10}, 0.f},      // touching
      {{0, 0, 10, 10}, {20, 20, 30, 30}, 0.f},     // apart
      {{0, 0, 10, 10}, {5, 5, 5, 8}, 0.f},         // an empty box
      {{0, 0, 10, 10}, {8, 8, 4, 4}, 0.f},         // an inverted box
  };
  for (const Case& c : cases) {
    EXPECT_FLOAT_EQ(overlap_of_smaller(c.a, c.b), c.overlap)
        << c.b.x0 << "," << c.b.y0 << "," << c.b.x1 << "," << c.b.y1;
  }
}

TEST(RecoveryBoxes, MoreThanHalfOfTheSmallerBoxIsAHandHeld) {
  // Finds of no size: their boxes alone decide.
  const auto box = [](const PixelBox& b) {
    HandFind f;
    f.box = b;
    return f;
  };
  const std::vector<HandFind> held{box({0, 0, 100, 100}), box({300, 0, 400, 100})};
  EXPECT_TRUE(holds_same_hand(held, box({20, 20, 60, 60})));
  EXPECT_TRUE(holds_same_hand(held, box({320, 0, 420, 100})));   // 0.8 of the second
  EXPECT_FALSE(holds_same_hand(held, box({350, 0, 450, 100})));  // exactly half: another hand
  EXPECT_FALSE(holds_same_hand(held, box({150, 0, 250, 100})));  // between them
  EXPECT_FALSE(holds_same_hand({}, box({0, 0, 10, 10})));
}

TEST(RecoveryBoxes, LandmarkAndPalmBoxesInPixels) {
  HandLandmarks hand;
  for (int i = 0; i < 21; ++i) hand[i] = {0.5f, 0.5f, 0.f};
  hand[4] = {0.25f, 0.6f, 0.f};
  hand[12] = {0.55f, 0.1f, 0.f};
  const PixelBox b = landmark_box(hand, 800, 600);
  EXPECT_FLOAT_EQ(b.x0, 200.f);
  EXPECT_FLOAT_EQ(b.y0, 60.f);
  EXPECT_FLOAT_EQ(b.x1, 440.f);
  EXPECT_FLOAT_EQ(b.y1, 360.f);
  Detection palm;
  palm.xmin = 1, palm.ymin = 2, palm.xmax = 3, palm.ymax = 4;
  const PixelBox p = palm_box(palm);
  EXPECT_EQ(std::vector<float>({p.x0, p.y0, p.x1, p.y1}), std::vector<float>({1, 2, 3, 4}));
}

TEST(RecoveryChecksTest, BothPresencesMustReachTheirThresholds) {
  struct Case {
    float first, second;
    bool accepted;
  };
  const Case cases[] = {
      {0.5f, 0.9f, true},       {0.99f, 0.99f, true},  {0.49999f, 0.99f, false},
      {0.99f, 0.89999f, false}, {0.86f, 0.86f, false},  // the best face measured
      {0.0f, 0.95f, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(accepted_candidate(c.first, c.second), c.accepted) << c.first << " " << c.second;
  }
  RecoveryChecks loose;
  loose.second_presence = 0.8f;
  EXPECT_TRUE(accepted_candidate(0.86f, 0.86f, loose));
}

TEST(RecoveryChecksTest, ADismissedCropIsSkippedForASecondAtTheSamePlaceOnly) {
  const Region crop{200.f, 300.f, 100.f, 100.f, 0.2f};
  const auto moved = [&](float dx, float turn) {
    return Region{crop.cx + dx, crop.cy, crop.width, crop.height, crop.rotation + turn};
  };
  DismissedCandidates dismissed;
  dismissed.add(crop, 10);
  struct Case {
    Region region;
    int frame;
    bool held;
  };
  const int last = 10 + DismissedCandidates::frames - 1;
  const Case cases[] = {
      {crop, 10, true},
      {crop, last, true},
      {crop, last + 1, false},        // checked again after a while
      {moved(2.f, 0.f), 12, true},    // the jitter of a still object
      {moved(0.f, 0.02f), 12, true},  // about a degree
      {moved(10.f, 0.f), 12, false},  // a tenth of its size away: another crop
      {moved(0.f, 0.3f), 12, false},  // turned by 17 degrees
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dismissed.holds(c.region, c.frame), c.held)
        << "dx " << c.region.cx - crop.cx << " turn " << c.region.rotation - crop.rotation
        << " frame " << c.frame;
  }
  // Adding forgets the crops dismissed too long ago; clear forgets all.
  dismissed.add(moved(300.f, 0.f), last + 1);
  EXPECT_FALSE(dismissed.holds(crop, 10));
  EXPECT_TRUE(dismissed.holds(moved(300.f, 0.f), last + 1));
  dismissed.clear();
  EXPECT_FALSE(dismissed.holds(moved(300.f, 0.f), last + 1));
}

// ---- schedule

TEST(RecoveryPlan, WhichPassesEachDetectionFrameRuns) {
  struct Case {
    bool static_mode;
    int tracked, detection_frame, extra_turn;
    PassPlan plan;
  };
  const Case cases[] = {
      // A still picture: the published pass, then every extra pass from the first.
      {true, 0, 0, 0, {true, 0, 3}},
      {true, 0, 7, 5, {true, 0, 3}},
      // Video, nothing tracked: the published pass and the extra pass whose turn it is.
      {false, 0, 0, 0, {true, 0, 1}},
      {false, 0, 1, 1, {true, 1, 1}},
      {false, 0, 2, 2, {true, 2, 1}},
      {false, 0, 3, 3, {true, 0, 1}},
      // Video, a hand tracked: the published pass and an extra pass by turns.
      {false, 1, 4, 4, {true, 0, 0}},
      {false, 1, 5, 4, {false, 1, 1}},
      {false, 1, 6, 5, {true, 0, 0}},
      {false, 1, 7, 5, {false, 2, 1}},
  };
  for (const Case& c : cases) {
    const PassPlan p = plan_passes(c.static_mode, c.tracked, c.detection_frame, c.extra_turn);
    EXPECT_EQ(p.plain, c.plan.plain) << c.detection_frame;
    EXPECT_EQ(p.extra_passes, c.plan.extra_passes) << c.detection_frame;
    if (c.plan.extra_passes > 0) {
      EXPECT_EQ(p.first_extra, c.plan.first_extra) << c.detection_frame;
    }
  }
}

TEST(RecoveryPlan, VideoTurnsGoRoundAndResetStartsAgain) {
  HandRecovery recovery;
  std::vector<int> extras;
  std::vector<bool> plain;
  for (int tracked : {0, 0, 1, 1, 1, 1, 0}) {
    const PassPlan p = recovery.plan(false, tracked);
    plain.push_back(p.plain);
    extras.push_back(p.extra_passes > 0 ? p.first_extra : -1);
  }
  EXPECT_EQ(plain, std::vector<bool>({true, true, true, false, true, false, true}));
  EXPECT_EQ(extras, std::vector<int>({0, 1, -1, 2, -1, 0, 1}));
  recovery.reset();
  EXPECT_EQ(recovery.plan(false, 1).plain, true);
  EXPECT_EQ(recovery.plan(false, 0).first_extra, 0);
  // Still pictures neither use nor move the turns.
  EXPECT_EQ(recovery.plan(true, 0).first_extra, 0);
  EXPECT_EQ(recovery.plan(false, 0).first_extra, 1);
}

// ---- the rule against the published settings on the shared pictures

const std::string hands_dir = KV_HANDS_DIR;

bool data_present() {
  return std::ifstream(hands_dir + "/train/labels.tsv").good() &&
         std::ifstream(hands_dir + "/labels.tsv").good() &&
         std::ifstream(hands_dir + "/extras.tsv").good();
}

#define SKIP_WITHOUT_DATA()                                                                     \
  if (!data_present()) {                                                                        \
    KV_HANDS_MISSING() << "hand test data not found at " << hands_dir << " (set KV_HANDS_DIR)"; \
  }

// A still picture to track: its file, and the boxes to blank out before tracking.
struct Job {
  std::string path;
  std::vector<cv::Rect2f> blank;
};

// The hands of one picture with the published passes only and with recovery.
struct Outcome {
  int width = 0, height = 0;
  std::vector<HandLandmarks> published, recovered;
};

// Every job tracked in static mode with and without recovery, on a few threads of one
// tracker pair each (the pictures are independent).
std::vector<Outcome> track_all(const std::vector<Job>& jobs) {
  std::vector<Outcome> out(jobs.size());
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  const auto work = [&] {
    TrackerOptions options;
    options.static_image_mode = true;
    options.num_threads = 1;
    HandTracker with, without;
    options.recover_missed_hands = true;
    const bool ok_with = with.load(options);
    options.recover_missed_hands = false;
    if (!ok_with || !without.load(options)) return failed.store(true);
    for (std::size_t i; (i = next++) < jobs.size();) {
      cv::Mat rgb = hand_pictures::read_rgb(jobs[i].path);
      if (rgb.empty()) return failed.store(true);
      for (const cv::Rect2f& box : jobs[i].blank) {
        const cv::Rect inside = cv::Rect(box) & cv::Rect(0, 0, rgb.cols, rgb.rows);
        rgb(inside).setTo(cv::Scalar::all(128));
      }
      out[i] = {rgb.cols, rgb.rows, without.process(rgb), with.process(rgb)};
    }
  };
  const unsigned n = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < n; ++t) threads.emplace_back(work);
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(failed) << "a tracker did not load or a picture could not be read";
  return out;
}

// Largest distance in pixels between corresponding landmarks of the two hands.
double max_pixel_distance(const HandLandmarks& a, const HandLandmarks& b, int w, int h) {
  double worst = 0;
  for (int i = 0; i < 21; ++i) {
    worst = std::max(worst, std::hypot(static_cast<double>(a[i].x - b[i].x) * w,
                                       static_cast<double>(a[i].y - b[i].y) * h));
  }
  return worst;
}

// Every hand of the published passes is found with recovery too, first and in the same
// order, with the same landmarks: recovery only adds hands.
void expect_published_hands_kept(const Outcome& o, const std::string& name) {
  ASSERT_GE(o.recovered.size(), o.published.size()) << name;
  for (std::size_t k = 0; k < o.published.size(); ++k) {
    EXPECT_LE(max_pixel_distance(o.published[k], o.recovered[k], o.width, o.height), 0.01)
        << name << " hand " << k;
  }
}

// The files of extras.tsv (file, source, licence, hands, description) with no hand.
std::vector<std::string> pictures_without_hands() {
  std::vector<std::string> files;
  std::ifstream in(hands_dir + "/extras.tsv");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::vector<std::string> cells;
    std::stringstream row(line);
    for (std::string cell; std::getline(row, cell, '\t');) cells.push_back(cell);
    if (cells.size() >= 4 && cells[3] == "0") files.push_back(cells[0]);
  }
  return files;
}

// Labelled hands found and finger counts right as the game counts them.
struct Tally {
  int hands = 0, found = 0, counted = 0;
  void add(const hand_pictures::Label& l, const std::vector<HandLandmarks>& found_hands, int w,
           int h) {
    ++hands;
    const HandLandmarks* hand = hand_pictures::hand_in(l.box, found_hands, w, h);
    if (!hand) return;
    ++found;
    if (hand_pictures::game_finger_count(*hand) == l.fingers) ++counted;
  }
  std::string figure(int of_what) const {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%d/%d = %.3f", of_what, hands,
                  hands ? static_cast<double>(of_what) / hands : 0.0);
    return buf;
  }
};

TEST(RecoveredHands, MoreOfTheTrainHandsFoundNoNewHandsWhereThereAreNone) {
  SKIP_WITHOUT_DATA();
  const auto train = hand_pictures::read_labels(hands_dir + "/train/labels.tsv");
  const auto webcam = hand_pictures::read_labels(hands_dir + "/labels.tsv");
  const auto empty = pictures_without_hands();
  ASSERT_EQ(empty.size(), 8u);
  // Each labelled frame once, then every picture of images/ that is not one.
  std::vector<Job> jobs;
  std::map<std::string, std::size_t> index;
  const auto add = [&](const std::string& path) {
    if (index.emplace(path, jobs.size()).second) jobs.push_back({path, {}});
  };
  for (const auto& l : train) add(hands_dir + "/train/images/" + l.file);
  const std::size_t train_frames = jobs.size();
  for (const auto& l : webcam) add(hands_dir + "/images/" + l.file);
  std::ifstream extras(hands_dir + "/extras.tsv");
  std::string line;
  std::getline(extras, line);
  while (std::getline(extras, line)) add(hands_dir + "/images/" + line.substr(0, line.find('\t')));
  ASSERT_EQ(train_frames, 298u);
  ASSERT_EQ(jobs.size(), 298u + 79u);

  const std::vector<Outcome> out = track_all(jobs);
  for (std::size_t i = 0; i < jobs.size(); ++i) expect_published_hands_kept(out[i], jobs[i].path);

  Tally train_published, train_recovered, webcam_published, webcam_recovered;
  for (const auto& l : train) {
    const Outcome& o = out[index[hands_dir + "/train/images/" + l.file]];
    train_published.add(l, o.published, o.width, o.height);
    train_recovered.add(l, o.recovered, o.width, o.height);
  }
  for (const auto& l : webcam) {
    const Outcome& o = out[index[hands_dir + "/images/" + l.file]];
    webcam_published.add(l, o.published, o.width, o.height);
    webcam_recovered.add(l, o.recovered, o.width, o.height);
  }
  int false_published = 0, false_recovered = 0;
  for (const std::string& file : empty) {
    const Outcome& o = out[index[hands_dir + "/images/" + file]];
    false_published += static_cast<int>(o.published.size());
    false_recovered += static_cast<int>(o.recovered.size());
    EXPECT_EQ(o.recovered.size(), o.published.size()) << "a new hand in " << file;
  }
  std::printf("                              published          with recovery\n");
  std::printf("train hands found             %-18s %s\n",
              train_published.figure(train_published.found).c_str(),
              train_recovered.figure(train_recovered.found).c_str());
  std::printf("train finger counts right     %-18s %s\n",
              train_published.figure(train_published.counted).c_str(),
              train_recovered.figure(train_recovered.counted).c_str());
  std::printf("webcam hands found            %-18s %s\n",
              webcam_published.figure(webcam_published.found).c_str(),
              webcam_recovered.figure(webcam_recovered.found).c_str());
  std::printf("webcam finger counts right    %-18s %s\n",
              webcam_published.figure(webcam_published.counted).c_str(),
              webcam_recovered.figure(webcam_recovered.counted).c_str());
  std::printf("hands on the 8 without hands  %-18d %d\n", false_published, false_recovered);

  ASSERT_EQ(train_recovered.hands, 323);
  EXPECT_GE(train_recovered.found, 317) << "recall below 0.98";
  EXPECT_EQ(webcam_recovered.found, webcam_recovered.hands);
  EXPECT_GE(train_recovered.counted, train_published.counted);
  EXPECT_GE(webcam_recovered.counted, webcam_published.counted);
  EXPECT_EQ(false_recovered, false_published);
}

TEST(RecoveredHands, NoNewHandsWithTheLabelledHandsBlankedOut) {
  SKIP_WITHOUT_DATA();
  // The train frames with every labelled hand covered in grey (its box grown by a sixth
  // each way, as the boxes are tight): what is left, faces, arms, rooms, is what extra
  // passes find falsely. Their checks must leave no new hand on any of them.
  const auto train = hand_pictures::read_labels(hands_dir + "/train/labels.tsv");
  std::vector<Job> jobs;
  std::map<std::string, std::size_t> index;
  for (const auto& l : train) {
    const std::string path = hands_dir + "/train/images/" + l.file;
    if (index.emplace(path, jobs.size()).second) jobs.push_back({path, {}});
    const float gx = l.box.width / 6, gy = l.box.height / 6;
    jobs[index[path]].blank.push_back(
        {l.box.x - gx, l.box.y - gy, l.box.width + 2 * gx, l.box.height + 2 * gy});
  }
  ASSERT_EQ(jobs.size(), 298u);
  const std::vector<Outcome> out = track_all(jobs);
  int published = 0, recovered = 0;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    expect_published_hands_kept(out[i], jobs[i].path);
    EXPECT_EQ(out[i].recovered.size(), out[i].published.size()) << "a new hand in " << jobs[i].path;
    published += static_cast<int>(out[i].published.size());
    recovered += static_cast<int>(out[i].recovered.size());
  }
  std::printf("hands on 298 blanked frames   %-18d %d\n", published, recovered);
}

// ---- video mode

// Hands found on each of `frames` by a video-mode tracker with or without recovery.
std::vector<std::vector<HandLandmarks>> track_video(const std::vector<cv::Mat>& frames,
                                                    bool recover) {
  TrackerOptions options;
  options.recover_missed_hands = recover;
  HandTracker hands;
  std::vector<std::vector<HandLandmarks>> out;
  if (!hands.load(options)) {
    ADD_FAILURE() << "the tracker did not load";
    return out;
  }
  for (const cv::Mat& f : frames) out.push_back(hands.process(f));
  return out;
}

TEST(RecoveredHandsInVideo, TheClipIsTrackedAsWithoutRecovery) {
  SKIP_WITHOUT_DATA();
  // Two hands on most frames, none on frames 30-34: recovery runs on those five frames and
  // on the frame the hands come back, and must change nothing.
  std::vector<cv::Mat> frames;
  for (int f = 0; f < 45; ++f) {
    char name[64];
    std::snprintf(name, sizeof name, "/sequence/frame_%03d.jpg", f);
    frames.push_back(hand_pictures::read_rgb(hands_dir + name));
    ASSERT_FALSE(frames.back().empty()) << name;
  }
  const auto with = track_video(frames, true), without = track_video(frames, false);
  ASSERT_EQ(with.size(), frames.size());
  ASSERT_EQ(without.size(), frames.size());
  for (std::size_t f = 0; f < frames.size(); ++f) {
    ASSERT_EQ(with[f].size(), without[f].size()) << "frame " << f;
    for (std::size_t k = 0; k < with[f].size(); ++k) {
      EXPECT_LE(max_pixel_distance(with[f][k], without[f][k], frames[f].cols, frames[f].rows), 0.01)
          << "frame " << f << " hand " << k;
    }
  }
}

TEST(RecoveredHandsInVideo, AMissedHandIsFoundByTheExtraPassesInTurnAndFollowed) {
  SKIP_WITHOUT_DATA();
  // Frames the published pass finds no hand in, held still: the fist of 15_pic00006 comes
  // back on every extra pass, the one-finger hand of 3_pic00044 only on the darkened one,
  // the third in turn. Once found, a hand is tracked on every later frame.
  struct Case {
    std::string file;
    int first_frame;
  };
  for (const Case& c : {Case{"15_pic00006.jpg", 0}, Case{"3_pic00044.jpg", 2}}) {
    const cv::Mat rgb = hand_pictures::read_rgb(hands_dir + "/train/images/" + c.file);
    ASSERT_FALSE(rgb.empty()) << c.file;
    const std::vector<cv::Mat> frames(6, rgb);
    const auto with = track_video(frames, true), without = track_video(frames, false);
    ASSERT_EQ(with.size(), frames.size());
    for (std::size_t f = 0; f < frames.size(); ++f) {
      EXPECT_EQ(without[f].size(), 0u) << c.file << " frame " << f;
      EXPECT_EQ(with[f].size(), static_cast<int>(f) >= c.first_frame ? 1u : 0u)
          << c.file << " frame " << f;
    }
  }
}

}  // namespace
}  // namespace tracker
