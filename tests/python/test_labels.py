"""Labelled views of a history (to_xarray, to_dataframe and their
inverses), the .mat model files, and the summary's and plot's labels."""

import sys

import numpy as np
import pytest

import drovak
from conftest import assert_same_bits, random_model

xr = pytest.importorskip("xarray")
pd = pytest.importorskip("pandas")

NAMES = [f.name for f in drovak.Field]


def _edgy_history():
    """A hand-made history whose fields hold what an integer cannot: -0.0,
    NaN payloads, infinities, fractions, 2^63; and ones that int64 holds at
    its edges."""
    rng = np.random.default_rng(3)
    h = np.asfortranarray(rng.integers(-5, 6, size=(4, 10, 3)).astype(float))
    h[1, 0, 2] = -0.0                      # agent_id: -0.0
    h[2, 2, 1] = np.float64(np.array([0x7FF800000000BEEF], np.uint64).view(np.float64)[0])
    h[0, 3, 0] = np.inf                    # level_b
    h[3, 4, 2] = 0.5                       # site
    h[0, 6, 0] = 2.0 ** 63                 # joined: just beyond int64
    h[0, 7, 0] = -(2.0 ** 63)              # group: int64's smallest, exact
    h[1, 7, 1] = 2.0 ** 63 - 1024          # the largest double below 2^63
    return h


def _simulated(vacancies=True):
    return drovak.simulate_args(*random_model(5, 40, 4, 3, 4, 2, "full", vacancies))


CASES = {
    "example": lambda: drovak.simulate(drovak.example_model(N=60, T=5, seed=2)),
    "edges of the engine": _simulated,  # NaN identifiers, -0.0, vacancies
    "hand-made": _edgy_history,
    "one slice": lambda: _edgy_history()[:, :, 0],
    "no slots": lambda: np.zeros((0, 10, 4)),
}


@pytest.mark.parametrize("case", CASES)
def test_views_round_trip_bit_for_bit(case):
    h = CASES[case]()
    dense = h if h.ndim == 3 else h[:, :, np.newaxis]
    ds = drovak.to_xarray(h)
    assert dict(ds.sizes) == {"slot": dense.shape[0], "slice": dense.shape[2]}
    assert_same_bits(dense, drovak.from_xarray(ds), case + " via xarray")
    df = drovak.to_dataframe(h)
    assert len(df) == dense.shape[0] * dense.shape[2]
    assert_same_bits(dense, drovak.from_dataframe(df), case + " via pandas")
    # Rows in any order, the index as columns, the attrs lost: the sizes
    # come from the data or from the arguments.
    shuffled = df.reset_index().sample(frac=1, random_state=1)
    shuffled.attrs = {}
    got = drovak.from_dataframe(shuffled, n_agents=dense.shape[0],
                                n_periods=dense.shape[2] - 1)
    assert_same_bits(dense, got, case + " shuffled")
    assert drovak.from_xarray(ds).flags.f_contiguous


def test_a_field_is_int64_only_where_every_value_is_exact():
    h = _edgy_history()
    ds = drovak.to_xarray(h)
    want = {"agent_id": "float64",    # -0.0
            "state": "int64",
            "level_a": "float64",     # NaN
            "level_b": "float64",     # inf
            "site": "float64",        # 0.5
            "track_value": "int64",   # whole numbers here
            "joined": "float64",      # 2^63
            "group": "int64",         # -2^63 and 2^63 - 1024 fit
            "period": "int64", "track_tried": "int64"}
    assert {n: str(ds[n].dtype) for n in NAMES} == want
    assert ds.group.values[0, 0] == -(2 ** 63)
    assert ds.group.values[1, 1] == 2 ** 63 - 1024
    df = drovak.to_dataframe(h)
    assert str(df.index.get_level_values("agent_id").dtype) == "float64"
    # A float index cannot tell -0.0 from 0: the identifiers stay a column.
    assert df["agent_id_field"].to_numpy().view(np.uint64)[5] == 1 << 63
    assert {c: str(df[c].dtype) for c in df.columns if c in want} == \
        {c: want[c] for c in df.columns if c in want}
    # A simulated history: identifiers, states, levels, sites, groups,
    # flags and periods in int64; the values of the tracks stay float64.
    sim = drovak.to_xarray(drovak.simulate(drovak.example_model(N=50, T=4)))
    assert [n for n in NAMES if sim[n].dtype != np.int64] == ["track_value"]
    assert drovak.to_dataframe(drovak.simulate(
        drovak.example_model(N=50, T=4))).index.levels[0].dtype == np.int64


