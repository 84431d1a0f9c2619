"""drovak.simulate_args and drovak.simulate agree with the C++ library bit
for bit (tests/write_history.cpp runs the library on the same model)."""

import numpy as np
import pytest

import drovak
from conftest import assert_same_bits, random_model, run_library

# name, N, T, L, S, G, layout, vacancies, seeds
CASES = [
    ("one slot, one period", 1, 1, 1, 1, 1, "full", False, range(1, 4)),
    ("no periods", 5, 0, 2, 3, 2, "full", False, range(1, 3)),
    ("negative periods", 4, -2, 2, 2, 1, "full", False, [1]),
    ("no agents", 0, 4, 2, 3, 2, "full", False, [1]),
    ("negative agents", -3, 2, 2, 2, 2, "full", False, [1]),
    ("small", 7, 5, 3, 4, 2, "full", False, range(1, 6)),
    ("first slice only", 30, 8, 2, 5, 3, "slice", False, range(1, 4)),
    ("vacant slots, odd states", 40, 6, 3, 4, 2, "full", True, range(1, 6)),
    ("many slots", 3000, 12, 4, 6, 3, "slice", True, [1]),
]


@pytest.mark.parametrize("name,N,T,L,S,G,layout,vacancies,seeds", CASES,
                         ids=[c[0] for c in CASES])
def test_random_models_agree(tmp_path, name, N, T, L, S, G, layout, vacancies, seeds):
    for seed in seeds:
        values = random_model(seed, N, T, L, S, G, layout, vacancies)
        ref = run_library(values, tmp_path)
        assert ref.fault is None, f"{name} (seed {seed}): {ref.fault}"
        got = drovak.simulate_args(*values)
        assert_same_bits(ref.history, got, f"{name} (seed {seed})")


def _settled(v, slot_values):
    init = v[0].copy(order="F")
    init[1, :, 0] = slot_values
    v[0] = init


def _survives(v):
    v[17] = np.float64(0.5)
    v[7] = v[7].copy(order="F")
    v[7][1, 0] = 0.75


def _inject(v, what):
    """One fault in slot 2, where period 1 meets it; returns the field."""
    settled = [2, 1, 2, 2, 1, 0, 0, 1, 0, 0]
    if what == "level_a 0":
        _settled(v, settled[:2] + [0] + settled[3:])
        return "level_a"
    if what == "site above n_sites":
        _settled(v, settled[:4] + [int(v[5]) + 1] + settled[5:])
        return "site"
    if what == "group 0 of an idle agent":
        _settled(v, [2, 0, 1, 1, 0, 0, 0, 0, 0, 0])
        _survives(v)
        return "group"
    if what == "u_group beyond the group weights":
        _settled(v, [2, 0, 1, 1, 0, 0, 0, 1, 0, 0])
        v[17] = np.float64(0.5)
        v[7] = v[7].copy(order="F")
        v[7][1, 0] = 0.25  # 0.5 < 0.25 fails: the agent exits
        v[14] = v[14].copy(order="F")
        v[14][1, 0] = np.cumsum(v[16])[-1] + 0.5
        return "u_group"
    raise AssertionError(what)


@pytest.mark.parametrize("what", ["level_a 0", "site above n_sites",
                                  "group 0 of an idle agent",
                                  "u_group beyond the group weights"])
def test_faults_agree(tmp_path, what):
    v = random_model(100, 9, 3, 3, 4, 2)
    field = _inject(v, what)
    ref = run_library(v, tmp_path)
    assert ref.fault is not None
    with pytest.raises(drovak.SimulationFault) as e:
        drovak.simulate_args(*v)
    assert e.value.identifier == "drovak:simulation"
    assert ref.fault in str(e.value)
    assert (e.value.period, e.value.slot, e.value.field) == (1, 2, field)
    if field.startswith("u_"):
        assert e.value.table == "group_cum"
        assert e.value.value == v[14][1, 0]
    else:
        assert e.value.limit_name in ("n_levels", "n_sites", "n_groups")


def test_threads_and_model_path_agree(tmp_path):
    v = random_model(7, 20000, 6, 3, 5, 2, "slice", True)
    ref = run_library(v, tmp_path, 1)
    model = {a.name: x for a, x in zip(drovak.ARGUMENTS, v)}
    for threads in (1, 3, 8):
        assert_same_bits(ref.history, drovak.simulate(model, threads=threads),
                         f"{threads} threads")
    # C-ordered copies (converted once) give the same history.
    c_model = {k: np.ascontiguousarray(x) for k, x in model.items()}
    assert_same_bits(ref.history, drovak.simulate(c_model, threads=2), "C order")
