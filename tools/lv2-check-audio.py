#!/usr/bin/env python3
"""Audio helpers of tools/lv2-check.sh, standard library only.

  lv2-check-audio.py inputs RIFF.wav MONO.wav STEREO.wav
      From a mono PCM riff, writes a 32-bit float mono file and a 32-bit float stereo file whose channels differ
      (the right one is the riff reversed and quieter), so both the one-channel and the two-channel paths run.
  lv2-check-audio.py compare A.wav B.wav TOLERANCE
      Prints the largest sample difference of two 32-bit float files of the same shape and the number of samples
      that differ; exits 1 when the shapes differ or the largest difference is above TOLERANCE.
"""

import array
import struct
import sys
import wave


def read_pcm(path):
    with wave.open(path, "rb") as w:
        width, channels, rate, frames = w.getsampwidth(), w.getnchannels(), w.getframerate(), w.getnframes()
        data = w.readframes(frames)
    if width != 3 or channels != 1:
        raise SystemExit(f"{path}: expected mono 24-bit PCM")
    scale = 1.0 / (1 << 23)
    samples = []
    for i in range(0, len(data), 3):
        v = data[i] | (data[i + 1] << 8) | (data[i + 2] << 16)
        if v & 0x800000:
            v -= 1 << 24
        samples.append(v * scale)
    return rate, samples


def write_float(path, rate, channels):
    frames = len(channels[0])
    interleaved = array.array("f", (channels[c][i] for i in range(frames) for c in range(len(channels))))
    if sys.byteorder != "little":
        interleaved.byteswap()
    payload = interleaved.tobytes()
    n = len(channels)
    fmt = struct.pack("<HHIIHH", 3, n, rate, rate * 4 * n, 4 * n, 32)
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 4 + 8 + len(fmt) + 8 + len(payload)) + b"WAVE")
        f.write(b"fmt " + struct.pack("<I", len(fmt)) + fmt)
        f.write(b"data" + struct.pack("<I", len(payload)) + payload)


def read_float(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise SystemExit(f"{path}: not a WAV file")
    pos, fmt, payload = 12, None, None
    while pos + 8 <= len(data):
        tag, size = data[pos:pos + 4], struct.unpack("<I", data[pos + 4:pos + 8])[0]
        body = data[pos + 8:pos + 8 + size]
        if tag == b"fmt ":
            fmt = struct.unpack("<HHIIHH", body[:16])
            if fmt[0] == 0xFFFE and len(body) >= 26:  # extensible: the sub-format's first two bytes
                fmt = (struct.unpack("<H", body[24:26])[0],) + fmt[1:]
        elif tag == b"data":
            payload = body
        pos += 8 + size + (size & 1)
    if fmt is None or payload is None or fmt[0] != 3 or fmt[5] != 32:
        raise SystemExit(f"{path}: expected 32-bit float samples")
    samples = array.array("f")
    samples.frombytes(payload[: len(payload) // 4 * 4])
    if sys.byteorder != "little":
        samples.byteswap()
    return fmt[1], fmt[2], samples


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "inputs":
        rate, riff = read_pcm(sys.argv[2])
        write_float(sys.argv[3], rate, [riff])
        write_float(sys.argv[4], rate, [riff, [-0.7 * s for s in reversed(riff)]])
        return 0
    if len(sys.argv) == 5 and sys.argv[1] == "compare":
        ca, ra, a = read_float(sys.argv[2])
        cb, rb, b = read_float(sys.argv[3])
        if (ca, ra, len(a)) != (cb, rb, len(b)):
            print(f"shapes differ: {ca} ch {ra} Hz {len(a)} samples against {cb} ch {rb} Hz {len(b)} samples")
            return 1
        largest = max((abs(x - y) for x, y in zip(a, b)), default=0.0)
        differing = sum(1 for x, y in zip(a, b) if struct.pack("<f", x) != struct.pack("<f", y))
        peak = max((abs(x) for x in a), default=0.0)
        print(f"{ca} ch, {len(a) // ca} frames, peak {peak:.3f}: largest difference {largest:.3g}, "
              f"{differing} samples differ")
        return 0 if largest <= float(sys.argv[4]) else 1
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
