#!/usr/bin/env python3
"""Holds the README and the guides to the tree: their shell examples, pictures, links and include diagram.

Usage: check_doc_commands.py --source DIR --build DIR [FILE.md ...]   (default: README.md docs/*.md)

Every fenced `sh` block must be marked by an HTML comment on the line before it:
  <!-- doc-test: run -->    each command line is run (bash, from the source folder, `build/` standing for
                            the build folder) and must end with 0
  <!-- doc-test: check -->  the block needs root, the lab, a display or a long time: each command is
                            checked instead: its program exists (a repository script, a program of the
                            build or of the package, or a command on this machine), the repository and
                            build paths it names exist, and the --options it gives our own scripts and
                            programs are ones they know
Besides: every picture and every link to a file of the repository resolves (with its #anchor), and the
include diagram between the include-graph markers is what tools/include_graph.py prints.
Prints one line per problem; exits with 1 when there is one.
"""
import argparse
import glob
import os
import re
import shlex
import shutil
import subprocess
import sys

FENCE = re.compile(r'^```(\S*)\s*$')
MARKER = re.compile(r'^<!--\s*doc-test:\s*(run|check)\s*-->\s*$')
SHELL_LANGUAGES = {'sh', 'bash', 'shell', 'console'}
BUILTINS = {'cd', 'export', 'eval', 'read', 'echo', 'printf', 'set', 'test', '[', 'true', 'false', 'source',
            '.', 'wait', 'exit', 'unset'}
WRAPPERS_WITH_ARGS = {('ip', 'netns', 'exec'): 1, ('xvfb-run', '-a'): 0, ('timeout',): 1}
# Commands the guides name that are the reader's choice rather than a dependency of the project.
READERS_CHOICE = {'picocom': 'a serial terminal program (Debian package picocom), one of many'}
REPO_TOPS = ('scripts', 'lab', 'tools', 'tests', 'fuzz', 'packaging', 'debian', 'docs', 'client', 'service',
             'platform', 'shared', 'bench', 'cmake')


