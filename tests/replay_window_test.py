#!/usr/bin/python3
"""korvanthiel-replay --show on a private Xvfb display.

Replays a ten-second clip in the game's window and checks that Escape, and the window
system's close request, each stop the replay early with status 0 and a summary marked
"stopped" that counts fewer frames than the clip holds.

Usage: replay_window_test.py PATH_TO_KORVANTHIEL_REPLAY. Exits 77 (skipped) when Xvfb,
xdotool, ImageMagick or python3-xlib is missing.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile

from window_test import PATIENCE, SKIP, Failure, Game, check, missing_tool, start_xvfb

CLIP_FRAMES = 300  # ten seconds at 30 frames a second


def summary_of(output):
    lines = [json.loads(line) for line in output.decode().splitlines() if line.strip()]
    check(lines and lines[-1].get("event") == "summary", f"no summary line in {output[-300:]!r}")
    return lines[-1]


def stop_and_check(replay, how, stop):
    replay.picture()  # the window shows the game's frame
    stop()
    status, seconds = replay.wait(PATIENCE)
    check(status is not None, f"{how} did not stop the replay within {PATIENCE} seconds")
    check(status == 0, f"{how} stopped the replay with status {status}")
    summary = summary_of(replay.process.stdout.read())
    check(summary.get("stopped") is True, f"after {how} the summary is not marked stopped: {summary}")
    check(0 < summary["frames"] < CLIP_FRAMES,
          f"after {how} the summary counts {summary['frames']} frames of {CLIP_FRAMES}")
    print(f"{how}: stopped after {summary['frames']} frames, status 0, {seconds:.2f} s")


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    binary = sys.argv[1]
    missing = missing_tool(["convert"])
    if missing:
        print(f"SKIP: {missing} is not installed (scripts/install_deps.sh --test installs it)")
        return SKIP

    work = tempfile.mkdtemp(prefix="kv-replay-window-test-")
    os.chmod(work, 0o700)
    subprocess.run(["convert", "-size", "640x480", "xc:gray50", os.path.join(work, "gray.png")],
                   check=True, timeout=30)
    clip = os.path.join(work, "clip.txt")
    with open(clip, "w") as f:
        f.write(f"gray.png {CLIP_FRAMES / 30}\n")

    xvfb, display_name = start_xvfb()
    env = dict(os.environ, DISPLAY=display_name, XDG_RUNTIME_DIR=work, QT_QPA_PLATFORM="xcb")
    args = ["--show", "--seed", "1", clip]
    replay = None
    try:
        replay = Game(binary, env, args, stdout=subprocess.PIPE)
        stop_and_check(replay, "Escape", lambda: replay.key("Escape"))
        replay = Game(binary, env, args, stdout=subprocess.PIPE)
        stop_and_check(replay, "the close request", replay.close_window)
    except Failure as failure:
        print(f"FAIL: {failure}")
        return 1
    finally:
        if replay:
            replay.stop()
        xvfb.kill()
        xvfb.wait()
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
