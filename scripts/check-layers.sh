#!/usr/bin/env bash
# Fails when a lower layer reaches up. platform/ stands in for the platform
# frameworks and a port replaces it, so it may include and link only itself;
# common/ is kept by a port and may use only itself and platform/. No two
# top-level folders may include each other, directly or round a longer loop.
# Inside platform/, each folder has a rank (below) and includes only folders
# of its rank or lower, with no loop between them. The camera system
# (platform/camerasystem/) has no counterpart on the real platform, so the
# code a port keeps (common/, extension/, relay/, bridge/, tools/) includes
# only the stand-ins, never it. The camera system's outlets (service/,
# pipewire/, v4l2/) never include one another.
# Usage: scripts/check-layers.sh [source root]; prints file:line of each fault.
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
exec /usr/bin/python3 - "$root" <<'PY'
import os, re, sys

root = os.path.abspath(sys.argv[1])
skip_dirs = {".git", "build", "node_modules"}
sources = (".h", ".hh", ".hpp", ".c", ".cc", ".cpp", ".cxx", ".inc", ".in", ".mm")
# What each layer may include, by top-level folder; folders not named here are
# product or test code, held only by the cycle check.
allowed = {
    "platform": {"platform"},
    "common": {"common", "platform"},
}
# Inside platform/, by folder (the longest that matches), from the bottom up.
platform_ranks = {
    "platform/os": 0,
    "platform/foundation": 1,
    "platform/dispatch": 1,
    "platform/corevideo": 2,
    "platform/coremedia": 2,
    "platform/camerasystem/transport": 3,  # the socket protocol, leases, rendezvous
    "platform/cmio": 4,                    # the framework stand-ins
    "platform/camerasystem/host": 5,       # what the system does with a served provider
    "platform/camerasystem/client": 5,     # the object model's client side
    "platform/camerasystem/service": 6,    # outlets: the socket readers,
    "platform/camerasystem/pipewire": 6,   # the PipeWire node,
    "platform/camerasystem/v4l2": 6,       # the V4L2 output
    "platform/systemextensions": 6,
    "platform/camerasystem": 7,            # the registry of served providers and their outlets
}
kept_by_a_port = {"common", "extension", "relay", "bridge", "tools"}
# The outlets are peers of one rank: none includes another; what they share
# (the frame handoff, the layouts, running a source stream) lives in host/.
outlets = {"platform/camerasystem/service", "platform/camerasystem/pipewire", "platform/camerasystem/v4l2"}

def platform_unit(rel):
    best = None
    for folder in platform_ranks:
        if rel.startswith(folder + "/") and (best is None or len(folder) > len(best)):
            best = folder
    return best

include_re = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')
faults = []

def top(rel):
    return rel.split("/", 1)[0] if "/" in rel else ""

def resolve(including, written, quoted):
    """The repository path an include names, or None for a header from elsewhere."""
    candidates = []
    if quoted:  # quotes look beside the including file first, as the compiler does
        candidates.append(os.path.join(os.path.dirname(including), written))
    candidates.append(os.path.join(root, written))
    for c in candidates:
        c = os.path.normpath(c)
        if c.startswith(root + os.sep) and os.path.isfile(c):
            return os.path.relpath(c, root)
    # A header generated into the build tree (common/Identity.h) is named by its
    # folder; a configured template sits beside it in the sources.
    first = written.split("/", 1)[0]
    if "/" in written and os.path.isdir(os.path.join(root, first)) and first not in skip_dirs:
        return os.path.normpath(written)
    return None

