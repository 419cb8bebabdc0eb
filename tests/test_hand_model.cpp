// The hand and finger model: raised fingers, thumbs by side, fingertips in rectangles, the
// wrist line, upright hands; and the counting rule on real tracked hands.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "game_fixtures.h"
#include "hand_data.h"
#include "hand_manager.h"

using fixtures::Side;
using fixtures::upright_hand;

namespace {

// A finger with its base at row 550 (of 1100) and its tip `units` higher, at scale 1100.
Finger finger_lifted(double units) {
  // Parts 0 and 1 sit at the base and parts 2 and 3 at the tip, so one number sets the whole lift.
  const double base = 0.5;
  // Rows grow downwards, so a lift is subtracted: 75 units gives row 475 of 1100.
  const double tip = fixtures::exactly(550 - units, 1100);
  return Finger("index", {{{0.5, base, 0}, {0.5, base, 0}, {0.5, tip, 0}, {0.5, tip, 0}}});
}

}  // namespace

TEST(FingerTest, RaisedOnlyWhenTipStandsMoreThan75UnitsAboveBase) {
  struct Case {
    double units;
    bool raised;
  };
  // The limit itself is folded and 75.01 is raised, which pins a strict comparison. The lift is
  // signed: -100 puts the tip at row 650, below the base, and must not count as a distance of 100.
  for (const Case& c : {Case{75, false}, Case{75.01, true}, Case{74.99, false}, Case{132, true},
                        Case{0, false}, Case{-100, false}}) {
    const Finger finger = finger_lifted(c.units);
    EXPECT_EQ(finger.fold_state(), c.raised) << c.units << " units";
  }
}

TEST(FingerTest, RowsAreScaledBy1100NotByTheFrameHeight) {
  // 0.08 of the picture's height: 88 units at scale 1100, only 56 at 700.
  const Finger finger("ring", {{{0.3, 0.6, 0}, {0.3, 0.58, 0}, {0.3, 0.55, 0}, {0.3, 0.52, 0}}});
  // 88 passes the limit of 75 and 56 would not, so this holds only if the scale ignores the frame
  // height.
  EXPECT_TRUE(finger.fold_state());
}

TEST(FingerTest, UpdateReplacesAllFourParts) {
  Finger finger = finger_lifted(10);
  ASSERT_FALSE(finger.fold_state());
  // The lift goes from 10 to 100 units, across the limit, so the result changes only if the new
  // parts are really read. The type is not one of the parts and must survive.
  finger.update(finger_lifted(100).parts);
  EXPECT_TRUE(finger.fold_state());
  EXPECT_EQ(finger.type, "index");
}

TEST(FingerTest, LocalPositionScalesXAndYAndKeepsZUnrounded) {
  const Finger finger = finger_lifted(0);
  const PixelPosition p = finger.calculate_local_position({0.5004, 0.25, -0.3}, {1100, 700});
  // 0.5004 * 1100 is 550.44; rounding to whole pixels would give 550 and fail here.
  EXPECT_DOUBLE_EQ(p.x, 550.44);
  EXPECT_DOUBLE_EQ(p.y, 175.0);
  EXPECT_DOUBLE_EQ(p.z, -0.3);
  // A second size shows that the scale comes from the argument and not from the fixed 1100 used
  // for folding.
  const PixelPosition q = finger.calculate_local_position({0.5, 0.5, 0}, {640, 480});
  EXPECT_DOUBLE_EQ(q.x, 320.0);
  EXPECT_DOUBLE_EQ(q.y, 240.0);
}

TEST(ThumbTest, SamePoseIsRaisedOnALeftHandAndFoldedOnARightOne) {
  struct Case {
    double tip_x;
    bool left_raised;
    bool right_raised;
  };
  // The joint below the tip is at x = 0.5.
  for (const Case& c :
       {Case{0.55, true, false}, Case{0.45, false, true}, Case{0.5, false, false}}) {
    // Only the tip's x changes between cases. A thumb is judged sideways, by its tip against the
    // joint below it.
    const std::array<Landmark, 4> parts{
        {{0.4, 0.8, 0}, {0.45, 0.7, 0}, {0.5, 0.6, 0}, {c.tip_x, 0.55, 0}}};
    // A left thumb is raised with its tip to the right of the joint, a right thumb with its tip to
    // the left. At equal x both are folded, so the comparison is strict each way.
    EXPECT_EQ(Thumb("left", parts).fold_state(), c.left_raised) << c.tip_x;
    EXPECT_EQ(Thumb("right", parts).fold_state(), c.right_raised) << c.tip_x;
  }
}