def test_labels_come_from_the_engine_tables():
    assert [f.name for f in drovak.FIELD_TEXTS] == NAMES
    assert [f.position for f in drovak.FIELD_TEXTS] == [int(f) for f in drovak.Field]
    assert [(s.code, s.name) for s in drovak.STATE_TEXTS] == \
        [(int(s), s.name) for s in drovak.State]
    ds = drovak.to_xarray(drovak.simulate(drovak.example_model(N=20, T=3)))
    for f in drovak.FIELD_TEXTS:
        assert ds[f.name].attrs["long_name"] == f.meaning
        assert ds[f.name].attrs["field"] == f.position
        assert ds[f.name].attrs["carried"] == int(f.carried)
    assert ds.state.attrs["flag_meanings"].split() == [s.name for s in drovak.State]
    assert list(ds.state.attrs["flag_values"]) == [int(s) for s in drovak.State]
    assert ds.attrs["state_meanings"] == [s.meaning for s in drovak.STATE_TEXTS]
    assert (ds.attrs["n_agents"], ds.attrs["n_periods"]) == (20, 3)
    assert list(ds.slot.values) == list(range(20))
    assert list(ds.slice.values) == [0, 1, 2, 3]


def test_the_long_frame_rows_are_slots_and_periods():
    h = drovak.simulate(drovak.example_model(N=30, T=4, seed=6))
    df = drovak.to_dataframe(h)
    assert df.index.names == ["agent_id", "period"]
    assert list(df.columns) == ["slot"] + [n for n in NAMES
                                           if n not in ("agent_id", "period")]
    # Slot order, each slot's periods 1..T+1 together; period p is slice p-1.
    assert df["slot"].tolist() == [i for i in range(30) for _ in range(5)]
    assert df.index.get_level_values("period").tolist() == [1, 2, 3, 4, 5] * 30
    row = df.iloc[7]  # slot 1, period 3
    assert row["slot"] == 1 and df.index[7] == (h[1, 0, 2], 3)
    for n in NAMES[1:]:
        if n != "period":
            assert row[n] == h[1, int(drovak.Field[n]), 2], n
    # The period field the engine writes is what the index says, so it is
    # no column; common pandas steps work on the frame.
    assert "period_field" not in df.columns
    assert df.reset_index().groupby("period")["state"].size().tolist() == [30] * 5
    by_state = df.groupby(["period", "state"]).size().unstack(fill_value=0)
    s = drovak.summary(h)
    assert np.array_equal(by_state.to_numpy().T, s.states)  # no vacancies here
    assert df.attrs["field_meanings"]["site"] == dict(
        (f.name, f.meaning) for f in drovak.FIELD_TEXTS)["site"]

    # A hand-made history whose period field is not the engine's keeps it.
    odd = h.copy(order="F")
    odd[0, int(drovak.Field.period), 4] = 9.0
    df = drovak.to_dataframe(odd)
    assert df["period_field"].iloc[4] == 9
    assert_same_bits(odd, drovak.from_dataframe(df))


