"""example_model, summary and plot_states: the helpers of the MATLAB
package (drovak_example_model.m, drovak_summary.m, drovak_plot_states.m)."""

from __future__ import annotations

import os
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Dict, Optional, Tuple

import numpy as np

from ._errors import DrovakError, ConversionError
from ._labels import FIELD_TEXTS, STATE_TEXTS, _need
from ._simulate import DRAWS

if TYPE_CHECKING:  # optional at run time
    import pandas
    from matplotlib.figure import Figure

__all__ = ["example_model", "summary", "Summary", "plot_states"]


# --- The generator ---------------------------------------------------------
# Two multiplicative congruential generators (multipliers 40014 and 40692,
# moduli 2147483563 and 2147483399) combined by difference, giving values in
# (0, 1); the same stream as drovak_example_model.m. Vectors are filled by
# doubling, x[k + len] = x[k] * a^len mod m; every product is below 2^62, exact
# in int64.

_M = (2147483563, 2147483399)
_A = (40014, 40692)


class _Generator:
    def __init__(self, seed: int):
        self.x = [1 + seed % (_M[0] - 1), 1 + (seed * 69069 + 1) % (_M[1] - 1)]

    def uniforms(self, n: int) -> np.ndarray:
        """n values in (0, 1), and the generator moved on."""
        if n <= 0:
            return np.zeros(0)
        x = np.empty((2, n), dtype=np.int64)  # one contiguous row each
        for c in range(2):
            m, xc = _M[c], x[c]
            xc[0] = self.x[c] * _A[c] % m
            length, p = 1, _A[c]  # p = a^length mod m
            while length < n:
                take = min(length, n - length)
                part = xc[length:length + take]
                np.multiply(xc[:take], p, out=part)  # in place: no temporaries
                np.remainder(part, m, out=part)
                p = p * p % m
                length += take
            self.x[c] = int(xc[n - 1])
        # The difference lies in -(m2-2)..m1-2; its floor modulo m1-1, with 0
        # taken as m1-1, is itself when positive and else plus m1-1.
        z = x[0] - x[1]
        z += (_M[0] - 1) * (z <= 0)
        return z / _M[0]

    def skip(self, n: int) -> None:
        """Moves on as uniforms(n) would, without making the values."""
        for c in range(2):
            self.x[c] = self.x[c] * pow(_A[c], n, _M[c]) % _M[c]

    def decide(self, p: np.ndarray) -> np.ndarray:
        """int32 1 where a uniform draw falls below p, else 0."""
        u = self.uniforms(p.size).reshape(p.shape, order="F")
        return np.asfortranarray((u < p).astype(np.int32))


def _dyadic(w: np.ndarray) -> np.ndarray:
    """Weights proportional to w as multiples of 2^-20 that sum to exactly 1
    (their running sum ends at exactly 1)."""
    unit = 2.0 ** 20
    w = np.ravel(w)
    total = np.cumsum(w)[-1]  # summed left to right, as the MATLAB helper
    scaled = w / total * unit
    q = np.floor(scaled)
    order = np.argsort(-(scaled - q), kind="stable")  # largest remainders first
    short = int(unit - np.cumsum(q)[-1])
    q[order[:short]] += 1
    return q / unit


def _category(u: np.ndarray, cum: np.ndarray) -> np.ndarray:
    """1 + the number of entries of cum (but the last) below each draw."""
    k = np.ones(u.shape)
    for j in range(cum.size - 1):
        k = k + (u > cum[j])  # NaN draws count no entry
    return k


def _along(v: np.ndarray, axis: int, rank: int) -> np.ndarray:
    """v laid along one axis of a rank-`rank` array (for broadcasting)."""
    shape = [1] * rank
    shape[axis] = v.size
    return np.reshape(v, shape)


def _option(name: str, v: Any, low: int, high: int) -> int:
    ok = isinstance(v, (int, np.integer)) and not isinstance(v, bool)
    if not ok and isinstance(v, (float, np.floating)) and float(v).is_integer():
        v, ok = int(v), True
    if not ok or not low <= int(v) <= high:
        raise ConversionError(
            f"drovak.example_model: {name!r} must be a whole number in "
            f"{low}..{high}", "drovak:example:option")
    return int(v)


