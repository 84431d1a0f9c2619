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
    # Read-only arrays too: the engine only reads its inputs.
    frozen = [x.copy(order="F") if isinstance(x, np.ndarray) else x for x in v]
    for x in frozen:
        if isinstance(x, np.ndarray):
            x.flags.writeable = False
    assert_same_bits(base[1], drovak.simulate_args(*frozen))
    assert drovak._core._last_input_addresses()[7] == frozen[7].ctypes.data
    # A C-ordered draw matrix is converted (a new buffer) to the same result.
    c = list(v)
    c[7] = np.ascontiguousarray(v[7])
    assert not c[7].flags.f_contiguous
    assert_same_bits(base[1], drovak.simulate_args(*c))
    assert drovak._core._last_input_addresses()[7] != c[7].ctypes.data


def test_scalars_of_the_engines_class_reach_it_as_they_are(base):
    # p_exit (argument 18, a double) as the forms a model holds it in: the
    # package steps over those of the engine's class (unready leaves them
    # to the call), converts the others, and every form gives the history.
    v, h = base
    p = float(v[17])
    for given, converted in [(np.float64(p), False), (p, False),
                             (np.asarray(p), False), (np.float32(p), True),
                             (np.int32(0), True), (np.int64(0), True)]:
        m = as_model(v)
        m["p_exit"] = given
        values = [m[n] for n in NAMES]
        assert (17 in drovak._core.unready(values)) is converted, given
        want = h if float(given) == p else drovak.simulate(
            dict(m, p_exit=np.asarray(float(given))))
        assert_same_bits(want, drovak.simulate(m), repr(given))
    # An int32 scalar where a double is read, given to the call as it is,
    # is refused by its class, as an int32 array would be.
    values = [m[n] for n in NAMES]
    values[17] = np.int32(0)
    history, failure = drovak._core.run(values, 1, False, None, None)
    assert history is None and failure[0] == "drovak:class", failure
    assert "p_exit" in failure[1], failure


def _run_result(values):
    """What the engine call returns for values: the history's bytes, or the
    refusal's identifier and message."""
    history, failure = drovak._core.run(values, 1, False, None, None)
    if failure is not None:
        return failure[:2]
    return history.shape, history.tobytes()


# Scalars as the engine reads them, each against its 0-d array: values that
# look like Python's failure value (-1) or are no number, and the ends of
# int32, for a double (p_exit, argument 18) and for sizes.
SCALARS = [(17, -1.0), (17, np.float64(-1.0)), (17, float("nan")),
           (17, np.float64(-0.0)), (17, float("inf")), (17, np.float64(0.5)),
           (2, np.int32(-1)), (2, np.int32(0)), (1, np.int32(0)),
           (3, np.int32(2 ** 31 - 1)), (3, np.int32(-2 ** 31))]


@pytest.mark.parametrize("position, value", SCALARS)
def test_scalars_read_as_their_0d_arrays(base, position, value):
    v, _ = base
    as_scalar, as_array = list(v), list(v)
    as_scalar[position] = value
    as_array[position] = np.asarray(value)
    assert _run_result(as_scalar) == _run_result(as_array), repr(value)
    # The checks before a conversion see them alike too.
    assert (repr(drovak._core.check(as_scalar))
            == repr(drovak._core.check(as_array))), repr(value)


def test_arrays_of_an_equal_dtype_object_are_used_in_place(base):
    # An array whose dtype equals float64 or int32 but is another object
    # than NumPy's own for that class is read in place as well, to the
    # same history.
    v, h = base
    same = []
    for x in v:
        y = np.empty(np.shape(x), x.dtype.newbyteorder("="), order="F")
        y[...] = x
        assert y.dtype == x.dtype and y.dtype is not np.dtype(x.dtype.type)
        same.append(y)
    history, failure = drovak._core.run(same, 1, False, None, None)
    assert failure is None, failure
    assert_same_bits(h, history)
    seen = drovak._core._last_input_addresses()
    assert seen == [y.ctypes.data for y in same]
    assert drovak._core.unready(same) == []