edges = {}  # (from folder, to folder) -> first "file:line" that makes it
unit_edges = {}  # the same between platform/ folders
for dirpath, dirnames, filenames in os.walk(root):
    dirnames[:] = sorted(d for d in dirnames if d not in skip_dirs and not d.startswith("."))
    for name in sorted(filenames):
        if not name.endswith(sources):
            continue
        path = os.path.join(dirpath, name)
        rel = os.path.relpath(path, root)
        here = top(rel)
        if not here:
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = include_re.match(line)
                if not m:
                    continue
                target = resolve(path, m.group(2), m.group(1) == '"')
                if target is None:
                    continue
                there = top(target)
                if here in kept_by_a_port and target.startswith("platform/camerasystem/"):
                    faults.append(f"{rel}:{number}: {here}/ is kept by a port and must not include the camera system: {line.strip()}")
                if here == "platform" and there == "platform":
                    a, b = platform_unit(rel), platform_unit(target)
                    if a is None or b is None:
                        faults.append(f"{rel}:{number}: a platform folder without a rank in check-layers.sh: {line.strip()}")
                    elif a != b:
                        unit_edges.setdefault((a, b), f"{rel}:{number}")
                        if platform_ranks[b] > platform_ranks[a]:
                            faults.append(f"{rel}:{number}: {a}/ (rank {platform_ranks[a]}) must not include {b}/ (rank {platform_ranks[b]}): {line.strip()}")
                        elif a in outlets and b in outlets:
                            faults.append(f"{rel}:{number}: {a}/ must not include {b}/, another outlet (shared code lives in platform/camerasystem/host/): {line.strip()}")
                if not there or there == here:
                    continue
                edges.setdefault((here, there), f"{rel}:{number}")
                if here in allowed and there not in allowed[here]:
                    faults.append(f"{rel}:{number}: {here}/ must not include {there}/: {line.strip()}")

# Cycles: a strongly connected set of more than one folder.
def cycles(edge_map):
    graph = {}
    for a, b in edge_map:
        graph.setdefault(a, set()).add(b)
        graph.setdefault(b, set())
    index, low, stack, on_stack, components = {}, {}, [], set(), []
    def strongconnect(v):
        index[v] = low[v] = len(index)
        stack.append(v); on_stack.add(v)
        for w in sorted(graph[v]):
            if w not in index:
                strongconnect(w); low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop(); on_stack.discard(w); comp.append(w)
                if w == v:
                    break
            if len(comp) > 1:
                components.append(sorted(comp))
    for v in sorted(graph):
        if v not in index:
            strongconnect(v)
    for comp in components:
        for (a, b), where in sorted(edge_map.items()):
            if a in comp and b in comp:
                faults.append(f"{where}: {a}/ includes {b}/, part of an include cycle between {', '.join(f + '/' for f in comp)}")
cycles(edges)
cycles(unit_edges)

# Linking: no CMake file of a lower layer links a target defined above it.
def cmake_files(folder):
    for dirpath, dirnames, filenames in os.walk(os.path.join(root, folder)):
        dirnames[:] = sorted(d for d in dirnames if d not in skip_dirs)
        for name in sorted(filenames):
            if name == "CMakeLists.txt" or name.endswith(".cmake"):
                yield os.path.join(dirpath, name)

def strip_comments(text):
    return "\n".join(re.sub(r"#.*", "", l) for l in text.split("\n"))

defined = {}  # target -> folder
for folder in sorted(os.listdir(root)):
    if folder in skip_dirs or folder.startswith(".") or not os.path.isdir(os.path.join(root, folder)):
        continue
    for path in cmake_files(folder):
        text = strip_comments(open(path, encoding="utf-8").read())
        names = re.findall(r"\badd_(?:library|executable)\s*\(\s*([^\s)]+)", text)
        for n in names:
            if n.startswith("${"):  # foreach(variant IN ITEMS a b) add_library(${variant} ...)
                var = n[2:-1]
                for items in re.findall(r"foreach\s*\(\s*" + re.escape(var) + r"\s+(?:IN\s+ITEMS\s+)?([^)]*)\)", text):
                    for item in items.split():
                        defined[item] = folder
            else:
                defined[n] = folder
if not defined.get("orvanta_common"):
    faults.append("common/CMakeLists.txt: no orvanta_common target found; the link check has nothing to hold")

for folder, may in allowed.items():
    for path in cmake_files(folder):
        rel = os.path.relpath(path, root)
        raw = open(path, encoding="utf-8").read()
        text = strip_comments(raw)
        for m in re.finditer(r"\btarget_link_libraries\s*\(([^)]*)\)", text):
            line = text.count("\n", 0, m.start()) + 1
            args = m.group(1).split()
            for word in args[1:]:
                owner = defined.get(word)
                if owner and owner not in may:
                    faults.append(f"{rel}:{line}: {args[0]} links {word}, a target of {owner}/")

for fault in faults:
    print(fault, file=sys.stderr)
if faults:
    print(f"check-layers: {len(faults)} fault(s)", file=sys.stderr)
    sys.exit(1)
print(f"check-layers: {len(edges)} folder dependencies and {len(unit_edges)} inside platform/, none reaching up, no cycles")
PY
