"""drovak.tabulate against the same tables computed with numpy from the
whole history (sums with math.fsum), on random models with vacant slots and
odd states, at several thread counts; and the request's refusals."""

import math

import numpy as np
import pytest

from conftest import EVERY_KEY, RANDOM_MODELS, random_model

import drovak
from drovak._tabulate import _tabulate



def _category(sl):
    """State categories of one slice: codes 0..4, 5 for no agent."""
    state = sl[:, 1]
    vacant = np.all(sl[:, [0, 1, 2, 3, 4, 7]] == 0, axis=1)
    cat = np.full(sl.shape[0], 5)
    for code in range(5):
        cat[state == code] = code
    cat[(state == 0) & vacant] = 5
    return cat


def tables_from_history(h, tables, L, S, G):
    """The tables as drovak.tabulate defines them, from a history; None when
    an agent's key lies outside its values."""
    N, _, slices = h.shape
    T = slices - 1
    extents = {"period": T, "state": 6, "next_state": 6, "exited": 2,
               "level_a": L, "level_b": L, "site": S + 1, "group": G,
               "joined": 2, "track_tried": 3}
    # field, lowest value of: level_a, level_b, site, group, joined, track_tried
    fields = {"level_a": (2, 1), "level_b": (3, 1), "site": (4, 0),
              "group": (7, 1), "joined": (6, 0), "track_tried": (9, 0)}
    used = {k for spec in tables.values()
            for k in (spec["keys"] if isinstance(spec, dict) else spec)}
    keys = {k: [] for k in extents}
    agents, values = [], []
    for t in range(T):
        cur, nxt = h[:, :, t], h[:, :, t + 1]
        cat = _category(cur)
        agent = cat != 5
        keys["period"].append(np.full(N, t))
        keys["state"].append(cat)
        keys["next_state"].append(_category(nxt))
        keys["exited"].append((~(nxt[:, 0] == cur[:, 0])).astype(int))
        for k, (f, low) in fields.items():
            v = cur[:, f]
            inside = (v >= low) & (v < low + extents[k])
            if k in used and np.any(agent & ~inside):
                return None
            keys[k].append(np.where(inside, np.trunc(np.where(inside, v, low)), low).astype(int) - low)
        agents.append(agent)
        values.append(cur[:, 5])
    agent = np.concatenate(agents) if T else np.zeros(0, bool)
    value = np.concatenate(values) if T else np.zeros(0)
    keys = {k: (np.concatenate(v) if T else np.zeros(0, int)) for k, v in keys.items()}
    out = {}
    for name, spec in tables.items():
        ks, summed = (spec["keys"], True) if isinstance(spec, dict) else (spec, False)
        shape = tuple(extents[k] for k in ks)
        keep = agent if any(k in fields for k in ks) else np.ones(agent.size, bool)
        cell = np.ravel_multi_index(tuple(keys[k][keep] for k in ks), shape,
                                    order="F") if ks else np.zeros(int(keep.sum()), int)
        cells = int(np.prod(shape))
        if not summed:
            out[name] = np.bincount(cell, minlength=cells).reshape(shape, order="F")
            continue
        terms = [[] for _ in range(cells)]
        for c, v in zip(cell, value[keep]):
            terms[c].append(v)
        sums = []
        for ts in terms:
            try:
                sums.append(math.fsum(ts))
            except ValueError:  # inf - inf
                sums.append(math.nan)
        out[name] = np.array(sums).reshape(shape, order="F")
    return out


def assert_tables_equal(want, got):
    assert set(got) == set(want)
    for name, w in want.items():
        g = got[name]
        assert g.shape == w.shape, name
        if np.issubdtype(w.dtype, np.integer):
            assert g.dtype == np.int64, name
            np.testing.assert_array_equal(g, w, err_msg=name)
        else:
            assert g.dtype == np.float64, name
            same = (g.view(np.uint64) == w.view(np.uint64)) | (np.isnan(g) & np.isnan(w))
            assert same.all(), f"{name}: {g[~same]} vs {w[~same]}"


@pytest.mark.parametrize("seed, N, T, L, S, G, vacancies", RANDOM_MODELS)
def test_random_models_equal_the_historys_tables(seed, N, T, L, S, G, vacancies):
    values = random_model(seed, N, T, L, S, G, "full", vacancies)
    h = drovak.simulate_args(*values, threads=1)
    values = [drovak._simulate._convert(x, a, "")
              for x, a in zip(values, drovak.ARGUMENTS)]
    want = tables_from_history(h, EVERY_KEY, L, S, G)
    request = drovak._tabulate._request(EVERY_KEY)
    if want is None:  # the caller's records of slice 1: made values of their keys
        pytest.skip("the model's own keys are outside their values")
    for threads in (1, 2, 3, 8):
        got, _, _ = _tabulate(values, request, threads, seeded=False)
        assert_tables_equal(want, got)
    got, _, both = _tabulate(values, request, 3, seeded=False, history=True)
    assert_tables_equal(want, got)
    np.testing.assert_array_equal(both.view(np.uint64), h.view(np.uint64))


