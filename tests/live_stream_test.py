#!/usr/bin/python3
"""korvanthiel on a live camera stream that is lost and comes back.

A real MJPEG stream over HTTP on 127.0.0.1: Debian's ffmpeg serves the hand clip of the
shared test data (two hands, 30 frames a second, looped). The game plays it under a private
Xvfb with --camera http://127.0.0.1:PORT/hands.mjpg --stats. From screenshots: the camera
picture shows; once the server is stopped, the failure picture with the question and the
score in white appears within 2 s; once it is started again, the camera picture with the same
question and score is back within 3 s. Meanwhile the game neither exits nor stops its loop
(its --stats line keeps coming once a second).

Usage: live_stream_test.py PATH_TO_KORVANTHIEL HANDS_DIR [--require-hand-data]. Exits 77
(skipped) when Xvfb, xdotool, ImageMagick's import, python3-xlib or ffmpeg is missing, or
when HANDS_DIR has no clip (with --require-hand-data that fails instead).
"""

import os
import re
import socket
import subprocess
import sys
import threading
import time

from window_test import (BLACK, QUESTION_BAND, RED, SCORE_BAND, SKIP, WHITE, Failure, Game,
                         Screenshot, check, missing_tool, private_display)

# Seconds from stopping the server to the failure picture, and from starting it again to the
# camera picture; each plus the longest time the game took to show a frame it had read (the
# largest p95 of its --stats lines), as it finishes that frame before it looks at the camera
# again: some 30 ms on an idle machine, up to seconds on one loaded far beyond its cores.
LOSS_LIMIT = 2.0
RETURN_LIMIT = 3.0
# Long enough for the hands of the clip, held in the entry band, to type the answer full (a
# sample about every 1.5 s, at least one character each, four at most): after that the
# question line stays as it is through the loss and the return.
PLAY_BEFORE_LOSS = 12.0


class StreamServer:
    """ffmpeg serving the clip as MJPEG over HTTP; it serves one client per run, so while
    the server is up a new ffmpeg takes over whenever a client has gone."""

    def __init__(self, clip_pattern, port):
        self.command = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-re",
                        "-stream_loop", "-1", "-framerate", "30", "-i", clip_pattern,
                        "-c:v", "copy", "-f", "mpjpeg", "-listen", "1",
                        f"http://127.0.0.1:{port}/hands.mjpg"]
        self.url = f"http://127.0.0.1:{port}/hands.mjpg"
        self.port = port
        self.lock = threading.Lock()
        self.process = None
        self.serving = False
        self.thread = None

    def start(self):
        with self.lock:
            self.serving = True
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()
        deadline = time.monotonic() + 30
        while not self._up():
            check(time.monotonic() < deadline, f"ffmpeg never listened on port {self.port}")
            time.sleep(0.05)

    def _up(self):
        # A test connection would be taken as the one client, so look at the socket table:
        # listening, or already serving the game, which keeps calling while the server is
        # down and can be taken between two looks (ffmpeg stops listening once it has its
        # one client).
        with open("/proc/net/tcp") as table:
            rows = [line.split() for line in table.readlines()[1:]]
        listening, established = "0A", "01"
        return any(r[1] == f"0100007F:{self.port:04X}" and r[3] in (listening, established)
                   for r in rows)

    def _serve(self):
        while True:
            with self.lock:
                if not self.serving:
                    return
                self.process = subprocess.Popen(self.command, stdin=subprocess.DEVNULL,
                                                stdout=subprocess.DEVNULL,
                                                stderr=subprocess.DEVNULL)
            self.process.wait()
            time.sleep(0.05)

    def stop(self):
        with self.lock:
            self.serving = False
            if self.process and self.process.poll() is None:
                self.process.kill()
        if self.thread:
            self.thread.join(timeout=30)
        if self.process:
            self.process.wait()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class StatsReader:
    """The game's stderr, read as it comes: when each --stats line came and the p95 age of
    the frames shown that it gave."""

    def __init__(self, stream):
        self.lines = []  # (time, p95 age ms)
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for raw in iter(stream.readline, b""):
            match = re.match(rb"stats: .* \(p95 ([0-9.]+) ms\)", raw)
            if match:
                self.lines.append((time.monotonic(), float(match.group(1))))

    def slowest_frame_seconds(self):
        """The largest p95 age of the frames shown so far."""
        return max((ms for _, ms in self.lines), default=0) / 1000

    def longest_gap(self, start, end):
        times = [start] + [t for t, _ in self.lines if start < t < end] + [end]
        return max(b - a for a, b in zip(times, times[1:]))


def is_failure_picture(shot):
    """The black picture with the red message: black all over the middle apart from red."""
    middle = [shot.at(x, y) for y in range(150, 600, 7) for x in range(0, 1100, 7)]
    black = sum(1 for p in middle if p == BLACK)
    red = sum(1 for p in middle if p == RED)
    return black + red == len(middle) and red > 0


