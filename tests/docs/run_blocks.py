#!/usr/bin/env python3
"""Runs the code blocks of a Markdown file, so that no guide breaks unnoticed.

    run_blocks.py languages FILE       prints the languages FILE has blocks of
    run_blocks.py python FILE          runs FILE's Python blocks
    run_blocks.py octave FILE          runs FILE's MATLAB/Octave blocks

A block is a fenced block whose info string starts with python (or py) or
with matlab (or octave). Words after the language mark it:

    ```python no-run    shown, never run (a cluster address, a compile of
                        everything that another test covers, ...); the text
                        beside it says what runs in its place
    ```python script    run alone as a script file, `python3 FILE`, in a
                        fresh interpreter (so `if __name__ == "__main__":`
                        matters, as for a script that starts Dask workers)

Any other word is refused, so that a misspelt mark does not pass unseen.
Every other block of the file runs in order in one interpreter (Python: one
namespace, `__name__ == "__main__"`; Octave: one workspace), as a reader
who pastes them one after another would run them. Blocks of other languages
(sh, plain text) are not run.

Each block runs with its own line numbers: an error names the Markdown
file and the line in it. The blocks run in a fresh temporary directory
(files they write go there) that holds a link `build` to the build
directory, so paths written from the project's folder (`build/gateway/oct`,
`build/python`) work as written.

The environment gives the rest (paths never go into generated code):
    DROVAK_BUILD_DIR   the build directory
    DROVAK_PYTHON      the interpreter for Python blocks (default: this one)
    DROVAK_PYTHON_DIR  put on PYTHONPATH (the built package)
    DROVAK_OCTAVE_CLI  octave-cli for Octave blocks
    DROVAK_MODULE_DIR  put on Octave's path before the first block
Exit status: 0 when every block ran, 1 when one failed (the rest are then
not run), 2 for a malformed file or call, 77 (skipped) for Python blocks on
Dask where Dask or zarr is not installed.
"""

import json
import os
import re
import subprocess
import sys
import tempfile
import time

LANGUAGES = {"python": "python", "py": "python",
             "matlab": "octave", "octave": "octave"}
MARKS = {"no-run", "script"}
FENCE = re.compile(r"^( {0,3})(`{3,}|~{3,})\s*([^\s`]*)(.*)$")


class Malformed(Exception):
    """A page the runner cannot read as it is written."""


class Block:
    def __init__(self, language, marks, line, text):
        self.language = language  # "python", "octave" or None
        self.marks = marks        # set of marks
        self.line = line          # 1-based line of the block's first code line
        self.text = text


def blocks_of(path):
    """The fenced blocks of the Markdown file at path, in order."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    blocks = []
    k = 0
    while k < len(lines):
        m = FENCE.match(lines[k])
        if not m:
            k += 1
            continue
        fence, word, rest = m.group(2), m.group(3).lower(), m.group(4).split()
        start = k + 1
        k += 1
        while k < len(lines):
            close = re.match(r"^ {0,3}(`{3,}|~{3,})\s*$", lines[k])
            if close and close.group(1)[0] == fence[0] and \
                    len(close.group(1)) >= len(fence):
                break
            k += 1
        else:
            raise Malformed(f"{path}:{start}: a code block is never closed")
        language = LANGUAGES.get(word)
        marks = set(rest)
        if language is not None:
            unknown = marks - MARKS
            if unknown:
                raise Malformed(f"{path}:{start}: unknown mark(s) "
                                 f"{' '.join(sorted(unknown))} (known: "
                                 f"{', '.join(sorted(MARKS))})")
            if "script" in marks and language != "python":
                raise Malformed(f"{path}:{start}: only Python blocks run "
                                 "as scripts")
        blocks.append(Block(language, marks, start + 1,
                            "\n".join(lines[start:k]) + "\n"))
        k += 1
    return blocks


def padded(block):
    """The block's code after blank lines, so its line numbers are the
    Markdown file's."""
    return "\n" * (block.line - 1) + block.text


# The driver that runs in the Python blocks' interpreter: it reads the
# blocks as JSON from its first argument.
PYTHON_DRIVER = r'''
import importlib.util, json, os, subprocess, sys, time, traceback
blocks = json.load(open(sys.argv[1], encoding="utf-8"))
# Blocks on Dask need Debian's python3-dask, python3-distributed and
# python3-zarr (tools/ensure-deps dask): without them the test skips.
missing = [m for m in ("dask", "distributed", "zarr")
           if importlib.util.find_spec(m) is None]
if missing and any("dask" in b["code"] for b in blocks):
    print("skipped: these blocks need " + ", ".join(missing)
          + " (tools/ensure-deps dask)", flush=True)
    sys.exit(77)
namespace = {"__name__": "__main__"}
for b in blocks:
    where = "%s line %d" % (b["name"], b["line"])
    start = time.monotonic()
    if b["script"]:
        script = "block_%04d.py" % b["line"]
        with open(script, "w", encoding="utf-8") as f:
            f.write(b["code"])
        try:
            rc = subprocess.call([sys.executable, script], timeout=400)
        except subprocess.TimeoutExpired:
            print("%s: the block run as the script %s did not end within "
                  "400 s" % (where, os.path.abspath(script)), file=sys.stderr)
            sys.exit(1)
        if rc != 0:
            print("%s: the block run as the script %s failed (exit status "
                  "%d)" % (where, os.path.abspath(script), rc), file=sys.stderr)
            sys.exit(1)
    else:
        try:
            exec(compile(b["code"], b["path"], "exec"), namespace)
        except BaseException:
            traceback.print_exc()
            print("%s: the block failed" % where, file=sys.stderr)
            sys.exit(1)
    print("%s: ran%s (%.1f s)" % (where, " as a script" if b["script"] else "",
                                 time.monotonic() - start), flush=True)
'''