def _outcome(call):
    """What a call returns: the history's shape and bytes, or its error's
    class, identifier and message."""
    try:
        h = call()
    except drovak.DrovakError as e:
        return type(e), e.identifier, str(e)
    return h.shape, h.tobytes()


def _set(**entries):
    return lambda m: m.update(entries)


def _entry(name, make):
    return lambda m: m.update({name: make(m[name])})


# Models that differ from the usual one (a dict of the 47 entries, each as
# the engine takes it, the sizes agreeing with the arrays) in one way, and
# whether the engine still runs them at once: a size that disagrees with
# its array, one the gateway alone would let pass (u_exit's periods folded
# into its last dimension), sizes in other forms, entries to convert, an
# entry too many or of another name.
USUAL_OR_NOT = {
    "usual": (lambda m: None, True),
    "p_exit a Python float": (_entry("p_exit", float), True),
    "n_agents too large": (_entry("n_agents", lambda x: np.int32(x + 1)), False),
    "n_agents negative": (_set(n_agents=np.int32(-1)), False),
    "n_periods below the draws' columns": (
        _entry("n_periods", lambda x: np.int32(x - 1)), True),
    "n_periods beyond the draws' columns": (
        _entry("n_periods", lambda x: np.int32(x + 1)), False),
    "n_periods negative": (_set(n_periods=np.int32(-3)), True),
    "u_exit periods folded into a third dimension": (
        _entry("u_exit", lambda x: np.asfortranarray(x[:, None, :])), False),
    "n_levels too small": (_entry("n_levels", lambda x: np.int32(x - 1)), False),
    "n_sites too large": (_entry("n_sites", lambda x: np.int32(x + 1)), False),
    "n_groups beyond group_weights": (
        _entry("n_groups", lambda x: np.int32(x + 1)), False),
    "n_groups below group_weights": (
        _entry("n_groups", lambda x: np.int32(x - 1)), True),
    "n_levels a 0-d int32 array": (_entry("n_levels", np.asarray), False),
    "n_sites an int": (_entry("n_sites", int), False),
    "n_sites an int64": (_entry("n_sites", np.int64), False),
    "a C-ordered table": (_entry("site_cdf", np.ascontiguousarray), False),
    "a float64 table as int32": (
        _entry("rule1_leave", lambda x: x.astype(np.float64)), False),
    "an int32 scalar for a double": (_set(p_exit=np.int32(0)), False),
    "a matrix": (_entry("u_exit", np.matrix), False),
    "a wrong shape for the gateway": (
        _entry("site_weights", lambda x: x[:-1]), True),
    "an entry of another name": (
        lambda m: m.update(other=m.pop("p_drop")), False),
    "an entry too many": (_set(other=1), False),
}


@pytest.mark.filterwarnings("ignore:the matrix subclass:PendingDeprecationWarning")
@pytest.mark.parametrize("case", list(USUAL_OR_NOT))
def test_usual_models_run_as_any_other(base, case):
    # The usual model runs at once; every other is read, converted and
    # checked by the package first. Either way a call returns or refuses as
    # the same model given as another mapping does.
    v, _ = base
    change, usual = USUAL_OR_NOT[case]
    model = as_model(v)
    change(model)
    ran = drovak._core.run_usual(model, 1, None)
    assert (ran is not None) is usual, case
    assert _outcome(lambda: drovak.simulate(model)) == _outcome(
        lambda: drovak.simulate(types.MappingProxyType(model))), case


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


def _unaligned(x):
    """x's values in an F-ordered array whose data is not aligned."""
    buf = np.zeros(x.nbytes + 1, np.uint8)
    a = np.ndarray(x.shape, x.dtype, buffer=buf, offset=1, order="F")
    a[...] = x
    assert not a.flags.aligned
    return a


