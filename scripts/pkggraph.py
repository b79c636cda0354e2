#!/usr/bin/env python3
"""Prints the package graph read from the #include lines and fails on a cycle or an upward edge.

A package is a directory with its own CMakeLists.txt; a file belongs to the nearest such
directory above it, and so does an included header. The layers, lowest first:

  base < protocol < server-core, agent < server < desktop < bench

A package may include packages of its own layer group and of lower layers only; server-core and
agent stand side by side and include neither each other. Within a layer any order is allowed as
long as no cycle forms. A package's tests (name_test.cpp, name_test.h) are a node of their own,
"<package> [tests]": they obey the layers too, and may use a test kit built on the package itself
(server-core/store's tests use server-core/store/testing) without that counting as a cycle.

Usage: scripts/pkggraph.py [--quiet]   (from anywhere; exit status 1 on a violation)
"""

import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LAYERS = {"base": 0, "protocol": 1, "server-core": 2, "agent": 2, "server": 3, "desktop": 4,
          "bench": 5}
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".inc")
TESTS = " [tests]"
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)


def package_of(rel_dir):
    """The nearest directory at or above rel_dir that has a CMakeLists.txt (a top-level group
    itself when none below it has one)."""
    parts = rel_dir.split("/")
    while len(parts) > 1 and not os.path.exists(os.path.join(ROOT, *parts, "CMakeLists.txt")):
        parts.pop()
    return "/".join(parts)


def group_of(pkg):
    return pkg.split("/", 1)[0].removesuffix(TESTS)


def read_graph():
    edges = {}  # package -> {included package: first file that includes it}
    for group in LAYERS:
        top = os.path.join(ROOT, group)
        for dirpath, dirnames, filenames in os.walk(top):
            dirnames[:] = sorted(d for d in dirnames if d != "testdata")
            rel_dir = os.path.relpath(dirpath, ROOT)
            lib = package_of(rel_dir)
            for name in sorted(filenames):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                is_test = os.path.splitext(name)[0].endswith("_test")
                pkg = lib + TESTS if is_test else lib
                edges.setdefault(pkg, {})
                path = os.path.join(dirpath, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                for inc in INCLUDE.findall(text):
                    first = inc.split("/", 1)[0]
                    if "/" not in inc or first not in LAYERS:
                        continue  # a sibling file of the same package, or outside the tree
                    dep = package_of(os.path.dirname(inc))
                    edges.setdefault(dep, {})
                    if dep != pkg:
                        edges[pkg].setdefault(dep, os.path.relpath(path, ROOT))
    return edges


def cycles(edges):
    """Strongly connected components with more than one package (Tarjan, iterative)."""
    index, low, on_stack, stack, out = {}, {}, set(), [], []
    counter = [0]
    for start in sorted(edges):
        if start in index:
            continue
        work = [(start, iter(sorted(edges.get(start, {}))))]
        index[start] = low[start] = counter[0]
        counter[0] += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, it = work[-1]
            advanced = False
            for nxt in it:
                if nxt not in index:
                    index[nxt] = low[nxt] = counter[0]
                    counter[0] += 1
                    stack.append(nxt)
                    on_stack.add(nxt)
                    work.append((nxt, iter(sorted(edges.get(nxt, {})))))
                    advanced = True
                    break
                if nxt in on_stack:
                    low[node] = min(low[node], index[nxt])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                comp = []
                while True:
                    n = stack.pop()
                    on_stack.discard(n)
                    comp.append(n)
                    if n == node:
                        break
                if len(comp) > 1:
                    out.append(sorted(comp))
    return out


def main():
    quiet = "--quiet" in sys.argv[1:]
    edges = read_graph()
    if not quiet:
        for pkg in sorted(edges):
            print(pkg + (" -> " + ", ".join(sorted(edges[pkg])) if edges[pkg] else ""))
    problems = []
    for pkg in sorted(edges):
        g = group_of(pkg)
        for dep, where in sorted(edges[pkg].items()):
            d = group_of(dep)
            if LAYERS[d] > LAYERS[g] or (LAYERS[d] == LAYERS[g] and d != g):
                problems.append("upward edge %s -> %s (%s)" % (pkg, dep, where))
    for comp in cycles(edges):
        chain = [(a, b, edges[a][b]) for a in comp for b in comp if b in edges[a]]
        problems.append("cycle between %s: %s" % (
            ", ".join(comp), "; ".join("%s -> %s (%s)" % c for c in chain)))
    for p in problems:
        print("pkggraph: " + p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
