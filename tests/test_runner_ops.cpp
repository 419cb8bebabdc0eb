// The runner on small built models, against arithmetic done here, for paths the hand models
// do not take (a join read by a later operator) or where a slip would hide (uneven SAME
// padding, float16 weights, fused RELU6).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "float16.h"
#include "model/cpu_features.h"
#include "model/model_runner.h"
#include "test_tflite_builder.h"

namespace {

using namespace tflite_test;

// The model bytes are gone when this returns: the runner must not need them after load().
model::ModelRunner load(const ModelDesc& desc, int threads, model::InferencePath path) {
  const auto bytes = build(desc);
  model::ModelRunner runner;
  std::string error;
  EXPECT_TRUE(runner.load(bytes.data(), bytes.size(), "small.tflite", threads, &error, path))
      << error;
  return runner;
}

// Each case runs on both paths (the avx2 one where the processor has AVX2 and FMA).
class RunnerOps : public ::testing::TestWithParam<model::InferencePath> {
 protected:
  void SetUp() override {
    if (GetParam() == model::InferencePath::avx2 && !model::engine_kernels_supported()) {
      GTEST_SKIP() << "the engine's kernels do not run on this processor";
    }
  }
  model::ModelRunner load(const ModelDesc& desc, int threads = 1) {
    return ::load(desc, threads, GetParam());
  }
};

float input_value(std::size_t i) { return std::sin(0.7f * static_cast<float>(i)) * 4.0f; }

TEST_P(RunnerOps, ConvolutionWithUnevenSamePaddingAndRelu6) {
  const ModelDesc desc = conv_model();
  // Weights as the model stores them, OHWI.
  std::vector<float> w;
  for (std::size_t k = 0; k < desc.tensors[1].data.size() / 2; ++k) {
    const auto& d = desc.tensors[1].data;
    w.push_back(model::half_to_float(static_cast<std::uint16_t>(d[2 * k] | (d[2 * k + 1] << 8))));
  }
  const float bias[3] = {0.5f, -0.25f, 1.0f};
  for (int threads : {1, 2}) {
    model::ModelRunner runner = load(desc, threads);
    ASSERT_EQ(runner.inputs().size(), 1u);
    float* in = runner.input(0);
    for (std::size_t i = 0; i < 6 * 6 * 2; ++i) in[i] = input_value(i);
    ASSERT_TRUE(runner.run());
    ASSERT_EQ(runner.outputs()[0].shape, (std::vector<int>{1, 3, 3, 3}));
    // TensorFlow SAME with stride 2 over 6 pixels: 3 outputs, no padding before, one after.
    for (int oy = 0; oy < 3; ++oy) {
      for (int ox = 0; ox < 3; ++ox) {
        for (int oc = 0; oc < 3; ++oc) {
          double sum = bias[oc];
          for (int ky = 0; ky < 3; ++ky) {
            for (int kx = 0; kx < 3; ++kx) {
              const int y = oy * 2 + ky, x = ox * 2 + kx;
              if (y >= 6 || x >= 6) continue;
              for (int ic = 0; ic < 2; ++ic) {
                sum += in[(y * 6 + x) * 2 + ic] * w[((oc * 3 + ky) * 3 + kx) * 2 + ic];
              }
            }
          }
          const double want = std::min(6.0, std::max(0.0, sum));
          EXPECT_NEAR(runner.output(0)[(oy * 3 + ox) * 3 + oc], want, 1e-5)
              << "threads " << threads << " at " << oy << "," << ox << "," << oc;
        }
      }
    }
  }
}

TEST_P(RunnerOps, JoinReadByALaterOperator) {
  model::ModelRunner runner = load(concat_model());
  float* x = runner.input(0);
  for (std::size_t i = 0; i < 6; ++i) x[i] = input_value(i);
  ASSERT_TRUE(runner.run());
  ASSERT_EQ(runner.outputs()[0].shape, (std::vector<int>{1, 4, 3}));
  // d = 2 * [x + x ; sigmoid(x)] along axis 1.
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_NEAR(runner.output(0)[i], 4.0f * x[i], 1e-5) << i;
    EXPECT_NEAR(runner.output(0)[6 + i], 2.0 / (1.0 + std::exp(-x[i])), 1e-5) << i;
  }
}

TEST_P(RunnerOps, ResultsNothingReadsAreSkipped) {
  // The join is the model output and the ADD after it is dead (a fuzzer finding: XNNPACK
  // gives an unread value no memory and then fails an assertion).
  ModelDesc desc = concat_model();
  desc.outputs = {3};
  model::ModelRunner runner = load(desc);
  float* x = runner.input(0);
  for (std::size_t i = 0; i < 6; ++i) x[i] = input_value(i);
  ASSERT_TRUE(runner.run());
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_NEAR(runner.output(0)[i], 2.0f * x[i], 1e-5) << i;
    EXPECT_NEAR(runner.output(0)[6 + i], 1.0 / (1.0 + std::exp(-x[i])), 1e-5) << i;
  }
}

