#!/usr/bin/env python3
"""The document check finds each kind of fault in fixtures/faults.md, and only those."""
import argparse
import os
import subprocess
import sys

EXPECTED = [
    'faults.md: link or picture images/missing.png',
    'faults.md: link faults.md#nowhere: no heading with the anchor #nowhere',
    'faults.md:9: shell block without <!-- doc-test: run --> or <!-- doc-test: check -->',
    'faults.md:14: `false` ended with 1',
    'faults.md:20: `scripts/no-such-script.sh`: scripts/no-such-script.sh is not a file of the repository',
    'faults.md:20: `scripts/demo.sh --no-such-option`: scripts/demo.sh knows no option --no-such-option',
    'faults.md:20: `no-such-command-here --help`: the command no-such-command-here is not installed here',
    'faults.md:20: `build/bin/no_such_program`: build/bin/no_such_program is neither in the build',
    'faults.md:20: `cat fuzz/corpus/no-such-folder/seed`: fuzz/corpus/no-such-folder/seed does not exist',
]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--source', required=True)
    parser.add_argument('--build', required=True)
    args = parser.parse_args()
    here = os.path.dirname(os.path.abspath(__file__))
    result = subprocess.run([sys.executable, os.path.join(here, 'check_doc_commands.py'), '--source', args.source,
                             '--build', args.build, os.path.join(here, 'fixtures', 'faults.md')],
                            capture_output=True, text=True, check=False)
    lines = result.stdout.splitlines()[:-1]
    failures = 0
    for expected in EXPECTED:
        if not any(expected in line for line in lines):
            print(f'not reported: {expected}')
            failures += 1
    for line in lines:
        if not any(expected in line for expected in EXPECTED):
            print(f'reported, but not a fault of the fixture: {line}')
            failures += 1
    if result.returncode != 1:
        print(f'the check ended with {result.returncode}, not 1')
        failures += 1
    print(result.stdout if failures else 'every fault of the fixture was reported')
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
