#!/usr/bin/env python3
"""A speaker-embedding network of realistic size with random weights, written to argv[1]: three
dilated 1-D convolutions with batch normalisation, a wide frame layer, mean-and-deviation pooling
over time and a 192-wide projection (about 3.1 million weights)."""
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

rng = np.random.default_rng(11)
inits, nodes = [], []


def weight(name, shape):
    fan_in = int(np.prod(shape[1:])) if len(shape) > 1 else 1
    inits.append(numpy_helper.from_array((rng.standard_normal(shape) / np.sqrt(fan_in)).astype(np.float32), name))
    return name


def const(name, array):
    inits.append(numpy_helper.from_array(array, name))
    return name


def conv_block(x, i, c_in, c_out, k, dilation):
    w = weight(f"w{i}", (c_out, c_in, k))
    b = weight(f"b{i}", (c_out,))
    y = f"c{i}"
    nodes.append(helper.make_node("Conv", [x, w, b], [y], dilations=[dilation], pads=[dilation * (k // 2)] * 2))
    bn = f"n{i}"
    nodes.append(helper.make_node(
        "BatchNormalization",
        [y, const(f"g{i}", np.ones(c_out, np.float32)), const(f"be{i}", np.zeros(c_out, np.float32)),
         const(f"m{i}", np.zeros(c_out, np.float32)), const(f"v{i}", np.ones(c_out, np.float32))], [bn]))
    r = f"r{i}"
    nodes.append(helper.make_node("Relu", [bn], [r]))
    return r


nodes.append(helper.make_node("Transpose", ["features"], ["t"], perm=[0, 2, 1]))
x = conv_block("t", 1, 80, 512, 5, 1)
x = conv_block(x, 2, 512, 512, 3, 2)
x = conv_block(x, 3, 512, 512, 3, 3)
x = conv_block(x, 4, 512, 1500, 1, 1)
nodes.append(helper.make_node("ReduceMean", [x], ["mean"], axes=[2], keepdims=1))
nodes.append(helper.make_node("Sub", [x, "mean"], ["centred"]))
nodes.append(helper.make_node("Mul", ["centred", "centred"], ["sq"]))
nodes.append(helper.make_node("ReduceMean", ["sq"], ["var"], axes=[2], keepdims=0))
nodes.append(helper.make_node("Sqrt", ["var"], ["std"]))
nodes.append(helper.make_node("Squeeze", ["mean", const("axis2", np.array([2], np.int64))], ["mean2"]))
nodes.append(helper.make_node("Concat", ["mean2", "std"], ["stats"], axis=1))
nodes.append(helper.make_node("Gemm", ["stats", weight("wp", (3000, 192)), weight("bp", (192,))], ["embedding"]))

graph = helper.make_graph(nodes, "speaker", [helper.make_tensor_value_info("features", TensorProto.FLOAT, [1, 200, 80])],
                          [helper.make_tensor_value_info("embedding", TensorProto.FLOAT, [1, 192])], inits)
model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
model.ir_version = 8
onnx.save(model, sys.argv[1])
print(sum(int(np.prod(t.dims)) for t in inits), "weights")
