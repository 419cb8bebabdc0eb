// The tracker against the reference tracker's output on the shared hand pictures and clip,
// and against the labelled finger counts of the webcam frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "hand_data.h"
#include "hand_manager.h"
#include "hand_pictures.h"
#include "model/cpu_features.h"
#include "same_hand.h"
#include "test_json.h"
#include "tracker/hand_tracker.h"

namespace {

using hand_pictures::game_finger_count;
using hand_pictures::hand_in;
using hand_pictures::read_rgb;

// KV_HANDS_DIR must expand to a string literal when this is compiled. The folder has no trailing
// slash here, so each use adds its own.
const std::string hands_dir = KV_HANDS_DIR;

// One line of a reference file. The width and height are those recorded in the file, and they turn
// the normalised landmarks in `hands` into pixels.
struct Picture {
  std::string name;  // file name without folder
  std::string path;  // full path
  int width = 0, height = 0;
  std::vector<tracker::HandLandmarks> hands;
};

// Looks only for the two reference files. A missing picture or .tsv file gets past this check and
// shows up as a failure in the test that reads it.
bool data_present() {
  return std::ifstream(hands_dir + "/reference.jsonl").good() &&
         std::ifstream(hands_dir + "/reference_sequence.jsonl").good();
}

// A macro, so that it expands in the test body and KV_HANDS_MISSING acts on the test itself rather
// than on a helper function. Each test that reads the data puts it first, before it touches any
// reference entry.
#define SKIP_WITHOUT_DATA()                                                                     \
  if (!data_present()) {                                                                        \
    KV_HANDS_MISSING() << "hand test data not found at " << hands_dir << " (set KV_HANDS_DIR)"; \
  }

// The pictures of a reference file, each picture's path resolved under `folder`.
std::vector<Picture> read_reference(const std::string& file, const std::string& folder) {
  std::vector<Picture> out;
  std::ifstream in(hands_dir + "/" + file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    test_json::Value v;
    if (!test_json::Reader(line).parse(v)) {
      // ADD_FAILURE marks the test as failed without returning, so the remaining lines are still
      // read and the returned list lacks only the malformed ones.
      ADD_FAILURE() << "malformed line in " << file;
      continue;
    }
    Picture p;
    const std::string image = v["image"].string;
    // Keeps what follows the last slash: "a/b/c.jpg" gives "c.jpg". Without a slash, find_last_of
    // returns npos, and npos + 1 wraps to 0, which keeps the whole string.
    p.name = image.substr(image.find_last_of('/') + 1);
    p.path = hands_dir + "/" + folder + p.name;
    p.width = static_cast<int>(v["width"].number);
    p.height = static_cast<int>(v["height"].number);
    for (const auto& h : v["hands"].array) {
      tracker::HandLandmarks lm;
      for (int i = 0; i < 21; ++i) {
        const auto& q = h["landmarks"][i];
        // The numbers are stored as the file gives them, x and y still as fractions of the picture
        // size. Conversion to pixels waits until errors are measured.
        lm[i] = {static_cast<float>(q[0].number), static_cast<float>(q[1].number),
                 static_cast<float>(q[2].number)};
      }
      p.hands.push_back(lm);
    }
    out.push_back(p);
  }
  return out;
}

// Mean distance in picture pixels between corresponding landmarks.
double mean_pixel_error(const tracker::HandLandmarks& a, const tracker::HandLandmarks& b, int w,
                        int h) {
  double sum = 0;
  // x and y are scaled separately before the distance is taken, because a picture need not be
  // square: a difference of 0.01 in x alone is 4 pixels in a picture 400 wide. z is not compared.
  for (int i = 0; i < 21; ++i) sum += std::hypot((a[i].x - b[i].x) * w, (a[i].y - b[i].y) * h);
  return sum / 21;
}

// For each reference hand, the error of the closest hand found not matched before;
// reference hands with no hand left to match are skipped.
std::vector<double> matched_errors(const std::vector<tracker::HandLandmarks>& reference,
                                   const std::vector<tracker::HandLandmarks>& found, int w, int h) {
  std::vector<double> errors;
  std::vector<bool> used(found.size(), false);
  // Matching is greedy in the order of the reference hands: an earlier one may take a found hand
  // that a later one is closer to. Surplus found hands leave no trace in the result, so the number
  // of hands has to be tested separately.
  for (const auto& r : reference) {
    int best = -1;
    double best_error = 0;
    for (std::size_t k = 0; k < found.size(); ++k) {
      if (used[k]) continue;
      const double e = mean_pixel_error(r, found[k], w, h);
      // `best < 0` accepts the first unused hand whatever its error. The strict comparison keeps
      // the earlier hand on a tie.
      if (best < 0 || e < best_error) best = static_cast<int>(k), best_error = e;
    }
    if (best < 0) continue;
    used[best] = true;
    errors.push_back(best_error);
  }
  return errors;
}

// The value below which `fraction` of `values` lie (nearest rank).
double quantile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  // Ranks count from 1 and indices from 0. With 5 values, fraction 0.5 gives ceil(2.5) = 3, so
  // index 2, the middle one; 0.95 gives ceil(4.75) = 5, so index 4, the largest.
  const std::size_t rank = static_cast<std::size_t>(std::ceil(fraction * values.size()));
  return values[std::min(values.size() - 1, rank == 0 ? 0 : rank - 1)];
}

