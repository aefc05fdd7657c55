#!/usr/bin/env python3
"""Draws which source folders include which, from the #include lines of the tree and the table in layers.txt.

Usage: include_graph.py [--root DIR] [--format text|dot] [--png FILE]
  text   one line per folder, layer by layer, with the folders it includes (the default)
  dot    the same as a Graphviz graph, one rank per layer
  --png  writes the picture with Graphviz's `dot` (package graphviz) instead of printing
The text form is what docs/developing.md shows; the doc test compares the two.
"""
import argparse
import os
import re
import subprocess
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SOURCE_ENDINGS = ('.h', '.hpp', '.cpp', '.cc', '.c')


def read_table(path):
    layers = {}
    with open(path, encoding='utf-8') as f:
        for line in f:
            line = line.split('#', 1)[0].strip()
            if line:
                folder, layer = line.split()
                layers[folder.rstrip('/')] = int(layer)
    return layers


def folder_of(path, layers):
    best = None
    for folder in layers:
        if (path == folder or path.startswith(folder + '/')) and (best is None or len(folder) > len(best)):
            best = folder
    return best


def edges_of(root, layers):
    """{folder: set of other folders it includes}, over every source file of the table's folders."""
    edges = {folder: set() for folder in layers}
    for top in sorted({folder.split('/')[0] for folder in layers}):
        for directory, _, files in os.walk(os.path.join(root, top)):
            for name in files:
                if not name.endswith(SOURCE_ENDINGS):
                    continue
                path = os.path.relpath(os.path.join(directory, name), root)
                own = folder_of(path, layers)
                if own is None:
                    continue
                with open(os.path.join(root, path), encoding='utf-8', errors='replace') as f:
                    for header in INCLUDE.findall(f.read()):
                        target = folder_of(header, layers)
                        if target is not None and target != own:
                            edges[own].add(target)
    return edges


def as_text(layers, edges):
    lines = []
    for layer in sorted(set(layers.values()), reverse=True):
        lines.append(f'layer {layer}')
        for folder in sorted(f for f in layers if layers[f] == layer):
            used = sorted(edges[folder], key=lambda f: (-layers[f], f))
            lines.append(f'  {folder:<19} -> {", ".join(used) if used else "(nothing)"}')
    return '\n'.join(lines) + '\n'


def as_dot(layers, edges):
    out = ['digraph includes {', '  rankdir=TB; nodesep=0.25; ranksep=0.55;',
           '  node [shape=box, style="rounded,filled", fillcolor="#eef3fb", fontname="DejaVu Sans", fontsize=11];',
           '  edge [color="#5a6a85", arrowsize=0.6];']
    for layer in sorted(set(layers.values()), reverse=True):
        members = ' '.join(f'"{f}"' for f in sorted(f for f in layers if layers[f] == layer))
        out.append(f'  subgraph layer{layer} {{ rank=same; "layer {layer}" [shape=plaintext, style="", '
                   f'fontcolor="#777777"]; {members} }}')
    ranks = sorted(set(layers.values()), reverse=True)
    out.append('  ' + ' -> '.join(f'"layer {r}"' for r in ranks) + ' [style=invis];')
    for folder in sorted(edges):
        for target in sorted(edges[folder]):
            out.append(f'  "{folder}" -> "{target}";')
    out.append('}')
    return '\n'.join(out) + '\n'


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--root', default=os.path.join(os.path.dirname(os.path.abspath(__file__)), '..'))
    parser.add_argument('--format', choices=('text', 'dot'), default='text')
    parser.add_argument('--png', metavar='FILE')
    parser.add_argument('--update', metavar='DOC',
                        help='replace the text between the include-graph markers of DOC with the text form')
    args = parser.parse_args()
    root = os.path.abspath(args.root)
    layers = read_table(os.path.join(root, 'layers.txt'))
    edges = edges_of(root, layers)
    if args.png:
        try:
            subprocess.run(['dot', '-Tpng', '-Gdpi=110', '-o', args.png], input=as_dot(layers, edges),
                           text=True, check=True)
        except FileNotFoundError:
            sys.exit('include_graph: Graphviz `dot` is not installed (Debian package graphviz)')
        return 0
    if args.update:
        with open(args.update, encoding='utf-8') as f:
            doc = f.read()
        pattern = re.compile(r'(<!-- include-graph:begin[^\n]*\n```text\n).*?(```\n<!-- include-graph:end -->)', re.S)
        if not pattern.search(doc):
            sys.exit(f'include_graph: {args.update} has no include-graph markers')
        doc = pattern.sub(lambda m: m.group(1) + as_text(layers, edges) + m.group(2), doc)
        with open(args.update, 'w', encoding='utf-8') as f:
            f.write(doc)
        return 0
    sys.stdout.write(as_text(layers, edges) if args.format == 'text' else as_dot(layers, edges))
    return 0


if __name__ == '__main__':
    sys.exit(main())