class Checker:
    def __init__(self, source, build):
        self.source = source
        self.build = build
        self.problems = []
        self.targets = self._declared_targets()
        self.ran = 0
        self.checked = 0

    # --- what the tree declares ---------------------------------------------------------------------------

    def _declared_targets(self):
        """{program name: folder of the CMakeLists.txt that declares it}."""
        targets = {}
        pattern = re.compile(r'(add_executable|quarvo_add_test|quarvo_add_fuzz_target)\(\s*(?:NAME\s+)?([\w.-]+)')
        for cmake in glob.glob(os.path.join(self.source, '**', 'CMakeLists.txt'), recursive=True):
            if '/build' in os.path.relpath(cmake, self.source).split(os.sep)[0]:
                continue
            with open(cmake, encoding='utf-8') as f:
                for kind, name in pattern.findall(f.read()):
                    targets['fuzz_' + name if kind == 'quarvo_add_fuzz_target' else name] = os.path.dirname(cmake)
        # What the package installs under other names: the launcher runs the client.
        targets['vanterm'] = targets.get('Vanterm', os.path.join(self.source, 'client', 'app'))
        return targets

    def fail(self, where, text):
        self.problems.append(f'{where}: {text}')

    # --- one document -------------------------------------------------------------------------------------

    def document(self, path):
        rel = os.path.relpath(path, self.source)
        with open(path, encoding='utf-8') as f:
            lines = f.read().split('\n')
        self.links(rel, path, lines)
        i = 0
        previous = ''
        while i < len(lines):
            fence = FENCE.match(lines[i])
            if not fence:
                if lines[i].strip():
                    previous = lines[i].strip()
                i += 1
                continue
            language, start = fence.group(1), i
            i += 1
            body = []
            while i < len(lines) and not lines[i].startswith('```'):
                body.append(lines[i])
                i += 1
            i += 1
            if language not in SHELL_LANGUAGES:
                previous = ''
                continue
            marker = MARKER.match(previous)
            where = f'{rel}:{start + 1}'
            if not marker:
                self.fail(where, 'shell block without <!-- doc-test: run --> or <!-- doc-test: check --> before it')
            elif marker.group(1) == 'run':
                self.run_block(where, body)
            else:
                self.check_block(where, body)
            previous = ''
        if rel == 'docs/developing.md':
            self.include_graph(rel, lines)

    # --- pictures and links -------------------------------------------------------------------------------

    def links(self, rel, path, lines):
        text = '\n'.join(line for line in lines)
        text = re.sub(r'```.*?```', '', text, flags=re.S)
        text = re.sub(r'`[^`\n]*`', '', text)
        for target in re.findall(r'\]\(([^)\s]+)\)', text):
            if re.match(r'^[a-z]+:', target):
                continue
            file, _, anchor = target.partition('#')
            resolved = os.path.normpath(os.path.join(os.path.dirname(path), file)) if file else path
            if not os.path.exists(resolved):
                self.fail(rel, f'link or picture {target}: {os.path.relpath(resolved, self.source)} does not exist')
                continue
            if anchor and resolved.endswith('.md') and anchor not in self.anchors(resolved):
                self.fail(rel, f'link {target}: no heading with the anchor #{anchor}')

    @staticmethod
    def anchors(path):
        found = set()
        with open(path, encoding='utf-8') as f:
            inside = False
            for line in f:
                if line.startswith('```'):
                    inside = not inside
                m = re.match(r'^#+\s+(.*?)\s*$', line)
                if m and not inside:
                    slug = re.sub(r'[^\w\- ]', '', m.group(1).replace('`', '').lower()).replace(' ', '-')
                    found.add(slug)
        return found

    # --- the include diagram ------------------------------------------------------------------------------

    def include_graph(self, rel, lines):
        try:
            begin = next(n for n, line in enumerate(lines) if line.startswith('<!-- include-graph:begin'))
            end = next(n for n, line in enumerate(lines) if line.startswith('<!-- include-graph:end'))
        except StopIteration:
            self.fail(rel, 'no include-graph markers')
            return
        shown = '\n'.join(line for line in lines[begin + 1:end] if not line.startswith('```')) + '\n'
        actual = subprocess.run([sys.executable, os.path.join(self.source, 'tools', 'include_graph.py'),
                                 '--root', self.source], capture_output=True, text=True, check=False).stdout
        if shown.strip() != actual.strip():
            self.fail(f'{rel}:{begin + 1}', 'the include diagram differs from the tree; run '
                      '`python3 tools/include_graph.py --update docs/developing.md` and '
                      '`python3 tools/include_graph.py --png docs/images/layers.png`')

    # --- shell blocks -------------------------------------------------------------------------------------

    @staticmethod
    def command_lines(body):
        """The block's command lines: continuations joined, here-document bodies left out."""
        out, pending, heredoc = [], '', None
        for line in body:
            if heredoc is not None:
                if line.strip() == heredoc:
                    heredoc = None
                continue
            if line.rstrip().endswith('\\'):
                pending += line.rstrip()[:-1] + ' '
                continue
            line = pending + line
            pending = ''
            if not line.strip() or line.lstrip().startswith('#'):
                continue
            m = re.search(r"<<-?\s*'?(\w+)'?", line)
            if m:
                heredoc = m.group(1)
            out.append(line)
        return out

    def with_build(self, line):
        return re.sub(r'(?<![\w/.-])build/', self.build.rstrip('/') + '/', line)

    def run_block(self, where, body):
        env = dict(os.environ, QT_QPA_PLATFORM='offscreen')
        for line in self.command_lines(body):
            self.ran += 1
            try:
                result = subprocess.run(['bash', '-o', 'pipefail', '-c', self.with_build(line)], cwd=self.source,
                                        env=env, capture_output=True, text=True, timeout=120, check=False)
            except subprocess.TimeoutExpired:
                self.fail(where, f'`{line}` did not end within 120 s')
                continue
            if result.returncode != 0:
                self.fail(where, f'`{line}` ended with {result.returncode}: '
                                 f'{(result.stderr or result.stdout).strip()[-600:]}')

    def check_block(self, where, body):
        installed = set()
        for line in self.command_lines(body):
            for command in self.simple_commands(line):
                self.checked += 1
                self.check_command(where, line, command, installed)

    @staticmethod
    def simple_commands(line):
        lexer = shlex.shlex(line, posix=True, punctuation_chars=';&|()<>')
        lexer.whitespace_split = True
        lexer.commenters = '#'
        try:
            tokens = list(lexer)
        except ValueError:
            return [line.split()]
        commands, current = [], []
        for token in tokens:
            if token and all(c in ';&|()<>' for c in token):
                if current:
                    commands.append(current)
                current = []
                if token in ('<', '>', '>>', '<<', '2>'):
                    current = ['<redirect>']
                continue
            if current == ['<redirect>']:
                current = []
                continue
            current.append(token)
        if current and current != ['<redirect>']:
            commands.append(current)
        # Commands inside $( ... ) are commands too.
        for inner in re.findall(r'\$\(([^()]*)\)', line):
            commands.extend(Checker.simple_commands(inner))
        return commands

    def check_command(self, where, line, words, installed):
        words = list(words)
        while words and (words[0] in ('!', 'sudo', 'env', 'exec', 'nice') or re.match(r'^\w+=', words[0])):
            words.pop(0)
        for prefix, skip in WRAPPERS_WITH_ARGS.items():
            if tuple(words[:len(prefix)]) == prefix:
                words = words[len(prefix) + skip:]
        if not words:
            return
        program, args = words[0], words[1:]
        if program in BUILTINS or '$' in program:
            return
        if program in ('python3', 'bash', 'sh'):
            if not args or args[0] == '-c':
                return
            program, args = args[0], args[1:]
        if program == 'man':
            for page in args:
                if not glob.glob(os.path.join(self.source, 'packaging', 'man', page + '.[0-9]')):
                    self.fail(where, f'`{line}`: no manual page {page} in packaging/man')
            return
        if program == 'install':
            if args:
                installed.add(args[-1])
        own = self.resolve_program(where, line, program, installed)
        self.check_paths(where, line, args)
        if own:
            self.check_options(where, line, own, args)

    def resolve_program(self, where, line, program, installed):
        """The file or folder whose text must know the program's options, None for other programs."""
        if program.startswith('build/'):
            name = os.path.basename(program)
            if not os.path.exists(os.path.join(self.build, program[len('build/'):])) and name not in self.targets:
                self.fail(where, f'`{line}`: {program} is neither in the build nor a declared program')
                return None
            return self.targets.get(name)
        if program.startswith('/'):
            name = os.path.basename(program)
            if program in installed or name in self.targets:
                return self.targets.get(name)
            if not os.path.exists(program):
                self.fail(where, f'`{line}`: {program} does not exist')
            return None
        if '/' in program:
            path = os.path.join(self.source, program)
            if not os.path.isfile(path):
                self.fail(where, f'`{line}`: {program} is not a file of the repository')
                return None
            return path
        if program in self.targets:
            return self.targets[program]
        if program in READERS_CHOICE:
            return None
        if shutil.which(program) is None:
            self.fail(where, f'`{line}`: the command {program} is not installed here')
        return None

    def check_paths(self, where, line, args):
        for arg in args:
            value = arg.split('=', 1)[1] if arg.startswith('--') and '=' in arg else arg
            if any(c in value for c in '*<>$?') or value.startswith('-'):
                continue
            top = value.split('/', 1)[0]
            if value.startswith('build/'):
                name = os.path.basename(value)
                if not os.path.exists(os.path.join(self.build, value[len('build/'):])) and name not in self.targets:
                    self.fail(where, f'`{line}`: {value} is not in the build')
            elif '/' in value and top in REPO_TOPS and not os.path.exists(os.path.join(self.source, value)):
                self.fail(where, f'`{line}`: {value} does not exist in the repository')

    def check_options(self, where, line, own, args):
        options = sorted({a.split('=', 1)[0] for a in args if re.match(r'^--[a-z]', a)})
        if not options:
            return
        if os.path.isdir(own):
            files = [f for f in glob.glob(os.path.join(own, '**', '*'), recursive=True)
                     if f.endswith(('.cpp', '.h', '.py', '.sh'))]
        else:
            files = [own]
        text = ''
        for file in files:
            with open(file, encoding='utf-8', errors='replace') as f:
                text += f.read()
        for option in options:
            if option not in text:
                self.fail(where, f'`{line}`: {os.path.relpath(own, self.source)} knows no option {option}')


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--source', required=True)
    parser.add_argument('--build', required=True)
    parser.add_argument('files', nargs='*')
    args = parser.parse_args()
    source = os.path.abspath(args.source)
    checker = Checker(source, os.path.abspath(args.build))
    files = args.files or [os.path.join(source, 'README.md')] + sorted(glob.glob(os.path.join(source, 'docs', '*.md')))
    for file in files:
        checker.document(os.path.abspath(file))
    for problem in checker.problems:
        print(problem)
    print(f'{len(files)} documents: {checker.ran} command lines run, {checker.checked} commands checked, '
          f'{len(checker.problems)} problem(s)')
    return 1 if checker.problems else 0


if __name__ == '__main__':
    sys.exit(main())