def test_from_dataframe_refuses_what_is_not_one_row_per_slot_and_period():
    df = drovak.to_dataframe(drovak.simulate(drovak.example_model(N=4, T=2)))
    flat = df.reset_index()
    cases = [
        (flat.drop(index=5), "no row for slot 1, period 3"),
        (pd.concat([flat, flat.iloc[:1]]), "has 13"),
        (flat.drop(columns="site"), "no column or index level 'site'"),
        (flat.assign(slot=flat["slot"] + 10), "slots must lie in 0..3"),
        (flat.assign(period=flat["period"] - 1), "periods in 1..3"),
        (flat.assign(slot=flat["slot"] + 0.5), "slot must hold whole numbers"),
        (flat.assign(state=flat["state"] + 2 ** 53 + 1), "no exact double"),
    ]
    for bad, text in cases:
        with pytest.raises(drovak.ConversionError, match=text):
            drovak.from_dataframe(bad)
    with pytest.raises(drovak.ConversionTypeError):
        drovak.from_dataframe(np.zeros((3, 3)))
    # Values with no exact double are refused, never rounded.
    ds = drovak.to_xarray(np.zeros((2, 10, 2)))
    ds["site"] = ds["site"] + (2 ** 53 + 1)
    with pytest.raises(drovak.ConversionError, match="site holds 9007199254740993"):
        drovak.from_xarray(ds)
    with pytest.raises(drovak.ConversionError, match="no variable 'group'"):
        drovak.from_xarray(drovak.to_xarray(np.zeros((2, 10, 2))).drop_vars("group"))
    for bad in (np.zeros((3, 9, 2)), np.zeros((2, 10, 2, 1)), np.array(["a"] * 10)):
        with pytest.raises(drovak.DrovakError):
            drovak.to_xarray(bad)


@pytest.mark.parametrize("module, call", [
    ("xarray", lambda h: drovak.to_xarray(h)),
    ("pandas", lambda h: drovak.to_dataframe(h)),
    ("scipy.io", lambda h: drovak.save_model("never.mat", {})),
    ("matplotlib", lambda h: drovak.plot_states(h, file=None)),
])
def test_a_missing_optional_package_is_named(monkeypatch, module, call):
    monkeypatch.setitem(sys.modules, module, None)  # import raises ImportError
    with pytest.raises(drovak.MissingDependencyError, match=f"needs {module}") as e:
        call(np.zeros((2, 10, 2)))
    assert isinstance(e.value, ImportError)
    assert e.value.identifier == "drovak:dependency"
    assert "python3-" in str(e.value)


# --- .mat models ------------------------------------------------------------

def _dict_model(values):
    return {a.name: v for a, v in zip(drovak.ARGUMENTS, values)}


@pytest.mark.parametrize("make", [
    lambda: drovak.example_model(N=40, T=3, L=2, S=3, G=2, seed=4),
    lambda: _dict_model(random_model(11, 25, 4, 3, 4, 2, "full", True)),
    lambda: _dict_model(random_model(12, 6, 1, 1, 2, 1, "slice")),  # singleton dims
])
def test_save_and_load_model_keep_classes_and_history(tmp_path, make):
    model = make()
    file = tmp_path / "model.mat"
    drovak.save_model(file, model)
    back = drovak.load_model(file)
    assert list(back) == [a.name for a in drovak.ARGUMENTS]
    for a in drovak.ARGUMENTS:
        assert back[a.name].dtype == np.dtype(a.dtype), a.name
        assert back[a.name].size == np.size(model[a.name]), a.name
    assert_same_bits(drovak.simulate(model), drovak.simulate(back))


def test_load_model_finds_the_model_in_the_file(tmp_path):
    import scipy.io
    model = drovak.example_model(N=10, T=2, draws=False)
    seeded = drovak.simulate(model, seed=5)
    file = tmp_path / "m.mat"
    drovak.save_model(file, model, name="first", compress=True)
    assert_same_bits(seeded, drovak.simulate(drovak.load_model(file), seed=5))
    # As "save -v7 file -struct m" writes it: one variable per entry.
    scipy.io.savemat(tmp_path / "flat.mat", model, oned_as="column")
    assert_same_bits(seeded, drovak.simulate(drovak.load_model(
        tmp_path / "flat.mat"), seed=5))
    # Two structs: the name says which.
    scipy.io.savemat(tmp_path / "two.mat", {"a": model, "b": {"n_agents": 1.0}})
    with pytest.raises(drovak.ConversionError, match="give name="):
        drovak.load_model(tmp_path / "two.mat")
    assert_same_bits(seeded, drovak.simulate(drovak.load_model(
        tmp_path / "two.mat", name="a"), seed=5))
    with pytest.raises(drovak.ConversionError, match="no variable 'c'"):
        drovak.load_model(tmp_path / "two.mat", name="c")
    (tmp_path / "text.mat").write_text("# Created by Octave 7.3.0\n# name: m\n")
    with pytest.raises(drovak.ConversionError, match="save -v7"):
        drovak.load_model(tmp_path / "text.mat")
    scipy.io.savemat(tmp_path / "odd.mat", {"m": {"n_agents": 1.0, "colour": 2.0}})
    with pytest.raises(drovak.ConversionError, match="not an argument: 'colour'"):
        drovak.load_model(tmp_path / "odd.mat")


