"""drovak.simulate with fields and slices against the same entries of the
whole history, bit for bit, on random models with vacant slots and odd
states at several thread counts; the option's forms and refusals."""

import numpy as np
import pytest

from conftest import RANDOM_MODELS, random_model

import drovak

FIELDS = [f.name for f in drovak.Field]


def _model_of(values):
    return {a.name: v for a, v in zip(drovak.ARGUMENTS, values)}


def _same_bits(want, got):
    assert got.dtype == np.float64 and got.flags.f_contiguous
    assert got.shape == want.shape
    np.testing.assert_array_equal(got.view(np.uint64), want.view(np.uint64))


@pytest.mark.parametrize("seed, N, T, L, S, G, vacancies",
                         RANDOM_MODELS + [(7, 0, 3, 2, 2, 2, False)])
def test_random_models_equal_the_historys_entries(seed, N, T, L, S, G, vacancies):
    model = _model_of(random_model(seed, N, T, L, S, G, "full", vacancies))
    h = drovak.simulate(model, threads=1)
    rng = np.random.default_rng(seed)
    requests = [
        (["state", "site"], sorted({0, T})),
        (list(rng.permutation(FIELDS)[:3]), slice(None, None, 2)),
        (["agent_id"], slice(1, None)),  # the entrants' identifiers
        (None, [T]),
        (["track_value", "joined", "period", "track_tried"], None),
        (["group"], []),
    ]
    for fields, slices in requests:
        index = range(T + 1) if slices is None else slices
        want = h[:, [FIELDS.index(f) for f in (fields or FIELDS)]][:, :, index]
        for threads in (1, 2, 3, 8):
            got = drovak.simulate(model, threads=threads, fields=fields,
                                  slices=slices)
            _same_bits(want, got)


def test_seeded_and_field_members():
    m = drovak.example_model(N=500, T=5, seed=3)
    for name in drovak.DRAWS:
        del m[name]
    h = drovak.simulate(m, seed=7, threads=2)
    got = drovak.simulate(m, seed=7, threads=2,
                          fields=[drovak.Field.site, drovak.Field.state],
                          slices=np.array([1, 4], dtype=np.uint8))
    _same_bits(h[:, [4, 1]][:, :, [1, 4]], got)


@pytest.mark.parametrize("option, says", [
    ({"fields": ["stat"]}, r"fields\[0\] = 'stat' is not a field"),
    ({"fields": ["site", "state", "site"]}, r"fields\[2\]: site is chosen twice"),
    ({"slices": [0, 5]}, r"slices\[1\] = 5 is not a slice of the history \(slices 0\.\.4\)"),
    ({"slices": [-1]}, r"slices\[0\] = -1 is not a slice"),
    ({"slices": [2, 2]}, r"slices\[1\] = 2 is not above the slice before it"),
    ({"slices": slice(None, None, -1)}, r"slices\[1\] = 3 is not above"),
    ({"slices": np.array([2**64 - 1], dtype=np.uint64)}, r"slices\[0\] = 9223372036854775807"),
])
def test_refusals_name_the_option_and_position(option, says):
    with pytest.raises(drovak.SelectError, match=says) as e:
        drovak.simulate(drovak.example_model(N=20, T=4), **option)
    assert e.value.identifier == "drovak:select"


@pytest.mark.parametrize("option", [
    {"fields": "state"}, {"fields": [1]}, {"slices": "0"}, {"slices": [0.0]},
    {"slices": [[0, 1]]}, {"slices": [True]},
])
def test_malformed_options_are_wrapper_errors(option):
    with pytest.raises(drovak.ConversionError) as e:
        drovak.simulate(drovak.example_model(N=20, T=4), **option)
    assert e.value.identifier == "drovak:wrapper:option"


def test_a_fault_is_raised_as_without_the_option():
    m = drovak.example_model(N=50, T=3)
    init = np.array(m["init_history"], order="F", copy=True)
    init[6, 2] = 99.0  # slot 7's level_a, which its tables read
    m["init_history"] = init
    with pytest.raises(drovak.SimulationFault) as whole:
        drovak.simulate(m)
    with pytest.raises(drovak.SimulationFault) as chosen:
        drovak.simulate(m, fields=["state"], slices=[3])
    assert str(chosen.value) == str(whole.value)
    assert (chosen.value.period, chosen.value.slot) == (whole.value.period, whole.value.slot)
