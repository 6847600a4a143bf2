#!/usr/bin/env bash
# Include graph of src/: the folders' edges with their counts, the largest
# files, and every cycle between folders and between files, read from the
# `#include "signage/..."` lines. A file here is a header and its source taken
# together (json.h and json.cpp are the file signage/json), so that a .cpp that
# includes a header which includes its own header back shows as a cycle.
#
# Exits 1 when there is a cycle, else 0. Usage: include-graph.sh [SRC_DIR]
set -euo pipefail
src=${1:-"$(dirname "$0")/../src"}
exec python3 - "$src" <<'EOF'
import collections
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"(signage/[^"]+)"')
SOURCE_SUFFIXES = (".h", ".cpp", ".inc")
LARGEST = 15


def read_tree(src):
    """Maps each file under src (relative path) to its lines."""
    files = {}
    for root, _, names in os.walk(src):
        for name in names:
            if name.endswith(SOURCE_SUFFIXES):
                path = os.path.join(root, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    files[os.path.relpath(path, src)] = f.read().splitlines()
    return files


def unit(path):
    """The file a path belongs to: its path without the suffix, and without the
    platform's name for the sources of a platform seam (files_posix.cpp)."""
    return re.sub(r"_(posix|windows)$", "", os.path.splitext(path)[0])


def folder(path):
    return os.path.dirname(path) or "."


def strongly_connected(nodes, edges):
    """Tarjan's algorithm; returns the components of more than one node."""
    index, low, on_stack, stack, out = {}, {}, set(), [], []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in sorted(edges.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            component = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                component.append(w)
                if w == v:
                    break
            if len(component) > 1:
                out.append(sorted(component))

    sys.setrecursionlimit(10000)
    for v in sorted(nodes):
        if v not in index:
            visit(v)
    return out


def one_cycle(component, edges):
    """A shortest path from the component's first node back to itself."""
    start = component[0]
    members = set(component)
    previous = {start: None}
    queue = collections.deque([start])
    while queue:
        v = queue.popleft()
        for w in sorted(edges.get(v, ())):
            if w == start:
                path = [v]
                while previous[path[-1]] is not None:
                    path.append(previous[path[-1]])
                return list(reversed(path)) + [start]
            if w in members and w not in previous:
                previous[w] = v
                queue.append(w)
    return component


def main():
    src = sys.argv[1]
    files = read_tree(src)

    folder_edges = collections.Counter()
    folder_lines = collections.defaultdict(list)  # (from, to) -> "a includes b"
    unit_edges = collections.defaultdict(set)
    for path, lines in files.items():
        for line in lines:
            m = INCLUDE.match(line)
            if not m:
                continue
            target = m.group(1)
            if target not in files:
                print(f"warning: {path} includes {target}, which is not under {src}",
                      file=sys.stderr)
            if folder(path) != folder(target):
                folder_edges[(folder(path), folder(target))] += 1
                folder_lines[(folder(path), folder(target))].append(f"{path} includes {target}")
            if unit(path) != unit(target):
                unit_edges[unit(path)].add(unit(target))

    print("Folder edges (folder -> folder: include lines)")
    for (a, b), n in sorted(folder_edges.items()):
        print(f"  {a} -> {b}: {n}")

    print(f"\nLargest files (lines)")
    sizes = sorted(((len(lines), path) for path, lines in files.items()), reverse=True)
    for n, path in sizes[:LARGEST]:
        print(f"  {n:6d}  {path}")

    folder_graph = collections.defaultdict(set)
    for a, b in folder_edges:
        folder_graph[a].add(b)
    folders = {folder(p) for p in files}
    units = {unit(p) for p in files}
    cycles = 0
    for title, nodes, edges in (("folders", folders, folder_graph),
                                ("files", units, unit_edges)):
        components = strongly_connected(nodes, edges)
        print(f"\nCycles between {title}: {len(components) or 'none'}")
        for component in components:
            cycle = one_cycle(component, edges)
            print(f"  {' -> '.join(cycle)}"
                  + (f"  (all of: {', '.join(component)})" if len(component) > 2 else ""))
            if title == "folders":
                # The include lines behind each edge, to show where to cut.
                for a, b in zip(cycle, cycle[1:]):
                    for line in sorted(folder_lines[(a, b)]):
                        print(f"      {line}")
        cycles += len(components)
    return 1 if cycles else 0


if __name__ == "__main__":
    sys.exit(main())
EOF