// Along the last axis of 1x2x3 the inputs of the join interleave.
ModelDesc interleaving_join() {
  ModelDesc desc = concat_model();
  desc.ops[2].options[0].value = 2;
  desc.tensors[3].shape = desc.tensors[4].shape = {1, 2, 6};
  return desc;
}

TEST(RunnerOpsXnnpack, JoinThatIsNotARunOfSlicesIsRefused) {
  // XNNPACK here cannot express an interleaving join.
  const auto bytes = build(interleaving_join());
  model::ModelRunner runner;
  std::string error;
  EXPECT_FALSE(runner.load(bytes.data(), bytes.size(), "small.tflite", 1, &error,
                           model::InferencePath::xnnpack));
  EXPECT_EQ(error,
            "small.tflite: operator 2 (CONCATENATION) joins along axis 2 of shape 1x2x6; expected "
            "all dimensions before the axis to be 1.");
  EXPECT_EQ(runner.input(0), nullptr);
}

TEST(RunnerOpsAvx2, JoinThatIsNotARunOfSlicesInterleaves) {
  if (!model::engine_kernels_supported()) {
    GTEST_SKIP() << "the engine's kernels do not run on this processor";
  }
  model::ModelRunner runner = load(interleaving_join(), 1, model::InferencePath::avx2);
  float* x = runner.input(0);
  for (std::size_t i = 0; i < 6; ++i) x[i] = input_value(i);
  ASSERT_TRUE(runner.run());
  // d = 2 * [x + x , sigmoid(x)] along the last axis: each row of 3 is followed by its sigmoid.
  for (std::size_t row = 0; row < 2; ++row) {
    for (std::size_t k = 0; k < 3; ++k) {
      const float v = x[row * 3 + k];
      EXPECT_NEAR(runner.output(0)[row * 6 + k], 4.0f * v, 1e-5) << row << "," << k;
      EXPECT_NEAR(runner.output(0)[row * 6 + 3 + k], 2.0 / (1.0 + std::exp(-v)), 1e-5)
          << row << "," << k;
    }
  }
}

TEST_P(RunnerOps, RunsAgainOnNewInputAndSurvivesAMove) {
  model::ModelRunner first = load(add_model());
  for (float v : {1.0f, -1.0f, 2.5f, 4.0f}) {
    std::fill(first.input(0), first.input(0) + 12, v);
    ASSERT_TRUE(first.run());
    EXPECT_EQ(first.output(0)[11], std::min(6.0f, std::max(0.0f, 2 * v)));
  }
  model::ModelRunner moved = std::move(first);
  std::fill(moved.input(0), moved.input(0) + 12, 1.5f);
  ASSERT_TRUE(moved.run());
  EXPECT_EQ(moved.output(0)[0], 3.0f);
  EXPECT_EQ(moved.inputs()[0].name, "x");
  EXPECT_EQ(moved.outputs()[0].elements(), 12u);
}

TEST_P(RunnerOps, DefaultThreadCountLoads) {
  model::ModelRunner runner = load(add_model(), /*threads=*/0);
  std::fill(runner.input(0), runner.input(0) + 12, 0.25f);
  ASSERT_TRUE(runner.run());
  EXPECT_EQ(runner.output(0)[5], 0.5f);
}

TEST_P(RunnerOps, KeepsItsPathAndGivesItToATwin) {
  model::ModelRunner runner = load(add_model());
  EXPECT_EQ(runner.path(), GetParam());
  model::ModelRunner twin = runner.twin(std::make_shared<model::ThreadPool>(2));
  EXPECT_EQ(twin.path(), GetParam());
  std::fill(runner.input(0), runner.input(0) + 12, 1.0f);
  std::fill(twin.input(0), twin.input(0) + 12, 2.0f);
  ASSERT_TRUE(runner.run());
  ASSERT_TRUE(twin.run());
  EXPECT_EQ(runner.output(0)[3], 2.0f);
  EXPECT_EQ(twin.output(0)[3], 4.0f);
  EXPECT_EQ(model::ModelRunner().twin(nullptr).path(), model::InferencePath::automatic);
}

TEST(RunnerOpsPath, AutomaticTakesAvx2WhereTheProcessorHasIt) {
  const auto bytes = build(add_model());
  model::ModelRunner runner;
  std::string error;
  ASSERT_TRUE(runner.load(bytes.data(), bytes.size(), "small.tflite", 1, &error)) << error;
  const bool avx2 = model::engine_kernels_supported();
  EXPECT_EQ(runner.path(), avx2 ? model::InferencePath::avx2 : model::InferencePath::xnnpack);
}

INSTANTIATE_TEST_SUITE_P(BothPaths, RunnerOps,
                         ::testing::Values(model::InferencePath::avx2,
                                           model::InferencePath::xnnpack),
                         [](const ::testing::TestParamInfo<model::InferencePath>& info) {
                           return std::string(model::inference_path_name(info.param));
                         });

}  // namespace
