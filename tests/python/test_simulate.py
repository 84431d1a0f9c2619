"""simulate and simulate_args: conversions, size inference, zero copy, and
every error with its class, identifier and message."""

import types

import numpy as np
import pytest

import drovak
from conftest import assert_same_bits, random_model

NAMES = [a.name for a in drovak.ARGUMENTS]


def as_model(values):
    return dict(zip(NAMES, values))


@pytest.fixture(scope="module")
def base():
    """A valid random model and its history."""
    v = random_model(11, 12, 4, 3, 4, 2)
    return v, drovak.simulate_args(*v)


def test_argument_table_fields_and_states():
    assert len(drovak.ARGUMENTS) == 47
    a = drovak.ARGUMENTS[40]
    assert (a.number, a.name, a.dtype) == (41, "accept3_t1", "int32")
    assert a.shape == ("L", "L", "S", "G", "S", "T")
    assert drovak.ARGUMENTS[0].shape == ("N", "Ten", "T1")
    assert drovak.ARGUMENTS[22].shape == ("L", "L", "S", "Two")
    assert drovak.ARGUMENTS[1].shape == ()
    assert [f.name for f in drovak.Field][:3] == ["agent_id", "state", "level_a"]
    assert drovak.Field.agent_id == 0 and drovak.Field.track_tried == 9
    assert [(s.name, int(s)) for s in drovak.State] == [
        ("IDLE", 0), ("TRACK1", 1), ("TRACK2", 2), ("TRACK1_OPEN", 3),
        ("TRACK2_OPEN", 4)]
    assert "track_tried" in drovak.simulate.__doc__
    assert "TRACK2_OPEN" in drovak.simulate.__doc__


def test_result_layout(base):
    v, h = base
    assert h.dtype == np.float64 and h.flags.f_contiguous
    assert h.shape == (12, 10, 5)
    assert_same_bits(h, drovak.simulate(as_model(v)))


def test_no_periods_keeps_three_dimensions():
    v = random_model(3, 5, 0, 2, 3, 2)
    v[0] = np.asfortranarray(v[0][:, :, 0])  # N x 10, T = 0
    assert drovak.simulate_args(*v).shape == (5, 10, 1)


def test_fortran_inputs_are_not_copied(base):
    v, _ = base
    drovak.simulate_args(*v)
    seen = drovak._core._last_input_addresses()
    for k, x in enumerate(v):
        if isinstance(x, np.ndarray):
            assert seen[k] == x.ctypes.data, NAMES[k]
    # A C-ordered draw matrix is converted (a new buffer) to the same result.
    c = list(v)
    c[7] = np.ascontiguousarray(v[7])
    assert not c[7].flags.f_contiguous
    assert_same_bits(base[1], drovak.simulate_args(*c))
    assert drovak._core._last_input_addresses()[7] != c[7].ctypes.data


def test_sizes_inferred_and_checked(base):
    v, h = base
    model = as_model(v)
    for k in ("n_agents", "n_periods", "n_levels", "n_sites", "n_groups"):
        del model[k]
    assert_same_bits(h, drovak.simulate(model))
    assert_same_bits(h, drovak.simulate(types.SimpleNamespace(**model)))
    # id, change, text in the message
    cases = [
        ("missing", {"regime_end": None}, "no entry regime_end (argument 4)"),
        ("unknown_field", {"u_exits": 1}, "'u_exits'"),
        ("size", {"n_agents": 13}, "n_agents (argument 2) is 13, but init_history"),
        ("size", {"n_periods": 5}, "needs at least 5"),
        ("size", {"n_sites": [4, 4]}, "must be a scalar"),
    ]
    for kind, change, text in cases:
        m = as_model(v)
        for key, value in change.items():
            if value is None:
                del m[key]
            else:
                m[key] = value
        with pytest.raises(drovak.ConversionError) as e:
            drovak.simulate(m)
        assert e.value.identifier == "drovak:wrapper:" + kind
        assert text in str(e.value)


def test_integer_tables_convert_exactly(base):
    v, _ = base
    m = as_model(v)
    table = np.where(v[35] == 1, 1, np.where(v[35] == 7, 7, 0))  # 0, 1, 7
    want = drovak.simulate(dict(m, rule1_leave=table.astype(np.int32)))
    for dtype in (np.int8, np.uint16, np.int64, np.uint64, np.float64,
                  np.float32, bool):
        sizes = {"n_levels": np.uint8(3), "n_sites": 4.0, "n_groups": [2]}
        got = drovak.simulate(dict(m, rule1_leave=table.astype(dtype), **sizes))
        if dtype is bool:  # 7 becomes 1
            want_b = drovak.simulate(dict(m, rule1_leave=(table != 0).astype(np.int32)))
            assert_same_bits(want_b, got, "bool")
        else:
            assert_same_bits(want, got, str(dtype))