def _lazy(kind):
    """An array-like that NumPy computes only when asked: Dask or xarray."""
    if kind == "dask":
        da = pytest.importorskip("dask.array")
        return lambda x: da.from_array(x, chunks=tuple(max(n // 2, 1) for n in x.shape))
    xr = pytest.importorskip("xarray")
    return xr.DataArray


def _reversed(x):
    """x's values in a view with negative strides."""
    return np.flip(np.flip(x).copy(order="F"))


def _wide(value, dims, dtype):
    """A zero-stride array: value everywhere, its last dimension 2^40."""
    return np.broadcast_to(np.asarray(value, dtype=dtype), dims[:-1] + (2 ** 40,))


# position, the array-like from the base model's array x, and (when its
# values differ from x's) the engine array it must simulate as.
ARRAY_LIKES = {
    "matrix": (7, np.matrix, None),
    "big-endian float64": (7, lambda x: x.astype(">f8"), None),
    "big-endian int32 table": (35, lambda x: x.astype(">i4"), None),
    "big-endian int64 table": (35, lambda x: x.astype(">i8"), None),
    "strided view": (7, lambda x: np.asfortranarray(np.repeat(x, 2, axis=1))[:, ::2], None),
    "reversed view": (35, _reversed, None),
    "unaligned": (7, _unaligned, None),
    "masked array masking nothing": (
        7, lambda x: np.ma.masked_array(x, mask=np.zeros(x.shape, bool)), None),
    "masked array without a mask": (35, np.ma.masked_array, None),
    "masked int32 table": (35, lambda x: np.ma.masked_array(x.astype(np.int64), mask=False), None),
    "broadcast of the right shape": (
        22, lambda x: np.broadcast_to(x[:, :, :, :1], x.shape),
        lambda x: np.asfortranarray(np.broadcast_to(x[:, :, :, :1], x.shape))),
    # The engine reads the first T periods: only they are converted.
    "broadcast draws, 2^40 periods": (
        7, lambda x: _wide(0.25, x.shape, np.float64), lambda x: np.full(x.shape, 0.25, order="F")),
    "broadcast int64 table, 2^40 periods": (
        35, lambda x: _wide(1, x.shape, np.int64),
        lambda x: np.ones(x.shape, np.int32, order="F")),
    "dask array": (7, _lazy("dask"), None),
    "xarray": (22, _lazy("xarray"), None),
}


@pytest.mark.filterwarnings("ignore:the matrix subclass:PendingDeprecationWarning")
@pytest.mark.parametrize("case", list(ARRAY_LIKES))
def test_array_likes_convert_exactly(base, case):
    v, h = base
    position, make, plain = ARRAY_LIKES[case]
    if plain is not None:
        h = drovak.simulate_args(*(v[:position] + [plain(v[position])] + v[position + 1:]))
    given = list(v)
    given[position] = make(v[position])
    assert_same_bits(h, drovak.simulate_args(*given), "simulate_args")
    assert_same_bits(h, drovak.simulate(as_model(given)), "simulate")
    if NAMES[position] not in drovak.DRAWS:  # a table: the seeded path too
        ref = {k: x for k, x in as_model(v).items() if k not in drovak.DRAWS}
        if plain is not None:
            ref[NAMES[position]] = plain(v[position])
        seeded = dict(ref, **{NAMES[position]: given[position]})
        assert_same_bits(drovak.simulate(ref, seed=5, stream=1),
                         drovak.simulate(seeded, seed=5, stream=1), "seeded")


def _masked(x, *where):
    """x masked at the given 0-based column-major positions."""
    mask = np.zeros(np.size(x), bool)
    mask[list(where)] = True
    return np.ma.masked_array(x, mask=mask.reshape(np.shape(x), order="F"))


def _huge(dtype):
    """A zero-stride array of 2^44 elements, 2^22 x 2^22: the wrong shape for
    every argument, and far more than any memory as a copy."""
    return np.broadcast_to(np.ones((), dtype), (2 ** 22, 2 ** 22))


# position, the bad value from the base model's array x, the error's class
# and identifier, and text in its message.
REFUSED = {
    "masked draws": (7, lambda x: _masked(x, 13, 20), drovak.ConversionError,
                     "drovak:wrapper:masked",
                     "u_exit (argument 8) is a masked array that masks 2 of its "
                     "48 elements (the first is element 14)"),
    "masked int32 table": (35, lambda x: _masked(x, 0), drovak.ConversionError,
                           "drovak:wrapper:masked", "rule1_leave (argument 36)"),
    "masked scalar": (17, lambda x: np.ma.masked_array(x, mask=True),
                      drovak.ConversionError, "drovak:wrapper:masked",
                      "p_exit (argument 18) is masked"),
    "masked size": (5, lambda x: np.ma.masked, drovak.ConversionError,
                    "drovak:wrapper:masked", "n_sites (argument 6) is masked"),
    "broadcast draws of the wrong shape": (
        7, lambda x: _huge(np.float64), drovak.ShapeError, "drovak:shape",
        "argument 8 (u_exit) must be n_agents x n_periods = 12 x 4 (the last "
        "dimension may be larger), got 4194304 x 4194304"),
    "broadcast int64 table of the wrong shape": (
        35, lambda x: _huge(np.int64), drovak.ShapeError, "drovak:shape",
        "argument 36 (rule1_leave) must be"),
    "broadcast float32 table of the wrong shape": (
        23, lambda x: _huge(np.float32), drovak.ShapeError, "drovak:shape",
        "(value_t2) must be"),
    # Checked from its shape before it is computed.
    "Dask array of the wrong shape": (
        7, lambda x: pytest.importorskip("dask.array").ones(
            (2 ** 22, 2 ** 22), chunks=2 ** 21), drovak.ShapeError,
        "drovak:shape", "argument 8 (u_exit) must be n_agents x n_periods"),
    "object array": (7, lambda x: x.astype(object), drovak.ClassError,
                     "drovak:class", "argument 8 (u_exit) must be a double array, got object"),
}


@pytest.mark.parametrize("case", list(REFUSED))
def test_array_likes_refused(base, case):
    v, _ = base
    position, make, cls, ident, text = REFUSED[case]
    given = list(v)
    given[position] = make(v[position])
    given[22] = np.ascontiguousarray(v[22])  # a table that is converted
    calls = [lambda: drovak.simulate_args(*given),
             lambda: drovak.simulate(as_model(given))]
    if NAMES[position] not in drovak.DRAWS:
        seeded = {k: x for k, x in as_model(given).items() if k not in drovak.DRAWS}
        calls.append(lambda: drovak.simulate(seeded, seed=3))
    for call in calls:
        with pytest.raises(cls) as e:
            call()
        assert e.value.identifier == ident
        if call is calls[-1] and len(calls) == 3 and ident == "drovak:shape":
            # The seeded entry numbers its inputs without the draws.
            assert f"({NAMES[position]}) must be" in str(e.value)
        else:
            assert text in str(e.value)


def test_out_is_written_in_place_and_returned(base):
    v, h = base
    model = as_model(v)
    out = np.full(h.shape, np.nan, order="F")
    for _ in range(2):  # the same array again: every element rewritten
        got = drovak.simulate(model, out=out)
        assert got is out
        assert_same_bits(h, out, "out=")
    chosen = np.empty((h.shape[0], 2, 3), order="F")
    got = drovak.simulate(model, fields=["state", "site"], slices=[0, 2, 4],
                          out=chosen)
    assert got is chosen
    assert_same_bits(h[:, [drovak.Field.state, drovak.Field.site]][:, :, [0, 2, 4]],
                     chosen, "out= with fields and slices")


def test_a_history_nobody_refers_to_is_written_again(base):
    # The last histories are kept; a later call of the same shape writes
    # into one only when nothing of the caller's reaches it any more, and
    # what the caller still holds is never changed.
    import weakref
    v, h = base
    model = as_model(v)
    other = as_model(random_model(7, 12, 4, 2, 3, 2))
    drovak.release_histories()

    def read_only(a):
        a.flags.writeable = False

    cases = [  # what the caller keeps of the first history, as it reads it
        ("nothing", lambda a: None, None),
        ("a variable", lambda a: a, lambda kept: kept),
        ("a view", lambda a: a[:, 1], lambda kept: kept),
        ("a weak reference", weakref.ref, lambda kept: kept()),
        ("made read-only", read_only, None),
    ]
    for what, hold, read in cases:
        first = drovak.simulate(other)
        want, address = first.copy(order="F"), first.ctypes.data
        kept = hold(first)
        del first
        again = drovak.simulate(other)
        assert_same_bits(want, again, f"{what}: the next call's history")
        assert again.flags.writeable, what
        assert (again.ctypes.data == address) == (what == "nothing"), what
        if read is not None:
            seen = read(kept)
            assert_same_bits(want if seen.ndim == 3 else want[:, 1], seen,
                             f"{what}: kept by the caller")
        del again, kept
    # Calls of two shapes in turn each write into their own.
    a = drovak.simulate(model).ctypes.data
    b = drovak.simulate(other).ctypes.data
    assert drovak.simulate(model).ctypes.data == a
    assert drovak.simulate(other).ctypes.data == b
    assert_same_bits(h, drovak.simulate(model), "after the others")
    drovak.release_histories()


def _read_only(shape):
    a = np.empty(shape, order="F")
    a.flags.writeable = False
    return a


@pytest.mark.parametrize("make,cls,says", [
    (lambda s: np.empty(s, np.float32, order="F"), drovak.ConversionTypeError,
     "out must be float64, got float32"),
    (lambda s: np.empty(s).tolist(), drovak.ConversionTypeError,
     "out must be a numpy.ndarray, got list"),
    (lambda s: np.empty(s, order="C"), drovak.ConversionError,
     "out must be Fortran-ordered"),
    (lambda s: np.empty((2 * s[0],) + s[1:], order="F")[::2],
     drovak.ConversionError, "out must be Fortran-ordered"),
    (_read_only, drovak.ConversionError, "out is read-only"),
    (lambda s: np.empty((s[0], s[1], s[2] + 1), order="F"),
     drovak.ConversionError, "out has shape (12, 10, 6), but the call's "
     "result has shape (12, 10, 5)"),
    (lambda s: np.empty(s[:2], order="F"), drovak.ConversionError,
     "out has shape (12, 10), but"),
])
def test_out_refusals_name_out(base, make, cls, says):
    v, h = base
    with pytest.raises(cls) as e:
        drovak.simulate(as_model(v), out=make(h.shape))
    assert e.value.identifier == "drovak:wrapper:out"
    assert says in str(e.value)


def test_out_sharing_an_inputs_memory_is_refused(base):
    # init_history of the history's own shape: the engine reads its first
    # slice while it writes; a slice of a larger array overlaps too.
    v, h = base
    model = as_model(v)
    model["init_history"] = np.asfortranarray(h)
    with pytest.raises(drovak.ConversionError) as e:
        drovak.simulate(model, out=model["init_history"])
    assert e.value.identifier == "drovak:wrapper:out"
    assert "init_history (argument 1)" in str(e.value)
    memory = np.zeros(h.size, order="F")  # u_exit is its first 12 x 4
    model["init_history"] = np.asfortranarray(h[:, :, 0])
    model["u_exit"] = memory[:12 * 4].reshape((12, 4), order="F")
    model["u_exit"][:] = v[NAMES.index("u_exit")]
    with pytest.raises(drovak.ConversionError, match=r"u_exit \(argument 8\)"):
        drovak.simulate(model, out=memory.reshape(h.shape, order="F"))
