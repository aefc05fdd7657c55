#!/usr/bin/env python3
"""Checks that no source file includes a folder on its own layer or above (the table in layers.txt).

Usage: check_layers.py [--root DIR] [--plant FILE=HEADER ...]
--plant adds an include line to a file for this run only, to show that the check catches it.
Prints one line per violation and exits with 1 when there is one.
"""
import argparse
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SOURCE_ENDINGS = ('.h', '.hpp', '.cpp', '.cc')


def read_table(path):
    layers = {}
    with open(path, encoding='utf-8') as f:
        for number, line in enumerate(f, 1):
            line = line.split('#', 1)[0].strip()
            if not line:
                continue
            parts = line.split()
            if len(parts) != 2 or not parts[1].isdigit():
                sys.exit(f'{path}:{number}: expected "<folder> <layer>", got "{line}"')
            layers[parts[0].rstrip('/')] = int(parts[1])
    return layers


def folder_of(path, layers):
    """The longest table folder that holds path, or None."""
    best = None
    for folder in layers:
        if path == folder or path.startswith(folder + '/'):
            if best is None or len(folder) > len(best):
                best = folder
    return best


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--root', default=os.path.join(os.path.dirname(os.path.abspath(__file__)), '..'))
    parser.add_argument('--plant', action='append', default=[], metavar='FILE=HEADER')
    args = parser.parse_args()
    root = os.path.abspath(args.root)
    layers = read_table(os.path.join(root, 'layers.txt'))

    planted = {}
    for item in args.plant:
        file, _, header = item.partition('=')
        planted.setdefault(file, []).append(header)

    problems = []
    for top in sorted({folder.split('/')[0] for folder in layers}):
        for directory, _, files in os.walk(os.path.join(root, top)):
            for name in sorted(files):
                if not name.endswith(SOURCE_ENDINGS):
                    continue
                path = os.path.relpath(os.path.join(directory, name), root)
                own = folder_of(path, layers)
                if own is None:
                    problems.append(f'{path}: its folder has no line in layers.txt')
                    continue
                with open(os.path.join(root, path), encoding='utf-8', errors='replace') as f:
                    includes = INCLUDE.findall(f.read()) + planted.pop(path, [])
                for header in includes:
                    target = folder_of(header, layers)
                    if target is None or target == own:
                        continue
                    if layers[target] >= layers[own]:
                        problems.append(f'{path} includes {header}: {own} (layer {layers[own]}) may not '
                                        f'include {target} (layer {layers[target]})')
    for file in planted:
        problems.append(f'{file}: no such source file to plant an include in')
    for line in problems:
        print(line)
    print(f'{len(problems)} layer violation(s)' if problems else 'layers hold')
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
