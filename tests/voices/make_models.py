#!/usr/bin/env python3
"""Writes the test models of the speaker-embedding loader into the folder given as argv[1], with
the weights of the linear models as raw float32 (W: 80 x 192 row-major, b: 192)."""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
rng = np.random.default_rng(5)
W = rng.standard_normal((80, 192)).astype(np.float32)
b = rng.standard_normal(192).astype(np.float32)
W.tofile(os.path.join(out, "W.f32"))
b.tofile(os.path.join(out, "b.f32"))


def save(name, nodes, inits, out_shape, in_type=TensorProto.FLOAT, in_shape=(1, 200, 80)):
    x = helper.make_tensor_value_info("features", in_type, list(in_shape))
    y = helper.make_tensor_value_info("embedding", TensorProto.FLOAT, out_shape)
    graph = helper.make_graph(nodes, name, [x], [y], [numpy_helper.from_array(a, n) for n, a in inits])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.save(model, os.path.join(out, name + ".onnx"))


mean = helper.make_node("ReduceMean", ["features"], ["pooled"], axes=[1], keepdims=0)
matmul = helper.make_node("MatMul", ["pooled", "W"], ["projected"])
add = helper.make_node("Add", ["projected", "b"], ["embedding"])
save("bias_1x192", [mean, matmul, add], [("W", W), ("b", b)], [1, 192])
save("flat_192",
     [mean, matmul, helper.make_node("Add", ["projected", "b"], ["biased"]),
      helper.make_node("Reshape", ["biased", "shape"], ["embedding"])],
     [("W", W), ("b", b), ("shape", np.array([192], dtype=np.int64))], [192])
save("zero_warmup", [mean, helper.make_node("MatMul", ["pooled", "W"], ["embedding"])], [("W", W)], [1, 192])
save("unknown_op", [helper.make_node("NoSuchOperator", ["features"], ["embedding"])], [], [1, 200, 80])
save("int_input", [helper.make_node("Cast", ["features"], ["embedding"], to=TensorProto.FLOAT)], [], [1, 200, 80],
     in_type=TensorProto.INT64)
save("short_input", [mean, matmul, add], [("W", W), ("b", b)], [1, 192], in_shape=(1, 100, 80))
with open(os.path.join(out, "text.onnx"), "w") as f:
    f.write("this is not a model\n")
