#!/usr/bin/env python3
"""Our frame path and PipeWire's, side by side, in one run.

Ours: orvanta-lens, `orvanta-relay stream` fed at 30 fps by generate_frames.py,
and N orvanta-capture readers. PipeWire's: a private daemon and WirePlumber,
`videotestsrc ! pipewiresink mode=provide` and N `pipewiresrc ! fakesink`.
Both carry 1280x720 at 30 fps. Prints one Markdown table: CPU (% of a core)
per process kind, per reader, reader fps, gaps and latency (p50/p99), drops,
minor page faults per frame and RSS. "its floor" is what reading the same
frames whole from a pipe and copying each once costs (bench/pipe_baseline,
fed the same way in the same run), the least a relay can do. "unshown" is the share of reader ticks
that repeated a frame instead of showing the producer's next one (frames
skipped from a standing queue, or late). Every process started is stopped by PID.

Usage: bench/compare.py [--seconds S] [--readers 1,4,8,16] [--load] [--no-pipewire] [--repeat K]
--load adds three processes that allocate and touch 64 MB in a loop, as a
compiler does to a machine. --repeat K runs each pipeline K times per row,
alternating, and prints each figure's median: on a shared virtual machine a
single run is now and then several times dearer than the others.
"""
import argparse
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.path.join(ROOT, "build", "default", "bin")
TICKS = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")
FPS = 30


