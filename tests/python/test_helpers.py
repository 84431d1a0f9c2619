"""example_model, summary, plot_states and the numeric routines."""

import io
import contextlib
import os
import subprocess
import sys

import numpy as np
import pytest

import drovak


def test_example_model_is_valid_and_reproducible():
    m = drovak.example_model(N=500, T=6, L=3, S=5, G=2, seed=9)
    assert set(m) == {a.name for a in drovak.ARGUMENTS}
    for a in drovak.ARGUMENTS:
        assert np.asarray(m[a.name]).dtype == np.dtype(a.dtype), a.name
    assert np.cumsum(m["site_weights"])[-1] == 1.0
    assert np.all(m["site_cdf"][:, -1] == 1.0)
    again = drovak.example_model(N=500, T=6, L=3, S=5, G=2, seed=9)
    assert all(np.array_equal(m[k], again[k]) for k in m)
    other = drovak.example_model(N=500, T=6, L=3, S=5, G=2, seed=10)
    assert not np.array_equal(m["u_exit"], other["u_exit"])
    h = drovak.simulate(m)
    assert h.shape == (500, 10, 7)
    with pytest.raises(drovak.ConversionError, match="'L' must be a whole number"):
        drovak.example_model(L=0)


def test_example_model_matches_the_octave_helper():
    # drovak_example_model('N', 3, 'T', 2, 'L', 2, 'S', 3, 'G', 2, 'seed', 5)
    # in Octave, printed with %.17g: the same generator, the same numbers.
    m = drovak.example_model(N=3, T=2, L=2, S=3, G=2, seed=5)
    assert m["u_exit"].ravel(order="F").tolist() == [
        0.80328607665343044, 0.38409453986586811, 0.17989219598976738,
        0.86206675380266928, 0.80571220791225218, 0.40196568852620362]
    assert m["site_cdf"].ravel(order="F").tolist() == [
        0.81505584716796875, 0.11505508422851562, 0.11505603790283203,
        0.89508152008056641, 0.89508152008056641, 0.19508171081542969, 1, 1, 1]
    assert m["init_history"].ravel(order="F").tolist() == [
        1, 2, 3, 0, 2, 0, 1, 1, 2, 1, 1, 2, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 2,
        0, 0, 0, 0, 0, 0]
    assert (m["accept4_t1"].sum(), m["rule0_track"].sum()) == (51, 12)
    assert m["chance3_t1"].ravel(order="F")[:5].tolist() == [
        0.19095934299358361, 0.26595934299358359, 0.19095934299358361,
        0.26595934299358359, 0.22007280834307369]


def _naive_summary(h):
    N, _, slices = h.shape
    states = np.zeros((5, slices), int)
    entrants = np.zeros(slices - 1, int)
    for s in range(slices):
        for i in range(N):
            rec = h[i, [0, 1, 2, 3, 4, 7], s]
            vacant = all(x == 0 for x in rec)
            st = h[i, 1, s]
            if not vacant and st in (0, 1, 2, 3, 4):
                states[int(st), s] += 1
            if s > 0:
                prev = h[i, 1, s - 1]
                pv = all(x == 0 for x in h[i, [0, 1, 2, 3, 4, 7], s - 1])
                if not pv and prev in (0, 1, 2, 3, 4) and \
                        h[i, 0, s - 1].tobytes() != h[i, 0, s].tobytes():
                    entrants[s - 1] += 1
    return states, entrants


def test_summary_counts_states_vacancies_and_entrants():
    from conftest import random_model
    h = drovak.simulate_args(*random_model(5, 60, 5, 3, 4, 2, "full", True))
    s = drovak.summary(h)
    states, entrants = _naive_summary(h)
    assert np.array_equal(s.states, states)
    assert np.array_equal(s.entrants, entrants)
    assert np.array_equal(s.empty, 60 - states.sum(axis=0))
    assert (s.n_agents, s.n_periods) == (60, 5)
    assert drovak.summary(h[:, :, 0]).entrants.size == 0
    with pytest.raises(drovak.DrovakError):
        drovak.summary(np.zeros((4, 9, 2)))


