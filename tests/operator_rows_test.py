#!/usr/bin/python3
"""An operator row without all its functions does not build, nor an engine step kind without
its runner.

Compiles the three sources built from the operator table with the table widened by a TANH row
(-fsyntax-only): given its options reader and shape check, the loader builds and the engine
and XNNPACK sources stop on the missing step builder and node definer; given the reader alone,
the loader stops on the missing shape check. The engine with one more step kind stops on the
switch that joins each kind to its runner.

Usage: operator_rows_test.py CXX MODEL_SOURCE_DIR [FLAG...] (the model library's definitions)
"""

import os
import subprocess
import sys
import tempfile

ROW = '#define KV_TFLITE_OPERATORS(X) KV_TFLITE_OPERATOR_ROWS(X) X(tanh, 28, "TANH", None)\n'

READER = """
bool read_tanh(const OptionReader&, Operator*) { return true; }
"""
CHECK = """
bool check_tanh(ShapeCheck& c, Operator*, std::vector<int>* expected) {
  if (!c.arity(1, 1) || !c.computed(0)) return false;
  *expected = c.in_shape(0);
  return true;
}
"""


def loader(functions):
    """tflite_ops.cpp with the TANH functions given in its own unnamed namespace."""
    return (ROW + '#include "tflite_ops.h"\n'
            "namespace model::tflite {\nnamespace {\n" + functions + "}\n}\n"
            '#include "tflite_ops.cpp"\n')


def engine_with_kind(model_dir):
    """executor.cpp with one more step kind, tanh, and no runner for it."""
    with open(os.path.join(model_dir, "src", "engine", "executor.cpp")) as f:
        source = f.read()
    widened = source.replace("enum class Kind {\n", "enum class Kind {\n  tanh,\n", 1)
    if widened == source:
        sys.exit("operator_rows_test: no `enum class Kind {` in executor.cpp")
    return widened


# (what, source, the name the compiler must stop on, or None if it must build)
CASES = [
    ("the loader, given the reader and the check", loader(READER + CHECK), None),
    ("the loader, given the reader alone", loader(READER), "check_tanh"),
    ("the engine", ROW + '#include "engine/executor.cpp"\n', "step_tanh"),
    ("XNNPACK", ROW + '#include "xnnpack_runtime.cpp"\n', "define_tanh"),
]


def main():
    cxx, model_dir, flags = sys.argv[1], sys.argv[2], sys.argv[3:]
    # GCC and Clang: "enumeration value 'tanh' not handled in switch".
    cases = CASES + [("the engine, with a step kind and no runner for it", engine_with_kind(model_dir), "tanh")]
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        for what, source, missing in cases:
            path = os.path.join(tmp, "half_added_row.cpp")
            with open(path, "w") as f:
                f.write(source)
            result = subprocess.run(
                [cxx, "-std=c++17", "-fsyntax-only", "-Wall", "-Wextra", "-Werror=switch",
                 "-I" + os.path.join(model_dir, "include"), "-I" + os.path.join(model_dir, "src"),
                 *flags, path],
                capture_output=True, text=True, env=dict(os.environ, LC_ALL="C"))
            if missing is None:
                ok = result.returncode == 0
                expected = "builds"
            else:
                # GCC: "'step_tanh' was not declared"; Clang: "undeclared identifier 'step_tanh'".
                ok = result.returncode != 0 and ("'" + missing + "'") in result.stderr
                expected = "stops on the missing " + missing
            print(("ok    " if ok else "FAIL  ") + what + ": " + expected)
            if not ok:
                print(result.stderr[-4000:])
                failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
