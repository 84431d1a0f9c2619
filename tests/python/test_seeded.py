"""Seeded calls: drovak.draws replays with NumPy's Philox, a seeded call
equals the call given drovak.draws' arrays, and the seed's errors."""

import numpy as np
import pytest

import drovak
from conftest import assert_same_bits, random_model

NAMES = [a.name for a in drovak.ARGUMENTS]
U64 = 2 ** 64 - 1


def without_draws(model):
    return {k: v for k, v in model.items() if k not in drovak.DRAWS}


def test_draw_names_follow_the_table():
    assert drovak.DRAWS == ("u_exit", "u_chance", "u_candidate", "u_drop",
                            "u_site", "u_level", "u_regroup", "u_group")
    assert all(drovak.ARGUMENTS[NAMES.index(n)].shape == ("N", "T")
               for n in drovak.DRAWS)


@pytest.mark.parametrize("seed,stream,slot,period", [
    (0, 0, 0, 1),
    (1, 0, 5, 3),
    (12345, 7, 2 ** 40 + 3, 2 ** 31 - 1),  # far slots and the last period
    (U64, U64, 2 ** 62 - 1, 1),            # every key bit, the last slot
    (2 ** 63, 1, 123456789, 1000),
])
def test_numpy_replays_a_slot(seed, stream, slot, period):
    got = drovak.draws(seed, 2 ** 62, 2 ** 31 - 1, stream=stream,
                       slots=(slot, slot + 1), periods=(period, period))
    g = np.random.Generator(np.random.Philox(key=[seed, stream],
                                             counter=[2 * slot, period, 0, 0]))
    want = g.random(8)
    for k, name in enumerate(drovak.DRAWS):
        a = got[name]
        assert a.shape == (1, 1) and a.dtype == np.float64 and a.flags.f_contiguous
        assert a.view(np.uint64)[0, 0] == want[k:k + 1].view(np.uint64)[0], name


def test_ranges_are_slices_of_the_full_arrays():
    N, T = 37, 9
    full = drovak.draws(99, N, T, stream=3)
    for name in drovak.DRAWS:
        assert full[name].shape == (N, T) and full[name].flags.f_contiguous
        assert np.all((full[name] >= 0) & (full[name] < 1))
    assert not np.array_equal(full["u_exit"], drovak.draws(99, N, T)["u_exit"])
    for slots, periods in [((0, N), (1, T)), ((5, 6), (4, 4)), ((10, 30), (2, 9)),
                           ((N, N), (1, T)), ((3, 8), (5, 4)), ((0, 1), (9, 9))]:
        part = drovak.draws(99, N, T, stream=3, slots=slots, periods=periods)
        for name in drovak.DRAWS:
            want = full[name][slots[0]:slots[1], periods[0] - 1:periods[1]]
            assert part[name].flags.f_contiguous
            assert_same_bits(want, part[name], f"{name} {slots} {periods}")


def _with_fault(v, rng):
    """Settled agents with level_a above n_levels in two random slots (when
    there are slots): faults of the input met in period 1, of which every
    thread count must report the first."""
    n = v[0].shape[0]
    if n == 0:
        return
    init = v[0].copy(order="F")
    first = init if init.ndim == 2 else init[:, :, 0]
    for slot in rng.integers(n, size=2):
        first[slot] = [2, 1, int(v[4]) + 1, 1, 1, 0, 0, 1, 0, 0]
    v[0] = init


def _outcome(model, **kw):
    try:
        return drovak.simulate(model, **kw), None
    except drovak.SimulationFault as e:
        return None, e


CASES = [  # seed, N, T, L, S, G, layout, vacancies, fault
    (1, 40, 5, 3, 4, 2, "full", False, False),
    (2, 300, 3, 2, 5, 3, "slice", True, False),
    (3, 64, 4, 3, 3, 1, "full", True, True),
    (4, 129, 6, 1, 1, 2, "slice", False, True),
    (5, 0, 3, 2, 2, 2, "full", False, False),
    (6, 17, 0, 2, 3, 2, "full", True, False),
    (7, 500, 2, 4, 6, 3, "slice", True, False),
]