def test_plot_states_writes_a_png(tmp_path, monkeypatch):
    h = drovak.simulate(drovak.example_model(N=200, T=5))
    fig = drovak.plot_states(h, file=tmp_path / "states.png", title="test")
    assert fig.axes[0].get_title() == "test: 200 agents, 5 periods"
    assert (tmp_path / "states.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    monkeypatch.chdir(tmp_path)
    drovak.plot_states(h)  # the default file, in the current folder
    assert (tmp_path / "drovak_states.png").read_bytes()[:4] == b"\x89PNG"
    drovak.plot_states(h, file=None)
    assert sorted(p.name for p in tmp_path.iterdir()) == [
        "drovak_states.png", "states.png"]


def test_interp_is_the_documented_arithmetic():
    x = np.array([0.0, 0.3, 1.1, 2.0])
    f = np.array([1.0, -2.5, 0.7, 3.3])
    q = np.array([[-1.0, 0.0, 0.3], [0.31, 1.1, 5.0]])
    got = drovak.interp_1d(x, f, q)
    assert got.shape == q.shape
    for qv, g in zip(q.ravel(), got.ravel()):
        k = min(max(np.searchsorted(x, qv, side="left") - 1, 0), len(x) - 2)
        want = f[k] + ((f[k + 1] - f[k]) * (qv - x[k])) / (x[k + 1] - x[k])
        assert np.float64(want).tobytes() == np.float64(g).tobytes(), qv
    y = np.array([0.0, 1.0, 4.0])
    V = np.arange(12.0).reshape(4, 3) ** 1.5
    qx, qy = 0.7, np.array([0.5, 3.0])
    got2 = drovak.interp_2d(x, y, V, qx, qy)
    kx = 1
    for qyv, g in zip(qy, got2):
        ky = 0 if qyv <= 1.0 else 1
        Ax, Bx = x[kx + 1] - qx, qx - x[kx]
        Ay, By = y[ky + 1] - qyv, qyv - y[ky]
        D = (x[kx + 1] - x[kx]) * (y[ky + 1] - y[ky])
        want = ((Ax * Ay) / D) * V[kx, ky] + ((Ax * By) / D) * V[kx, ky + 1] \
            + ((Bx * Ay) / D) * V[kx + 1, ky] + ((Bx * By) / D) * V[kx + 1, ky + 1]
        assert np.float64(want).tobytes() == np.float64(g).tobytes()
    z = np.array([-1.0, 1.0])
    W = np.ones((4, 3, 2))
    assert np.allclose(drovak.interp_3d(x, y, z, W, q, 0.5, 0.0), 1.0)
    # errors: short grids, values of the wrong shape
    for call in (lambda: drovak.interp_1d([1.0], [2.0], 0.5),
                 lambda: drovak.interp_2d(x, [1.0], V, 0.5, 0.5),
                 lambda: drovak.interp_2d(x, y, V.T, 0.5, 0.5),
                 lambda: drovak.interp_3d(x, y, z, W[:, :, :1], 0.5, 0.5, 0.5)):
        with pytest.raises(ValueError):
            call()


def test_small_routines():
    s = drovak.cumulate([0.1, 0.2, 0.3])
    assert s.tolist() == [0.1, 0.30000000000000004, 0.6000000000000001]
    e = np.array([0.25, 0.5, 1.0])
    assert drovak.draw_index(e, [0.0, 0.25, 0.3, 1.5, np.nan]).tolist() == [0, 0, 1, 3, 0]
    assert drovak.draw_index(e, 0.6) == 2
    assert drovak.max_int(-3, 2) == 2 and drovak.max_int(np.int32(7), 7) == 7
    with pytest.raises(drovak.ConversionError):
        drovak.max_int(2 ** 31, 0)
    with pytest.raises(drovak.ConversionTypeError):
        drovak.max_int(1.5, 0)
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        drovak.print_text("  two  words  ")
        drovak.print_text(b"a\x00b ")
    assert out.getvalue() == "\ntwo  words\na\x00b"


def _huge():
    """A zero-stride array of 2^44 elements, far more than any memory as a
    copy."""
    return np.broadcast_to(1.0, (2 ** 22, 2 ** 22))


_X, _F = np.array([0.0, 0.3, 1.1, 2.0]), np.array([1.0, -2.5, 0.7, 3.3])
_Y, _Z = np.array([0.0, 1.0, 4.0]), np.array([-1.0, 1.0])
_V = np.arange(12.0).reshape(4, 3)


@pytest.mark.parametrize("call,cls,ident,text", [
    # Masked arrays that mask elements, and complex ones, drop information.
    (lambda: drovak.interp_1d(np.ma.masked_array(_X, mask=[0, 1, 0, 0]), _F, 0.5),
     drovak.ConversionError, "drovak:wrapper:masked",
     "interp_1d: x is a masked array that masks 1 of its 4 elements (the first "
     "is element 2)"),
    (lambda: drovak.interp_2d(_X, _Y, np.ma.masked_array(_V, mask=_V > 10), 0.5, 0.5),
     drovak.ConversionError, "drovak:wrapper:masked", "interp_2d: V is a masked"),
    (lambda: drovak.draw_index([0.5, 1.0], np.ma.masked_array([0.2, 0.7], mask=[1, 0])),
     drovak.ConversionError, "drovak:wrapper:masked", "draw_index: u is a masked"),
    (lambda: drovak.cumulate(np.ma.masked), drovak.ConversionError,
     "drovak:wrapper:masked", "cumulate: w is masked"),
    (lambda: drovak.interp_1d(_X, _F + 1j, 0.5), drovak.ConversionTypeError,
     "drovak:wrapper:complex", "interp_1d: f must be real, got a complex complex128"),
    (lambda: drovak.interp_3d(_X, _Y, _Z, np.ones((4, 3, 2)), 0.5, 0.5, np.array(1j)),
     drovak.ConversionTypeError, "drovak:wrapper:complex", "interp_3d: qz must be real"),
    # Shapes are checked before anything is copied.
    (lambda: drovak.interp_2d(_X, _Y, _huge(), 0.5, 0.5), ValueError, None,
     "the values do not have one entry per grid point"),
    (lambda: drovak.interp_3d(_X, _Y, _Z, _huge()[:, :, None], 0.5, 0.5, 0.5),
     ValueError, None, "the values do not have one entry per grid point"),
    (lambda: drovak.interp_1d(_X, _huge(), 0.5), ValueError, None,
     "the values do not have one entry per grid point"),
    (lambda: drovak.cumulate(_huge()), ValueError, None,
     "the weights has more than 2147483647 points"),
    (lambda: drovak.draw_index(_huge(), 0.5), ValueError, None,
     "the table has more than 2147483647 points"),
    # Results beyond any memory: the routine says so.
    (lambda: drovak.interp_1d(_X, _F, _huge()), drovak.OutOfMemoryError,
     "drovak:out_of_memory", "interp_1d: the inputs as float64 or the 17592186044416 "
     "results (shape (4194304, 4194304)) could not be allocated"),
])
def test_numeric_inputs_refused(call, cls, ident, text):
    with pytest.raises(cls) as e:
        call()
    assert text in str(e.value)
    if ident is not None:
        assert e.value.identifier == ident


@pytest.mark.filterwarnings("ignore:the matrix subclass:PendingDeprecationWarning")
def test_numeric_array_likes_convert_exactly():
    q = np.array([[-1.0, 0.0, 0.3], [0.31, 1.1, 5.0]])
    want = drovak.interp_1d(_X, _F, q)
    for x, f, qq in [(np.ma.masked_array(_X), np.ma.masked_array(_F, mask=False), q),
                     (np.matrix(_X), _F.astype(">f8"), np.asfortranarray(q)),
                     (_X[::-1][::-1], np.repeat(_F, 2)[::2], np.ma.masked_array(q))]:
        got = drovak.interp_1d(x, f, qq)
        assert got.shape == q.shape and got.tobytes() == want.tobytes()
    # V in C order, Fortran order, reversed, big-endian: the same values.
    want = drovak.interp_2d(_X, _Y, _V, 0.7, _Y)
    for V in (np.asfortranarray(_V), np.flip(np.flip(_V).copy()), _V.astype(">i8")):
        assert drovak.interp_2d(_X, _Y, V, 0.7, _Y).tobytes() == want.tobytes()
    assert drovak.draw_index(np.ma.masked_array([0.5, 1.0]), 0.7) == 1


@pytest.mark.skipif(sys.platform != "linux", reason="mprotect through libc")
def test_interp_reads_no_values_before_their_shape_is_checked():
    """V smaller than its grids, its one value the last of a page followed by
    an inaccessible one: a read beyond it faults the process."""
    code = f"""
import ctypes, mmap, sys
sys.path.insert(0, {os.path.dirname(os.path.dirname(drovak.__file__))!r})
import numpy as np, drovak
page = mmap.PAGESIZE
buf = mmap.mmap(-1, 2 * page)
libc = ctypes.CDLL(None)
addr = ctypes.addressof(ctypes.c_char.from_buffer(buf))
assert libc.mprotect(ctypes.c_void_p(addr + page), page, 0) == 0
V = np.ndarray((1, 1), np.float64, buffer=buf, offset=page - 8, order="F")
x = np.array([0.0, 1.0, 2.0]); y = np.array([0.0, 1.0])
for call in (lambda: drovak.interp_2d(x, y, V, 0.5, 0.5),
             lambda: drovak.interp_3d(x, y, y, V[:, :, None], 0.5, 0.5, 0.5)):
    try:
        call()
    except ValueError as e:
        print(e)
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.count("the values do not have one entry per grid point") == 2