TEST(ThumbTest, IsAFingerThatOverridesFoldState) {
  // Raised as a thumb (tip right of the joint) although its tip is level with its base.
  const std::array<Landmark, 4> parts{
      {{0.4, 0.6, 0}, {0.45, 0.6, 0}, {0.5, 0.6, 0}, {0.55, 0.6, 0}}};
  const Thumb thumb("left", parts);
  // The call goes through the base type on purpose: without virtual dispatch it would use the
  // finger rule, see no lift and return false.
  const Finger& as_finger = thumb;
  EXPECT_TRUE(as_finger.fold_state());
  EXPECT_FALSE(Finger("left", parts).fold_state());
}

TEST(HandTest, BuildsItsFingersFromTheLayout) {
  HandLandmarkList l;
  // Every landmark gets its own x, y and z, so a finger built from the wrong indices shows up.
  for (int i = 0; i < 21; ++i) l[i] = {i / 100.0, i / 50.0, -i / 10.0};
  const Hand hand("right", l);
  EXPECT_EQ(hand.type, "right");
  EXPECT_EQ(hand.wrist.x, l[0].x);
  // The pointers must lead to this hand's own members, in the order thumb to pinky.
  const std::array<const Finger*, 5> expected{&hand.thumb, &hand.index, &hand.middle, &hand.ring,
                                              &hand.pinky};
  // The thumb carries the side of the hand as its type, since its folding rule depends on the
  // side.
  const std::array<std::string, 5> names{"right", "index", "middle", "ring", "pinky"};
  for (int k = 0; k < 5; ++k) {
    EXPECT_EQ(hand.fingers[k], expected[k]);
    EXPECT_EQ(hand.fingers[k]->type, names[k]);
    // Landmark 0 is the wrist and each finger takes the next four: the ring finger, k = 3, takes
    // 13 to 16.
    for (int j = 0; j < 4; ++j) EXPECT_EQ(hand.fingers[k]->parts[j].y, l[1 + 4 * k + j].y);
  }
  for (int i = 0; i < 21; ++i) EXPECT_EQ(hand.landmark[i].z, l[i].z);
}

TEST(HandTest, CountsRaisedFingers) {
  for (Side side : {Side::left, Side::right}) {
    for (int n = 0; n <= 5; ++n) {
      EXPECT_EQ(Hand(side == Side::left ? "left" : "right", upright_hand(side, n)).count_fingers(),
                n)
          << n << (side == Side::left ? " left" : " right");
    }
  }
}

TEST(HandTest, FiveAndZeroOnALeftHand) {
  // Thumb tip right of its joint and four tips far above their bases: 5.
  EXPECT_EQ(Hand("left", upright_hand(Side::left, 5)).count_fingers(), 5);
  // Thumb tip left of its joint and every other tip at most 75 units above its base: 0.
  HandLandmarkList l = upright_hand(Side::left, 5);
  l[4].x = l[3].x - 0.01;
  // These are the bases of the four fingers other than the thumb; the tip is three landmarks
  // further on, so 5 pairs with 8.
  for (int first : {5, 9, 13, 17}) l[first + 3].y = l[first].y - 75.0 / 1100;
  EXPECT_EQ(Hand("left", l).count_fingers(), 0);
}

TEST(HandTest, UpdateTakesTheNewFrameAndKeepsTheSide) {
  // The starting hand differs from the next frame in side, raised fingers and wrist position, so a
  // field left over from the old frame is noticed.
  Hand hand("left", upright_hand(Side::left, 0, 0.3, 0.9));
  const HandLandmarkList next = upright_hand(Side::right, 4, 0.6, 0.8);
  hand.update_fingers(next);
  EXPECT_EQ(hand.type, "left");
  EXPECT_EQ(hand.thumb.type, "left");
  EXPECT_EQ(hand.wrist.x, 0.6);
  EXPECT_EQ(hand.landmark[20].y, next[20].y);
  EXPECT_EQ(hand.pinky.parts[3].y, next[20].y);
  EXPECT_EQ(hand.thumb.parts[0].x, next[1].x);
  // Four fingers raised, and the folded thumb of a right hand reads as raised on a left one.
  EXPECT_EQ(hand.count_fingers(), 5);
}