def test_seeded_example_model_and_the_standard_set():
    m = drovak.example_model(N=3000, T=12, seed=5)
    del_draws = {k: v for k, v in m.items() if k not in drovak.DRAWS}
    standard = {
        "shares": ["period", "state"],
        "moves": ["period", "state", "next_state"],
        "groups": ["period", "group", "state"],
        "value": {"keys": ["period", "state"], "sum": "track_value"},
    }
    h = drovak.simulate(del_draws, seed=99, threads=2)
    L = int(m["n_levels"]) if "n_levels" in m else m["value_t1"].shape[0]
    S = m["site_cdf"].shape[0]
    G = m["group_weights"].size
    want = tables_from_history(h, standard, L, S, G)
    for threads in (1, 4):
        got = drovak.tabulate(del_draws, standard, seed=99, threads=threads)
        assert_tables_equal(want, got)
    # The state shares count every slot once a period.
    assert (got["shares"].sum(axis=1) == 3000).all()


def _model():
    return drovak.example_model(N=200, T=4, seed=1)


@pytest.mark.parametrize("tables, says", [
    ({"a": ["stat"]}, "unknown key 'stat'"),
    ({"a": ["state", "state"]}, "key 'state' twice"),
    ({"a": {"keys": ["state"], "sum": "level_a"}}, "only track_value"),
    ({"": ["state"]}, "has no name"),
])
def test_request_refusals_name_the_table_and_key(tables, says):
    with pytest.raises(drovak.TabulateError, match=says) as e:
        drovak.tabulate(_model(), tables)
    assert e.value.identifier == "drovak:tabulate"


@pytest.mark.parametrize("tables", [
    ["period", "state"], {"a": "state"}, {"a": {"sum": "track_value"}},
    {"a": {"keys": ["state"], "sums": "track_value"}}, {1: ["state"]},
    {"a": ["state", 3]},
])
def test_malformed_requests_are_refused_as_the_gateway_refuses_them(tables):
    # drovak:tabulate with the gateway's words, as from Octave; still a
    # ConversionError, which these raised before.
    with pytest.raises(drovak.TabulateError) as e:
        drovak.tabulate(_model(), tables)
    assert isinstance(e.value, drovak.ConversionError)
    assert e.value.identifier == "drovak:tabulate"
    if isinstance(tables, dict):
        name = next(iter(tables))
        assert f"table '{name if isinstance(name, str) else repr(name)}' must be" \
            in str(e.value)
    else:
        assert "must be the tables" in str(e.value)


def test_a_key_outside_its_values_names_table_key_period_and_slot():
    m = _model()
    init = np.array(m["init_history"], order="F", copy=True)
    init[4, 6] = 7.0  # slot 5's joined record of period 1
    m["init_history"] = init
    assert drovak.tabulate(m, {"shares": ["period", "state"]})["shares"].sum() == 800
    with pytest.raises(drovak.TabulateError,
                       match=r"table 'j', period 1, slot 5: joined = 7 .*0\.\.1"):
        drovak.tabulate(m, {"j": ["joined"], "shares": ["state"]})


def test_sum_states_merge_exactly():
    # Shards' exact partial sums merge to the whole panel's, rounded once.
    m = _model()
    req = drovak._tabulate._request({"v": {"keys": ["period"], "sum": "track_value"}})
    conv, key = drovak._simulate._prepare(m, None, 0)
    vals = drovak._simulate._call_values(conv, key)
    got, states, _ = _tabulate(vals, req, 2, False)
    merged, rounded = drovak._core.merge_sum_states([states["v"], states["v"]])
    whole = 2 * got["v"]  # doubling is exact
    np.testing.assert_array_equal(rounded, whole)
    with pytest.raises(ValueError):
        drovak._core.merge_sum_states([states["v"], states["v"][:1]])


def _replicates(n, N=400, T=5):
    m = drovak.example_model(N=N, T=T, draws=False)
    tables = {"shares": ["period", "state"],
              "value": {"keys": ["state"], "sum": "track_value"},
              "total": []}
    return [drovak.tabulate(m, tables, seed=s) for s in range(n)]


def test_stack_tables_and_moments_against_numpy():
    reps = _replicates(6)
    stacked = drovak.stack_tables(reps)
    assert list(stacked) == ["shares", "value", "total"]
    for name in stacked:
        assert stacked[name].dtype == reps[0][name].dtype
        np.testing.assert_array_equal(
            stacked[name], np.stack([r[name] for r in reps]))
    mom = drovak.table_moments(reps)
    x = np.stack([np.concatenate([r[n].astype(float).ravel() for n in
                                  ("shares", "value", "total")])
                  for r in reps])
    np.testing.assert_allclose(mom.cov, np.cov(x, rowvar=False),
                               rtol=1e-12, atol=1e-9)
    np.testing.assert_allclose(mom.vector(mom.mean), x.mean(axis=0),
                               rtol=1e-15)
    np.testing.assert_allclose(mom.mean["shares"],
                               stacked["shares"].mean(axis=0), rtol=1e-15)
    assert mom.names == ("shares", "value", "total")
    assert [(s.start, s.stop) for s in mom.slices] == [(0, 30), (30, 36),
                                                      (36, 37)]
    # The total of slot-periods is the same in every replicate.
    assert mom.cov[36, 36] == 0
    # keys: a subset in the order given; ddof=0 divides by R.
    sub = drovak.table_moments(reps, keys=["value", "shares"], ddof=0)
    xs = np.concatenate([x[:, 30:36], x[:, :30]], axis=1)
    np.testing.assert_allclose(sub.cov, np.cov(xs, rowvar=False, ddof=0),
                               rtol=1e-12, atol=1e-9)
    assert sub.vector(reps[2]).tolist() == xs[2].tolist()
    # A NaN cell (inf - inf) in one replicate: NaN in its mean and its row
    # and column of the covariance, nothing else.
    bad = [dict(r) for r in reps]
    bad[1]["value"] = bad[1]["value"].copy()
    bad[1]["value"][2] = np.nan
    m = drovak.table_moments(bad)
    assert np.isnan(m.mean["value"][2]) and np.isnan(m.cov[32]).all()
    assert not np.isnan(np.delete(np.delete(m.cov, 32, 0), 32, 1)).any()


