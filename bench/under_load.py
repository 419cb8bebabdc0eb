#!/usr/bin/python3
"""How much the model runner slows down while other processes keep its cores busy.

Runs korvanthiel-infer on each hand model at 1 and 2 threads, pinned to CORES with taskset,
once on quiet cores and once beside one busy process per core (an endless shell loop pinned to
that core, at the same priority as ours), alternating the two from round to round. With --onnx,
ONNX Runtime (bench/ort_timed.js, on the same models converted to ONNX as compare.sh leaves
them in OUT_DIR/onnx) runs beside ours in the same rounds, so the two slowdowns stand side by
side. Each run reports its own median and p95 over --repeat runs and the processor time per
run of all its threads; a cell gives the median over the rounds, and the slowdown is loaded /
quiet, of the medians and of the p95s. The processor time shows what each engine takes from
the busy processes: threads that spin while they wait for each other keep their cores in
wall time and in processor time alike.

Back to back, each run follows the last at once. With --fps F each run starts F times a
second instead, as the game calls its tracker once a camera frame, and both engines idle in
between.

Usage: bench/under_load.py BUILD_DIR [--cores 0,1] [--rounds 3] [--repeat 100] [--fps F]
                           [--onnx DIR] [--models hand_landmark_full,...]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
MODELS = ["palm_detection_full", "palm_detection_lite", "hand_landmark_full", "hand_landmark_lite"]
# The golden input tensors of the shared data, else a constant picture (the timing does not
# depend on the values).
INPUT_SIDE = {"palm": 192, "landmark": 224}


def input_file(model, hands, scratch):
    kind = "palm" if model.startswith("palm") else "landmark"
    golden = os.path.join(hands, "golden", kind + "_input.f32")
    if os.path.exists(golden):
        return golden
    path = os.path.join(scratch, kind + "_input.f32")
    if not os.path.exists(path):
        side = INPUT_SIDE[kind]
        with open(path, "wb") as f:
            f.write(b"\x00\x00\x00\x3f" * (side * side * 3))  # 0.5 everywhere
    return path


class BusyCores:
    """One endless loop per core, pinned there, for as long as the block lasts."""

    def __init__(self, cores):
        self.cores = cores
        self.procs = []

    def __enter__(self):
        for c in self.cores:
            self.procs.append(subprocess.Popen(["taskset", "-c", str(c), "sh", "-c",
                                                "while :; do :; done"]))
        return self

    def __exit__(self, *exc):
        for p in self.procs:
            p.kill()
            p.wait()


def run(cmd, cores):
    out = subprocess.run(["taskset", "-c", ",".join(map(str, cores))] + cmd, check=True,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
    line = json.loads(out.strip().splitlines()[-1])
    return line["ms"], line["ms_p95"], line["cpu_ms"]


def command(engine, model, threads, a, scratch):
    inp = input_file(model, a.hands, scratch)
    prefix = os.path.join(scratch, "%s_%s_%d" % (engine, model, threads))
    runs = (["--threads", str(threads), "--repeat", str(a.repeat)] +
            (["--fps", str(a.fps)] if a.fps else []))
    if engine == "ours":
        return [os.path.join(a.build, "korvanthiel-infer"),
                os.path.join(a.build, "models", model + ".tflite"), inp, prefix] + runs
    return ["node", os.path.join(HERE, "ort_timed.js"), os.path.join(a.onnx, model + ".onnx"), inp,
            "--warmup", "10"] + runs


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("build")
    ap.add_argument("--cores", default="0,1")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--repeat", type=int, default=100)
    ap.add_argument("--models", default=",".join(MODELS))
    ap.add_argument("--fps", type=float, default=0, help="runs a second (default: back to back)")
    ap.add_argument("--onnx", help="folder of the models as ONNX (compare.sh's OUT_DIR/onnx)")
    ap.add_argument("--hands", default=os.path.join(HERE, "..", "..", "shared", "hands"))
    a = ap.parse_args()
    cores = [int(c) for c in a.cores.split(",")]
    engines = ["ours"] + (["ort"] if a.onnx else [])
    if a.onnx and "ORT_NODE_DIR" not in os.environ:
        os.environ["ORT_NODE_DIR"] = os.path.expanduser("~/.cache/korvanthiel-peer/ort")
    scratch = os.path.join(a.build, "under_load")
    os.makedirs(scratch, exist_ok=True)

    # times[(engine, model, threads, loaded)] = [(median, p95, cpu per run) per round]
    times = {}
    cases = [(e, m, t) for m in a.models.split(",") for t in (1, 2) for e in engines]
    for r in range(a.rounds):
        for loaded in ((False, True) if r % 2 == 0 else (True, False)):
            for engine, model, threads in cases:
                cmd = command(engine, model, threads, a, scratch)
                if loaded:
                    with BusyCores(cores):
                        t = run(cmd, cores)
                else:
                    t = run(cmd, cores)
                times.setdefault((engine, model, threads, loaded), []).append(t)
        print("round %d of %d done" % (r + 1, a.rounds), file=sys.stderr)

    def med(engine, model, threads, loaded, which):
        return statistics.median(v[which] for v in times[(engine, model, threads, loaded)])

    print("| model | threads | engine | quiet ms (p95) | loaded ms (p95) | slowdown median / p95 "
          "| processor ms a run, quiet → loaded |")
    print("|---|---|---|---|---|---|---|")
    for engine, model, threads in cases:
        q, qp, qc = (med(engine, model, threads, False, i) for i in range(3))
        l, lp, lc = (med(engine, model, threads, True, i) for i in range(3))
        print("| %s | %d | %s | %.2f (%.2f) | %.2f (%.2f) | %.2fx / %.2fx | %.2f → %.2f |" %
              (model, threads, "ONNX Runtime" if engine == "ort" else "ours", q, qp, l, lp, l / q,
               lp / qp, qc, lc))
    print("\n%d rounds of %d runs %s; loaded: one busy process on each of cores %s." %
          (a.rounds, a.repeat, "at %g a second" % a.fps if a.fps else "back to back", a.cores))


if __name__ == "__main__":
    main()
