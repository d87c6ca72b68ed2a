#!/usr/bin/python3
"""Writes ONNX's operator conformance cases (the node tests of Debian's python3-onnx)
into OUT_DIR: one folder per case with model.onnx and test_data_set_*/input_*.pb and
output_*.pb. Run with the system Python:  /usr/bin/python3 onnx-node-cases.py OUT_DIR
Debian's numpy lacks aliases the case generators still use (np.float, ...); they are
put back before the cases are collected. Only tensor inputs and outputs are written."""
import os
import sys
import warnings

import numpy as np

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    for alias, real in (("float", float), ("int", int), ("bool", bool), ("object", object),
                        ("complex", complex), ("str", str)):
        if not hasattr(np, alias):
            setattr(np, alias, real)

from onnx import numpy_helper  # noqa: E402
from onnx.backend.test.case.node import collect_testcases  # noqa: E402


def write_tensor(path, value, name):
    try:
        tensor = numpy_helper.from_array(np.asarray(value), name)
    except Exception:  # sequences, optionals, object arrays: not tensors
        return
    with open(path, "wb") as f:
        f.write(tensor.SerializeToString())


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: onnx-node-cases.py OUT_DIR")
    out = sys.argv[1]
    count = 0
    for case in collect_testcases(None):
        if case.kind != "node" or case.model is None:
            continue
        folder = os.path.join(out, case.name)
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "model.onnx"), "wb") as f:
            f.write(case.model.SerializeToString())
        for i, (inputs, outputs) in enumerate(case.data_sets):
            data = os.path.join(folder, f"test_data_set_{i}")
            os.makedirs(data, exist_ok=True)
            for j, x in enumerate(inputs):
                write_tensor(os.path.join(data, f"input_{j}.pb"), x, case.model.graph.input[j].name)
            for j, y in enumerate(outputs):
                write_tensor(os.path.join(data, f"output_{j}.pb"), y, case.model.graph.output[j].name)
        count += 1
    print("wrote", count, "node cases to", out)


if __name__ == "__main__":
    main()
