#include "engine/plan.h"

#include <algorithm>
#include <numeric>
#include <optional>
#include <utility>

#include "engine/convolution.h"
#include "engine/epilogue.h"

namespace model::engine {

namespace {

using tflite::OpCode;

constexpr std::size_t kAlign = 16;  // floats: one 64-byte cache line

bool produces_channels(OpCode code) {
  return code == OpCode::conv_2d || code == OpCode::depthwise_conv_2d ||
         code == OpCode::fully_connected;
}

// Per tensor: true for stored data and for the result of a DEQUANTIZE.
std::vector<char> constant_tensors(const tflite::Model& model) {
  std::vector<char> constant(model.tensors.size(), 0);
  for (std::size_t t = 0; t < model.tensors.size(); ++t) {
    constant[t] = model.tensors[t].data != nullptr;
  }
  for (const auto& op : model.operators) {
    if (op.code == OpCode::dequantize) constant[op.outputs[0]] = 1;
  }
  return constant;
}

// Per tensor, the operators that read it among those that run as steps: how many, and the
// last of them (-1: none).
struct Readers {
  std::vector<int> count, last;
};

Readers step_readers(const tflite::Model& model, const std::vector<char>& live) {
  const auto& ops = model.operators;
  Readers readers{std::vector<int>(model.tensors.size(), 0),
                  std::vector<int>(model.tensors.size(), -1)};
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (!live[i] || ops[i].code == OpCode::dequantize) continue;
    for (int t : ops[i].inputs) {
      if (t < 0) continue;
      ++readers.count[t];
      readers.last[t] = static_cast<int>(i);
    }
  }
  return readers;
}

// Operator `x`, the only reader of `t`, as a post of the step that writes `t`: an ADD of
// another computed tensor of the same shape, or a PReLU of `t` with one constant slope per
// channel.
std::optional<FusedPost> fusable_post(const tflite::Model& model, const std::vector<char>& constant,
                                      int t, int x) {
  const auto& tensors = model.tensors;
  const auto& next = model.operators[x];
  const auto& shape = tensors[t].shape;
  FusedPost post;
  post.code = next.code;
  post.op = x;
  if (next.code == OpCode::add) {
    const int other = next.inputs[0] == t ? next.inputs[1] : next.inputs[0];
    if (other == t || tensors[other].shape != shape || tensors[next.outputs[0]].shape != shape ||
        constant[other]) {
      return std::nullopt;
    }
    post.tensor = other;
    return post;
  }
  if (next.code == OpCode::prelu) {
    const int slope = next.inputs[1];
    if (next.inputs[0] != t || !constant[slope] || shape.empty() ||
        tensors[slope].elements() != static_cast<std::size_t>(shape.back())) {
      return std::nullopt;
    }
    post.tensor = slope;
    return post;
  }
  return std::nullopt;
}

// The live operators as steps in run order, element-wise followers folded into their
// producers; a step sits where its last folded operator stood.
std::vector<PlannedStep> fold_steps(const tflite::Model& model, const std::vector<char>& constant) {
  const auto& ops = model.operators;
  const std::vector<char> live = tflite::live_operators(model);
  const Readers readers = step_readers(model, live);
  std::vector<char> is_output(model.tensors.size(), 0);
  for (int t : model.outputs) is_output[t] = 1;

  std::vector<char> folded(ops.size(), 0);
  std::vector<std::pair<int, PlannedStep>> placed;  // (position, step)
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (!live[i] || folded[i] || ops[i].code == OpCode::dequantize) continue;
    PlannedStep step;
    step.op = static_cast<int>(i);
    step.output = ops[i].outputs[0];
    int position = static_cast<int>(i);
    while (produces_channels(ops[i].code) && step.posts.size() < Epilogue::kMaxPost) {
      const int t = step.output;
      if (readers.count[t] != 1 || is_output[t]) break;
      const int x = readers.last[t];
      const std::optional<FusedPost> post = fusable_post(model, constant, t, x);
      if (!post) break;
      step.posts.push_back(*post);
      folded[x] = 1;
      step.output = ops[x].outputs[0];
      position = x;
    }
    placed.emplace_back(position, std::move(step));
  }
  std::stable_sort(placed.begin(), placed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<PlannedStep> steps;
  for (auto& p : placed) steps.push_back(std::move(p.second));
  return steps;
}

// Calls fn(t) for each tensor `step` reads: its operator's inputs and its folded operators'.
template <typename Fn>
void for_each_read(const tflite::Model& model, const PlannedStep& step, Fn fn) {
  for (int t : model.operators[step.op].inputs) {
    if (t >= 0) fn(t);
  }
  for (const FusedPost& p : step.posts) fn(p.tensor);
}

// Per step, the last step of the run the kernels may take in one pass with it, or the step
// itself. Such a run is a 1x1 CONV_2D step, the DEPTHWISE_CONV_2D step before it whose output
// only it reads, and the CONV_2D step before that whose output only the depthwise step reads.
// Its pass reads what its first step reads while it writes its last step's output, so what
// each of its steps reads stays in place up to its last step.
std::vector<int> run_ends(const tflite::Model& model, const Plan& plan) {
  const auto& ops = model.operators;
  std::vector<int> reads(model.tensors.size(), 0);
  for (const PlannedStep& step : plan.steps) for_each_read(model, step, [&](int t) { ++reads[t]; });
  for (int t : model.outputs) ++reads[t];
  const auto code = [&](int s) { return ops[plan.steps[s].op].code; };
  // The loader has checked that a CONV_2D operator has a 4-D filter.
  const auto pointwise = [&](int s) {
    const tflite::Operator& op = ops[plan.steps[s].op];
    if (op.code != OpCode::conv_2d) return false;
    const auto& f = model.tensors[op.inputs[1]].shape;
    return f[1] == 1 && f[2] == 1 && op.stride_h == 1 && op.stride_w == 1;
  };
  // Whether step s reads only the output of step s - 1, which nothing else reads.
  const auto feeds = [&](int s) {
    const auto& inputs = ops[plan.steps[s].op].inputs;
    const int t = plan.steps[s - 1].output;
    return !inputs.empty() && inputs[0] == t && reads[t] == 1;
  };
  std::vector<int> end(plan.steps.size());
  std::iota(end.begin(), end.end(), 0);
  for (int s = 1; s < static_cast<int>(plan.steps.size()); ++s) {
    if (!pointwise(s) || code(s - 1) != OpCode::depthwise_conv_2d || !feeds(s)) continue;
    end[s - 1] = s;
    if (s >= 2 && code(s - 2) == OpCode::conv_2d && feeds(s - 1)) end[s - 2] = s;
  }
  return end;
}

std::size_t padded(const Lifetime& b) { return (b.floats + kAlign - 1) / kAlign * kAlign; }

bool live_together(const Lifetime& a, const Lifetime& b) {
  return a.first <= b.last && b.first <= a.last;
}

// Floats of the arena that buffers a at `at` and b at `bt` both cover but that different threads
// write, each thread making one half of each buffer's rows. A line written by one core for
// one buffer and by the other for the next comes over from the other core's cache when it is
// written again.
std::size_t crossed(const Lifetime& a, std::size_t at, const Lifetime& b, std::size_t bt) {
  const std::size_t lo = std::max(at, bt), hi = std::min(at + a.floats, bt + b.floats);
  if (lo >= hi) return 0;
  const std::size_t ma = at + a.floats / 2, mb = bt + b.floats / 2;
  const std::size_t c0 = std::clamp(std::min(ma, mb), lo, hi);
  const std::size_t c1 = std::clamp(std::max(ma, mb), lo, hi);
  return c1 - c0;
}

ArenaLayout lay_out(const std::vector<Plan::Buffer>& buffers) {
  std::vector<Lifetime> lives;
  for (const Plan::Buffer& b : buffers) lives.push_back(b.life);
  return lay_out_arena(lives);
}

// Gives the plan these buffers at the places of `layout`, and no others.
void place(Plan& plan, std::vector<Plan::Buffer> buffers, const ArenaLayout& layout) {
  std::fill(plan.offset.begin(), plan.offset.end(), Plan::npos);
  for (std::size_t i = 0; i < buffers.size(); ++i) {
    plan.offset[buffers[i].tensor] = layout.offset[i];
  }
  plan.arena_floats = layout.size;
  plan.buffers = std::move(buffers);
}

// Places every computed tensor a step touches, and the model's inputs and outputs, in one
// arena: sets `plan.offset`, `plan.arena_floats` and `plan.buffers`.
void place_in_arena(const tflite::Model& model, Plan& plan) {
  const auto& tensors = model.tensors;
  const std::size_t n = tensors.size();
  const int last_step = std::max(0, static_cast<int>(plan.steps.size()) - 1);
  std::vector<int> first(n, -1), last(n, -1);
  auto touch = [&](int t, int s) {
    if (t < 0 || plan.constant[t]) return;
    if (first[t] < 0) first[t] = s;
    last[t] = std::max(last[t], s);
  };
  const std::vector<int> run_end = run_ends(model, plan);
  for (int t : model.inputs) touch(t, 0);
  for (int s = 0; s < static_cast<int>(plan.steps.size()); ++s) {
    const PlannedStep& step = plan.steps[s];
    for_each_read(model, step, [&](int t) {
      touch(t, s);
      touch(t, run_end[s]);
    });
    touch(step.output, s);
  }
  for (int t : model.inputs) touch(t, last_step);
  for (int t : model.outputs) touch(t, last_step);

  std::vector<Plan::Buffer> buffers;
  for (std::size_t t = 0; t < n; ++t) {
    if (first[t] < 0) continue;
    buffers.push_back({static_cast<int>(t), {tensors[t].elements(), first[t], last[t]}});
  }
  plan.offset.assign(n, Plan::npos);
  const ArenaLayout layout = lay_out(buffers);
  place(plan, std::move(buffers), layout);
}

}  // namespace

