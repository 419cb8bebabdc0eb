#include "palm_detector.h"

#include <utility>

#include "image_warp.h"
#include "letterbox.h"
#include "model/embedded_models.h"

namespace tracker {

namespace {
// Overlapping palm boxes are averaged above this IoU (the models' published setting).
constexpr float palm_nms_iou = 0.3f;

ModelId model_id(ModelComplexity complexity) {
  return complexity == ModelComplexity::full ? ModelId::palm_detection_full
                                             : ModelId::palm_detection_lite;
}

bool fail(std::string* error, const std::string& sentence) {
  if (error) *error = sentence;
  return false;
}
}  // namespace

bool PalmDetector::load(ModelComplexity complexity, std::shared_ptr<ThreadPool> pool,
                        std::string* error, InferencePath inference) {
  const EmbeddedModel model = embedded_model(model_id(complexity));
  if (!runner_.load(model.data, model.size, model.name, std::move(pool), error, inference))
    return false;
  const auto& in = runner_.inputs();
  const auto& out = runner_.outputs();
  const std::size_t anchors = palm_anchors().size();
  if (in.size() != 1 || in[0].shape.size() != 4 || in[0].shape[1] != in[0].shape[2] ||
      in[0].shape[3] != 3) {
    return fail(error, std::string(model.name) + " does not take one square RGB picture.");
  }
  if (out.size() < 2 || out[0].elements() != anchors * palm_values ||
      out[1].elements() != anchors) {
    return fail(error, std::string(model.name) + " does not give " + std::to_string(anchors) +
                           " boxes and scores.");
  }
  complexity_ = complexity;
  input_size_ = in[0].shape[1];
  return true;
}

bool PalmDetector::load_twin(const PalmDetector& other, std::shared_ptr<ThreadPool> pool,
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

std::vector<Detection> PalmDetector::detect(const cv::Mat& rgb, float min_score) {
  const Letterbox box = fit_letterbox(rgb.cols, rgb.rows, input_size_);
  letterbox_into(rgb, box, runner_.input(0));
  if (!runner_.run()) return {};
  std::vector<Detection> palms =
      weighted_nms(decode_palms(runner_.output(0), runner_.output(1), palm_anchors(),
                                static_cast<float>(input_size_), min_score),
                   palm_nms_iou);
  for (Detection& d : palms) d = remove_letterbox(d, box);
  return palms;
}

}  // namespace tracker
