// node bench/ort_timed.js MODEL.onnx INPUT.f32 [--fps F] [--threads N] [--repeat N] [--warmup N]
//
// ONNX Runtime (onnxruntime-node, CPU) on one model, timed as korvanthiel-infer times ours:
// its runs back to back, each awaited before the next as the peer's runner does, or with
// --fps started F times a second and idle in between, as the game calls its tracker once a
// camera frame. Prints one JSON line: the median and 95th percentile time of the timed runs
// and the processor time per run of the whole process, all threads together, in
// milliseconds. The module comes from $ORT_NODE_DIR/node_modules, where the peer's
// compare.sh installs it.
'use strict';
const fs = require('fs');
const path = require('path');
const ort = require(path.join(process.env.ORT_NODE_DIR || '.', 'node_modules/onnxruntime-node'));

function parseArgs(argv) {
  const pos = [];
  const opt = {fps: 0, threads: 1, repeat: 100, warmup: 10};
  for (let i = 0; i < argv.length; i++) {
    if (!argv[i].startsWith('--')) {
      pos.push(argv[i]);
      continue;
    }
    const k = argv[i].slice(2);
    if (!(k in opt) || i + 1 === argv.length) throw new Error('bad option ' + argv[i]);
    opt[k] = Number(argv[++i]);
  }
  if (pos.length !== 2 || !(opt.fps >= 0)) throw new Error('usage: MODEL.onnx INPUT.f32 [--fps F]');
  return {model: pos[0], input: pos[1], ...opt};
}

function percentile(v, q) {
  const s = [...v].sort((a, b) => a - b);
  const at = q * (s.length - 1);
  const lo = Math.floor(at), hi = Math.ceil(at);
  return s[lo] + (s[hi] - s[lo]) * (at - lo);
}

const sleep = (ms) => new Promise((done) => setTimeout(done, Math.max(0, ms)));
const nowMs = () => Number(process.hrtime.bigint()) / 1e6;

async function main() {
  const a = parseArgs(process.argv.slice(2));
  const session = await ort.InferenceSession.create(a.model, {
    executionProviders: ['cpu'], intraOpNumThreads: a.threads, interOpNumThreads: 1,
    graphOptimizationLevel: 'all', executionMode: 'sequential',
  });
  // The hand models take one square RGB picture, NHWC.
  const name = session.inputNames[0];
  const raw = fs.readFileSync(a.input);
  const data = new Float32Array(raw.buffer.slice(raw.byteOffset, raw.byteOffset + raw.byteLength));
  const side = Math.round(Math.sqrt(data.length / 3));
  if (side * side * 3 !== data.length) throw new Error(a.input + ' is not one square RGB picture');
  const feeds = {[name]: new ort.Tensor('float32', data, [1, side, side, 3])};
  for (let i = 0; i < a.warmup; i++) await session.run(feeds);
  const period = a.fps > 0 ? 1000 / a.fps : 0;
  const ms = [];
  const cpuStart = process.cpuUsage();
  let next = nowMs();
  for (let i = 0; i < a.repeat; i++) {
    if (period > 0) await sleep(next - nowMs());
    const start = nowMs();
    next = start + period;
    await session.run(feeds);
    ms.push(nowMs() - start);
  }
  const cpu = process.cpuUsage(cpuStart);
  console.log(JSON.stringify({model: a.model, threads: a.threads, fps: a.fps, runs: a.repeat,
    ms: percentile(ms, 0.5), ms_p95: percentile(ms, 0.95),
    cpu_ms: (cpu.user + cpu.system) / 1000 / a.repeat}));
  await session.release();
}

main().catch((e) => { console.error('ort_timed: ' + (e && e.stack || e)); process.exit(1); });
