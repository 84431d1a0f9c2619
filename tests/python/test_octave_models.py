"""Models and histories across Python and Octave through .mat files: a model
saved in either language gives the same history bit for bit in the other,
and drovak_table in Octave holds what drovak.to_dataframe holds.

Octave runs as a subprocess: octave-cli from DROVAK_OCTAVE_CLI with the
built module's directory (and its .m files) from DROVAK_OCTAVE_DIR, both set
by ctest; the files travel in the environment, never inside Octave code.
Without them the tests skip.
"""

import os
import subprocess

import numpy as np
import pytest

import drovak
from conftest import assert_same_bits, random_model

scipy_io = pytest.importorskip("scipy.io")

OCTAVE = os.environ.get("DROVAK_OCTAVE_CLI")
MODULE_DIR = os.environ.get("DROVAK_OCTAVE_DIR")
pytestmark = pytest.mark.skipif(
    not (OCTAVE and MODULE_DIR and os.path.isdir(MODULE_DIR)),
    reason="no Octave module (DROVAK_OCTAVE_CLI, DROVAK_OCTAVE_DIR)")


def octave(code: str, **files) -> None:
    """Runs code in a fresh octave-cli; each file keyword arrives as the
    environment variable DROVAK_FILE_<NAME> (getenv('DROVAK_FILE_A'))."""
    env = dict(os.environ)
    env.update({f"DROVAK_FILE_{k.upper()}": str(v) for k, v in files.items()})
    env["DROVAK_MODULE_DIR"] = MODULE_DIR
    body = ("addpath(getenv('DROVAK_MODULE_DIR')); try, " + code +
            "; catch err, fprintf(2, '%s: %s\\n', err.identifier, err.message);"
            " exit(1); end; exit(0)")
    r = subprocess.run([OCTAVE, "--no-gui", "--norc", "--no-history", "--eval",
                        body], env=env, capture_output=True, text=True,
                       timeout=300)
    assert r.returncode == 0, r.stderr + r.stdout


def history_of(file) -> np.ndarray:
    h = scipy_io.loadmat(file)["h"]
    return h.reshape(h.shape + (1,) * (3 - h.ndim), order="F")


def test_a_model_saved_in_octave_simulates_the_same_in_python(tmp_path):
    model, flat, hist = (tmp_path / n for n in ("m.mat", "flat.mat", "h.mat"))
    octave("m = drovak_example_model('N', 300, 'T', 7, 'L', 3, 'S', 4, "
           "'G', 1, 'seed', 8); "
           "save('-v7', getenv('DROVAK_FILE_M'), 'm'); "
           "save('-v7', getenv('DROVAK_FILE_FLAT'), '-struct', 'm'); "
           "h = drovak_simulate(m); save('-v7', getenv('DROVAK_FILE_H'), 'h')",
           m=model, flat=flat, h=hist)
    want = history_of(hist)
    for file in (model, flat):
        loaded = drovak.load_model(file)
        for a in drovak.ARGUMENTS:
            assert loaded[a.name].dtype == np.dtype(a.dtype), a.name
        assert_same_bits(want, drovak.simulate(loaded), str(file))
    # The same options give the same model in both languages.
    assert_same_bits(want, drovak.simulate(drovak.example_model(
        N=300, T=7, L=3, S=4, G=1, seed=8)), "example_model")


@pytest.mark.parametrize("make", [
    lambda: drovak.example_model(N=200, T=5, L=2, S=3, G=2, seed=9),
    # NaN payloads, -0.0, odd decision values, vacancies; one level, one
    # group, one period: the dimensions MATLAB drops.
    lambda: {a.name: v for a, v in zip(
        drovak.ARGUMENTS, random_model(21, 30, 4, 3, 4, 2, "full", True))},
    lambda: {a.name: v for a, v in zip(
        drovak.ARGUMENTS, random_model(22, 8, 1, 1, 2, 1, "slice"))},
])
def test_a_model_saved_in_python_simulates_the_same_in_octave(tmp_path, make):
    model = make()
    file, hist = tmp_path / "model.mat", tmp_path / "h.mat"
    drovak.save_model(file, model)
    octave("s = load(getenv('DROVAK_FILE_M')); a = drovak_arguments(); "
           "for k = 1:numel(a), c = class(s.model.(a(k).name)); "
           "if ~strcmp(c, a(k).class), error('t:class', '%s is %s', "
           "a(k).name, c); end, end; "
           "h = drovak_simulate(s.model); save('-v7', getenv('DROVAK_FILE_H'), 'h')",
           m=file, h=hist)
    assert_same_bits(drovak.simulate(model), history_of(hist))


def test_drovak_table_holds_what_to_dataframe_holds(tmp_path):
    pytest.importorskip("pandas")
    file = tmp_path / "t.mat"
    octave("h = drovak_simulate(drovak_example_model('N', 40, 'T', 3, "
           "'seed', 2)); t = drovak_table(h); "
           "save('-v7', getenv('DROVAK_FILE_T'), 't')", t=file)
    t = scipy_io.loadmat(file)["t"][0, 0]
    df = drovak.to_dataframe(drovak.simulate(drovak.example_model(N=40, T=3, seed=2)))
    flat = df.reset_index()
    assert list(t.dtype.names) == ["slot", "agent_id", "period"] + list(df.columns[1:])
    for name in t.dtype.names:
        got = t[name].ravel()
        want = flat[name].to_numpy() + (1 if name == "slot" else 0)
        assert got.dtype == want.dtype and np.array_equal(got, want), name