@pytest.mark.parametrize("call, says", [
    (lambda r: drovak.stack_tables([]), "no replicates"),
    (lambda r: drovak.stack_tables(r[0]), "must be a list"),
    (lambda r: drovak.stack_tables([r[0], {"shares": r[1]["shares"]}]),
     "replicate 1 has the tables"),
    (lambda r: drovak.stack_tables([r[0], {**r[1], "value": r[1]["value"][:3]}]),
     r"table 'value' of replicate 1 has shape \(3,\)"),
    (lambda r: drovak.table_moments(r, keys=["nope"]), "no table 'nope'"),
    (lambda r: drovak.table_moments(r, keys="shares"), "keys must be a list"),
    (lambda r: drovak.table_moments(r, keys=["total", "total"]), "twice"),
    (lambda r: drovak.table_moments(r[:1]), "1 replicates needs ddof in 0..0"),
    (lambda r: drovak.table_moments(r, ddof=-1), "needs ddof"),
])
def test_stack_and_moments_refusals(call, says):
    with pytest.raises(drovak.ConversionError, match=says) as e:
        call(_replicates(2, N=50, T=3))
    assert e.value.identifier == "drovak:wrapper:option"


def test_dask_tabulate_without_a_cluster():
    # Dask's own scheduler (threads): the graph holds the shards' rows.
    pytest.importorskip("dask", reason="Dask is not installed")
    import drovak.dask
    values = random_model(12, 300, 5, 3, 3, 2, "slice", True)
    values[17] = np.float64(0.2)  # p_exit: entrants in every shard
    model = {a.name: v for a, v in zip(drovak.ARGUMENTS, values)}
    tables = {"moves": ["period", "state", "next_state", "exited"],
              "value": {"keys": ["period", "next_state"], "sum": "track_value"}}
    want = drovak.tabulate(model, tables)
    for chunks in [(1, 150, 149), 17, -1]:
        got = drovak.dask.tabulate(model, tables, chunks=chunks)
        assert_tables_equal(want, got)
    empty = drovak.example_model(N=0, T=4, draws=False)
    assert_tables_equal(drovak.tabulate(empty, tables, seed=1),
                        drovak.dask.tabulate(empty, tables, seed=1, chunks=5))
    with pytest.raises(drovak.TabulateError, match="unknown key"):
        drovak.dask.tabulate(model, {"a": ["stat"]}, chunks=10)
    with pytest.raises(drovak.ConversionError,
                       match="drovak.dask.tabulate: chunks"):
        drovak.dask.tabulate(model, tables, chunks=(100, 100))


@pytest.mark.parametrize("entry", ["tabulate", "dask.tabulate", "dask.simulate"])
@pytest.mark.parametrize("change,seed,says", [
    (lambda m: m, 1, "the model has the eight draws and seed= is given"),
    (lambda m: {**m, "n_agents": np.int32(7)}, None,
     r"n_agents \(argument 2\) is 7, but"),
    (lambda m: {**m, "nope": 1}, None, "an entry that is not an argument"),
    (lambda m: {k: v for k, v in m.items() if k != "p_exit"}, None,
     "the model has no entry p_exit"),
])
def test_conversion_errors_name_the_entry_called(entry, change, seed, says):
    # The model's conversion is shared by every entry; its errors name the
    # one the caller called.
    if entry.startswith("dask"):
        pytest.importorskip("dask", reason="Dask is not installed")
        pytest.importorskip("drovak.dask")  # for drovak.dask below
    tables = {"shares": ["period", "state"]}
    call = {"tabulate": lambda m, **kw: drovak.tabulate(m, tables, **kw),
            "dask.tabulate": lambda m, **kw: drovak.dask.tabulate(
                m, tables, chunks=10, **kw),
            "dask.simulate": lambda m, **kw: drovak.dask.simulate(
                m, chunks=10, **kw)}[entry]
    model = change(drovak.example_model(N=20, T=3))
    with pytest.raises(drovak.ConversionError,
                       match=f"^drovak\\.{entry}: .*{says}"):
        call(model, seed=seed)