TEST(HandTest, CopiesUseTheirOwnFingers) {
  const Hand original("left", upright_hand(Side::left, 5));
  // A hand holds pointers to its own fingers. Copying them member by member would leave the copy
  // pointing into the original.
  Hand copy = original;
  copy.index.update({{{0.5, 0.5, 0}, {0.5, 0.5, 0}, {0.5, 0.5, 0}, {0.5, 0.5, 0}}});  // folded
  EXPECT_EQ(copy.count_fingers(), 4);
  EXPECT_EQ(original.count_fingers(), 5);
  EXPECT_EQ(copy.fingers[1], &copy.index);

  // Assignment is separate from copy construction. The target starts with the other side and one
  // raised finger, so "left" and 5 can only come from the original.
  Hand assigned("right", upright_hand(Side::right, 1));
  assigned = original;
  EXPECT_EQ(assigned.type, "left");
  EXPECT_EQ(assigned.fingers[0], &assigned.thumb);
  EXPECT_EQ(assigned.count_fingers(), 5);
}

TEST(HandTest, TipInsideRectangleIsStrictOnAllFourEdges) {
  const ScreenRect rect{{40, 20}, {220, 80}};
  // The tips below land exactly on the edges.
  for (double x : {40.0, 220.0}) ASSERT_EQ(fixtures::first_at_or_after(x, 1100) * 1100, x);
  // If a tip missed its edge through rounding, the edge cases below would prove nothing, so the
  // test stops here.
  for (double y : {20.0, 80.0}) ASSERT_EQ(fixtures::first_at_or_after(y, 700) * 700, y);
  struct Case {
    double x, y;
    bool inside;
  };
  // Each edge is tried on the line and half a pixel inside it: x = 40 is outside, 40.5 is inside.
  for (const Case& c :
       {Case{130, 50, true}, Case{40, 50, false}, Case{40.5, 50, true}, Case{220, 50, false},
        Case{219.5, 50, true}, Case{130, 20, false}, Case{130, 20.5, true}, Case{130, 80, false},
        Case{130, 79.5, true}, Case{30, 50, false}, Case{130, 90, false}}) {
    HandLandmarkList l = upright_hand(Side::left, 0, 0.5, 0.9);
    // Only the index tip is moved, so the expected result follows this one point.
    l[8] = {fixtures::first_at_or_after(c.x, 1100), fixtures::first_at_or_after(c.y, 700), 0};
    EXPECT_EQ(Hand("left", l).tip_above(rect, {1100, 700}), c.inside) << c.x << ", " << c.y;
  }
}

TEST(HandTest, AnyFingertipCountsIncludingTheThumb) {
  const ScreenRect rect{{880, 20}, {1060, 80}};
  for (int tip : {4, 8, 12, 16, 20}) {
    HandLandmarkList l = upright_hand(Side::right, 5, 0.5, 0.9);
    // This is the centre of the rectangle, (970, 50).
    l[tip] = {970.0 / 1100, 50.0 / 700, 0};
    EXPECT_TRUE(Hand("right", l).tip_above(rect, {1100, 700})) << "tip " << tip;
  }
  // A landmark that is not a tip does not count.
  HandLandmarkList l = upright_hand(Side::right, 5, 0.5, 0.9);
  // Landmark 7 is the index joint next to the tip, put at the same centre point that counts for a
  // tip.
  l[7] = {970.0 / 1100, 50.0 / 700, 0};
  EXPECT_FALSE(Hand("right", l).tip_above(rect, {1100, 700}));
}

TEST(HandTest, TipsAreScaledByTheScreenSizeGiven) {
  HandLandmarkList l = upright_hand(Side::left, 0, 0.5, 0.9);
  l[8] = {0.1, 0.1, 0};  // (110, 70) at 1100x700, (64, 48) at 640x480
  const Hand hand("left", l);
  EXPECT_TRUE(hand.tip_above({{100, 60}, {120, 80}}, {1100, 700}));
  EXPECT_FALSE(hand.tip_above({{100, 60}, {120, 80}}, {640, 480}));
  // The same tip, now at (64, 48), falls inside once the rectangle is placed for the smaller
  // screen.
  EXPECT_TRUE(hand.tip_above({{60, 40}, {70, 50}}, {640, 480}));
}

