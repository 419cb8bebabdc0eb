#!/usr/bin/python3
"""Every program's command line in one style.

--help prints the usage on standard output within 80 columns, with no type names of the
parser, and the exit statuses (the game's also its keys) and exits 0; --version prints
"NAME VERSION" and exits 0; a bad command line is one line on standard error that says what
is wrong, "NAME: ... (see --help)", with nothing on standard output and exit status 2.

Usage: command_line_test.py VERSION PROGRAM...
"""

import os
import re
import subprocess
import sys


def run(program, args):
    done = subprocess.run([program] + args, stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=60)
    return done.returncode, done.stdout.decode(errors="replace"), done.stderr.decode(
        errors="replace")


# Type names CLI11 writes into a help unless each option is given one of ours.
CLI11_TYPE_NAMES = re.compile(
    r"\b(INT|UINT|FLOAT|TEXT|BOOLEAN|NUMBER|ENUM)\b|:(DIR|FILE|PATH)\b| in \[")


def help_problems(name, text):
    """What is wrong with the --help text of the program `name`: lines wider than 80 columns,
    CLI11's type names, no exit statuses (signals included); the game's also lists its keys."""
    problems = [f"{name} --help: a line of {len(line)} columns: {line!r}"
                for line in text.splitlines() if len(line) > 80]
    problems += [f"{name} --help shows a type name: {line.strip()!r}"
                 for line in text.splitlines() if CLI11_TYPE_NAMES.search(line)]
    flat = " ".join(text.split())
    if not re.search(r"Exit status: 0 .*, 2 bad command line.*, 128 \+ N ended by signal N", flat):
        problems.append(f"{name} --help lists no exit statuses with 2 and 128 + N: {flat[-300:]!r}")
    if name == "korvanthiel" and not re.search(r"Keys: q shows or hides .*; Escape quits", flat):
        problems.append(f"{name} --help lists neither q nor Escape: {flat[-300:]!r}")
    return problems


