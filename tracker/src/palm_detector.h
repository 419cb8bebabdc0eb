#pragma once
// Palm detection on a whole picture.

#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <utility>
#include <vector>

#include "detection.h"
#include "model_stage.h"
#include "tracker/hand_types.h"

namespace tracker {

class PalmDetector {
 public:
  // Loads the built-in palm model of `complexity`; false with `error` set on failure.
  bool load(ModelComplexity complexity, std::shared_ptr<model::ThreadPool> pool, std::string* error,
            model::InferencePath inference = model::InferencePath::automatic);
  // The model `other` holds (loaded) on `pool`, sharing its weights where its inference
  // path can, to run at the same time as `other`.
  bool load_twin(const PalmDetector& other, std::shared_ptr<model::ThreadPool> pool,
                 std::string* error) {
    return stage_.load_twin(other.stage_, std::move(pool), error);
  }

  // Palms in `rgb` scoring at least `min_score`, in picture pixels, best first.
  std::vector<Detection> detect(const cv::Mat& rgb, float min_score);

  // Side of the square model input in pixels (0 before loading).
  int input_size() const { return stage_.input_size(); }

 private:
  ModelStage stage_;
};

}  // namespace tracker