def ink(shot, box, color):
    x0, y0, x1, y1 = box
    return {(x, y) for y in range(y0, y1) for x in range(x0, x1) if shot.at(x, y) == color}


def same_texts(failure_shot, camera_shot):
    """Whether the camera picture shows the question line and the score of the failure
    picture: every pixel of their white ink there is drawn black (the texts are drawn
    without smoothing, so the same text at the same place covers exactly the same pixels)."""
    for box in (QUESTION_BAND, SCORE_BAND):
        white = ink(failure_shot, box, WHITE)
        covered = sum(1 for x, y in white if camera_shot.at(x, y) == BLACK)
        if not white or covered < len(white):
            return False
    return True


def wait_for(game, what, condition, limit, since):
    """The first screenshot for which `condition(shot)` holds, taken no later than `limit`
    seconds after `since`, with the seconds it took."""
    while True:
        taken = time.monotonic()
        check(game.process.poll() is None, f"the game ended (status {game.process.returncode}) "
              f"while waiting for {what}")
        shot = Screenshot(game.window, game.env)
        if condition(shot):
            return shot, taken - since
        check(taken - since <= limit, f"no {what} within {limit} s")
        time.sleep(0.05)


def check_stream(binary, env, server):
    """The picture, its loss and its return, on the display of `env`."""
    server.start()
    game = Game(binary, env, args=["--camera", server.url, "--stats"], stderr=subprocess.PIPE)
    try:
        stats = StatsReader(game.process.stderr)
        started = time.monotonic()

        wait_for(game, "camera picture", lambda s: not is_failure_picture(s), 30, started)
        print("the stream's picture shows")
        time.sleep(PLAY_BEFORE_LOSS)

        slowest = stats.slowest_frame_seconds()
        stopped = time.monotonic()
        server.stop()
        lost, lost_after = wait_for(game, "failure picture", is_failure_picture,
                                    LOSS_LIMIT + slowest, stopped)
        for name, box, least in [("question line", QUESTION_BAND, 500),
                                 ("score", SCORE_BAND, 300)]:
            check(len(ink(lost, box, WHITE)) >= least,
                  f"the failure picture shows no {name} in white")
        print(f"server stopped: failure picture with question and score after {lost_after:.2f} s")
        time.sleep(2.0)  # a few reopening attempts on a refused port
        lost = Screenshot(game.window, game.env)
        check(is_failure_picture(lost), "the failure picture went away with no server")

        restarted = time.monotonic()
        server.start()
        back, back_after = wait_for(game, "camera picture",
                                    lambda s: not is_failure_picture(s),
                                    RETURN_LIMIT + slowest, restarted)
        check(same_texts(lost, back),
              "the camera picture came back with another question or score")
        print(f"server started again: the picture, same question and score, after "
              f"{back_after:.2f} s")

        check(game.process.poll() is None, "the game ended")
        # With no camera the loop tracks nothing: only waiting for the camera could hold it.
        gap = stats.longest_gap(stopped + lost_after, restarted)
        check(gap < 2.5, f"without the camera the game's loop stood still for {gap:.1f} s "
              "(no --stats line)")
        print(f"the game went on throughout; without the camera its --stats lines came at "
              f"most {gap:.2f} s apart")
    finally:
        game.stop()


def stream_test_arguments(usage):
    """(binary, hands folder, whether the hand data is required) from the command line of a
    stream test, or its exit status: 2 with `usage` for a bad command line, SKIP when a tool
    is missing."""
    require_hands = sys.argv[3:] == ["--require-hand-data"]
    if len(sys.argv) != 3 + require_hands:
        print(usage)
        return 2
    missing = missing_tool(extra=["ffmpeg"])
    if missing:
        print(f"SKIP: {missing} is not installed (scripts/install_deps.sh --test installs it)")
        return SKIP
    return sys.argv[1], sys.argv[2], require_hands


def main():
    arguments = stream_test_arguments(__doc__)
    if isinstance(arguments, int):
        return arguments
    binary, hands, require_hands = arguments
    clip = os.path.join(hands, "sequence", "frame_%03d.jpg")
    if not os.path.exists(clip % 0):
        if require_hands:
            print(f"FAIL: this build requires the hand data: no hand clip at {clip}")
            return 1
        print(f"SKIP: no hand clip at {clip} (the shared hand test data is not beside the repo)")
        return SKIP

    server = StreamServer(clip, free_port())
    try:
        with private_display("kv-live-test-") as env:
            try:
                check_stream(binary, env, server)
            finally:
                server.stop()
    except Failure as failure:
        print(f"FAIL: {failure}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