void expect_close_to_reference(const std::vector<double>& errors, const std::string& what) {
  // A fatal assertion leaves only this function, so the calling test would carry on after it. It
  // also keeps an empty list away from quantile and from the dereference of max_element.
  ASSERT_FALSE(errors.empty());
  const double median = quantile(errors, 0.5), p95 = quantile(errors, 0.95);
  std::cout << what << ": " << errors.size() << " hands, mean landmark error median " << median
            << " px, 95% " << p95 << " px, worst "
            << *std::max_element(errors.begin(), errors.end()) << " px\n";
  // Half of the hands must be within 1 pixel and 95% within 3. The worst hand is only printed, so
  // a few outliers do not fail the test.
  EXPECT_LE(median, 1.0) << what;
  EXPECT_LE(p95, 3.0) << what;
}

// Options for the tracker on `path`, in video mode unless `still`.
tracker::TrackerOptions options_on(model::InferencePath path, bool still = false) {
  tracker::TrackerOptions options;
  options.static_image_mode = still;
  options.inference = path;
  return options;
}

bool path_available(model::InferencePath path) {
  return path != model::InferencePath::avx2 || model::engine_kernels_supported();
}

// Every picture of reference.jsonl with the reference's hands.
const std::vector<Picture>& reference_pictures() {
  // Read on the first call and shared by all later ones, so call it only after data_present() has
  // succeeded: an empty list would be kept for the rest of the run.
  static const std::vector<Picture> pictures = read_reference("reference.jsonl", "images/");
  return pictures;
}

using Found = std::map<std::string, std::vector<tracker::HandLandmarks>>;

// The hands a static-mode tracker on `path` finds in each reference picture, computed once.
const Found& found_on(model::InferencePath path) {
  static std::map<model::InferencePath, Found> found;
  if (found.count(path)) return found[path];
  Found& f = found[path];
  tracker::HandTracker hands;
  std::string error;
  EXPECT_TRUE(hands.load(options_on(path, true), &error)) << error;
  for (const Picture& p : reference_pictures()) {
    const cv::Mat rgb = read_rgb(p.path);
    EXPECT_FALSE(rgb.empty()) << p.path;
    EXPECT_EQ(rgb.cols, p.width) << p.name;
    EXPECT_EQ(rgb.rows, p.height) << p.name;
    f[p.name] = hands.process(rgb);
  }
  return f;
}

// The reference pictures and the hands found in them on each inference path.
class StaticPictures : public ::testing::TestWithParam<model::InferencePath> {
 protected:
  void SetUp() override {
    if (!data_present()) return;
    if (!path_available(GetParam()))
      GTEST_SKIP() << "the engine's kernels do not run on this processor";
    pictures_ = reference_pictures();
    found_ = found_on(GetParam());
  }

  std::vector<Picture> pictures_;
  // A copy of the cached result, not a reference: the tests index it with operator[], which needs
  // a non-const map and inserts an empty entry for an unknown name.
  Found found_;
};