TEST(HandTest, WristAboveIsStrict) {
  using fixtures::exactly;
  struct Case {
    double wrist_y;  // normalised
    double limit;
    double screen_height;
    bool above;
  };
  // No double lands exactly on row 450 of 700, so that bound is taken from both sides.
  for (const Case& c :
       {Case{exactly(449, 700), 450, 700, true},
        Case{fixtures::last_before(450, 700), 450, 700, true},
        Case{fixtures::first_at_or_after(450, 700), 450, 700, false}, Case{0.5625, 450, 800, false},
        Case{exactly(699, 700), 700, 700, true}, Case{1.0, 700, 700, false},
        Case{0.5, 551, 1100, true}, Case{0.5, 349, 700, false}}) {
    const Hand hand("left", upright_hand(Side::left, 0, 0.5, c.wrist_y));
    // The wrist row is wrist_y times the screen height: 0.5625 * 800 is exactly 450 and not above
    // 450, while 0.5 * 1100 = 550 is above 551.
    EXPECT_EQ(hand.wrist_above(c.limit, c.screen_height), c.above)
        << c.wrist_y << " x " << c.screen_height << " vs " << c.limit;
  }
}

TEST(HandTest, UprightNeedsEveryFingerLandmarkAtOrAboveTheWrist) {
  EXPECT_TRUE(Hand("left", upright_hand(Side::left, 3)).hand_straight());
  for (int i = 1; i < 21; ++i) {
    // A fresh hand each time, so that landmark i alone can break the rule.
    HandLandmarkList l = upright_hand(Side::left, 3);
    l[i].y = l[0].y + 0.001;
    EXPECT_FALSE(Hand("left", l).hand_straight()) << "landmark " << i << " below the wrist";
    l[i].y = l[0].y;
    EXPECT_TRUE(Hand("left", l).hand_straight()) << "landmark " << i << " level with the wrist";
  }
}

TEST(HandTest, UprightNeedsTheWristWithin200UnitsOfTheMiddleTip) {
  struct Case {
    double offset_units;  // wrist x minus middle tip x, at scale 1100
    bool upright;
  };
  for (const Case& c : {Case{0, true}, Case{199, true}, Case{-199, true}, Case{200, false},
                        Case{-200, false}, Case{250, false}}) {
    HandLandmarkList l = upright_hand(Side::left, 3);
    l[0].x = 0.5;
    // The wrist is at 550, so an offset of 200 puts the middle tip at 350. The limit is strict and
    // holds to both sides: 199 and -199 pass, 200 and -200 do not.
    l[12].x = fixtures::exactly(550 - c.offset_units, 1100);
    EXPECT_EQ(Hand("left", l).hand_straight(), c.upright) << c.offset_units;
  }
}

TEST(HandTest, WellCentredButWithALandmarkBelowTheWristIsNotUpright) {
  HandLandmarkList l = upright_hand(Side::right, 5);
  // With no sideways offset, only the rule on heights can reject this hand.
  l[12].x = l[0].x;
  l[17].y = 0.95;  // pinky base below the wrist at 0.9
  EXPECT_FALSE(Hand("right", l).hand_straight());
}

// Real hands: the reference tracker's landmarks for the labelled webcam frames, filed and
// counted as the game does (on the mirrored picture).
namespace {

struct LabelledHand {
  int count;
  // In pixels of the picture as stored, before mirroring.
  cv::Rect box;
};

// The fourth tab-separated column lists hands as count@x0,y0,x1,y1, split by semicolons:
// 3@10,20,110,220 is three fingers in a box 100 wide and 200 high.
std::map<std::string, std::vector<LabelledHand>> read_labels(const std::string& path) {
  std::map<std::string, std::vector<LabelledHand>> labels;
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string file, width, height, hands;
    std::getline(fields, file, '\t');
    std::getline(fields, width, '\t');
    std::getline(fields, height, '\t');
    std::getline(fields, hands, '\t');
    std::istringstream items(hands);
    std::string item;
    while (std::getline(items, item, ';')) {
      int count = 0, x0 = 0, y0 = 0, x1 = 0, y1 = 0;
      // An item that does not yield all five numbers is skipped. A file with no valid item gets no
      // entry in the map.
      if (std::sscanf(item.c_str(), "%d@%d,%d,%d,%d", &count, &x0, &y0, &x1, &y1) == 5) {
        labels[file].push_back({count, cv::Rect(cv::Point(x0, y0), cv::Point(x1, y1))});
      }
    }
  }
  return labels;
}