@pytest.mark.parametrize("value,dtype,kind,text", [
    (2 ** 53 + 1, np.int64, "out_of_range", "9007199254740993"),
    (-(2 ** 31) - 1, np.int64, "out_of_range", "-2147483649"),
    (2 ** 31, np.uint32, "out_of_range", "2147483648"),
    (2 ** 63 + 5, np.uint64, "out_of_range", "9223372036854775813"),
    (1.5, np.float64, "not_integer", "1.5, not a whole number"),
    (np.nan, np.float64, "not_finite", "nan"),
    (-np.inf, np.float32, "not_finite", "inf"),
    (2.0 ** 31, np.float64, "out_of_range", "2147483648"),
])
def test_integer_tables_refuse_inexact(base, value, dtype, kind, text):
    v, _ = base
    table = (v[35] == 1).astype(dtype)
    table[1, 2, 0, 1, 3] = value
    with pytest.raises(drovak.ConversionError) as e:
        drovak.simulate(as_model(v[:35] + [table] + v[36:]))
    assert e.value.identifier == "drovak:wrapper:" + kind
    assert "rule1_leave (argument 36)" in str(e.value) and text in str(e.value)
    k = np.ravel_multi_index((1, 2, 0, 1, 3), table.shape, order="F") + 1
    assert f"element {k} " in str(e.value)


def test_doubles_refuse_wide_integers(base):
    v, _ = base
    draws = np.zeros(v[7].shape, dtype=np.int64)
    draws[0, 0] = 2 ** 53 + 1
    with pytest.raises(drovak.ConversionError, match="u_exit .argument 8."):
        drovak.simulate_args(*(v[:7] + [draws] + v[8:]))
    draws[0, 0] = 2 ** 53  # exact: converted
    drovak.simulate_args(*(v[:7] + [draws] + v[8:]))


class FakeSparse:
    """Looks like a scipy.sparse matrix to the package."""
    nnz = 0
    dtype = np.dtype(np.float64)
    shape = (2, 2)


@pytest.mark.parametrize("position,value,cls,builtin,ident,text", [
    (11, "abc", drovak.ClassError, TypeError, "drovak:class",
     "argument 12 (u_site) must be a double array, got <U3"),
    (11, None, drovak.ClassError, TypeError, "drovak:class", "argument 12 (u_site)"),
    (11, np.zeros((12, 4), complex), drovak.ComplexError, TypeError,
     "drovak:complex", "argument 12 (u_site)"),
    (21, FakeSparse(), drovak.SparseError, TypeError, "drovak:sparse",
     "argument 22 (site_cdf)"),
    (7, np.zeros((11, 4)), drovak.ShapeError, ValueError, "drovak:shape",
     "argument 8 (u_exit)"),
    (4, np.int32(2 ** 31 - 1), drovak.TooLargeError, ValueError,
     "drovak:too_large", ""),
])
def test_gateway_errors(base, position, value, cls, builtin, ident, text):
    v = list(base[0])
    v[position] = value
    with pytest.raises(cls) as e:
        drovak.simulate_args(*v)
    assert isinstance(e.value, builtin) and isinstance(e.value, drovak.DrovakError)
    assert e.value.identifier == ident
    assert str(e.value).startswith("drovak_mex: ") and text in str(e.value)


def test_too_few_arguments(base):
    with pytest.raises(drovak.NarginError) as e:
        drovak.simulate_args(*base[0][:46])
    assert isinstance(e.value, ValueError)
    assert e.value.identifier == "drovak:nargin" and "47" in str(e.value)
    # Arguments beyond the 47th are ignored, as by the MEX module.
    assert_same_bits(base[1], drovak.simulate_args(*base[0], "ignored"))


@pytest.mark.parametrize("threads", [0, -1, 1.5, True, "2"])
def test_bad_threads(base, threads):
    with pytest.raises(drovak.ConversionError) as e:
        drovak.simulate(as_model(base[0]), threads=threads)
    assert e.value.identifier == "drovak:wrapper:option"


def test_every_identifier_has_a_class():
    ids = set(drovak._core.error_ids())
    mapped = set(drovak._errors.ERROR_CLASSES)
    assert ids - mapped == {"drovak:interrupted"}  # KeyboardInterrupt itself
    for ident, cls in drovak._errors.ERROR_CLASSES.items():
        assert cls.identifier == ident