TEST_P(StaticPictures, SameHandCountAsReference) {
  SKIP_WITHOUT_DATA();
  ASSERT_EQ(pictures_.size(), 79u);
  int same = 0;
  for (const Picture& p : pictures_) {
    const std::size_t found = found_[p.name].size();
    if (found == p.hands.size()) {
      ++same;
    } else {
      std::cout << p.name << ": " << found << " hands, reference " << p.hands.size() << "\n";
    }
  }
  // At most 2 of the 79 pictures may differ in hand count; each one that does is printed above.
  EXPECT_GE(same, 77);
}

TEST_P(StaticPictures, NoHandWhereThereIsNone) {
  SKIP_WITHOUT_DATA();
  // extras.tsv: file, source, licence, hands, description.
  std::ifstream in(hands_dir + "/extras.tsv");
  std::string line;
  // Drops the header row.
  std::getline(in, line);
  int empty_pictures = 0;
  while (std::getline(in, line)) {
    std::vector<std::string> cells;
    std::stringstream row(line);
    for (std::string cell; std::getline(row, cell, '\t');) cells.push_back(cell);
    // The hands column is compared as text, so only a cell of exactly "0" marks a picture without
    // hands. Rows with fewer than four cells are skipped.
    if (cells.size() < 4 || cells[3] != "0") continue;
    ++empty_pictures;
    const auto ref = std::find_if(pictures_.begin(), pictures_.end(),
                                  [&](const Picture& p) { return p.name == cells[0]; });
    ASSERT_NE(ref, pictures_.end()) << cells[0];
    // The bound is the reference's own count, not zero: where the reference reports a hand in an
    // empty picture, the tracker may do so too.
    EXPECT_LE(found_[cells[0]].size(), ref->hands.size()) << cells[0];
  }
  // Without this count, an unreadable or changed extras.tsv would let the test pass with nothing
  // compared.
  EXPECT_EQ(empty_pictures, 8);
}

TEST_P(StaticPictures, LandmarksCloseToReference) {
  SKIP_WITHOUT_DATA();
  std::vector<double> errors;
  for (const Picture& p : pictures_) {
    const auto e = matched_errors(p.hands, found_[p.name], p.width, p.height);
    errors.insert(errors.end(), e.begin(), e.end());
  }
  expect_close_to_reference(errors, "pictures");
}

TEST_P(StaticPictures, LabelledWebcamHandsFoundAndCounted) {
  SKIP_WITHOUT_DATA();
  const auto labels = hand_pictures::read_labels(hands_dir + "/labels.tsv");
  // There are 81 labels but only 79 pictures, so some pictures carry more than one label, told
  // apart by the box.
  ASSERT_EQ(labels.size(), 81u);
  int ours_right = 0, reference_right = 0;
  for (const hand_pictures::Label& l : labels) {
    const auto ref = std::find_if(pictures_.begin(), pictures_.end(),
                                  [&](const Picture& p) { return p.name == l.file; });
    ASSERT_NE(ref, pictures_.end()) << l.file;
    const auto* ours = hand_in(l.box, found_[l.file], ref->width, ref->height);
    const auto* theirs = hand_in(l.box, ref->hands, ref->width, ref->height);
    EXPECT_NE(ours, nullptr) << "labelled hand not found in " << l.file;
    // A labelled hand that was not found also counts as a wrong finger count, because the tally
    // needs a non-null pointer.
    if (ours && game_finger_count(*ours) == l.fingers) ++ours_right;
    if (theirs && game_finger_count(*theirs) == l.fingers) ++reference_right;
  }
  std::cout << "finger counts as labelled: " << ours_right << " of " << labels.size()
            << " (reference " << reference_right << ")\n";
  // The bar is the reference's tally, not the full number of labels, since the reference may
  // miscount some hands itself.
  EXPECT_GE(ours_right, reference_right);
}

