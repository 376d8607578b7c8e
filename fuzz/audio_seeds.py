#!/usr/bin/env python3
"""Writes the audio file fuzz target's seed inputs into tests/fuzz_corpus/audiofile/.

Small WAV files of the kinds a line in may be given: float ones whose samples
hold NaN, infinities, huge values and denormals, in one, two and three
channels; a 64-bit float one; a plain 16-bit one; one below the lowest rate
taken. Each stays under the fuzzer's 4096 bytes.
"""
import math
import os
import struct
import sys

NAN = float("nan")
INF = float("inf")
DENORMAL = 1e-40  # below the smallest normal float


def wav(rate, channels, frames, bits=32, fmt=3):
    """frames: a list of tuples, one sample a channel."""
    code = {(3, 32): "f", (3, 64): "d", (1, 16): "h"}[(fmt, bits)]
    data = b"".join(struct.pack("<" + code * channels, *f) for f in frames)
    block = channels * bits // 8
    fmt_chunk = struct.pack("<HHIIHH", fmt, channels, rate, rate * block, block, bits)
    chunks = b"fmt " + struct.pack("<I", len(fmt_chunk)) + fmt_chunk
    if fmt == 3:
        chunks += b"fact" + struct.pack("<II", 4, len(frames))
    chunks += b"data" + struct.pack("<I", len(data)) + data
    return b"RIFF" + struct.pack("<I", 4 + len(chunks)) + b"WAVE" + chunks


def tone(n, rate, hz=440.0, level=0.5):
    return [level * math.sin(2 * math.pi * hz * i / rate) for i in range(n)]


def seeds():
    out = {}
    hostile = [NAN, INF, -INF, 1e30, -1e30, -1e6, DENORMAL, -DENORMAL, 3.4e38]
    s = tone(800, 44100)
    for k, v in enumerate(hostile):
        s[100 + 60 * k] = v
    out["mono_44100_nonfinite"] = wav(44100, 1, [(x,) for x in s])
    left, right = tone(400, 48000), tone(400, 48000, 300.0)
    left[50], right[51], left[200], right[300] = INF, NAN, -1e30, DENORMAL
    out["stereo_48000_huge"] = wav(48000, 2, list(zip(left, right)))
    a, b, c = tone(300, 22050), tone(300, 22050, 500.0), tone(300, 22050, 700.0)
    a[10], b[20], c[30] = NAN, -INF, 1e30  # the third channel is dropped
    out["three_channels_22050"] = wav(22050, 3, list(zip(a, b, c)))
    d = tone(400, 11025)
    d[40], d[41], d[200] = NAN, 1e300, -INF
    out["double_11025"] = wav(11025, 1, [(x,) for x in d], bits=64)
    out["pcm16_44100"] = wav(44100, 1, [(int(x * 32767),) for x in tone(1000, 44100)], bits=16, fmt=1)
    out["rate_999"] = wav(999, 1, [(x,) for x in tone(200, 999, 100.0)])
    return out


def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fuzz_corpus", "audiofile")
    root = sys.argv[1] if len(sys.argv) > 1 else root
    os.makedirs(root, exist_ok=True)
    for name, data in seeds().items():
        assert len(data) <= 4096, name
        with open(os.path.join(root, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