ArenaLayout lay_out_arena(const std::vector<Lifetime>& buffers) {
  std::vector<std::size_t> order(buffers.size());
  std::iota(order.begin(), order.end(), 0);
  // Largest first, each at the lowest offset that clears every placed buffer alive at the
  // same time: the usual greedy fit, within a few percent of the best on these networks.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return buffers[a].floats > buffers[b].floats;
  });
  const auto fit = [&](std::size_t bound) {
    ArenaLayout layout;
    layout.offset.assign(buffers.size(), 0);
    std::vector<std::size_t> placed;
    for (std::size_t i : order) {
      const Lifetime& me = buffers[i];
      const std::size_t size = padded(me);
      std::vector<std::pair<std::size_t, std::size_t>> taken;  // [begin, end) of lives beside
      std::vector<std::size_t> dead;  // the placed buffers not alive with this one
      for (std::size_t j : placed) {
        if (live_together(me, buffers[j])) {
          taken.emplace_back(layout.offset[j], layout.offset[j] + padded(buffers[j]));
        } else {
          dead.push_back(j);
        }
      }
      std::sort(taken.begin(), taken.end());
      std::size_t at = 0;
      for (const auto& [begin, end] : taken) {
        if (begin >= at + size) break;
        at = std::max(at, end);
      }
      if (bound > 0) {
        // Within the plain fit's arena, the offset where the fewest of its floats lie on ones
        // the other core writes for the dead buffers there: each one's centre, and the
        // plain choices.
        std::vector<std::size_t> candidates{0};
        for (const auto& [begin, end] : taken) candidates.push_back(end);
        for (std::size_t j : dead) {
          const std::size_t mid = layout.offset[j] + buffers[j].floats / 2;
          if (mid < me.floats / 2) continue;
          const std::size_t c = (mid - me.floats / 2) / kAlign * kAlign;
          candidates.push_back(c);
          candidates.push_back(c + kAlign);
        }
        const auto fits = [&](std::size_t c) {
          if (c + size > bound) return false;
          for (const auto& [begin, end] : taken) {
            if (begin < c + size && c < end) return false;
          }
          return true;
        };
        const auto cost = [&](std::size_t c) {
          std::size_t sum = 0;
          for (std::size_t j : dead) sum += crossed(me, c, buffers[j], layout.offset[j]);
          return sum;
        };
        std::size_t best = cost(at);
        for (std::size_t c : candidates) {
          if (!fits(c)) continue;
          const std::size_t k = cost(c);
          if (k < best || (k == best && c < at)) best = k, at = c;
        }
      }
      layout.offset[i] = at;
      layout.size = std::max(layout.size, at + size);
      placed.push_back(i);
    }
    return layout;
  };
  // A placement for lined-up halves can crowd a later buffer out past the plain fit's arena:
  // then the plain fit.
  ArenaLayout plain = fit(0);
  ArenaLayout lined_up = fit(plain.size);
  return lined_up.size <= plain.size ? lined_up : plain;
}