def test_save_model_refuses_what_it_cannot_write_exactly(tmp_path):
    model = drovak.example_model(N=5, T=2)
    cases = [
        ({**model, "colour": 1.0}, {}, drovak.ConversionError, "not an argument"),
        ({**model, "n_sites": 2.5}, {}, drovak.ConversionError, "not a whole number"),
        ({**model, "u_exit": "text"}, {}, drovak.ConversionTypeError, "u_exit"),
        (model, {"name": "2x"}, drovak.ConversionError, "MATLAB identifier"),
        ([1, 2], {}, drovak.ConversionTypeError, "mapping"),
    ]
    for m, kw, cls, text in cases:
        with pytest.raises(cls, match=text):
            drovak.save_model(tmp_path / "x.mat", m, **kw)
    # Python ints and whole floats become the int32 the engine reads.
    drovak.save_model(tmp_path / "x.mat", {**model, "n_sites": 16.0, "n_groups": 4})
    back = drovak.load_model(tmp_path / "x.mat")
    assert back["n_sites"].dtype == np.int32 and back["n_groups"].dtype == np.int32


# --- summary and plot -------------------------------------------------------

def test_summary_names_its_states():
    h = _simulated()
    s = drovak.summary(h)
    assert s.state_names == tuple(st.name for st in drovak.State)
    assert s.state_labels == tuple(t.label for t in drovak.STATE_TEXTS)
    assert np.array_equal(s.by_state["TRACK1_OPEN"], s.states[drovak.State.TRACK1_OPEN])
    t = s.to_dataframe()
    assert t.index.name == "slice" and list(t.index) == list(range(s.n_periods + 1))
    assert list(t.columns) == list(s.state_names) + ["empty", "entrants"]
    assert t["entrants"].isna().tolist() == [True] + [False] * s.n_periods
    assert t["entrants"].iloc[1:].tolist() == s.entrants.tolist()
    assert np.array_equal(t[list(s.state_names)].to_numpy().T, s.states)


def test_plot_states_returns_aligned_readable_panels(tmp_path):
    from matplotlib.colors import to_hex
    from matplotlib.figure import Figure
    from drovak._helpers import STATE_COLOURS
    h = drovak.simulate(drovak.example_model(N=2000, T=6, seed=3))
    file = tmp_path / "states.png"
    fig = drovak.plot_states(h, file=file, title="test")
    assert isinstance(fig, Figure)
    assert file.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    top, middle, bottom = fig.axes[:3]
    # One axis for all three, in slices as the array counts them (0..T).
    assert top.get_xlim() == middle.get_xlim() == bottom.get_xlim() == (-0.5, 6.5)
    lefts = {round(ax.get_position().x0, 6) for ax in (top, middle, bottom)}
    widths = {round(ax.get_position().width, 6) for ax in (top, middle, bottom)}
    assert len(lefts) == 1 and len(widths) == 1
    # Stacked shares of every state in distinct colours; the small states
    # again on a scale of their own; entrants of period t at slice t.
    fills = [to_hex(c.get_facecolor()[0]) for c in top.collections]
    assert fills[:5] == [c.lower() for c in STATE_COLOURS]
    assert len(set(STATE_COLOURS)) == 5
    share = drovak.summary(h).states / 2000
    small = [k for k in range(5) if share[k].max() < 0.1]
    assert small and [ln.get_label() for ln in middle.lines] == [
        f"{k} {drovak.STATE_TEXTS[k].label}" for k in small]
    assert middle.get_ylim()[1] < 0.2
    assert [p.get_x() + p.get_width() / 2 for p in bottom.patches] == \
        pytest.approx([1, 2, 3, 4, 5, 6])
    assert drovak.plot_states(h[:, :, :1], file=None).axes[0].get_xlim() == (-0.5, 0.5)