// Two hands of one picture are never taken for one: on every picture and clip frame where
// the reference finds two, neither sign of one hand holds between them.
TEST(ReferenceHands, TwoHandsOfOnePictureAreNeverOneHand) {
  SKIP_WITHOUT_DATA();
  int pairs = 0;
  for (const auto& [file, folder] :
       {std::pair<const char*, const char*>{"reference.jsonl", "images/"},
        {"reference_sequence.jsonl", "sequence/"}}) {
    for (const Picture& p : read_reference(file, folder)) {
      for (std::size_t i = 0; i < p.hands.size(); ++i) {
        for (std::size_t k = i + 1; k < p.hands.size(); ++k) {
          ++pairs;
          EXPECT_FALSE(tracker::same_hand(tracker::hand_find(p.hands[i], p.width, p.height),
                                          tracker::hand_find(p.hands[k], p.width, p.height)))
              << p.name << ", hands " << i << " and " << k;
        }
      }
    }
  }
  EXPECT_EQ(pairs, 22 + 40);
}

// ---- video mode on the clip

class Clip : public ::testing::TestWithParam<model::InferencePath> {
 protected:
  void SetUp() override {
    if (!path_available(GetParam()))
      GTEST_SKIP() << "the engine's kernels do not run on this processor";
  }
};

// Keeps the order of the reference, so frames[f] belongs to reference[f].
std::vector<cv::Mat> clip_frames(const std::vector<Picture>& reference) {
  std::vector<cv::Mat> frames;
  for (const Picture& p : reference) frames.push_back(read_rgb(p.path));
  return frames;
}

TEST_P(Clip, TrackedLostAndFoundAgainLikeTheReference) {
  SKIP_WITHOUT_DATA();
  const auto reference = read_reference("reference_sequence.jsonl", "sequence/");
  ASSERT_EQ(reference.size(), 45u);
  tracker::HandTracker hands;
  std::string error;
  ASSERT_TRUE(hands.load(options_on(GetParam()), &error)) << error;
  std::vector<double> errors;
  const auto frames = clip_frames(reference);
  for (std::size_t f = 0; f < frames.size(); ++f) {
    ASSERT_FALSE(frames[f].empty()) << reference[f].path;
    const auto found = hands.process(frames[f]);
    // Two hands drifting in frames 0-29 and 35-44, none in 30-34.
    const std::size_t expected = (f >= 30 && f < 35) ? 0 : 2;
    // The count in the reference is asserted, as a different clip would make the rest pointless.
    // The tracker's own count is only expected, so later frames are still checked after a miss.
    ASSERT_EQ(reference[f].hands.size(), expected) << "frame " << f;
    EXPECT_EQ(found.size(), expected) << "frame " << f;
    // Frames 30 to 34 add no errors, as the reference has no hands to match there.
    const auto e =
        matched_errors(reference[f].hands, found, reference[f].width, reference[f].height);
    errors.insert(errors.end(), e.begin(), e.end());
  }
  expect_close_to_reference(errors, "clip");
}

TEST_P(Clip, SecondHandFoundOnTheFrameItComesIntoView) {
  SKIP_WITHOUT_DATA();
  // The right half of the first frames is blacked out, hiding one hand: the tracker
  // follows the other, and palm detection, which runs while there is room for another
  // hand, finds the hidden one on the first frame that shows it.
  const auto reference = read_reference("reference_sequence.jsonl", "sequence/");
  ASSERT_GE(reference.size(), 30u);
  auto frames = clip_frames(reference);
  // Frames 0 to 6 are covered, so frame 7 is the first to show both hands.
  const int uncovered = 7;
  for (int f = 0; f < uncovered; ++f) {
    cv::Mat& m = frames[f];
    // A cv::Mat region shares its pixels with the frame, so this writes into frames[f].
    // Subtracting the halved width reaches the right edge for odd widths too: 5 columns give a
    // region from column 2, 3 wide.
    m(cv::Rect(m.cols / 2, 0, m.cols - m.cols / 2, m.rows)).setTo(cv::Scalar::all(0));
  }
  tracker::HandTracker hands;
  ASSERT_TRUE(hands.load(options_on(GetParam())));
  int first_two = -1;
  // Stops before frame 30, where the clip goes without hands.
  for (int f = 0; f < 30; ++f) {
    const std::size_t n = hands.process(frames[f]).size();
    if (f < uncovered) {
      EXPECT_EQ(n, 1u) << "frame " << f;
    } else if (n == 2 && first_two < 0) {
      first_two = f;
    }
    // From the frame where both are first found, neither may be lost again.
    if (first_two >= 0) {
      EXPECT_EQ(n, 2u) << "frame " << f;
    }
  }
  // first_two is still -1 if two hands were never found together, which fails here as well.
  EXPECT_EQ(first_two, uncovered);
}