def stat(pid):
    """CPU ticks (user + system), minor faults and RSS bytes of a live process."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except FileNotFoundError:
        return None
    # Fields after the command: state is [0], minflt [7], utime [11], stime [12], rss [21].
    return int(fields[11]) + int(fields[12]), int(fields[7]), int(fields[21]) * PAGE


class Processes:
    """Starts processes in their own groups and stops every one of them."""

    def __init__(self):
        self.started = []

    def start(self, args, env, **kwargs):
        process = subprocess.Popen(args, env=env, start_new_session=True, **kwargs)
        self.started.append(process)
        return process

    def stop_all(self):
        for process in reversed(self.started):
            if process.poll() is None:
                try:
                    os.killpg(process.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        deadline = time.monotonic() + 5
        for process in self.started:
            try:
                process.wait(timeout=max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
        self.started.clear()


def wait_for(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise RuntimeError(f"timed out waiting for {what}")
        time.sleep(0.05)


def start_load(processes, env):
    toucher = ("import os\n"
               "while True:\n"
               "    m = bytearray(64 << 20)\n"
               "    m[::4096] = b'\\x01' * (16384)\n")
    for _ in range(3):
        processes.start([sys.executable, "-c", toucher], env, stdout=subprocess.DEVNULL)


def sample(pids):
    return {pid: stat(pid) for pid in pids}


def delta(before, after, pids):
    cpu = faults = rss = 0
    for pid in pids:
        if before.get(pid) and after.get(pid):
            cpu += after[pid][0] - before[pid][0]
            faults += after[pid][1] - before[pid][1]
            rss = max(rss, after[pid][2])
    return cpu, faults, rss


def ours(readers, seconds, load):
    runtime = tempfile.mkdtemp(prefix="orvanta-bench-")
    os.chmod(runtime, 0o700)
    env = dict(os.environ, XDG_RUNTIME_DIR=runtime)
    processes = Processes()
    try:
        if load:
            start_load(processes, env)
        lens = processes.start([os.path.join(BIN, "orvanta-lens")], env, stderr=subprocess.DEVNULL)
        relay_bin = os.path.join(BIN, "orvanta-relay")
        wait_for(lambda: b'"ready"' in subprocess.run([relay_bin, "status"], env=env, capture_output=True).stdout, 20,
                 "the camera")
        frames = int((seconds + 8) * FPS)
        generator = processes.start([sys.executable, os.path.join(ROOT, "bench", "generate_frames.py"), str(frames),
                                     str(FPS)], env, stdout=subprocess.PIPE)
        relay = processes.start([relay_bin, "stream"], env, stdin=generator.stdout, stdout=subprocess.PIPE)
        generator.stdout.close()
        # The relay's floor, fed the same way in the same run: read each frame whole and copy it once.
        floor_generator = processes.start([sys.executable, os.path.join(ROOT, "bench", "generate_frames.py"),
                                           str(frames), str(FPS)], env, stdout=subprocess.PIPE)
        floor = processes.start([os.path.join(BIN, "pipe_baseline")], env, stdin=floor_generator.stdout,
                                stdout=subprocess.DEVNULL)
        floor_generator.stdout.close()
        time.sleep(1)
        captures = [processes.start([os.path.join(BIN, "orvanta-capture"), "--frames", "0", "--duration",
                                     str(seconds + 2), "--stamped"], env, stdout=subprocess.PIPE)
                    for _ in range(readers)]
        time.sleep(2)  # past the first frames, whose mappings are made once
        pids = {"lens": [lens.pid], "relay": [relay.pid], "readers": [c.pid for c in captures], "floor": [floor.pid]}
        everyone = [pid for group in pids.values() for pid in group]
        before = sample(everyone)
        time.sleep(seconds - 1)
        after = sample(everyone)
        summaries = [json.loads(c.communicate()[0].decode().strip().splitlines()[-1]) for c in captures]
        window_frames = (seconds - 1) * FPS
        result = {"summaries": summaries, "window_frames": window_frames, "seconds": seconds - 1}
        for kind, group in pids.items():
            result[kind] = delta(before, after, group)
        return result
    finally:
        processes.stop_all()
        shutil.rmtree(runtime, ignore_errors=True)


def private_pipewire(root):
    """Configuration for a daemon and session manager without D-Bus, portal or hardware monitors."""
    pw = os.path.join(root, "pipewire")
    wp = os.path.join(root, "wireplumber")
    os.makedirs(pw)
    for name in ("pipewire.conf", "client.conf", "client-rt.conf"):
        with open(os.path.join("/usr/share/pipewire", name)) as f:
            text = f.read()
        for module in ("libpipewire-module-portal", "libpipewire-module-x11-bell"):
            start = text.find("{ name = " + module)
            if start >= 0:
                depth, end = 0, start
                while True:
                    depth += {"{": 1, "}": -1}.get(text[end], 0)
                    end += 1
                    if depth == 0:
                        break
                text = text[:start] + text[end:]
        with open(os.path.join(pw, name), "w") as f:
            f.write(text)
    shutil.copytree("/usr/share/wireplumber", wp, ignore=shutil.ignore_patterns("scripts"))
    conf = os.path.join(wp, "wireplumber.conf")
    with open(conf) as f:
        text = f.read()
    with open(conf, "w") as f:
        f.write(re.sub(r"\{ name = bluetooth\.lua, type = config/lua \},?", "", text))
    with open(os.path.join(wp, "main.lua.d", "80-private.lua"), "w") as f:
        f.write('alsa_monitor.properties["alsa.reserve"] = false\n'
                'default_access.properties["enable-flatpak-portal"] = false\n'
                "alsa_monitor.enabled = false\nlibcamera_monitor.enabled = false\nv4l2_monitor.enabled = false\n")
    return pw, wp


def pipewire(readers, seconds, load):
    runtime = tempfile.mkdtemp(prefix="pw-bench-")
    os.chmod(runtime, 0o700)
    pw, wp = private_pipewire(runtime + "/conf")
    env = dict(os.environ, XDG_RUNTIME_DIR=runtime, PIPEWIRE_CONFIG_DIR=pw, WIREPLUMBER_CONFIG_DIR=wp)
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    env.pop("PIPEWIRE_REMOTE", None)
    env.pop("PIPEWIRE_RUNTIME_DIR", None)
    processes = Processes()
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    try:
        if load:
            start_load(processes, env)
        daemon = processes.start(["pipewire"], env, **quiet)
        wait_for(lambda: os.path.exists(os.path.join(runtime, "pipewire-0")), 20, "the PipeWire socket")
        session = processes.start(["wireplumber"], env, **quiet)
        producer = processes.start(
            ["gst-launch-1.0", "-q", "videotestsrc", "is-live=true", "pattern=ball", "!",
             "video/x-raw,format=BGRx,width=1280,height=720,framerate=30/1", "!", "pipewiresink", "mode=provide",
             "stream-properties=props,node.name=bench-source"], env, **quiet)
        wait_for(lambda: b"bench-source" in subprocess.run(["pw-cli", "ls", "Node"], env=env,
                                                           capture_output=True).stdout, 20, "the PipeWire source")
        consumers = [processes.start(["gst-launch-1.0", "-q", "pipewiresrc", "target-object=bench-source", "!",
                                      "video/x-raw,format=BGRx,width=1280,height=720", "!", "fakesink", "sync=false"],
                                     env, **quiet) for _ in range(readers)]
        time.sleep(3)
        pids = {"daemon": [daemon.pid], "session": [session.pid], "producer": [producer.pid],
                "readers": [c.pid for c in consumers]}
        everyone = [pid for group in pids.values() for pid in group]
        before = sample(everyone)
        time.sleep(seconds - 1)
        after = sample(everyone)
        result = {"window_frames": (seconds - 1) * FPS, "seconds": seconds - 1}
        for kind, group in pids.items():
            result[kind] = delta(before, after, group)
        return result
    finally:
        processes.stop_all()
        shutil.rmtree(runtime, ignore_errors=True)


def cpu_percent(entry, seconds):
    return 100.0 * entry[0] / TICKS / seconds


def ours_figures(n, seconds, load):
    """One run of our pipeline with n readers, as the numbers of the table's cells."""
    o = ours(n, seconds, load)
    s, frames = o["seconds"], o["window_frames"]
    summaries = o["summaries"]
    lens, readers = cpu_percent(o["lens"], s), cpu_percent(o["readers"], s)
    relay, floor = cpu_percent(o["relay"], s), cpu_percent(o["floor"], s)
    return {
        "total": lens + readers, "readers": readers,
        "relay": relay, "floor": floor, "relayRatio": relay / max(floor, 0.01),
        "fps": min(x["fps"] for x in summaries),
        "gap50": max(x["gapP50Ms"] for x in summaries), "gap99": max(x["gapP99Ms"] for x in summaries),
        "lat50": max(x.get("latencyP50Ms", 0) for x in summaries),
        "lat99": max(x.get("latencyP99Ms", 0) for x in summaries),
        "lost": sum(x["lost"] for x in summaries),
        # Producer frames no reader tick showed: skipped from a standing queue, or late.
        "unshown": 100 * (1 - sum(x.get("distinctFrames", 0) for x in summaries) / sum(x["frames"] for x in summaries)),
        "faultsLens": o["lens"][1] / frames, "faultsRelay": o["relay"][1] / frames,
        "faultsReader": o["readers"][1] / frames / n,
        "rssLens": o["lens"][2] / 1e6, "rssReader": o["readers"][2] / 1e6,
    }


