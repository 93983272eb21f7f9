#!/usr/bin/env python3
"""Speech of two espeak-ng speakers and a speaker model that tells them apart, written into the
folder given as argv[1]:
  A0.raw .. A3.raw, B0.raw .. B3.raw  16 kHz mono signed 16-bit speech, one sentence each
  speaker_std.onnx                     [1, 200, 80] -> [1, 192]: the spread of every mel band over
                                       time, less the mean spread of calibration speech of both
                                       speakers, each band weighted by how well it separates them
                                       (a linear discriminant), turned by a fixed orthonormal
                                       projection
The calibration sentences are not among the test sentences; they are cut into network windows
the way the voice task does it (voiced 10 ms frames only, windows of 200 frames)."""
import os
import subprocess
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fbank_reference import fbank  # noqa: E402

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
SPEAKERS = {"A": ("en-us+m3", 30), "B": ("en-us+f3", 75)}
TESTS = [
    "Could you walk me through how you would design a caching layer for a large service.",
    "I think the budget for the next quarter should cover two more engineers and a designer.",
    "Let us meet again on Thursday to review the numbers and decide on the launch date.",
    "The customers asked for a simpler pricing page and faster support replies.",
]
CALIBRATION = [
    "We moved the servers to the new region last spring without any downtime at all.",
    "Please send the signed contract to the legal team before the end of the week.",
    "Our support team answers most questions within a single working day.",
    "The new office opens next month with room for forty people.",
]


def voiced(x):
    n = len(x) // 160
    frames = x[:n * 160].reshape(n, 160)
    rms = np.sqrt((frames ** 2).mean(axis=1))
    threshold = max(0.1 * np.sort(rms)[95 * (n - 1) // 100], 0.002)
    return frames[rms >= threshold].reshape(-1)


def window_spreads(x):
    feats = fbank(voiced(x[:128000]))
    n = len(feats)
    windows = [feats[np.arange(200) % n]] + [feats[s:s + 200] for s in (200, 400) if n >= s + 200]
    return [w.std(axis=0) for w in windows]


def speak(voice, pitch, text, raw):
    wav = raw + ".wav"
    subprocess.run(["espeak-ng", "-v", voice, "-p", str(pitch), "-s", "160", "-w", wav, text], check=True)
    subprocess.run(["sox", "-D", wav, "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", "-t", "raw", raw],
                   check=True)
    os.remove(wav)
    return np.fromfile(raw, dtype=np.int16).astype(np.float32) / 32768.0


spreads = {}
for name, (voice, pitch) in SPEAKERS.items():
    for i, text in enumerate(TESTS):
        speak(voice, pitch, text, os.path.join(out, f"{name}{i}.raw"))
    spreads[name] = []
    for i, text in enumerate(CALIBRATION):
        raw = os.path.join(out, f"calibration_{name}{i}.raw")
        spreads[name] += window_spreads(speak(voice, pitch, text, raw))
        os.remove(raw)
mean_a, mean_b = np.mean(spreads["A"], axis=0), np.mean(spreads["B"], axis=0)
centre = ((mean_a + mean_b) / 2).astype(np.float32)
within = np.std(np.vstack([np.array(spreads["A"]) - mean_a, np.array(spreads["B"]) - mean_b]), axis=0) + 1e-3
weights = (np.abs(mean_a - mean_b) / within ** 2).astype(np.float32)

rng = np.random.default_rng(7)
q, _ = np.linalg.qr(rng.standard_normal((192, 80)))
W = q.T.astype(np.float32)  # 80 x 192, orthonormal rows: similarities are kept
b = np.full(192, 1e-3, dtype=np.float32)

nodes = [
    helper.make_node("ReduceMean", ["features"], ["mean"], axes=[1], keepdims=1),
    helper.make_node("Sub", ["features", "mean"], ["centred"]),
    helper.make_node("Mul", ["centred", "centred"], ["sq"]),
    helper.make_node("ReduceMean", ["sq"], ["var"], axes=[1], keepdims=0),
    helper.make_node("Sqrt", ["var"], ["spread"]),
    helper.make_node("Sub", ["spread", "centre"], ["shape"]),
    helper.make_node("Mul", ["shape", "weights"], ["weighted"]),
    helper.make_node("MatMul", ["weighted", "W"], ["projected"]),
    helper.make_node("Add", ["projected", "b"], ["embedding"]),
]
inits = [numpy_helper.from_array(a, n) for n, a in [("centre", centre), ("weights", weights), ("W", W), ("b", b)]]
graph = helper.make_graph(nodes, "speaker_std", [helper.make_tensor_value_info("features", TensorProto.FLOAT, [1, 200, 80])],
                          [helper.make_tensor_value_info("embedding", TensorProto.FLOAT, [1, 192])], inits)
model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
model.ir_version = 8
onnx.save(model, os.path.join(out, "speaker_std.onnx"))
