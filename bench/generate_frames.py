#!/usr/bin/env python3
"""Writes paced 1280x720 RGBA frames in the relay's pipe format to stdout.

Each frame carries the CLOCK_MONOTONIC nanoseconds of its write in its first
8 bytes (for orvanta-capture --stamped) and a moving bar, so frames differ.
Like a host that renders into one buffer, it reuses its frame (a fresh 3.6 MB
buffer a frame would cost this process page faults, and jitter, that are not
the camera's), and its clock starts once the reader took the first frame, so
a slow start is not followed by a burst of catching up.
Usage: generate_frames.py FRAMES [FPS]   (FPS 0: as fast as the pipe takes)
"""
import struct
import sys
import time

WIDTH, HEIGHT = 1280, 720
BAR = 16
HEADER = struct.pack("<4I", 0x4F525631, WIDTH, HEIGHT, WIDTH * HEIGHT * 4)
BACKGROUND = b"\x30\x60\x90\xff"


def draw_bar(frame, column, pixel):
    run = pixel * BAR
    for row in range(HEIGHT):
        offset = (row * WIDTH + column) * 4
        frame[offset:offset + len(run)] = run


def main():
    frames = int(sys.argv[1])
    fps = float(sys.argv[2]) if len(sys.argv) > 2 else 30.0
    frame = bytearray(BACKGROUND * (WIDTH * HEIGHT))
    view = memoryview(frame)
    out = sys.stdout.buffer
    start = None
    column = None
    for index in range(frames):
        if column is not None:
            draw_bar(frame, column, BACKGROUND)
        column = (index * BAR) % WIDTH
        draw_bar(frame, column, b"\xff\xff\xff\xff")
        frame[0:8] = struct.pack("<Q", time.clock_gettime_ns(time.CLOCK_MONOTONIC))
        out.write(HEADER)
        out.write(view)
        out.flush()
        if start is None:
            start = time.monotonic()
        if fps > 0:
            delay = start + (index + 1) / fps - time.monotonic()
            if delay > 0:
                time.sleep(delay)


if __name__ == "__main__":
    try:
        main()
    except BrokenPipeError:
        pass
