#!/usr/bin/python3
"""scripts/fetch_models.sh against registries on 127.0.0.1 that cannot serve it.

A refused connection ends with npm's own error and the advice paragraph; a registry that
accepts and never answers ends at KV_FETCH_TIMEOUT with a message saying so; a folder that
already holds the verified models is used as it is, without asking npm at all.

Usage: fetch_models_test.py FETCH_MODELS_SH VERIFIED_MODEL_DIR. Exits 77 (skipped) when
npm is not installed.
"""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading

SKIP = 77
MODELS = ["hand_landmark_full.tflite", "hand_landmark_lite.tflite",
          "palm_detection_full.tflite", "palm_detection_lite.tflite"]


def closed_port():
    """A loopback port nobody listens on: bound, then let go."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def silent_registry():
    """A loopback server that accepts connections and never answers; (port, stop)."""
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(16)
    held = []
    stopping = threading.Event()

    def serve():
        while not stopping.is_set():
            try:
                connection, _ = server.accept()
            except OSError:
                return
            held.append(connection)

    threading.Thread(target=serve, daemon=True).start()

    def stop():
        stopping.set()
        server.close()
        for c in held:
            c.close()

    return server.getsockname()[1], stop


def fetch(script, out, port, work, limit):
    # An empty cache of its own, and no proxy between npm and the loopback.
    env = dict(os.environ, npm_config_registry=f"http://127.0.0.1:{port}/",
               npm_config_cache=os.path.join(work, "npm-cache"), npm_config_noproxy="127.0.0.1",
               no_proxy="127.0.0.1", NO_PROXY="127.0.0.1", KV_FETCH_TIMEOUT=str(limit))
    # The bound here only catches a hang of the script itself; its own limit is far below.
    return subprocess.run(["bash", script, out], env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=limit + 120)


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    script, verified = sys.argv[1:]
    if shutil.which("npm") is None:
        print("SKIP: npm is not installed (scripts/install_deps.sh installs it)")
        return SKIP
    failures = []

    def expect(condition, what, run):
        if not condition:
            failures.append(f"{what}\n  status {run.returncode}\n  stdout: {run.stdout}\n"
                            f"  stderr: {run.stderr}")

    with tempfile.TemporaryDirectory(prefix="kv-fetch-test-") as work:
        out = os.path.join(work, "empty")
        run = fetch(script, out, closed_port(), work, 60)
        expect(run.returncode == 1, "refused: exit status 1", run)
        expect("npm error code ECONNREFUSED" in run.stderr, "refused: npm's own error shown", run)
        expect("-DKV_MODEL_DIR=DIR" in run.stderr, "refused: the advice paragraph shown", run)
        expect(not os.listdir(out), "refused: nothing left in the model folder", run)

        port, stop = silent_registry()
        try:
            run = fetch(script, out, port, work, 3)
        finally:
            stop()
        expect(run.returncode == 1, "silent: exit status 1", run)
        expect("within 3 s; gave up" in run.stderr, "silent: says it gave up at the limit", run)
        expect("-DKV_MODEL_DIR=DIR" in run.stderr, "silent: the advice paragraph shown", run)

        ready = os.path.join(work, "verified")
        os.mkdir(ready)
        for name in MODELS:
            shutil.copy(os.path.join(verified, name), ready)
        run = fetch(script, ready, closed_port(), work, 60)
        expect(run.returncode == 0 and "fetching" not in run.stdout + run.stderr,
               "verified folder: used as it is, npm not asked", run)

    for f in failures:
        print(f"FAIL: {f}")
    if not failures:
        print("refused, silent and verified-folder cases ok")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
