#!/usr/bin/python3
"""How the game keeps up with a live camera, and what it costs without one.

Plays the game under a private Xvfb, pinned to CORES with taskset:
  stream     on the hand clip of the shared test data (two hands) served at 30 frames a second
             as MJPEG over HTTP by ffmpeg on 127.0.0.1 (ffmpeg itself not pinned);
  no camera  on a camera index with no camera behind it.
For each: CPU use of the game's process over the run (from /proc/PID/stat, in % of one core)
and, from its --stats lines after a warm-up, the medians over the seconds of the frames
shown per second, the frames dropped per second and the median and p95 age of the frame
shown.

Usage: bench/live_play.py PATH_TO_KORVANTHIEL [--cores 6,7] [--seconds 20] [--threads 2]
                          [--hands ../shared/hands]
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from live_stream_test import StreamServer, free_port  # noqa: E402
from window_test import private_display  # noqa: E402

WARM_UP = 3.0  # seconds: the tracker's first frames and the window's start are left out
STATS = re.compile(r"stats: ([0-9.]+) frames/s shown, (\d+) dropped, tracker ([0-9.]+) ms, "
                   r"age ([0-9.]+) ms \(p95 ([0-9.]+) ms\)")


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
                lines.append((time.monotonic(), [float(v) for v in match.groups()]))

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    time.sleep(WARM_UP)
    start, cpu_start = time.monotonic(), cpu_seconds(game.pid)
    time.sleep(args.seconds)
    end, cpu_end = time.monotonic(), cpu_seconds(game.pid)
    game.terminate()
    game.wait()
    reader.join(timeout=5)
    seconds = [values for t, values in lines if start <= t <= end]
    return 100 * (cpu_end - cpu_start) / (end - start), seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("binary")
    parser.add_argument("--cores", default="6,7")
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--hands", default=os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "..", "shared", "hands"))
    args = parser.parse_args()

    server = StreamServer(os.path.join(args.hands, "sequence", "frame_%03d.jpg"), free_port())
    with private_display("kv-live-bench-") as env:
        try:
            server.start()
            cpu, seconds = play(args.binary, server.url, args, env)
        finally:
            server.stop()
        if not seconds:
            print("stream: no --stats lines", file=sys.stderr)
            return 1
        column = list(zip(*seconds))  # fps, dropped, tracker ms, age ms, age p95 ms
        print(f"stream, cores {args.cores}, {args.threads} tracker threads, "
              f"{len(seconds)} s: {statistics.median(column[0]):.1f} frames/s shown, "
              f"{statistics.median(column[1]):.0f} dropped/s ({sum(column[1]):.0f} in all), "
              f"tracker {statistics.median(column[2]):.1f} ms, age median "
              f"{statistics.median(column[3]):.1f} ms, p95 {statistics.median(column[4]):.1f} ms"
              f", CPU {cpu:.0f}% of one core")

        # An index far beyond any camera the machine has: every opening fails.
        cpu, _ = play(args.binary, "63", args, env)
        print(f"no camera, cores {args.cores}, {args.seconds:.0f} s: CPU {cpu:.1f}% of one core")
    return 0


if __name__ == "__main__":
    sys.exit(main())