def _slice1(u: np.ndarray, lo: int, L: int, site_weights: np.ndarray,
            group_weights: np.ndarray) -> np.ndarray:
    """Slice 1 of slots lo+1.. from their five draws (a row each): each
    slot's row from its own draws alone."""
    state = _category(u[:, 0], np.cumsum([0.35, 0.30, 0.20, 0.08, 0.07])) - 1
    level_a = np.minimum(L, 1 + np.floor(L * u[:, 1] ** 2))
    level_b = np.minimum(L, 1 + np.floor(L * u[:, 2] ** 2))
    site = _category(u[:, 3], np.cumsum(site_weights))
    site[state == 0] = 0
    group = _category(u[:, 4], np.cumsum(group_weights))
    n = u.shape[0]
    init = np.zeros((n, 10), order="F")
    init[:, 0] = np.arange(lo + 1, lo + n + 1)
    init[:, 1] = state
    init[:, 2] = level_a
    init[:, 3] = level_b
    init[:, 4] = site
    init[:, 7] = group
    return init


def _example_rows(N: int, T: int, L: int, S: int, G: int, seed: int,
                  lo: int, hi: int, draws: bool = False) -> Dict[str, Any]:
    """Rows lo..hi-1 of example_model's init_history (and of its draws),
    bit for bit: each value's draw is found by skipping the generator to
    its place in the stream, so no other slot's draws are made."""
    g = _Generator(seed)
    attr, gu = g.uniforms(S), g.uniforms(G)
    site_weights, group_weights = _dyadic(0.5 + attr), _dyadic(0.5 + gu)
    start, n = list(g.x), hi - lo

    def at(offset: int, count: int) -> np.ndarray:
        h = _Generator(0)
        h.x = list(start)
        h.skip(offset)
        return h.uniforms(count)

    u = np.empty((n, 5), order="F")
    for c in range(5):
        u[:, c] = at(c * N + lo, n)
    rows = {"init_history": _slice1(u, lo, L, site_weights, group_weights)}
    if draws:
        for k, name in enumerate(DRAWS):
            d = np.empty((n, T), order="F")
            for t in range(T):
                d[:, t] = at(5 * N + (k * T + t) * N + lo, n)
            rows[name] = d
    return rows


def example_model(N: int = 10000, T: int = 40, L: int = 8, S: int = 16,
                  G: int = 4, seed: int = 1,
                  regime_end: Optional[int] = None,
                  draws: bool = True) -> Dict[str, Any]:
    """A valid, realistic panel model for :func:`drovak.simulate`.

    Parameters
    ----------
    N, T : int
        Agent slots and periods (at least 0).
    L, S, G : int
        Levels, sites and groups (at least 1).
    seed : int
        Seed of the draws, 0..2**32-1.
    regime_end : int, optional
        Last period of regime 2; by default T // 2.
    draws : bool, optional
        Whether the model holds the eight draw arrays (``drovak.DRAWS``, N x
        T each); with False they are left out, for a seeded call
        (``drovak.simulate(model, seed=...)``), and every other entry is as
        with True.

    Returns
    -------
    dict
        One entry per argument of ``drovak.ARGUMENTS``, each of the class
        the engine needs (float64 or int32, Fortran-ordered), so that the
        model reaches the engine without a copy. The numbers are those of
        drovak_example_model.m for the same options: slice 1 mixes the
        five states, draws are uniform in (0, 1), weights are multiples of
        2**-20 that sum to exactly 1, and the tables lean on site
        attractiveness, levels and a trend over the periods.

    Examples
    --------
    >>> model = drovak.example_model(N=100_000, T=40, seed=7)
    >>> history = drovak.simulate(model)
    """
    return _example_model(N, T, L, S, G, seed, regime_end, draws, True)


