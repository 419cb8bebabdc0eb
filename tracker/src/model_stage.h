#pragma once
// What the palm detector and the landmark model have in common: one built-in model whose
// input is one square RGB picture, on a runner of its own.

#include <memory>
#include <string>

#include "model/embedded_models.h"
#include "model/model_runner.h"

namespace tracker {

class ModelStage {
 public:
  // Loads the built-in model `id` on `pool` and checks its input; false with `error` set
  // to one sentence naming the model on failure.
  bool load(model::ModelId id, std::shared_ptr<model::ThreadPool> pool,
            model::InferencePath inference, std::string* error);
  // The model `other` holds (loaded) on `pool`, sharing its weights where its inference
  // path can, to run at the same time as `other`.
  bool load_twin(const ModelStage& other, std::shared_ptr<model::ThreadPool> pool,
                 std::string* error);

  model::ModelRunner& runner() { return runner_; }
  const model::ModelRunner& runner() const { return runner_; }
  // The model's file name, for error sentences.
  const char* name() const { return name_; }
  // Side of the square input in pixels (0 before loading).
  int input_size() const { return input_size_; }

 private:
  model::ModelRunner runner_;
  const char* name_ = "";
  int input_size_ = 0;
};

// Sets `*error` (if given) to `sentence`; false, for returning.
bool stage_error(std::string* error, const std::string& sentence);

}  // namespace tracker
