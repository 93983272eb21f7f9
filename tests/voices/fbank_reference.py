#!/usr/bin/env python3
"""Independent log-mel filterbank in float64 numpy: reads raw float32 samples, writes the
mean-normalised matrix as raw float32 (nothing when the turn is too short)."""
import sys

import numpy as np


def mel(f):
    return 1127.0 * np.log(1.0 + f / 700.0)


def fbank(x):
    """The mean-normalised log-mel matrix of float samples, or None below 100 frames."""
    x = np.asarray(x, dtype=np.float64)
    if len(x) < 400:
        return None
    n_frames = (len(x) - 400) // 160 + 1
    idx = np.arange(n_frames)[:, None] * 160 + np.arange(400)[None, :]
    frames = x[idx]
    frames = frames - frames.mean(axis=1, keepdims=True)
    prev = np.concatenate([frames[:, :1], frames[:, :-1]], axis=1)
    n = np.arange(400)
    window = (0.5 - 0.5 * np.cos(2 * np.pi * n / 399)) ** 0.85
    frames = (frames - 0.97 * prev) * window
    power = np.abs(np.fft.fft(frames, n=512, axis=1)[:, :256]) ** 2
    low, high = mel(20.0), mel(8000.0)
    edges = low + np.arange(82) * (high - low) / 81
    bins = mel(np.arange(256) * 16000.0 / 512)
    filters = np.zeros((80, 256))
    for m in range(80):
        up = (bins - edges[m]) / (edges[m + 1] - edges[m])
        down = (edges[m + 2] - bins) / (edges[m + 2] - edges[m + 1])
        filters[m] = np.maximum(0.0, np.minimum(up, down))
    feats = np.log(np.maximum(power @ filters.T, np.finfo(np.float32).eps))
    if n_frames < 100:
        return None
    return feats - feats.mean(axis=0, keepdims=True)


if __name__ == "__main__":
    feats = fbank(np.fromfile(sys.argv[1], dtype=np.float32))
    if feats is None:
        open(sys.argv[2], "wb").close()
    else:
        feats.astype(np.float32).tofile(sys.argv[2])
