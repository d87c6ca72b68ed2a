#!/usr/bin/python3
"""Writes the graph of Float16Reference_test.cpp: a small conformer-shaped block computed in float16 (layer
norm, feed-forward with swish, self-attention, depthwise convolution, residuals), for
Float16Reference_test.cpp. Its reference outputs come from ONNX Runtime through
float16_block_reference.js (run on this script's output). Run with the system Python:
/usr/bin/python3 float16_block.py OUT"""
import sys

import numpy as np
from onnx import TensorProto, helper, numpy_helper

T, D, F, K = 32, 64, 256, 15
rng = np.random.default_rng(1234)


def weight(name, shape, scale, offset=0.0):
    values = (offset + rng.uniform(-scale, scale, size=shape)).astype(np.float16)
    return numpy_helper.from_array(values, name)


inits = [weight("g", [D], 0.1, 1.0), weight("b", [D], 0.1), weight("W1", [D, F], 0.12),
         weight("W2", [F, D], 0.06), weight("Wq", [D, D], 0.08), weight("Wk", [D, D], 0.08),
         weight("Wv", [D, D], 0.12), weight("Wd", [D, 1, K], 0.25)]
nodes = [
    helper.make_node("LayerNormalization", ["x", "g", "b"], ["n"], axis=-1),
    helper.make_node("MatMul", ["n", "W1"], ["h"]),
    helper.make_node("Sigmoid", ["h"], ["s"]),
    helper.make_node("Mul", ["h", "s"], ["a"]),
    helper.make_node("MatMul", ["a", "W2"], ["f"]),
    helper.make_node("Add", ["x", "f"], ["r"]),
    helper.make_node("MatMul", ["r", "Wq"], ["q"]),
    helper.make_node("MatMul", ["r", "Wk"], ["k"]),
    helper.make_node("MatMul", ["r", "Wv"], ["v"]),
    helper.make_node("Transpose", ["k"], ["kt"], perm=[0, 2, 1]),
    helper.make_node("MatMul", ["q", "kt"], ["sc"]),
    helper.make_node("Softmax", ["sc"], ["p"], axis=-1),
    helper.make_node("MatMul", ["p", "v"], ["att"]),
    helper.make_node("Add", ["r", "att"], ["r2"]),
    helper.make_node("Transpose", ["r2"], ["c"], perm=[0, 2, 1]),
    helper.make_node("Conv", ["c", "Wd"], ["dc"], group=D, pads=[7, 7]),
    helper.make_node("Transpose", ["dc"], ["dt"], perm=[0, 2, 1]),
    helper.make_node("Add", ["r2", "dt"], ["y"]),
]
graph = helper.make_graph(nodes, "block", [helper.make_tensor_value_info("x", TensorProto.FLOAT16, [1, T, D])],
                          [helper.make_tensor_value_info("y", TensorProto.FLOAT16, [1, T, D])], inits)
model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)], ir_version=8)
with open(sys.argv[1], "wb") as f:
    f.write(model.SerializeToString())
