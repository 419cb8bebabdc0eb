// Pure pre- and post-processing of the hand tracker on fixed values.
#include <gtest/gtest.h>

#include <cmath>

#include "anchors.h"
#include "detection.h"
#include "detection_schedule.h"
#include "hand_region.h"
#include "landmark_projection.h"
#include "letterbox.h"

namespace tracker {
namespace {

constexpr float pi = 3.14159265358979f;

Detection box(float xmin, float ymin, float xmax, float ymax, float score = 1.f) {
  Detection d;
  d.xmin = xmin;
  d.ymin = ymin;
  d.xmax = xmax;
  d.ymax = ymax;
  d.score = score;
  return d;
}

// ---- anchors

TEST(PalmAnchors, CountAndGridOrder) {
  const auto& a = palm_anchors();
  ASSERT_EQ(a.size(), 2016u);
  struct Case {
    int index;
    float x, y;
  };
  const Case cases[] = {
      {0, 0.5f / 24, 0.5f / 24},      {1, 0.5f / 24, 0.5f / 24},    // 2 per cell at stride 8
      {2, 1.5f / 24, 0.5f / 24},      {47, 23.5f / 24, 0.5f / 24},  // along the first row
      {48, 0.5f / 24, 1.5f / 24},     {1151, 23.5f / 24, 23.5f / 24},
      {1152, 0.5f / 12, 0.5f / 12},   {1157, 0.5f / 12, 0.5f / 12},  // 6 per cell at stride 16
      {1158, 1.5f / 12, 0.5f / 12},   {1152 + 6 * 12, 0.5f / 12, 1.5f / 12},
      {2015, 11.5f / 12, 11.5f / 12},
  };
  for (const Case& c : cases) {
    EXPECT_FLOAT_EQ(a[c.index].x, c.x) << c.index;
    EXPECT_FLOAT_EQ(a[c.index].y, c.y) << c.index;
  }
}

TEST(PalmAnchors, OnlyConsecutiveEqualStridesShareAGrid) {
  EXPECT_EQ(ssd_anchors(64, {8, 16, 32}, 0.5f).size(), 8u * 8 * 2 + 4 * 4 * 2 + 2 * 2 * 2);
  EXPECT_EQ(ssd_anchors(64, {16, 8, 16}, 0.5f).size(), 4u * 4 * 2 + 8 * 8 * 2 + 4 * 4 * 2);
  const auto a = ssd_anchors(32, {16}, 0.f);
  ASSERT_EQ(a.size(), 8u);
  EXPECT_FLOAT_EQ(a[2].x, 0.5f);  // offset 0 puts centres on cell corners
  EXPECT_FLOAT_EQ(a[2].y, 0.f);
}

// ---- decoding

TEST(PalmDecoding, ScoreIsClippedSigmoid) {
  EXPECT_FLOAT_EQ(clipped_sigmoid(0.f), 0.5f);
  EXPECT_NEAR(clipped_sigmoid(2.f), 0.880797f, 1e-6f);
  EXPECT_EQ(clipped_sigmoid(1000.f), clipped_sigmoid(100.f));
  EXPECT_EQ(clipped_sigmoid(-1000.f), clipped_sigmoid(-100.f));
  EXPECT_FALSE(std::isnan(clipped_sigmoid(-1e30f)));
}

TEST(PalmDecoding, BoxAndKeypointsRelativeToAnchorInInputPixels) {
  const std::vector<Anchor> anchors = {{0.25f, 0.75f}, {0.5f, 0.5f}};
  float rows[2 * palm_values] = {};
  float* r = rows;
  r[0] = 19.2f;  // centre x: +0.1
  r[1] = -9.6f;  // centre y: -0.05
  r[2] = 38.4f;  // width 0.2
  r[3] = 19.2f;  // height 0.1
  r[4 + 2 * 6] = 96.f;
  r[5 + 2 * 6] = 192.f;
  const float logits[2] = {0.f, -0.01f};  // exactly 0.5 is kept, just below is not
  const auto found = decode_palms(rows, logits, anchors, 192.f, 0.5f);
  ASSERT_EQ(found.size(), 1u);
  const Detection& d = found[0];
  EXPECT_FLOAT_EQ(d.xmin, 0.25f);
  EXPECT_FLOAT_EQ(d.xmax, 0.45f);
  EXPECT_FLOAT_EQ(d.ymin, 0.65f);
  EXPECT_FLOAT_EQ(d.ymax, 0.75f);
  EXPECT_FLOAT_EQ(d.keypoints[0].x, 0.25f);
  EXPECT_FLOAT_EQ(d.keypoints[0].y, 0.75f);
  EXPECT_FLOAT_EQ(d.keypoints[6].x, 0.75f);
  EXPECT_FLOAT_EQ(d.keypoints[6].y, 1.75f);
  EXPECT_FLOAT_EQ(d.score, 0.5f);
}

// ---- suppression

TEST(BoxIou, Cases) {
  struct Case {
    Detection a, b;
    float iou;
  };
  const Case cases[] = {
      {box(0, 0, 1, 1), box(0, 0, 1, 1), 1.f},     {box(0, 0, 1, 1), box(2, 2, 3, 3), 0.f},
      {box(0, 0, 1, 1), box(1, 0, 2, 1), 0.f},  // touching edges
      {box(0, 0, 2, 1), box(1, 0, 3, 1), 1.f / 3}, {box(0, 0, 2, 2), box(0, 0, 1, 1), 0.25f},
      {box(0, 0, 0, 0), box(0, 0, 1, 1), 0.f},
  };
  for (const Case& c : cases) {
    EXPECT_FLOAT_EQ(box_iou(c.a, c.b), c.iou);
    EXPECT_FLOAT_EQ(box_iou(c.b, c.a), c.iou);
  }
}

TEST(WeightedNms, OverlappingBoxesAreAveragedByScore) {
  Detection a = box(0, 0, 1, 1, 0.6f);
  Detection b = box(0.1f, 0, 1.1f, 1, 0.9f);
  a.keypoints[2] = {1.f, 2.f};
  b.keypoints[2] = {2.f, 4.f};
  const auto kept = weighted_nms({a, b}, 0.3f);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_FLOAT_EQ(kept[0].xmin, 0.06f);  // (0 * 0.6 + 0.1 * 0.9) / 1.5
  EXPECT_FLOAT_EQ(kept[0].xmax, 1.06f);
  EXPECT_FLOAT_EQ(kept[0].ymax, 1.f);
  EXPECT_FLOAT_EQ(kept[0].keypoints[2].x, 1.6f);
  EXPECT_FLOAT_EQ(kept[0].keypoints[2].y, 3.2f);
  EXPECT_FLOAT_EQ(kept[0].score, 0.9f);  // the best one's score, not the mean
}

TEST(WeightedNms, SeparateBoxesStayBestFirst) {
  // IoU 0.25 is below the threshold: no merging.
  const auto kept = weighted_nms({box(0, 0, 1, 1, 0.5f), box(0, 0, 2, 2, 0.8f)}, 0.3f);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_FLOAT_EQ(kept[0].score, 0.8f);
  EXPECT_FLOAT_EQ(kept[0].xmax, 2.f);
  EXPECT_FLOAT_EQ(kept[1].score, 0.5f);
  EXPECT_FLOAT_EQ(kept[1].xmax, 1.f);
}

TEST(WeightedNms, OnlyBoxesOverlappingTheBestAreAbsorbed) {
  // b overlaps both a and c, a and c do not overlap: a absorbs b, c stays alone.
  const Detection a = box(0, 0, 1, 1, 0.9f);
  const Detection b = box(0.3f, 0, 1.3f, 1, 0.8f);
  const Detection c = box(0.9f, 0, 1.9f, 1, 0.7f);
  const auto kept = weighted_nms({c, b, a}, 0.3f);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_FLOAT_EQ(kept[0].score, 0.9f);
  EXPECT_NEAR(kept[0].xmin, 0.3f * 0.8f / 1.7f, 1e-6f);
  EXPECT_FLOAT_EQ(kept[1].xmin, 0.9f);
}

TEST(WeightedNms, EmptyAndDegenerateInputs) {
  EXPECT_TRUE(weighted_nms({}, 0.3f).empty());
  // A zero-area best box overlaps nothing; suppression goes on with the others.
  const auto kept =
      weighted_nms({box(5, 5, 5, 5, 0.9f), box(0, 0, 1, 1, 0.8f), box(0, 0, 1, 1.1f, 0.7f)}, 0.3f);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_FLOAT_EQ(kept[0].xmin, 5.f);
  EXPECT_FLOAT_EQ(kept[1].score, 0.8f);
}

// ---- letterbox

TEST(Letterbox, FitsCentredWithoutRounding) {
  struct Case {
    int w, h;
    float scale, ox, oy;
  };
  const Case cases[] = {
      {800, 600, 0.24f, 0.f, 24.f},
      {600, 800, 0.24f, 24.f, 0.f},
      {100, 100, 1.92f, 0.f, 0.f},
      {1100, 700, 192.f / 1100, 0.f, (192.f - 700 * 192.f / 1100) / 2},  // 34.909...
  };
  for (const Case& c : cases) {
    const Letterbox b = fit_letterbox(c.w, c.h, 192);
    EXPECT_EQ(b.size, 192);
    EXPECT_FLOAT_EQ(b.scale, c.scale) << c.w << "x" << c.h;
    EXPECT_FLOAT_EQ(b.offset_x, c.ox) << c.w << "x" << c.h;
    EXPECT_FLOAT_EQ(b.offset_y, c.oy) << c.w << "x" << c.h;
  }
}

TEST(Letterbox, RemovalGivesPicturePixels) {
  const Letterbox b = fit_letterbox(800, 600, 192);
  Detection d = box(0.5f, 0.5f, 1.f, 168.f / 192);
  d.keypoints[0] = {0.f, 24.f / 192};
  const Detection p = remove_letterbox(d, b);
  EXPECT_FLOAT_EQ(p.xmin, 400.f);
  EXPECT_FLOAT_EQ(p.ymin, 300.f);
  EXPECT_FLOAT_EQ(p.xmax, 800.f);
  EXPECT_FLOAT_EQ(p.ymax, 600.f);
  EXPECT_NEAR(p.keypoints[0].x, 0.f, 1e-4f);
  EXPECT_NEAR(p.keypoints[0].y, 0.f, 1e-4f);
  EXPECT_FLOAT_EQ(p.score, d.score);
}

// ---- hand regions

TEST(Radians, NormalisedIntoMinusPiToPi) {
  struct Case {
    float in, out;
  };
  const Case cases[] = {{0.f, 0.f},
                        {1.f, 1.f},
                        {pi, -pi},
                        {-pi, -pi},
                        {1.5f * pi, -0.5f * pi},
                        {-1.5f * pi, 0.5f * pi},
                        {4.f * pi + 0.5f, 0.5f}};
  for (const Case& c : cases) EXPECT_NEAR(normalize_radians(c.in), c.out, 1e-5f) << c.in;
}

TEST(RegionFromPalm, RotationShiftSquareAndScale) {
  // A 100 x 60 palm box centred at (150, 150); the hand points the way from the wrist
  // (keypoint 0) to the middle-finger base (keypoint 2).
  struct Case {
    cv::Point2f wrist, middle;
    float rotation, cx, cy;
  };
  const Case cases[] = {
      {{150, 170}, {150, 130}, 0.f, 150.f, 120.f},      // up: shifted up by 0.5 x 60
      {{130, 150}, {170, 150}, pi / 2, 180.f, 150.f},   // right
      {{150, 130}, {150, 170}, -pi, 150.f, 180.f},      // down
      {{170, 150}, {130, 150}, -pi / 2, 120.f, 150.f},  // left
      {{150, 150},
       {160, 140},
       pi / 4,
       150.f + 30 * std::sqrt(0.5f),
       150.f - 30 * std::sqrt(0.5f)},  // up and right
  };
  for (const Case& c : cases) {
    Detection palm = box(100, 120, 200, 180);
    palm.keypoints[0] = c.wrist;
    palm.keypoints[2] = c.middle;
    const Region r = region_from_palm(palm);
    EXPECT_NEAR(r.rotation, c.rotation, 1e-5f);
    EXPECT_NEAR(r.cx, c.cx, 1e-3f);
    EXPECT_NEAR(r.cy, c.cy, 1e-3f);
    EXPECT_FLOAT_EQ(r.width, 260.f);  // longer side 100 x 2.6
    EXPECT_FLOAT_EQ(r.height, 260.f);
  }
}

TEST(BoundingRegion, RotatedRectangleAroundPoints) {
  // The corners of a 4 x 2 rectangle centred at (10, 20) and turned by each angle, with
  // a point inside that must not matter.
  for (float angle : {0.f, 0.5f, -2.f}) {
    const float c = std::cos(angle), s = std::sin(angle);
    std::vector<cv::Point2f> points;
    for (const cv::Point2f q : {cv::Point2f(-2, -1), cv::Point2f(2, -1), cv::Point2f(2, 1),
                                cv::Point2f(-2, 1), cv::Point2f(0.5f, 0.2f)}) {
      points.push_back({10 + c * q.x - s * q.y, 20 + s * q.x + c * q.y});
    }
    const Region r = bounding_region(points, angle);
    EXPECT_NEAR(r.cx, 10.f, 1e-4f) << angle;
    EXPECT_NEAR(r.cy, 20.f, 1e-4f) << angle;
    EXPECT_NEAR(r.width, 4.f, 1e-4f) << angle;
    EXPECT_NEAR(r.height, 2.f, 1e-4f) << angle;
    EXPECT_EQ(r.rotation, angle);
  }
  // Measured at a quarter turn, the same 4 x 2 box is 2 wide and 4 high.
  const Region turned = bounding_region({{8, 19}, {12, 21}}, pi / 2);
  EXPECT_NEAR(turned.width, 2.f, 1e-4f);
  EXPECT_NEAR(turned.height, 4.f, 1e-4f);
}

// An upright hand in a 200 x 100 picture, given in pixels; the tips are far off because
// the region ignores them.
std::array<cv::Point2f, 21> upright_hand_pixels() {
  std::array<cv::Point2f, 21> p;
  p.fill({100.f, 0.f});
  p[0] = {100, 90};
  p[1] = {85, 80};
  p[2] = {80, 70};
  p[3] = {78, 60};
  p[5] = {90, 50};
  p[6] = {90, 40};
  p[9] = {100, 50};
  p[10] = {100, 38};
  p[13] = {110, 50};
  p[14] = {110, 40};
  p[17] = {120, 55};
  p[18] = {122, 45};
  return p;
}

HandLandmarks normalised(const std::array<cv::Point2f, 21>& p, int w, int h) {
  HandLandmarks hand;
  for (int i = 0; i < 21; ++i) hand[i] = {p[i].x / w, p[i].y / h, 0.f};
  return hand;
}

TEST(RegionFromLandmarks, UprightHand) {
  const Region r = region_from_landmarks(normalised(upright_hand_pixels(), 200, 100), 200, 100);
  // Bounds x 78..122, y 38..90: centre (100, 64), height 52 -> shifted up 5.2, side 104.
  EXPECT_NEAR(r.rotation, 0.f, 1e-5f);
  EXPECT_NEAR(r.cx, 100.f, 1e-3f);
  EXPECT_NEAR(r.cy, 58.8f, 1e-3f);
  EXPECT_NEAR(r.width, 104.f, 1e-3f);
  EXPECT_NEAR(r.height, 104.f, 1e-3f);
}

TEST(RegionFromLandmarks, TurnsWithTheHand) {
  // The same hand turned about (60, 40) by each angle gives the same region turned alike.
  const cv::Point2f pivot(60, 40);
  const Region upright =
      region_from_landmarks(normalised(upright_hand_pixels(), 200, 100), 200, 100);
  for (float angle : {0.3f, pi / 2, -2.f, 3.f}) {
    const float c = std::cos(angle), s = std::sin(angle);
    const auto turn = [&](cv::Point2f q) {
      const cv::Point2f d = q - pivot;
      return pivot + cv::Point2f(c * d.x - s * d.y, s * d.x + c * d.y);
    };
    auto p = upright_hand_pixels();
    for (auto& q : p) q = turn(q);
    const Region r = region_from_landmarks(normalised(p, 200, 100), 200, 100);
    const cv::Point2f centre = turn({upright.cx, upright.cy});
    EXPECT_NEAR(r.rotation, normalize_radians(angle), 1e-4f) << angle;
    EXPECT_NEAR(r.cx, centre.x, 1e-3f) << angle;
    EXPECT_NEAR(r.cy, centre.y, 1e-3f) << angle;
    EXPECT_NEAR(r.width, upright.width, 1e-3f) << angle;
  }
}

TEST(RegionIou, RotatedRectangles) {
  const Region unit{0.f, 0.f, 1.f, 1.f, 0.f};
  struct Case {
    Region other;
    float iou;
  };
  const float octagon = 2.f * (std::sqrt(2.f) - 1.f);  // unit square and itself at 45 degrees
  const Case cases[] = {
      {unit, 1.f},
      {{0.f, 0.f, 1.f, 1.f, pi / 2}, 1.f},
      {{0.f, 0.f, 1.f, 1.f, pi / 4}, octagon / (2.f - octagon)},
      {{1.f, 0.f, 2.f, 1.f, 0.f}, 0.5f / 2.5f},
      {{5.f, 5.f, 1.f, 1.f, 0.3f}, 0.f},
      {{0.f, 0.f, 0.f, 0.f, 0.f}, 0.f},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(region_iou(unit, c.other), c.iou, 1e-4f);
    EXPECT_NEAR(region_iou(c.other, unit), c.iou, 1e-4f);
  }
}

// ---- projection

TEST(LandmarkProjection, CropPixelsBackToThePicture) {
  // Landmark 0 at the crop centre, 1 at its top-left corner, 2 at its right edge's middle.
  float raw[63] = {};
  raw[0] = 112.f;
  raw[1] = 112.f;
  raw[2] = 22.4f;  // 22.4 / 224 / 0.4 = 0.25 region widths
  raw[6] = 224.f;
  raw[7] = 112.f;
  struct Case {
    float rotation;
    cv::Point2f corner, right;
  };
  const Case cases[] = {
      {0.f, {50, 100}, {150, 150}},
      {pi / 2, {150, 100}, {100, 200}},  // the crop's top-left lands top right
      {-pi, {150, 200}, {50, 150}},
  };
  for (const Case& c : cases) {
    const Region region{100.f, 150.f, 100.f, 100.f, c.rotation};
    const HandLandmarks hand = project_landmarks(raw, region, 224, 400, 300);
    EXPECT_FLOAT_EQ(hand[0].x, 0.25f);
    EXPECT_FLOAT_EQ(hand[0].y, 0.5f);
    EXPECT_FLOAT_EQ(hand[0].z, 0.25f * 100 / 400);
    EXPECT_NEAR(hand[1].x * 400, c.corner.x, 1e-3f) << c.rotation;
    EXPECT_NEAR(hand[1].y * 300, c.corner.y, 1e-3f) << c.rotation;
    EXPECT_NEAR(hand[2].x * 400, c.right.x, 1e-3f) << c.rotation;
    EXPECT_NEAR(hand[2].y * 300, c.right.y, 1e-3f) << c.rotation;
  }
}

// ---- scheduling

TEST(DetectionSchedule, EveryFrameWhileThereIsRoomForAHand) {
  struct Case {
    int tracked, max_hands;
    bool detect;
  };
  const Case cases[] = {
      {0, 2, true},   // nothing tracked
      {1, 2, true},   // room for a second hand
      {2, 2, false},  // all tracked: never
      {3, 2, false}, {0, 1, true}, {1, 1, false}, {3, 4, true}, {0, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(should_detect_palms(c.tracked, c.max_hands), c.detect)
        << c.tracked << " of " << c.max_hands;
  }
}

}  // namespace
}  // namespace tracker