def _example_model(N: Any, T: Any, L: Any, S: Any, G: Any, seed: Any,
                   regime_end: Any, draws: Any, init: bool) -> Dict[str, Any]:
    """example_model; with init False, without init_history (its draws
    skipped: every other entry as with it; drovak.dask.example_model builds
    the rows shard by shard with _example_rows)."""
    N = _option("N", N, 0, 2 ** 31 - 1)
    T = _option("T", T, 0, 2 ** 31 - 1)
    L = _option("L", L, 1, 2 ** 31 - 1)
    S = _option("S", S, 1, 2 ** 31 - 1)
    G = _option("G", G, 1, 2 ** 31 - 1)
    seed = _option("seed", seed, 0, 2 ** 32 - 1)
    regime_end = T // 2 if regime_end is None else _option(
        "regime_end", regime_end, -(2 ** 31), 2 ** 31 - 1)
    if not isinstance(draws, (bool, np.bool_)):
        raise ConversionError("drovak.example_model: 'draws' must be True or "
                              "False", "drovak:example:option")
    g = _Generator(seed)

    # Attributes of sites and groups.
    attr = g.uniforms(S)
    gu = g.uniforms(G)
    group_shift = gu - 0.5
    site_weights = _dyadic(0.5 + attr)
    group_weights = _dyadic(0.5 + gu)
    site_cdf = np.zeros((S, S), order="F")
    for r in range(S):
        w = 0.3 * (0.5 + attr) / np.cumsum(0.5 + attr)[-1]
        w[r] = w[r] + 0.7
        site_cdf[r, :] = np.cumsum(_dyadic(w))

    # Slice 1: a mix of states with consistent records.
    model: Dict[str, Any] = {}
    if init:
        u = g.uniforms(5 * N).reshape((N, 5), order="F")
        model["init_history"] = _slice1(u, 0, L, site_weights, group_weights)
    else:
        g.skip(5 * N)
    i32 = np.int32
    model.update({
        "n_agents": i32(N), "n_periods": i32(T),
        "regime_end": i32(regime_end), "n_levels": i32(L), "n_sites": i32(S),
        "n_groups": i32(G),
    })
    for name in DRAWS:
        if draws:
            model[name] = g.uniforms(N * T).reshape((N, T), order="F")
        else:
            g.skip(N * T)
    model["site_weights"] = site_weights
    model["group_weights"] = group_weights
    model["p_exit"] = np.float64(0.02)
    model["p_level"] = np.float64(0.10)
    model["p_regroup"] = np.float64(0.25)
    model["p_drop"] = np.array([0.03, 0.05])
    model["site_cdf"] = site_cdf

    levels = np.arange(1, L + 1) / L
    trend = 1 + 0.3 * (np.arange(1, T + 1) - 1) / max(T - 1, 1)

    def grids(rank: int, site_axis: int, group_axis: int):
        return (_along(levels, 0, rank), _along(levels, 1, rank),
                _along(attr, site_axis, rank), _along(group_shift, group_axis, rank),
                _along(trend, rank - 1, rank))

    def clip(p, t):
        return np.asfortranarray(np.minimum(np.maximum(p * t, 0), 1))

    a, b, s3, _, _ = grids(4, 2, 3)
    regime = _along(np.array([0.0, 1.0]), 3, 4)
    model["value_t1"] = np.asfortranarray(1 + 4 * a + 1 * b + 2 * s3 + 0.5 * regime)
    model["value_t2"] = np.asfortranarray(1 + 1 * a + 4 * b + 2 * s3 + 0.5 * regime)

    a, b, _, g3, t4 = grids(4, 2, 2)
    model["chance0_t2"] = clip(0.10 + 0.25 * b + 0.05 * g3 + 0 * a, t4)
    model["chance0_t1"] = clip(0.10 + 0.25 * a + 0.05 * g3 + 0 * b, t4)
    a, b, s3, g4, t5 = grids(5, 2, 3)
    model["chance3_t1"] = clip(0.06 + 0.15 * a + 0.10 * (1 - s3) + 0.05 * g4 + 0 * b, t5)
    model["chance3_t2"] = clip(0.04 + 0.15 * b + 0.10 * (1 - s3) + 0.05 * g4 + 0 * a, t5)
    model["chance4_t2"] = clip(0.06 + 0.15 * b + 0.10 * (1 - s3) + 0.05 * g4 + 0 * a, t5)
    model["chance4_t1"] = clip(0.04 + 0.15 * a + 0.10 * (1 - s3) + 0.05 * g4 + 0 * b, t5)

    # Decision tables: 1 with the probability given, else 0.
    one_llgt = np.ones((L, L, G, T))
    one_llsgt = np.ones((L, L, S, G, T))
    one_llsgst = np.ones((L, L, S, G, S, T))
    a4, b4 = _along(levels, 0, 4), _along(levels, 1, 4)
    model["rule0_track"] = g.decide(one_llgt * (0.1 + 0.8 * (a4 >= b4)))
    a, b, s3 = _along(levels, 0, 5), _along(levels, 1, 5), _along(attr, 2, 5)
    model["accept0_t2"] = g.decide(one_llsgt * (0.4 + 0.5 * s3))
    model["admit_t2"] = g.decide(one_llsgt * (0.5 + 0.4 * b - 0.3 * s3))
    model["accept0_t1"] = g.decide(one_llsgt * (0.4 + 0.5 * s3))
    model["admit_t1"] = g.decide(one_llsgt * (0.5 + 0.4 * a - 0.3 * s3))
    model["rule1_leave"] = g.decide(one_llsgt * (0.04 + 0.10 * (1 - s3)))
    model["rule1_quit"] = g.decide(one_llsgt * (0.6 - 0.4 * a))
    model["rule2_leave"] = g.decide(one_llsgt * (0.04 + 0.10 * (1 - s3)))
    model["rule2_quit"] = g.decide(one_llsgt * (0.6 - 0.4 * b))
    better = 0.1 + 0.8 * (_along(attr, 4, 6) > _along(attr, 2, 6))
    model["rule3_track"] = g.decide(one_llsgt * 0.7)
    model["accept3_t1"] = g.decide(one_llsgst * better)
    model["rule3_settle"] = g.decide(one_llsgt * 0.35)
    model["accept3_t2"] = g.decide(one_llsgst * (0.8 * better))
    model["rule4_track"] = g.decide(one_llsgt * 0.7)
    model["accept4_t2"] = g.decide(one_llsgst * better)
    model["rule4_settle"] = g.decide(one_llsgt * 0.35)
    model["accept4_t1"] = g.decide(one_llsgst * (0.8 * better))
    return model


