#!/usr/bin/python3
"""How the game keeps up with a live camera with no, one and two hands, and what it costs.

Plays the game under a private Xvfb, pinned to CORES with taskset, on MJPEG streams served at
30 frames a second over HTTP by ffmpeg on 127.0.0.1 (ffmpeg itself not pinned), made from the
hand clip of the shared test data:
  2 hands    the clip itself;
  1 hand     the clip with its right half black, which hides one hand;
  0 hands    the clip's five frames without hands (30-34), looped;
and then on a camera index with no camera behind it. For each: the CPU use of the game's
process over the run (from /proc/PID/stat, in % of one core) and, from its --stats lines after
a warm-up, the frames shown and dropped per second, the median over the seconds of the
median tracker time and of the median and p95 age of the frame shown, and the share of
frames shown more than 33 ms (one frame) after they were read.

With --before OLD_KORVANTHIEL, the old build plays each case just before the new one, so the
two stand side by side in one run on the same machine; the line for a case then shows old and
new and the ratio new / old.

Usage: bench/live_play.py PATH_TO_KORVANTHIEL [--before OLD] [--cores 0,1] [--seconds 20]
                          [--threads 2] [--hands ../shared/hands]
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from live_stream_test import StreamServer, free_port  # noqa: E402
from window_test import private_display  # noqa: E402

WARM_UP = 3.0  # seconds: the tracker's first frames and the window's start are left out
STATS = re.compile(r"stats: ([0-9.]+) frames/s shown, (\d+) dropped, tracker ([0-9.]+) ms, "
                   r"age ([0-9.]+) ms \(p95 ([0-9.]+) ms\)(?:, (\d+) older than 33 ms)?")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")  # utime + stime


def play(binary, camera, args, env):
    """Runs the game on `camera` for args.seconds; its CPU % and its parsed --stats lines."""
    command = ["taskset", "-c", args.cores, binary, "--camera", camera, "--threads",
               str(args.threads), "--stats"]
    game = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    lines = []

    def read():
        for raw in iter(game.stderr.readline, b""):
            match = STATS.match(raw.decode(errors="replace"))
            if match:
                # Builds older than the count of late frames leave it out: None.
                lines.append((time.monotonic(),
                               [None if v is None else float(v) for v in match.groups()]))

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    time.sleep(WARM_UP)
    start, cpu_start = time.monotonic(), cpu_seconds(game.pid)
    time.sleep(args.seconds)
    end, cpu_end = time.monotonic(), cpu_seconds(game.pid)
    game.terminate()
    game.wait()
    reader.join(timeout=5)
    # Each line covers the time since the one before it: a second, or more on a slow frame.
    seconds = [values + [t - lines[k - 1][0]] for k, (t, values) in enumerate(lines)
               if k > 0 and start <= t <= end]
    return 100 * (cpu_end - cpu_start) / (end - start), seconds


def summary(cpu, seconds):
    """The figures of one run, by name, from its CPU % and --stats seconds."""
    if not seconds:
        return None
    shown, dropped, tracker, age, p95, late, covered = zip(*seconds)
    frames = sum(rate * t for rate, t in zip(shown, covered))
    return {
        "shown/s": statistics.median(shown),
        "dropped": sum(dropped),
        "tracker ms": statistics.median(tracker),
        "age ms": statistics.median(age),
        "age p95 ms": statistics.median(p95),
        # The frames are counted from rounded rates: the share can come out a little over 100.
        "> 33 ms %": (None if None in late else
                      min(100.0, 100 * sum(late) / frames) if frames else 0.0),
        "CPU %": cpu,
    }


def make_frames(hands_dir, hands, folder):
    """The JPEG frames of the stream with `hands` in view, as an ffmpeg input pattern."""
    clip = os.path.join(hands_dir, "sequence", "frame_%03d.jpg")
    if hands == 2:
        return clip
    out = os.path.join(folder, f"hands{hands}_%03d.jpg")
    if hands == 1:
        select = ["-i", clip, "-vf", "drawbox=x=iw/2:y=0:w=iw/2:h=ih:color=black:t=fill"]
    else:
        select = ["-start_number", "30", "-i", clip, "-frames:v", "5"]
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y"] + select +
                   ["-q:v", "2", out], check=True)
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("binary")
    parser.add_argument("--before", help="an older build of the game, played beside it")
    parser.add_argument("--cores", default="0,1")
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--hands", default=os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "..", "shared", "hands"))
    args = parser.parse_args()
    builds = [("old", args.before), ("new", args.binary)] if args.before else [("", args.binary)]

    print(f"cores {args.cores}, {args.threads} tracker threads, {args.seconds:.0f} s a run")
    with tempfile.TemporaryDirectory(prefix="kv-live-bench-") as folder, \
            private_display("kv-live-bench-") as env:
        for hands in (0, 1, 2):
            server = StreamServer(make_frames(args.hands, hands, folder), free_port())
            figures = {}
            try:
                server.start()
                for name, binary in builds:
                    figures[name] = summary(*play(binary, server.url, args, env))
            finally:
                server.stop()
            if any(f is None for f in figures.values()):
                print(f"{hands} hands: no --stats lines", file=sys.stderr)
                return 1
            print(f"stream, {hands} hands:")
            for key in figures[builds[0][0]]:
                values = [figures[name][key] for name, _ in builds]
                text = "  ".join(f"{name} {'-' if v is None else f'{v:7.1f}':>7}".strip()
                                 for (name, _), v in zip(builds, values))
                if len(values) == 2 and values[0] and values[1] is not None:
                    text += f"  new/old {values[1] / values[0]:.2f}"
                print(f"  {key:12s} {text}")

        # An index far beyond any camera the machine has: every opening fails.
        for name, binary in builds:
            cpu, _ = play(binary, "63", args, env)
            print(f"no camera{' ' + name if name else ''}: CPU {cpu:.1f}% of one core")
    return 0


if __name__ == "__main__":
    sys.exit(main())
