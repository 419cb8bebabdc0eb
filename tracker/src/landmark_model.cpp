#include "landmark_model.h"

#include <utility>

#include "image_warp.h"
#include "landmark_projection.h"
#include "model/embedded_models.h"

namespace tracker {

namespace {
// Outputs in model order: screen landmarks (21 x 3), hand presence (already a
// probability: the model ends in a sigmoid), handedness, world landmarks.
constexpr int landmarks_output = 0;
constexpr int presence_output = 1;

ModelId model_id(ModelComplexity complexity) {
  return complexity == ModelComplexity::full ? ModelId::hand_landmark_full
                                             : ModelId::hand_landmark_lite;
}

bool fail(std::string* error, const std::string& sentence) {
  if (error) *error = sentence;
  return false;
}
}  // namespace

bool LandmarkModel::load(ModelComplexity complexity, std::shared_ptr<ThreadPool> pool,
                         std::string* error, InferencePath inference) {
  const EmbeddedModel model = embedded_model(model_id(complexity));
  if (!runner_.load(model.data, model.size, model.name, std::move(pool), error, inference))
    return false;
  const auto& in = runner_.inputs();
  const auto& out = runner_.outputs();
  if (in.size() != 1 || in[0].shape.size() != 4 || in[0].shape[1] != in[0].shape[2] ||
      in[0].shape[3] != 3) {
    return fail(error, std::string(model.name) + " does not take one square RGB picture.");
  }
  if (out.size() < 2 || out[landmarks_output].elements() != 63 ||
      out[presence_output].elements() != 1) {
    return fail(error, std::string(model.name) + " does not give 21 landmarks and a presence.");
  }
  complexity_ = complexity;
  input_size_ = in[0].shape[1];
  return true;
}

bool LandmarkModel::load_twin(const LandmarkModel& other, std::shared_ptr<ThreadPool> pool,
                              std::string* error) {
  // A twin shares the weights and the inference path of `other`.
  runner_ = other.runner_.twin(std::move(pool));
  complexity_ = other.complexity_;
  input_size_ = other.input_size_;
  if (runner_.path() == InferencePath::automatic) {  // still empty: the twin failed
    return fail(error, std::string(embedded_model(model_id(complexity_)).name) +
                           " could not be loaded a second time.");
  }
  return true;
}

LandmarkResult LandmarkModel::run(const cv::Mat& rgb, const Region& region) {
  crop_into(rgb, region, input_size_, runner_.input(0));
  LandmarkResult result;
  if (!runner_.run()) return result;
  result.presence = runner_.output(presence_output)[0];
  result.landmarks =
      project_landmarks(runner_.output(landmarks_output), region, input_size_, rgb.cols, rgb.rows);
  return result;
}

}  // namespace tracker