Plan plan_model(const tflite::Model& model) {
  Plan plan;
  plan.constant = constant_tensors(model);
  plan.steps = fold_steps(model, plan.constant);
  place_in_arena(model, plan);
  return plan;
}

void drop_unstored(Plan& plan, const std::vector<char>& unstored) {
  std::vector<Plan::Buffer> kept;
  for (const Plan::Buffer& b : plan.buffers) {
    if (!unstored[b.tensor]) kept.push_back(b);
  }
  const ArenaLayout layout = lay_out(kept);
  if (layout.size < plan.arena_floats) place(plan, std::move(kept), layout);
}

std::uint64_t run_bytes(const tflite::Model& model, const Plan& plan, int threads) {
  const auto& tensors = model.tensors;
  std::uint64_t floats = plan.arena_floats;
  std::uint64_t largest_copy = 0;
  std::vector<char> counted(tensors.size(), 0);
  const auto constant = [&](int t) {
    if (t < 0 || !plan.constant[t] || counted[t]) return;
    counted[t] = 1;
    floats += tensors[t].elements();
  };
  for (const PlannedStep& step : plan.steps) {
    const tflite::Operator& op = model.operators[step.op];
    std::size_t first_constant = 1;
    if (op.code == OpCode::conv_2d || op.code == OpCode::fully_connected) {
      // The weights are held packed only; their float32 copy lasts while they are packed.
      const auto& w = tensors[op.inputs[1]].shape;
      const int k = static_cast<int>(tensors[op.inputs[1]].elements() / w[0]);
      floats += PackedWeights::floats(w[0], k);
      largest_copy = std::max<std::uint64_t>(largest_copy, tensors[op.inputs[1]].elements());
      first_constant = 2;
      if (op.code == OpCode::conv_2d) {
        floats += static_cast<std::uint64_t>(threads) *
                  conv2d_avx2_scratch_floats(conv_geometry(model, op));
      }
    } else {
      first_constant = 0;
    }
    for (std::size_t i = first_constant; i < op.inputs.size(); ++i) constant(op.inputs[i]);
    for (const FusedPost& post : step.posts) constant(post.tensor);
  }
  return 4 * (floats + largest_copy);
}

}  // namespace model::engine