// Per picture of reference.jsonl: its width and height and the landmarks of each hand.
struct ReferencePicture {
  std::string file;
  int width = 0;
  int height = 0;
  std::vector<HandLandmarkList> hands;
};

// Picks the needed fields out of each line by text search rather than by parsing the JSON, so it
// relies on this layout of keys and brackets.
std::vector<ReferencePicture> read_reference(const std::string& path) {
  std::vector<ReferencePicture> pictures;
  std::ifstream in(path);
  std::string line;
  const std::regex image(R"re("image":\s*"images/([^"]+)")re");
  const std::regex width(R"re("width":\s*(\d+))re");
  const std::regex height(R"re("height":\s*(\d+))re");
  const std::regex number(R"re(-?\d+(\.\d+)?([eE][-+]?\d+)?)re");
  while (std::getline(in, line)) {
    ReferencePicture picture;
    std::smatch m;
    if (!std::regex_search(line, m, image)) continue;
    picture.file = m[1];
    if (std::regex_search(line, m, width)) picture.width = std::stoi(m[1]);
    if (std::regex_search(line, m, height)) picture.height = std::stoi(m[1]);
    size_t at = 0;
    while ((at = line.find("\"landmarks\":", at)) != std::string::npos) {
      const size_t end = line.find("]]", at);
      // 12 is the length of the key with its quotes and colon; the block runs from there to the
      // brackets that close the nested list.
      const std::string block = line.substr(at + 12, end - at - 12);
      std::vector<double> values;
      for (auto it = std::sregex_iterator(block.begin(), block.end(), number);
           it != std::sregex_iterator(); ++it) {
        values.push_back(std::stod(it->str()));
      }
      // 21 landmarks of x, y and z make 63 numbers; a block of another size is dropped.
      if (values.size() == 63) {
        HandLandmarkList hand;
        for (int i = 0; i < 21; ++i)
          hand[i] = {values[3 * i], values[3 * i + 1], values[3 * i + 2]};
        picture.hands.push_back(hand);
      }
      // Continues after this block to find the next hand on the same line.
      at = end;
    }
    pictures.push_back(picture);
  }
  return pictures;
}

}  // namespace

TEST(HandTest, CountsTheLabelledFingersOfRealHands) {
  const std::string dir = KV_HANDS_DIR;
  if (!std::ifstream(dir + "/labels.tsv") || !std::ifstream(dir + "/reference.jsonl")) {
    KV_HANDS_MISSING() << "hand test data not found in " << dir;
  }
  const auto labels = read_labels(dir + "/labels.tsv");
  const auto pictures = read_reference(dir + "/reference.jsonl");
  ASSERT_FALSE(labels.empty());
  HandManager manager;
  int labelled = 0, matched = 0, right = 0;
  for (const ReferencePicture& picture : pictures) {
    const auto found = labels.find(picture.file);
    if (found == labels.end()) continue;
    for (const LabelledHand& label : found->second) {
      ++labelled;
      // Taken by value because it is mirrored below; another label of the same picture must still
      // see the stored landmarks.
      for (HandLandmarkList hand : picture.hands) {
        double cx = 0, cy = 0;
        for (const Landmark& l : hand) {
          // Adds up to the mean of the 21 landmarks in pixels, which decides whether the hand
          // belongs to the label's box.
          cx += l.x * picture.width / 21;
          cy += l.y * picture.height / 21;
        }
        if (!label.box.contains(cv::Point(static_cast<int>(cx), static_cast<int>(cy)))) continue;
        ++matched;
        for (Landmark& l : hand) l.x = 1 - l.x;  // the game sees the mirrored picture
        manager.file_hands({hand});
        // Just one hand was filed, so it is in the first slot or else in the second.
        const Hand& filed =
            manager.hand_objects[0] ? *manager.hand_objects[0] : *manager.hand_objects[1];
        if (filed.count_fingers() == label.count) ++right;
        // A label takes the first hand that fits, so matched cannot exceed labelled.
        break;
      }
    }
  }
  // Fixed totals, so that missing labels or unmatched hands fail the test instead of shrinking the
  // sample behind the 80.
  EXPECT_EQ(labelled, 81);
  EXPECT_EQ(matched, 81);
  // The reference figure for this rule on these landmarks is 80 of 81.
  EXPECT_GE(right, 80) << right << " of " << labelled << " counts right";
  RecordProperty("counts_right", right);
}