TEST_P(Clip, ResetForgetsTrackedHands) {
  SKIP_WITHOUT_DATA();
  const auto reference = read_reference("reference_sequence.jsonl", "sequence/");
  ASSERT_GE(reference.size(), 31u);
  const cv::Mat with_hands = read_rgb(reference[0].path);
  // Same size and type as the picture, so only the content changes between the calls.
  const cv::Mat black(with_hands.size(), CV_8UC3, cv::Scalar::all(0));
  tracker::HandTracker hands;
  ASSERT_TRUE(hands.load(options_on(GetParam())));
  EXPECT_EQ(hands.process(with_hands).size(), 2u);
  EXPECT_EQ(hands.process(black).size(), 0u);
  hands.reset();
  EXPECT_EQ(hands.process(with_hands).size(), 2u);
}

// The largest mean landmark distance in pixels between corresponding hands of two lists
// found in a w x h picture, or -1 if they differ in number.
double largest_shift(const std::vector<tracker::HandLandmarks>& a,
                     const std::vector<tracker::HandLandmarks>& b, int w, int h) {
  // Hands are paired by position, so a different order counts as a shift. Two empty lists give 0.
  // As -1 would pass an upper limit, callers also check that the result is not negative.
  if (a.size() != b.size()) return -1.0;
  double worst = 0.0;
  for (std::size_t k = 0; k < a.size(); ++k)
    worst = std::max(worst, mean_pixel_error(a[k], b[k], w, h));
  return worst;
}

// The project's kernels change nothing the tracker gives: on every picture and every clip
// frame they find as many hands as XNNPACK, with landmarks within a hundredth of a pixel
// of its own on average over each hand.
TEST(InferencePaths, Avx2FindsWhatXnnpackFinds) {
  SKIP_WITHOUT_DATA();
  if (!path_available(model::InferencePath::avx2))
    GTEST_SKIP() << "the engine's kernels do not run on this processor";
  constexpr double kMostPixels = 0.01;
  const Found& ours = found_on(model::InferencePath::avx2);
  const Found& theirs = found_on(model::InferencePath::xnnpack);
  for (const Picture& p : reference_pictures()) {
    const double shift = largest_shift(ours.at(p.name), theirs.at(p.name), p.width, p.height);
    EXPECT_GE(shift, 0.0) << p.name << ": " << ours.at(p.name).size() << " hands against "
                          << theirs.at(p.name).size();
    EXPECT_LE(shift, kMostPixels) << p.name;
  }
  const auto reference = read_reference("reference_sequence.jsonl", "sequence/");
  tracker::HandTracker a, b;
  ASSERT_TRUE(a.load(options_on(model::InferencePath::avx2)));
  ASSERT_TRUE(b.load(options_on(model::InferencePath::xnnpack)));
  for (std::size_t f = 0; f < reference.size(); ++f) {
    const cv::Mat frame = read_rgb(reference[f].path);
    const double shift = largest_shift(a.process(frame), b.process(frame), frame.cols, frame.rows);
    EXPECT_GE(shift, 0.0) << "clip frame " << f;
    EXPECT_LE(shift, kMostPixels) << "clip frame " << f;
  }
}

std::string path_name(const ::testing::TestParamInfo<model::InferencePath>& info) {
  return model::inference_path_name(info.param);
}

INSTANTIATE_TEST_SUITE_P(BothPaths, StaticPictures,
                         ::testing::Values(model::InferencePath::avx2,
                                           model::InferencePath::xnnpack),
                         path_name);
INSTANTIATE_TEST_SUITE_P(BothPaths, Clip,
                         ::testing::Values(model::InferencePath::avx2,
                                           model::InferencePath::xnnpack),
                         path_name);

}  // namespace