@pytest.mark.parametrize("seed,N,T,L,S,G,layout,vacancies,fault", CASES)
def test_seeded_call_equals_the_call_given_the_draws(seed, N, T, L, S, G, layout,
                                                     vacancies, fault):
    v = random_model(seed, N, T, L, S, G, layout, vacancies)
    if fault:
        _with_fault(v, np.random.default_rng(seed))
    model = without_draws(dict(zip(NAMES, v)))
    key = (seed * 1000003 + U64 // 3, seed % 4)
    given = dict(model, **drovak.draws(key[0], N, T, stream=key[1]))
    want, want_fault = _outcome(given, threads=1)
    if fault:
        assert want_fault is not None
    for threads in (1, 2, 3, 8, 64):
        got, got_fault = _outcome(model, threads=threads, seed=key[0],
                                  stream=key[1])
        if want_fault is None:
            assert got_fault is None, str(got_fault)
            assert_same_bits(want, got, f"{threads} threads")
        else:
            assert got_fault is not None, f"{threads} threads: no fault"
            parts = ("period", "slot", "field", "value", "table", "row")
            assert [getattr(got_fault, p) for p in parts] == \
                [getattr(want_fault, p) for p in parts]
            # The same sentence after the entry's name.
            assert str(got_fault).split(": ", 1)[1] == \
                str(want_fault).split(": ", 1)[1]


def test_example_model_without_draws():
    m = drovak.example_model(N=300, T=5, seed=4)
    bare = drovak.example_model(N=300, T=5, seed=4, draws=False)
    assert set(m) - set(bare) == set(drovak.DRAWS)
    assert all(np.array_equal(m[k], bare[k]) for k in bare)
    h = drovak.simulate(bare, seed=2 ** 64 - 1, stream=5, threads=2)
    assert_same_bits(h, drovak.simulate(
        dict(bare, **drovak.draws(2 ** 64 - 1, 300, 5, stream=5))))
    # A whole float seed is the same seed; N and T come from the arrays.
    inferred = {k: v for k, v in bare.items() if k not in ("n_agents", "n_periods")}
    assert_same_bits(drovak.simulate(bare, seed=7), drovak.simulate(inferred, seed=7.0))


def test_n_periods_inferred_from_the_tables_or_required():
    bare = drovak.example_model(N=20, T=3, seed=4, draws=False)
    del bare["n_periods"]
    assert drovak.simulate(bare, seed=1).shape == (20, 10, 4)
    with pytest.raises(drovak.ConversionError, match="n_periods .argument 3. is 4, "
                       "but chance0_t2 .argument 25. has 3 periods"):
        drovak.simulate(dict(bare, n_periods=np.int32(4)), seed=1)
    # Dimensions beyond the table's fold into its last, as the engine views
    # them; absent trailing ones are 1.
    c = bare["chance0_t2"]
    folded = dict(bare, chance0_t2=c[..., np.newaxis].reshape(c.shape[:3] + (1, 3), order="F"))
    assert_same_bits(drovak.simulate(bare, seed=1), drovak.simulate(folded, seed=1))
    one = drovak.example_model(N=20, T=1, G=1, seed=4, draws=False)
    del one["n_periods"]
    one["chance0_t2"] = np.asfortranarray(one["chance0_t2"][:, :, 0, 0])
    assert drovak.simulate(one, seed=1).shape == (20, 10, 2)
    # An empty table of too few dimensions tells no periods.
    empty = without_draws(dict(zip(NAMES, random_model(4, 0, 3, 0, 2, 2))))
    del empty["n_periods"]
    empty["chance0_t2"] = np.zeros(0)  # no levels (and no agents): no entries
    with pytest.raises(drovak.ConversionError, match="no entry n_periods") as e:
        drovak.simulate(empty, seed=1)
    assert e.value.identifier == "drovak:wrapper:missing"
    h = drovak.simulate(dict(empty, n_periods=np.int32(3)), seed=1)
    assert h.shape == (0, 10, 4)


@pytest.fixture(scope="module")
def bare():
    return drovak.example_model(N=10, T=2, seed=1, draws=False)


def _some_draws(model, names):
    d = drovak.draws(1, 10, 2)
    return dict(model, **{n: d[n] for n in names})


@pytest.mark.parametrize("change,kw,cls,ident,text", [
    # Draws and seed: some, all, none.
    (lambda m: _some_draws(m, ["u_exit", "u_drop"]), {"seed": 1},
     drovak.ConversionError, "drovak:wrapper:missing",
     r"some draws but no entry u_chance \(argument 9\), u_candidate \(argument 10\), "
     r"u_site \(argument 12\), u_level .*, u_regroup .*, u_group \(argument 15\)"),
    (lambda m: _some_draws(m, drovak.DRAWS), {"seed": 1},
     drovak.ConversionError, "drovak:wrapper:option", "give one or the other"),
    (lambda m: m, {}, drovak.ConversionError, "drovak:wrapper:missing",
     r"no entry u_exit \(argument 8\), u_chance .* u_group \(argument 15\): "
     "give the eight draws, or seed="),
    (lambda m: _some_draws(m, ["u_group"]), {}, drovak.ConversionError,
     "drovak:wrapper:missing", r"no entry u_exit \(argument 8\), .*u_regroup"),
    (lambda m: _some_draws(m, drovak.DRAWS), {"stream": 1},
     drovak.ConversionError, "drovak:wrapper:option", "stream= needs seed="),
    # Seed and stream values.
    (None, {"seed": -1}, drovak.ConversionError, "drovak:wrapper:out_of_range",
     r"seed must be a whole number in 0..2\*\*64-1, got -1"),
    (None, {"seed": 2 ** 64}, drovak.ConversionError, "drovak:wrapper:out_of_range",
     "got 18446744073709551616"),
    (None, {"seed": 1, "stream": -3}, drovak.ConversionError,
     "drovak:wrapper:out_of_range", "stream must be"),
    (None, {"seed": 1.5}, drovak.SeedError, "drovak:seed",
     r"seed\) must be a whole number in 0..2\^53 .*got 1.5"),
    (None, {"seed": -1.0}, drovak.SeedError, "drovak:seed", "got -1"),
    (None, {"seed": 2.0 ** 60}, drovak.SeedError, "drovak:seed", "0..2\\^53"),
    (None, {"seed": float("nan")}, drovak.SeedError, "drovak:seed", "got nan"),
    (None, {"seed": 1, "stream": 0.25}, drovak.SeedError, "drovak:seed", r"stream\)"),
    (None, {"seed": True}, drovak.ConversionTypeError, "drovak:wrapper:class",
     "seed must be an int, got a bool"),
    (None, {"seed": "7"}, drovak.ConversionTypeError, "drovak:wrapper:class",
     "seed must be an int, got str"),
    # A masked value is not read from under its mask.
    (None, {"seed": np.ma.masked_array(5, mask=True)}, drovak.ConversionError,
     "drovak:wrapper:masked", "seed is masked"),
    (None, {"seed": 1, "stream": np.ma.masked}, drovak.ConversionError,
     "drovak:wrapper:masked", "stream is masked"),
    (None, {"seed": 1, "threads": np.ma.masked_array(2, mask=True)},
     drovak.ConversionError, "drovak:wrapper:masked", "threads is masked"),
])
def test_seed_errors(bare, change, kw, cls, ident, text):
    model = change(bare) if change else bare
    with pytest.raises(cls, match=text) as e:
        drovak.simulate(model, **kw)
    assert e.value.identifier == ident


def test_seed_values_at_the_edges_run(bare):
    for seed, stream in [(0, 0), (U64, U64), (np.uint64(U64), np.int8(3)),
                         (2.0 ** 53, 0.0)]:
        h = drovak.simulate(bare, seed=seed, stream=stream)
        d = drovak.draws(int(seed), 10, 2, stream=int(stream))
        assert_same_bits(drovak.simulate(dict(bare, **d)), h, f"{seed}")


@pytest.mark.parametrize("args,kw,kind,text", [
    ((-1, 5, 2), {}, "out_of_range", "seed must be a whole number"),
    ((2 ** 64, 5, 2), {}, "out_of_range", "seed"),
    ((1.0, 5, 2), {}, "class", "seed must be an int, got float"),
    ((1, 5, 2), {"stream": 2 ** 64}, "out_of_range", "stream"),
    ((1, -1, 2), {}, "option", "N must be in 0..4611686018427387904, got -1"),
    ((1, 5, 2 ** 31), {}, "option", "T must be in 0..2147483647"),
    ((1, 5.0, 2), {}, "class", "N must be an int, got float"),
    ((1, 5, 2), {"slots": (0, 6)}, "option", r"0 <= first <= stop <= N = 5, got \(0, 6\)"),
    ((1, 5, 2), {"slots": (3, 2)}, "option", "got \\(3, 2\\)"),
    ((1, 5, 2), {"slots": (-1, 2)}, "option", "slots"),
    ((1, 5, 2), {"slots": 3}, "option", "slots must be a pair of ints"),
    ((1, 5, 2), {"slots": (0.0, 2)}, "class", "slots must be an int"),
    ((1, 5, 2), {"periods": (0, 1)}, "option", r"1 <= first <= last \+ 1 and last <= T = 2"),
    ((1, 5, 2), {"periods": (1, 3)}, "option", "got \\(1, 3\\)"),
    ((1, 5, 2), {"periods": (3, 1)}, "option", "periods"),
    ((np.ma.masked_array(1, mask=True), 5, 2), {}, "masked", "seed is masked"),
    ((1, np.ma.masked_array(5, mask=True), 2), {}, "masked", "N is masked"),
    ((1, 5, 2), {"slots": np.ma.masked_array([0, 3], mask=[False, True])},
     "masked", "slots is masked"),
])
def test_draws_argument_errors(args, kw, kind, text):
    with pytest.raises(drovak.DrovakError, match=text) as e:
        drovak.draws(*args, **kw)
    assert e.value.identifier == "drovak:wrapper:" + kind