# --- summary ---------------------------------------------------------------

@dataclass
class Summary:
    """Agents per state and entrants of a history.

    Attributes
    ----------
    n_agents, n_periods : int
        N, the slots of the panel, and T.
    states : numpy.ndarray
        5 x (T+1) counts: ``states[k, s]`` slots in state k in slice s
        (row k is the state of code k, named ``state_names[k]``).
    empty : numpy.ndarray
        T+1 counts of slots holding no agent (a state outside 0..4, or an
        all-zero record).
    entrants : numpy.ndarray
        T counts: ``entrants[t]`` agents that entered in period t+1 (slots
        whose identifier in slice t+1 differs, bit for bit, from the one
        the slot's agent had in slice t).
    state_names : tuple of str
        The names of the rows of ``states`` (``"IDLE"``, ...; as
        ``drovak.State``).
    state_labels : tuple of str
        Their short labels for plots and tables (``"idle"``, ...).
    """

    n_agents: int
    n_periods: int
    states: np.ndarray
    empty: np.ndarray
    entrants: np.ndarray
    state_names: Tuple[str, ...] = tuple(t.name for t in STATE_TEXTS)
    state_labels: Tuple[str, ...] = tuple(t.label for t in STATE_TEXTS)

    @property
    def by_state(self) -> Dict[str, np.ndarray]:
        """The rows of ``states`` by state name: ``by_state["IDLE"]``."""
        return dict(zip(self.state_names, self.states))

    def to_dataframe(self) -> "pandas.DataFrame":
        """The summary as a pandas DataFrame, one row per slice (index
        ``slice``, 0..T): a column per state name, ``empty``, and
        ``entrants`` (agents that entered in the period before the slice;
        missing, <NA>, in slice 0, which no period precedes).

        Raises MissingDependencyError when pandas is not installed.
        """
        pd = _need("pandas", "python3-pandas", "drovak.Summary.to_dataframe")
        columns: Dict[str, Any] = dict(self.by_state)
        columns["empty"] = self.empty
        columns["entrants"] = pd.array(
            [pd.NA] + [int(e) for e in self.entrants], dtype="Int64")
        return pd.DataFrame(columns, index=pd.RangeIndex(
            self.n_periods + 1, name="slice"))


