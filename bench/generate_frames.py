#!/usr/bin/env python3
"""Writes paced 1280x720 RGBA frames in the relay's pipe format to stdout.

Each frame carries the CLOCK_MONOTONIC nanoseconds of its write in its first
8 bytes (for orvanta-capture --stamped) and a moving bar, so frames differ.
Usage: generate_frames.py FRAMES [FPS]   (FPS 0: as fast as the pipe takes)
"""
import struct
import sys
import time

WIDTH, HEIGHT = 1280, 720
HEADER = struct.pack("<4I", 0x4F525631, WIDTH, HEIGHT, WIDTH * HEIGHT * 4)


def main():
    frames = int(sys.argv[1])
    fps = float(sys.argv[2]) if len(sys.argv) > 2 else 30.0
    background = bytearray(b"\x30\x60\x90\xff" * (WIDTH * HEIGHT))
    out = sys.stdout.buffer
    start = time.monotonic()
    for index in range(frames):
        frame = bytearray(background)
        column = (index * 16) % WIDTH
        bar = b"\xff\xff\xff\xff" * 16
        for row in range(0, HEIGHT, 1):
            offset = (row * WIDTH + column) * 4
            frame[offset:offset + len(bar)] = bar
        frame[0:8] = struct.pack("<Q", time.clock_gettime_ns(time.CLOCK_MONOTONIC))
        out.write(HEADER)
        out.write(frame)
        out.flush()
        if fps > 0:
            delay = start + (index + 1) / fps - time.monotonic()
            if delay > 0:
                time.sleep(delay)


if __name__ == "__main__":
    try:
        main()
    except BrokenPipeError:
        pass
