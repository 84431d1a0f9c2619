"""The runner of the docs' code blocks: a broken block fails its test and
names its line, marks do what they say, and blocks share one interpreter."""

import os
import shutil
import subprocess
import sys

import pytest

RUNNER = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                      "run_blocks.py")


def run(tmp_path, text, language="python", name="page.md"):
    page = tmp_path / name
    page.write_text(text, encoding="utf-8")
    env = dict(os.environ)
    env.setdefault("DROVAK_PYTHON", sys.executable)
    env.pop("DROVAK_BUILD_DIR", None)
    env.pop("DROVAK_MODULE_DIR", None)
    return subprocess.run([sys.executable, RUNNER, language, str(page)],
                          capture_output=True, text=True, env=env,
                          timeout=300)


def test_blocks_share_one_namespace_and_no_run_is_skipped(tmp_path):
    r = run(tmp_path, "Text.\n\n```python\nx = 41\n```\n\n"
                      "```python no-run\nraise SystemExit(3)\n```\n\n"
                      "```sh\nexit 1\n```\n\n"
                      "```py\nassert x + 1 == 42\nassert __name__ == '__main__'\n```\n")
    assert r.returncode == 0, r.stderr
    assert "2 python block(s) to run, 1 marked no-run" in r.stdout
    assert "page.md line 4: ran" in r.stdout
    assert "page.md line 16: ran" in r.stdout


@pytest.mark.parametrize("block", [
    "```python\nok = 1\nraise ValueError('the example is wrong')\n```\n",
    "```python script\nimport sys\nsys.exit(4)\n```\n",
])
def test_a_failing_block_fails_and_names_its_line(tmp_path, block):
    r = run(tmp_path, "# A page\n\n" + block + "\n```python\nran_after = 1\n```\n")
    assert r.returncode == 1
    assert "page.md line 4:" in r.stderr  # the block's first line
    if "ValueError" in block:  # the traceback points into the page itself
        assert 'page.md", line 5' in r.stderr and "the example is wrong" in r.stderr
    else:
        assert "exit status 4" in r.stderr
    assert ": ran" not in r.stdout  # nothing after the failure runs


def test_a_script_block_runs_alone_as_a_file(tmp_path):
    r = run(tmp_path, "```python\nshared = 1\n```\n\n"
                      "```python script\nimport sys\n"
                      "assert __name__ == '__main__' and __file__.endswith('.py')\n"
                      "assert 'shared' not in globals()\n"
                      "print('script', sys.argv[0])\n```\n")
    assert r.returncode == 0, r.stderr
    assert "ran as a script" in r.stdout


@pytest.mark.parametrize("text, message", [
    ("```python norun\nx = 1\n```\n", "unknown mark(s) norun"),
    ("```matlab script\nx = 1;\n```\n", "only Python blocks run as scripts"),
    ("```python\nx = 1\n", "never closed"),
    ("```sh\nls\n```\n", "no python blocks to run"),
])
def test_malformed_pages_are_refused(tmp_path, text, message):
    r = run(tmp_path, text)
    assert r.returncode == 2
    assert message in r.stderr + r.stdout


def test_languages_lists_the_runnable_ones(tmp_path):
    page = tmp_path / "p.md"
    page.write_text("```octave\nx = 1;\n```\n```python no-run\n```\n"
                    "```sh\nls\n```\n", encoding="utf-8")
    out = subprocess.run([sys.executable, RUNNER, "languages", str(page)],
                         capture_output=True, text=True, check=True).stdout
    assert out.strip() == "octave"


@pytest.mark.skipif(shutil.which(os.environ.get("DROVAK_OCTAVE_CLI")
                                 or "octave-cli") is None,
                    reason="no octave-cli")
def test_octave_blocks_share_a_workspace_and_a_failure_names_its_line(tmp_path):
    good = run(tmp_path, "```matlab\nx = 41;\n```\n\n"
                         "```octave\nassert(x + 1 == 42)\n```\n", "octave")
    assert good.returncode == 0, good.stderr
    bad = run(tmp_path, "```matlab\nx = 1;\ny = no_such_function(x);\n```\n",
              "octave")
    assert bad.returncode == 1
    assert "page.md line 2: the block failed" in bad.stderr
    assert "line 3" in bad.stderr  # the failing statement's line in the page