_FIELDS = {t.name: t for t in FIELD_TEXTS}
# The fields that describe the agent at the start of a period: all zero in
# a slot without an agent.
_CARRIED = [t.position for t in FIELD_TEXTS if t.carried]
_ID = _FIELDS["agent_id"].position
_STATE = _FIELDS["state"].position
_CODES = [t.code for t in STATE_TEXTS]


def summary(history: np.ndarray) -> Summary:
    """Agents per state per slice, and entrants per period, of a history.

    Parameters
    ----------
    history : numpy.ndarray
        (N, 10, T+1) as :func:`drovak.simulate` returns it; an (N, 10) array
        counts as T = 0.

    Returns
    -------
    Summary
        Counts by state (``.states``, rows named by ``.state_names``;
        ``.by_state["TRACK1"]``), empty slots and entrants;
        ``.to_dataframe()`` gives them as a table by slice.

    Notes
    -----
    One slice at a time, vectorised over the slots: a history of a million
    slots over 40 periods takes well under a second and little memory
    beyond it.
    """
    h = np.asarray(history)
    if h.ndim == 2:
        h = h[:, :, np.newaxis]
    if h.ndim != 3 or h.shape[1] != 10 or h.dtype.kind not in "biuf":
        raise DrovakError("drovak.summary: the history must be a real "
                          "(N, 10, T+1) array", "drovak:summary:history")
    h = h.astype(np.float64, copy=False)
    N, _, slices = h.shape
    states = np.zeros((len(_CODES), slices), dtype=np.int64)
    entrants = np.zeros(max(slices - 1, 0), dtype=np.int64)
    previous = None  # (occupied, identifier bits) of the slice before
    for s in range(slices):
        state = h[:, _STATE, s]
        vacant = np.all(h[:, _CARRIED, s] == 0, axis=1)  # -0.0 is 0, NaN not
        for k, code in enumerate(_CODES):
            states[k, s] = np.count_nonzero((state == code) & ~vacant)
        ids = np.ascontiguousarray(h[:, _ID, s]).view(np.uint64)
        if previous is not None:
            occupied, before = previous
            entrants[s - 1] = np.count_nonzero(occupied & (before != ids))
        occupied = np.isin(state, _CODES) & ~vacant  # NaN is in no list
        previous = (occupied, ids)
    return Summary(n_agents=N, n_periods=slices - 1, states=states,
                   empty=N - states.sum(axis=0), entrants=entrants)


# --- plot_states -----------------------------------------------------------

#: Colours of the states in code order, and of slots without an agent: the
#: Okabe-Ito palette, told apart with the common kinds of colour blindness.
STATE_COLOURS = ("#E69F00", "#0072B2", "#009E73", "#CC79A7", "#D55E00")
EMPTY_COLOUR = "#999999"


