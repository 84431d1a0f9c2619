"""Sizes and numbers the caller gives that no 64-bit count or exact double
holds are refused as drovak:too_large (TooLargeError), naming them, before
anything is allocated: the draws of drovak.draws, and a range's first
identifiers and first slot (the private range call the Dask layer makes)."""

import numpy as np
import pytest

import drovak
from drovak import _simulate

I32 = 2 ** 31 - 1


@pytest.mark.parametrize("N,T,kw,names", [
    # slots x periods x 8 is 2^64 + 32: it once wrapped to 32 in the modules
    (1263665316, 1824726041, {}, "N and T"),
    (I32, I32, {}, "N and T"),
    (2 ** 62, I32, {}, "N and T"),
    (2 ** 62, 5, {"slots": (0, 2 ** 62)}, "slots and T"),
    (2 ** 40, I32, {"periods": (1, 2 ** 23)}, "N and periods"),
    (2 ** 40, I32, {"slots": (0, 2 ** 40), "periods": (1, 2 ** 23)},
     "slots and periods"),
])
def test_draws_beyond_64_bits_are_too_large(N, T, kw, names):
    with pytest.raises(drovak.TooLargeError,
                       match=f"^drovak.draws: {names} ask for the draws of "
                             r"\d+ slots x \d+ periods x 8, too many") as e:
        drovak.draws(1, N, T, **kw)
    assert e.value.identifier == "drovak:too_large"


def test_draws_at_the_largest_counts_still_run():
    d = drovak.draws(3, 2 ** 62, I32, slots=(2 ** 62 - 2, 2 ** 62),
                     periods=(I32, I32))
    assert all(a.shape == (2, 1) for a in d.values())


EXACT = 2 ** 53
MAX = 2 ** 63 - 1


@pytest.fixture
def values(small_model):
    """The small model's 47 arguments as the engine takes them."""
    return [_simulate._convert(x, a, "") for x, a in
            zip(small_model, drovak.ARGUMENTS)]


@pytest.mark.parametrize("ids,cls,text", [
    ([EXACT - 9] * 3, None, ""),
    ([0, 0, 0], None, ""),
    ([EXACT - 8, 0, 0], drovak.TooLargeError, "first_ids, period 1, is 9007199254740984"),
    ([9, 18, MAX], drovak.TooLargeError, "first_ids, period 3, is 9223372036854775807"),
    ([-1, 0, 0], drovak.ShapeError, "first_ids, period 1, is -1: it must be at least 0"),
])
def test_range_identifiers_stay_exact_doubles(values, ids, cls, text):
    """A range's entrants are numbered from first_ids[t] + 1 on: up to
    n_agents = 9 a period, so each first_ids[t] must lie in 0..2^53 - 9."""
    first_ids = np.array(ids, dtype=np.int64)
    if cls is None:
        h = _simulate._run(values, 1, False, 0, first_ids)
        assert h.shape == (9, 10, 4)
        return
    with pytest.raises(cls, match=text):
        _simulate._run(values, 1, False, 0, first_ids)


@pytest.mark.parametrize("first_slot", [-1, 2 ** 62 - 8, MAX])
def test_range_first_slot_beyond_its_limit(values, first_slot):
    with pytest.raises(drovak.ShapeError, match="first slot must lie in"):
        _simulate._count_entrants(values, 1, False, first_slot)
    with pytest.raises(drovak.ShapeError, match="first slot must lie in"):
        _simulate._run(values, 1, False, first_slot,
                       np.zeros(3, dtype=np.int64))
