"""A model's content hash (how simulate_many finds a base it kept on a
cluster) and the runs simulate_many splits its calls into; no cluster
needed."""

import numpy as np
import pytest

import drovak
from drovak import _many, _placed


def _model():
    # Eight arrays of 10 MB (the example model's acceptance tables): the
    # large entries are hashed on threads of their own.
    return drovak.example_model(N=500, T=6, draws=False)


def _changed(name, change):
    def make():
        m = _model()
        m[name] = change(m[name])
        return m
    return make


def _flat(a):
    """The array's memory as one axis, a view (the model's arrays are in
    Fortran order)."""
    return a.reshape(-1, order="A")


def _poke(a):
    a = a.copy(order="A")
    _flat(a)[a.size // 2 + 1] += 1  # one cell deep inside
    return a


SAME = [
    ("another object of the same content", _model),
    ("a large array as a copy", _changed("accept3_t1", np.copy)),
]
DIFFERENT = [
    ("one cell of a large array", _changed("accept3_t1", _poke)),
    ("one cell of a small array", _changed("site_cdf", _poke)),
    ("a large array's bytes under another dtype",
     _changed("accept3_t1", lambda a: a.view(f"u{a.itemsize}"))),
    ("a large array's bytes in another shape",
     _changed("accept3_t1", _flat)),
    ("a scalar", _changed("p_exit", lambda v: np.float64(v) + 1e-12)),
    ("an entry more", lambda: {**_model(), "extra": np.zeros(3)}),
]


def test_the_content_hash_follows_the_content_not_the_object():
    base = _model()
    assert max(v.nbytes for v in base.values()
               if isinstance(v, np.ndarray)) >= _placed._PARALLEL_BYTES
    want = _placed.digest(base)
    assert want == _placed.digest(base)  # the same every time
    for what, make in SAME:
        m = make()
        assert _placed.digest(m) == want, what
    for what, make in DIFFERENT:
        assert _placed.digest(make()) != want, what


def test_a_model_changed_in_place_has_a_new_hash():
    m = _model()
    before = _placed.digest(m)
    _flat(m["accept4_t2"])[-1] += 1
    assert _placed.digest(m) != before


@pytest.mark.parametrize("n, slots", [(1, 4), (8, 4), (15, 1), (200, 4),
                                      (1000, 3), (17, 64)])
def test_the_runs_cover_the_calls_in_order_and_end_with_single_calls(
        n, slots):
    runs = _many._runs(n, slots)
    assert [k for r in runs for k in r] == list(range(n))
    sizes = [len(r) for r in runs]
    assert sizes == sorted(sizes, reverse=True)  # the longest first
    # No run is longer than a quarter of a worker thread's share, and the
    # last 4 x slots calls are single calls.
    assert sizes[0] == max(1, n // (4 * slots))
    assert all(s == 1 for s in sizes[-min(n, 4 * slots):])


def test_forget_models_refuses_what_is_not_a_client():
    with pytest.raises(drovak.ConversionTypeError, match="Client"):
        drovak.forget_models(object())
    drovak.forget_models()  # no client kept anything: nothing to do