def main():
    version, programs = sys.argv[1], sys.argv[2:]
    cores = os.cpu_count() or 1
    # (arguments, the one error line after "NAME: "); each is a mistake with status 2.
    mistakes = [
        (["--no-such-option"], "The following argument was not expected: --no-such-option"),
        (["-Z"], "The following argument was not expected: -Z"),
        (["--threads", "0"], "--threads: must be at least 1"),
        (["--threads", "-3"], "--threads: must be at least 1"),
        (["--threads", str(cores + 1)], f"--threads: must be at most {cores}"),
        (["--threads", "99999999999999999999999"], f"--threads: must be at most {cores}"),
        (["--threads", "x"], "--threads: 'x' is not a whole number"),
        (["--threads", "0x2"], "--threads: '0x2' is not a whole number"),
        (["--threads", "1.5"], "--threads: '1.5' is not a whole number"),
        (["--threads"], "--threads: needs a value"),
    ]
    # The finger counter of the programs that count fingers.
    counting = [
        (["--counting"], "--counting: needs a value"),
        (["--counting", "fingers"], "--counting: 'fingers' is neither classic nor joints"),
        (["--counting", "Joints"], "--counting: 'Joints' is neither classic nor joints"),
        (["--counting", ""], "--counting: '' is neither classic nor joints"),
    ]
    # Mistakes with the options of one program only; a positional argument is given where
    # the program needs one, so that the option is what is wrong.
    own_mistakes = {
        "korvanthiel": counting + [
            (["--camera"], "--camera: needs a value"),
            (["--camera", ""], "--camera: not a camera index, device, file or URL"),
            (["--camera", "/no/such/clip.mp4"], "--camera: no such file: /no/such/clip.mp4"),
            (["--camera", "99999999999"], "--camera: not a camera index"),
            (["--ops", "+y"], '--ops: any of +-x/, not "+y"'),
            (["--ops", "*"], '--ops: any of +-x/, not "*"'),
            (["--ops", ""], '--ops: any of +-x/, not ""'),
            (["--max-result", "0"], "--max-result: must be at least 1"),
            (["--max-result", "100"], "--max-result: must be at most 99"),
            (["--max-result", "0x10"], "--max-result: '0x10' is not a whole number"),
            (["--ops", "+", "--max-result", "1"],
             "--ops + with --max-result 1 leaves no question to ask"),
        ],
        "korvanthiel-track": counting + [
            (["--draw", "/no/such/folder", "a.jpg"], "--draw: no such folder '/no/such/folder'"),
            (["--draw", "/dev/null", "a.jpg"], "--draw: '/dev/null' is not a folder"),
            (["--video"], "IMAGE is required"),
        ],
        "korvanthiel-infer": [
            (["--repeat", "0", "m", "i", "o"], "--repeat: must be at least 1"),
            (["--repeat", "1000001", "m", "i", "o"], "--repeat: must be at most 1000000"),
            (["m", "i"], "OUT_PREFIX is required"),
            (["--fps", "0", "m", "i", "o"], "--fps: must be above 0"),
            (["--fps", "1001", "m", "i", "o"], "--fps: must be at most 1000"),
            (["--fps", "30fps", "m", "i", "o"],
             "--fps: '30fps' is not a decimal number such as 29.97"),
        ],
        "korvanthiel-replay": counting + [
            (["--fps", "-3", "clip.mkv"], "--fps: must be above 0"),
            (["--fps", "0", "clip.mkv"], "--fps: must be above 0"),
            (["--fps", "1000.5", "clip.mkv"], "--fps: must be at most 1000"),
            (["--fps", "1e3", "clip.mkv"], "--fps: '1e3' is not a decimal number such as 29.97"),
            (["--seed", "-1", "clip.mkv"], "--seed: must be at least 0"),
            (["--seed", "4294967296", "clip.mkv"], "--seed: must be at most 4294967295"),
            (["--out", "x.txt", "clip.mkv"], "--out: the name must end in .mkv, .avi or .mp4"),
            (["--out", "x.mkv/", "clip.mkv"], "--out: the name must end in .mkv, .avi or .mp4"),
            (["--out", "x.mp4"], "CLIP is required"),
        ],
    }
    # The tools' --inference, one of three names, with the positional arguments each needs.
    for tool, needed in (("korvanthiel-track", ["a.jpg"]), ("korvanthiel-infer", ["m", "i", "o"]),
                         ("korvanthiel-replay", ["clip.mkv"])):
        own_mistakes[tool] += [
            (["--inference", "fast"] + needed, "--inference: 'fast' is not auto, avx2 or xnnpack"),
            (["--inference", "AVX2"] + needed, "--inference: 'AVX2' is not auto, avx2 or xnnpack"),
            (["--inference", "1"] + needed, "--inference: '1' is not auto, avx2 or xnnpack"),
            (["--inference"], "--inference: needs a value"),
        ]
    failures = []

    def check(ok, what):
        if not ok:
            failures.append(what)

    for program in programs:
        name = os.path.basename(program)

        status, out, err = run(program, ["--help"])
        check(status == 0, f"{name} --help: status {status}")
        check("Usage:" in out and "--threads N" in out and "--version" in out,
              f"{name} --help: no usage with --threads N and --version on stdout: {out[:200]!r}")
        check(err == "", f"{name} --help wrote to stderr: {err[:200]!r}")
        if name in ("korvanthiel", "korvanthiel-track", "korvanthiel-replay"):
            check("--counting classic|joints" in out and "(default classic)" in out,
                  f"{name} --help: no --counting classic|joints, classic by default: {out!r}")
        failures.extend(help_problems(name, out))

        status, out, err = run(program, ["--version"])
        check(status == 0, f"{name} --version: status {status}")
        check(out == f"{name} {version}\n", f"{name} --version printed {out!r}")
        check(err == "", f"{name} --version wrote to stderr: {err[:200]!r}")

        for args, message in mistakes + own_mistakes.get(name, []):
            shown = " ".join([name] + args)
            status, out, err = run(program, args)
            check(status == 2, f"{shown}: status {status}, expected 2")
            check(out == "", f"{shown}: wrote to stdout: {out[:200]!r}")
            check(err.startswith(f"{name}: {message}") and err.endswith(" (see --help)\n") and
                  err.count("\n") == 1,
                  f"{shown}: the error is not the one line '{name}: {message}...': {err!r}")
        print(f"{name}: --help, --version and "
              f"{len(mistakes) + len(own_mistakes.get(name, []))} mistakes checked")

    # The cameras of this machine, which may have none: one line each, or one saying so.
    game = next((p for p in programs if os.path.basename(p) == "korvanthiel"), None)
    if game:
        status, out, err = run(game, ["--list-cameras"])
        camera = re.compile(r'[0-9]+  /dev/video[0-9]+  ".*"  '
                            r'(colour \(.+\)|greyscale only \(.+\): .+|no frame formats|.+)')
        check(status == 0, f"korvanthiel --list-cameras: status {status}")
        check(err == "", f"korvanthiel --list-cameras wrote to stderr: {err[:300]!r}")
        lines = out.splitlines()
        check(lines == ["no camera found: /sys/class/video4linux lists no video capture device"]
              or (lines and all(camera.fullmatch(line) for line in lines)),
              f"korvanthiel --list-cameras printed {out[:500]!r}")
        print(f"korvanthiel --list-cameras: {lines[:3]}")

    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
