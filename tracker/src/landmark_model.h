#pragma once
// The hand-landmark model on one hand region.

#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <utility>

#include "hand_region.h"
#include "model_stage.h"
#include "tracker/hand_types.h"

namespace tracker {

struct LandmarkResult {
  HandLandmarks landmarks{};  // normalised to the picture
  float presence = 0.f;       // probability that the region holds a hand
};

class LandmarkModel {
 public:
  // Loads the built-in landmark model of `complexity`; false with `error` set on failure.
  bool load(ModelComplexity complexity, std::shared_ptr<model::ThreadPool> pool, std::string* error,
            model::InferencePath inference = model::InferencePath::automatic);
  // The model `other` holds (loaded) on `pool`, sharing its weights where its inference
  // path can, to run at the same time as `other`.
  bool load_twin(const LandmarkModel& other, std::shared_ptr<model::ThreadPool> pool,
                 std::string* error) {
    return stage_.load_twin(other.stage_, std::move(pool), error);
  }

  // Landmarks of the hand in `region` of `rgb`; presence 0 if the model failed to run.
  LandmarkResult run(const cv::Mat& rgb, const Region& region);

 private:
  ModelStage stage_;
};

}  // namespace tracker