def pipewire_figures(n, seconds, load):
    p = pipewire(n, seconds, load)
    daemon, consumers = cpu_percent(p["daemon"], p["seconds"]), cpu_percent(p["readers"], p["seconds"])
    return {
        "total": daemon + consumers, "consumers": consumers,
        "faultsDaemon": p["daemon"][1] / p["window_frames"],
        "faultsConsumer": p["readers"][1] / p["window_frames"] / n,
    }


def median_of(runs):
    """Each figure's median over the runs (the machine's stalls hit single runs)."""
    return {key: statistics.median(run[key] for run in runs) for key in runs[0]}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=int, default=20)
    parser.add_argument("--readers", default="1,4,8,16")
    parser.add_argument("--load", action="store_true")
    parser.add_argument("--no-pipewire", action="store_true")
    parser.add_argument("--repeat", type=int, default=1,
                        help="runs of each pipeline per row, alternating; each cell is the median")
    options = parser.parse_args()
    counts = [int(n) for n in options.readers.split(",")]
    if not os.path.exists(os.path.join(BIN, "orvanta-capture")):
        sys.exit("build first: cmake --preset default && cmake --build --preset default")
    if options.repeat < 1:
        sys.exit("--repeat must be at least 1")
    with_pipewire = not options.no_pipewire and shutil.which("pipewire") and shutil.which("gst-launch-1.0")

    runs = f"median of {options.repeat} alternating runs" if options.repeat > 1 else "one run"
    print(f"1280x720 at {FPS} fps, {options.seconds} s per run, {runs} per row"
          f"{', under load' if options.load else ''}; CPU in % of one core; faults are minor page faults per frame.\n")
    print("| N | ours: lens + readers | per reader | relay, its floor | reader fps (min) | gap p50/p99 ms | "
          "latency p50/p99 ms | lost | unshown % | faults/frame lens, relay, reader | RSS lens, reader MB | "
          "PipeWire: daemon + consumers | per consumer | faults/frame daemon, consumer |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for n in counts:
        ours_runs, pipewire_runs = [], []
        for _ in range(options.repeat):
            ours_runs.append(ours_figures(n, options.seconds, options.load))
            if with_pipewire:
                pipewire_runs.append(pipewire_figures(n, options.seconds, options.load))
        o = median_of(ours_runs)
        ours_cells = (f"{o['total']:.1f} | {o['readers'] / n:.2f} | "
                      f"{o['relay']:.1f}, {o['floor']:.1f} ({o['relayRatio']:.1f}x) | {o['fps']:.2f} | "
                      f"{o['gap50']:.1f}/{o['gap99']:.1f} | {o['lat50']:.1f}/{o['lat99']:.1f} | {o['lost']:.0f} | "
                      f"{o['unshown']:.2f} | {o['faultsLens']:.1f}, {o['faultsRelay']:.1f}, {o['faultsReader']:.1f} | "
                      f"{o['rssLens']:.0f}, {o['rssReader']:.0f}")
        if with_pipewire:
            p = median_of(pipewire_runs)
            pw_cells = (f"{p['total']:.1f} | {p['consumers'] / n:.2f} | "
                        f"{p['faultsDaemon']:.1f}, {p['faultsConsumer']:.1f}")
        else:
            pw_cells = "- | - | -"
        print(f"| {n} | {ours_cells} | {pw_cells} |", flush=True)


if __name__ == "__main__":
    main()