def plot_states(history: np.ndarray, file: Optional[Any] = "drovak_states.png",
                title: str = "drovak panel") -> "Figure":
    """Plot the states and entrants of a history, and save it as a PNG.

    Three panels over the slices, counted as the array counts them (slice 0
    the initial panel, slice t the panel after period t), on one aligned
    axis: the share of the slots in each state, stacked (slots without an
    agent in grey on top); the states whose shares are small (those below
    a tenth of the slots in every slice) again, each on a scale of its own
    so that they can be read; and the entrants of period t at slice t.

    Parameters
    ----------
    history : numpy.ndarray
        (N, 10, T+1) as :func:`drovak.simulate` returns it.
    file : str, path-like or None
        Where to write the PNG (replaced if it exists); None writes no file.
    title : str
        Title of the figure.

    Returns
    -------
    matplotlib.figure.Figure
        The figure; ``fig.axes`` are its three panels. Save it again with
        ``fig.savefig(...)``; in a notebook it shows itself.

    Raises
    ------
    MissingDependencyError (ImportError)
        matplotlib is not installed (Debian: python3-matplotlib).

    Notes
    -----
    Drawn with matplotlib's Agg canvas, without a display and without
    changing the pyplot backend. The colours are those of the Okabe-Ito
    palette (``drovak._helpers.STATE_COLOURS``).
    """
    _need("matplotlib", "python3-matplotlib", "drovak.plot_states")
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure
    from matplotlib.ticker import MaxNLocator

    s = summary(history)
    fig = Figure(figsize=(10, 8), dpi=100)
    FigureCanvasAgg(fig)
    top, middle, bottom = fig.subplots(
        3, 1, sharex=True, gridspec_kw={"height_ratios": [3, 2, 1.6]})
    slices = np.arange(s.n_periods + 1)
    n = max(s.n_agents, 1)
    share = s.states / n
    labels = [f"{c} {lab}" for c, lab in zip(_CODES, s.state_labels)]
    layers = list(share) + [s.empty / n]
    colours = list(STATE_COLOURS) + [EMPTY_COLOUR]
    names = labels + ["no agent"]
    if s.n_periods == 0:  # one slice: bars, as an area needs two points
        bottom_edge = 0.0
        for y, c, lab in zip(layers, colours, names):
            top.bar(slices, y, bottom=bottom_edge, width=0.6, color=c, label=lab)
            bottom_edge = bottom_edge + y
    else:
        top.stackplot(slices, *layers, colors=colours, labels=names,
                      edgecolor="white", linewidth=0.4)
    top.set_ylim(0, 1)
    top.set_ylabel("share of slots")
    handles, texts = top.get_legend_handles_labels()
    top.legend(handles[::-1], texts[::-1], loc="center left",  # as stacked
               bbox_to_anchor=(1.01, 0.5), frameon=False)
    top.set_title(f"{title}: {s.n_agents} agents, {s.n_periods} periods")
    top.grid(True, alpha=0.4)

    small = [k for k in range(len(_CODES)) if np.all(share[k] < 0.1)]
    styles = ["-", "--", "-.", ":", (0, (5, 1, 1, 1))]
    for j, k in enumerate(small):
        middle.plot(slices, share[k], color=STATE_COLOURS[k], linewidth=2,
                    linestyle=styles[j % len(styles)], marker="o",
                    markersize=3, label=labels[k])
    if small:
        peak = max(float(share[k].max()) for k in small)
        middle.set_ylim(0, peak * 1.15 if peak > 0 else 0.1)
        middle.legend(loc="center left", bbox_to_anchor=(1.01, 0.5),
                      frameon=False)
        middle.set_ylabel("share of slots\n(small states)")
    else:
        middle.text(0.5, 0.5, "no state below a tenth of the slots",
                    ha="center", va="center", transform=middle.transAxes)
    middle.grid(True, alpha=0.4)

    if s.n_periods > 0:
        bottom.bar(slices[1:], s.entrants, width=0.8, color="#555555")
    bottom.set_ylabel("entrants\nin period t")
    bottom.grid(True, alpha=0.4)
    bottom.set_xlim(-0.5, s.n_periods + 0.5)
    bottom.xaxis.set_major_locator(MaxNLocator(integer=True))
    bottom.set_xlabel("slice (0 = initial panel, t = after period t)")
    fig.tight_layout()
    if file is not None:
        fig.savefig(os.path.abspath(os.fspath(file)), format="png")
    return fig