def run_python(path, blocks, workdir):
    payload = [{"path": path, "name": os.path.basename(path), "line": b.line,
                "script": "script" in b.marks, "code": padded(b)}
               for b in blocks]
    with open(os.path.join(workdir, "blocks.json"), "w", encoding="utf-8") as f:
        json.dump(payload, f)
    with open(os.path.join(workdir, "driver.py"), "w", encoding="utf-8") as f:
        f.write(PYTHON_DRIVER)
    env = dict(os.environ)
    extra = os.environ.get("DROVAK_PYTHON_DIR")
    if extra:
        env["PYTHONPATH"] = os.pathsep.join(
            p for p in (extra, env.get("PYTHONPATH")) if p)
    env.setdefault("MPLBACKEND", "Agg")
    python = os.environ.get("DROVAK_PYTHON") or sys.executable
    return subprocess.call([python, "driver.py", "blocks.json"], cwd=workdir,
                           env=env)


def run_octave(path, blocks, workdir):
    name = os.path.basename(path)
    code = ["addpath(getenv('DROVAK_MODULE_DIR'));"] \
        if os.environ.get("DROVAK_MODULE_DIR") else []
    for b in blocks:
        script = "block_%04d" % b.line
        with open(os.path.join(workdir, script + ".m"), "w",
                  encoding="utf-8") as f:
            f.write(padded(b))
        code.append(
            "drovak_doc_tic_ = tic; try, source('%s.m'); catch drovak_doc_err_, "
            "fprintf(2, '%%s\\n', drovak_doc_err_.message); "
            "for drovak_doc_k_ = 1:numel(drovak_doc_err_.stack), "
            "fprintf(2, '  at %%s, line %%d\\n', drovak_doc_err_.stack(drovak_doc_k_).name, "
            "drovak_doc_err_.stack(drovak_doc_k_).line); end; "
            "fprintf(2, '%s line %d: the block failed (%%s)\\n', drovak_doc_err_.identifier); "
            "exit(1); end; fprintf('%s line %d: ran (%%.1f s)\\n', toc(drovak_doc_tic_));"
            % (script, name, b.line, name, b.line))
    code.append("exit(0);")
    with open(os.path.join(workdir, "drovak_doc_blocks.m"), "w",
              encoding="utf-8") as f:
        f.write("\n".join(code) + "\n")
    octave = os.environ.get("DROVAK_OCTAVE_CLI") or "octave-cli"
    return subprocess.call([octave, "--no-gui", "--norc", "--no-history",
                            "--eval", "source('drovak_doc_blocks.m')"],
                           cwd=workdir)


def main(argv):
    if len(argv) != 3 or argv[1] not in ("languages", "python", "octave"):
        print(__doc__, file=sys.stderr)
        return 2
    path = os.path.abspath(argv[2])
    try:
        blocks = blocks_of(path)
    except Malformed as e:
        print(e, file=sys.stderr)
        return 2
    if argv[1] == "languages":
        found = {b.language for b in blocks
                 if b.language and "no-run" not in b.marks}
        print(";".join(sorted(found)))
        return 0
    runnable = [b for b in blocks
                if b.language == argv[1] and "no-run" not in b.marks]
    shown = sum(1 for b in blocks
                if b.language == argv[1] and "no-run" in b.marks)
    if not runnable:
        print(f"{path}: no {argv[1]} blocks to run", file=sys.stderr)
        return 2
    print(f"{path}: {len(runnable)} {argv[1]} block(s) to run"
          + (f", {shown} marked no-run" if shown else ""), flush=True)
    with tempfile.TemporaryDirectory(prefix="drovak_docs_") as workdir:
        build = os.environ.get("DROVAK_BUILD_DIR")
        if build:
            os.symlink(os.path.abspath(build), os.path.join(workdir, "build"))
        start = time.monotonic()
        run = run_python if argv[1] == "python" else run_octave
        rc = run(path, runnable, workdir)
    if rc == 77:
        return 77
    if rc == 0:
        print(f"all {len(runnable)} block(s) ran in "
              f"{time.monotonic() - start:.1f} s")
        return 0
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
