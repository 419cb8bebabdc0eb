// The run plan, worked out from the model alone: arena layouts that never let two live
// tensors share memory, steps in an order that computes everything before it is read, and
// the element-wise operators of the hand models folded into their convolutions.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "engine/plan.h"
#include "model/embedded_models.h"
#include "tflite_model.h"

namespace {

using model::engine::Lifetime;
using model::engine::Plan;
using model::tflite::OpCode;

// Every pair alive at a common step lies apart, and everything lies inside the arena.
void expect_disjoint(const std::vector<Lifetime>& lives, const model::engine::ArenaLayout& l) {
  ASSERT_EQ(l.offset.size(), lives.size());
  for (std::size_t i = 0; i < lives.size(); ++i) {
    EXPECT_EQ(l.offset[i] % 16, 0u) << i;
    EXPECT_LE(l.offset[i] + lives[i].floats, l.size) << i;
    for (std::size_t j = i + 1; j < lives.size(); ++j) {
      const bool together = lives[i].first <= lives[j].last && lives[j].first <= lives[i].last;
      const bool apart = l.offset[i] + lives[i].floats <= l.offset[j] ||
                         l.offset[j] + lives[j].floats <= l.offset[i];
      EXPECT_TRUE(!together || apart) << "buffers " << i << " and " << j << " overlap";
    }
  }
}

TEST(EnginePlan, ArenaLayoutsKeepLiveBuffersApartAndReuseDeadOnes) {
  struct Case {
    const char* what;
    std::vector<Lifetime> lives;
    std::size_t most;  // the arena may not exceed this
  };
  const Case cases[] = {
      {"a chain reuses two buffers", {{100, 0, 1}, {100, 1, 2}, {100, 2, 3}, {100, 3, 4}}, 224},
      {"all alive at once", {{10, 0, 3}, {20, 0, 3}, {30, 0, 3}}, 16 + 32 + 32},
      {"a small one fits in a gap", {{64, 0, 1}, {64, 0, 3}, {32, 2, 3}, {64, 2, 2}}, 192},
      {"one step", {{5, 0, 0}}, 16},
      {"nothing", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto layout = model::engine::lay_out_arena(c.lives);
    expect_disjoint(c.lives, layout);
    EXPECT_LE(layout.size, c.most);
  }
}

// Each of the pool's two threads makes one half of a step's output, so a buffer laid over a
// dead one is best centred on it: each line is then written by the same core for both.
TEST(EnginePlan, ABufferOverADeadOneIsCentredOnItWithinThePlainArena) {
  struct Case {
    const char* what;
    std::vector<Lifetime> lives;
    std::size_t most;           // the plain fit's arena
    int over = -1, under = -1;  // buffer `over` is centred on buffer `under` (-1: none)
  };
  const Case cases[] = {
      {"a smaller one over a larger one", {{200, 0, 1}, {96, 2, 3}}, 208, 1, 0},
      {"an odd size", {{160, 0, 0}, {40, 1, 1}}, 160, 1, 0},
      {"no room to centre both", {{200, 0, 1}, {96, 2, 3}, {104, 2, 3}}, 208},
      {"a chain", {{100, 0, 1}, {100, 1, 2}, {100, 2, 3}, {100, 3, 4}}, 224, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto layout = model::engine::lay_out_arena(c.lives);
    expect_disjoint(c.lives, layout);
    EXPECT_LE(layout.size, c.most);
    if (c.over < 0) continue;
    const auto mid = [&](int i) {
      return static_cast<double>(layout.offset[i]) + static_cast<double>(c.lives[i].floats) / 2;
    };
    // Offsets are multiples of 16 floats.
    EXPECT_LE(std::abs(mid(c.over) - mid(c.under)), 8.0)
        << "at " << layout.offset[c.over] << " over " << layout.offset[c.under];
  }
}

struct Loaded {
  std::vector<std::uint8_t> bytes;
  model::tflite::Model model;
};

Loaded parse(model::ModelId id) {
  const model::EmbeddedModel blob = model::embedded_model(id);
  Loaded l;
  std::string error;
  EXPECT_TRUE(model::tflite::parse_model(blob.data, blob.size, blob.name, &l.model, &error))
      << error;
  return l;
}

class EnginePlanOfModel : public ::testing::TestWithParam<model::ModelId> {};

TEST_P(EnginePlanOfModel, StepsReadOnlyWhatIsComputedAndTensorsNeverCollide) {
  const Loaded l = parse(GetParam());
  const auto& m = l.model;
  const Plan plan = model::engine::plan_model(m);
  ASSERT_FALSE(plan.steps.empty());

  // Each operator but DEQUANTIZE runs exactly once, alone or folded into a step.
  std::vector<int> covered(m.operators.size(), 0);
  std::vector<char> ready(m.tensors.size(), 0);
  for (int t : m.inputs) ready[t] = 1;
  std::vector<Lifetime> lives(m.tensors.size());
  std::vector<char> used(m.tensors.size(), 0);
  auto use = [&](int t, int s) {
    if (t < 0 || plan.constant[t]) return;
    ASSERT_NE(plan.offset[t], Plan::npos) << "tensor " << t;
    if (!used[t]) lives[t] = {m.tensors[t].elements(), s, s};
    used[t] = 1;
    lives[t].first = std::min(lives[t].first, s);
    lives[t].last = std::max(lives[t].last, s);
  };
  const int last = static_cast<int>(plan.steps.size()) - 1;
  for (int t : m.inputs) use(t, 0), use(t, last);
  for (int s = 0; s <= last; ++s) {
    const auto& step = plan.steps[s];
    ++covered[step.op];
    for (int t : m.operators[step.op].inputs) {
      if (t >= 0 && !plan.constant[t]) {
        EXPECT_TRUE(ready[t]) << "step " << s << " reads " << t;
      }
      use(t, s);
    }
    for (const auto& post : step.posts) {
      ++covered[post.op];
      if (!plan.constant[post.tensor]) {
        EXPECT_TRUE(ready[post.tensor]) << "step " << s;
      }
      use(post.tensor, s);
    }
    ready[step.output] = 1;
    use(step.output, s);
  }
  for (int t : m.outputs) {
    EXPECT_TRUE(ready[t]) << "output " << t;
    use(t, last);
  }
  for (std::size_t i = 0; i < m.operators.size(); ++i) {
    EXPECT_EQ(covered[i], m.operators[i].code == OpCode::dequantize ? 0 : 1) << "operator " << i;
  }

  std::vector<Lifetime> placed;
  model::engine::ArenaLayout layout;
  for (std::size_t t = 0; t < m.tensors.size(); ++t) {
    if (!used[t]) continue;
    placed.push_back(lives[t]);
    layout.offset.push_back(plan.offset[t]);
  }
  layout.size = plan.arena_floats;
  expect_disjoint(placed, layout);
}

TEST_P(EnginePlanOfModel, EveryAddAndPreluRidesInAConvolution) {
  // In both hand models each ADD and PReLU follows a convolution whose result nothing else
  // reads, so none is left to run on its own.
  const Loaded l = parse(GetParam());
  const Plan plan = model::engine::plan_model(l.model);
  std::map<OpCode, int> alone, folded;
  for (const auto& step : plan.steps) {
    ++alone[l.model.operators[step.op].code];
    for (const auto& post : step.posts) ++folded[post.code];
  }
  EXPECT_EQ(alone[OpCode::add], 0);
  EXPECT_EQ(alone[OpCode::prelu], 0);
  EXPECT_GT(folded[OpCode::add], 0);
}

TEST_P(EnginePlanOfModel, ARunOfConvolutionsTakenInOnePassNeverWritesWhereItReads) {
  // A 1x1 convolution after a depthwise one whose output only it reads, with the
  // convolution before that if only the depthwise one reads its output: the kernels may run
  // them as one pass, which reads the first step's inputs while it writes the last one's
  // output. The hand models' 5x5/2 depthwise steps had theirs laid over their input. So
  // must the arena laid out again without the tensors such passes never store.
  const Loaded l = parse(GetParam());
  const auto& m = l.model;
  const Plan plan = model::engine::plan_model(m);
  std::map<int, int> reads;
  for (const auto& step : plan.steps) {
    for (int t : m.operators[step.op].inputs) ++reads[t];
    for (const auto& post : step.posts) ++reads[post.tensor];
  }
  for (int t : m.outputs) ++reads[t];
  const auto op = [&](int s) -> const model::tflite::Operator& {
    return m.operators[plan.steps[s].op];
  };
  const auto is_1x1 = [&](int s) {
    if (op(s).code != OpCode::conv_2d) return false;
    const auto& f = m.tensors[op(s).inputs[1]].shape;
    return f[1] == 1 && f[2] == 1 && op(s).stride_h == 1;
  };
  const auto feeds = [&](int s) {
    const int t = plan.steps[s - 1].output;
    return op(s).inputs[0] == t && reads[t] == 1;
  };
  // Per run, its steps; and the tensors passed on inside the runs.
  std::vector<std::vector<int>> runs;
  std::vector<char> unstored(m.tensors.size(), 0);
  for (int s = 1; s < static_cast<int>(plan.steps.size()); ++s) {
    if (!is_1x1(s) || op(s - 1).code != OpCode::depthwise_conv_2d || !feeds(s)) continue;
    runs.push_back({s - 1, s});
    if (s >= 2 && op(s - 2).code == OpCode::conv_2d && feeds(s - 1)) {
      runs.back().insert(runs.back().begin(), s - 2);
    }
    for (std::size_t i = 0; i + 1 < runs.back().size(); ++i) {
      unstored[plan.steps[runs.back()[i]].output] = 1;
    }
  }
  ASSERT_FALSE(runs.empty());
  Plan dropped = plan;
  model::engine::drop_unstored(dropped, unstored);
  EXPECT_LT(dropped.arena_floats, plan.arena_floats);

  for (const Plan* p : {&plan, static_cast<const Plan*>(&dropped)}) {
    SCOPED_TRACE(p == &plan ? "as planned" : "without the tensors passed on");
    const auto apart = [&](int a, int b) {
      if (p->offset[a] == Plan::npos || p->offset[b] == Plan::npos) return true;
      return p->offset[a] + m.tensors[a].elements() <= p->offset[b] ||
             p->offset[b] + m.tensors[b].elements() <= p->offset[a];
    };
    for (const auto& run : runs) {
      const int out = plan.steps[run.back()].output;
      for (std::size_t i = 0; i + 1 < run.size(); ++i) {
        const int s = run[i];
        for (int t : op(s).inputs) {
          if (t >= 0) {
            EXPECT_TRUE(apart(t, out)) << "step " << s << " reads " << t;
          }
        }
        for (const auto& post : plan.steps[s].posts) {
          EXPECT_TRUE(apart(post.tensor, out)) << "step " << s << " adds " << post.tensor;
        }
      }
    }
    // Everything left keeps its life apart from the others', and only what is passed on
    // lost its place.
    std::vector<Lifetime> lives;
    model::engine::ArenaLayout layout;
    layout.size = p->arena_floats;
    for (const auto& b : p->buffers) {
      lives.push_back(b.life);
      layout.offset.push_back(p->offset[b.tensor]);
    }
    expect_disjoint(lives, layout);
    for (const auto& b : plan.buffers) {
      EXPECT_EQ(p->offset[b.tensor] == Plan::npos, p == &dropped && unstored[b.tensor] != 0)
          << "tensor " << b.tensor;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    HandModels, EnginePlanOfModel,
    ::testing::Values(model::ModelId::palm_detection_full, model::ModelId::palm_detection_lite,
                      model::ModelId::hand_landmark_full, model::ModelId::hand_landmark_lite),
    [](const ::testing::TestParamInfo<model::ModelId>& info) {
      return std::string(model::embedded_model(info.param).name)
          .substr(0, std::string(model::embedded_model(info.param).name).find('.'));
    });

}  // namespace
