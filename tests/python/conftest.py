"""Shared fixtures of the Python tests: the library's own history through
tests/write_history.cpp, and random models that lean on the edges.

The tests import drovak from DROVAK_PYTHON_DIR (build/python) and find the
tool drovak_write_history in DROVAK_BUILD_DIR/tests; ctest sets both.

Every Debian package that the tests and the package use must be installed:
where one is missing the run fails at once with the apt-get line that
installs it (tools/ensure-deps all installs them all), and
pytest.importorskip fails the same way where it would skip. A missing dependency
never counts as a pass.
"""

from __future__ import annotations

import contextlib
import importlib.util
import os
import struct
import subprocess
import sys
from pathlib import Path
from typing import List, Optional

# The Debian package of every module that tests/python and python/drovak
# import.
DEBIAN_PACKAGES = {
    "numpy": "python3-numpy",
    "pytest": "python3-pytest",
    "matplotlib": "python3-matplotlib",
    "xarray": "python3-xarray",
    "pandas": "python3-pandas",
    "scipy": "python3-scipy",
    "tqdm": "python3-tqdm",
    "dask": "python3-dask",
    "distributed": "python3-distributed",
    "zarr": "python3-zarr",
}


def install_line(packages: List[str]) -> str:
    return ("missing Debian packages; install them as root (or with sudo "
            "before it) with:\n  apt-get install -y " + " ".join(packages))


def _missing_packages() -> List[str]:
    return [package for module, package in DEBIAN_PACKAGES.items()
            if importlib.util.find_spec(module) is None]


if _missing_packages():
    raise SystemExit("drovak's Python tests: " + install_line(_missing_packages()))

import numpy as np  # noqa: E402
import pytest  # noqa: E402

_build = Path(os.environ.get("DROVAK_BUILD_DIR", Path(__file__).resolve().parents[2] / "build"))
sys.path.insert(0, os.environ.get("DROVAK_PYTHON_DIR", str(_build / "python")))

import drovak  # noqa: E402


_importorskip = pytest.importorskip


def _import_or_fail(modname: str, minversion: Optional[str] = None,
                    reason: Optional[str] = None):
    """pytest.importorskip, except that a module that cannot be imported
    fails the test (or the test file) with the line that installs its
    Debian package."""
    try:
        return _importorskip(modname, minversion=minversion, reason=reason)
    except pytest.skip.Exception as e:
        why = e.msg
    package = DEBIAN_PACKAGES.get(modname.split(".")[0], f"<the package of {modname}>")
    pytest.fail(f"{why}\n{install_line([package])}", pytrace=False)


pytest.importorskip = _import_or_fail


WRITE_HISTORY = _build / "tests" / "drovak_write_history"


def model_bytes(values: List[np.ndarray]) -> bytes:
    """The model file of drovak_write_history (see tests/write_history.cpp)."""
    out = [b"DRVKMOD1", struct.pack("<I", len(values))]
    for arg, x in zip(drovak.ARGUMENTS, values):
        x = np.asarray(x)
        code = 1 if arg.dtype == "float64" else 2
        assert x.dtype == (np.float64 if code == 1 else np.int32), arg.name
        out.append(struct.pack("<BB", code, x.ndim))
        out.append(struct.pack(f"<{x.ndim}Q", *x.shape))
        out.append(np.ravel(x, order="F").astype(x.dtype.newbyteorder("<")).tobytes())
    return b"".join(out)


class Reference:
    """The library's result: a history, or a fault's message."""

    def __init__(self, history: Optional[np.ndarray], fault: Optional[str]):
        self.history = history
        self.fault = fault


def run_library(values: List[np.ndarray], tmp_path: Path, threads: int = 1) -> Reference:
    model = tmp_path / "model.bin"
    out = tmp_path / "history.bin"
    model.write_bytes(model_bytes(values))
    subprocess.run([str(WRITE_HISTORY), str(model), str(out), str(threads)],
                   check=True, capture_output=True)
    data = out.read_bytes()
    assert data[:8] == b"DRVKHIS1"
    if data[8] == 1:
        (length,) = struct.unpack_from("<Q", data, 9)
        return Reference(None, data[17:17 + length].decode())
    assert data[9] == 3
    dims = struct.unpack_from("<3Q", data, 10)
    h = np.frombuffer(data, dtype="<f8", offset=34).reshape(dims, order="F")
    return Reference(h, None)


def assert_same_bits(want: np.ndarray, got: np.ndarray, where: str = "") -> None:
    """Equal shapes and equal bits in every element (NaN payloads, -0.0)."""
    assert got.dtype == np.float64 and got.shape == want.shape, where
    a = np.ravel(want, order="F").view(np.uint64)
    b = np.ravel(got, order="F").view(np.uint64)
    diff = np.flatnonzero(a != b)
    if diff.size:
        p = int(diff[0])
        N = want.shape[0]
        pytest.fail(f"{where}: {diff.size} elements differ, the first at slot "
                    f"{p % N + 1}, field {p // N % 10 + 1}, slice "
                    f"{p // (10 * N) + 1}: library {a[p]:016x}, python {b[p]:016x}")


def _nan_payload(rng) -> float:
    bits = np.uint64(0x7FF8000000000000) | np.uint64(rng.integers(1, 2 ** 40))
    return float(np.array([bits], dtype=np.uint64).view(np.float64)[0])


def _weights(rng, n: int) -> np.ndarray:
    if n == 0:
        return np.zeros(0)
    kind = rng.integers(4)
    if kind == 0:
        return np.full(n, 1 / n)
    if kind == 1:  # exact dyadic shares, zeros among them
        total = 2 ** int(rng.integers(2, 7))
        cuts = np.concatenate([[0], np.sort(rng.integers(0, total + 1, n - 1)), [total]])
        return np.diff(cuts) / total
    if kind == 2:
        w = rng.random(n) * (rng.random(n) > 0.15)
        return w / w.sum() if w.sum() > 0 else np.full(n, 1 / n)
    w = np.full(n, 1 / n)  # a running sum that goes down once
    if n >= 2:
        j = int(rng.integers(n - 1))
        w[j] += 0.25
        w[j + 1] -= 0.25
    return w


def _draws(rng, N: int, T: int, edges, share: float) -> np.ndarray:
    """Uniform draws, a share of them equal to the values they meet."""
    u = rng.random((N, T))
    edges = np.asarray(edges, dtype=np.float64).ravel()
    edges = edges[~np.isnan(edges)]
    if edges.size and u.size:
        pick = rng.random((N, T)) < share
        u[pick] = rng.choice(edges, size=int(pick.sum()))
    return np.asfortranarray(u)


def _rules(rng, dims) -> np.ndarray:
    ones = rng.choice([0.1, 0.5, 0.9])
    r = rng.random(dims)
    t = np.where(r < ones, 1, 0)
    rest = (r >= ones) & (rng.random(dims) >= 0.8)
    t[rest] = rng.choice([2, -1, 7, -2147483648, 2147483647], size=int(rest.sum()))
    return np.asfortranarray(t.astype(np.int32))


def random_model(seed: int, N: int, T: int, L: int, S: int, G: int,
                 layout: str = "full", vacancies: bool = False) -> List[np.ndarray]:
    """47 arguments whose values lean on the edges (NaN payloads, -0.0,
    draws equal to their thresholds, odd decision values); draws stay within
    their tables and slice 1 within its ranges, so the run completes.
    Negative sizes give empty dimensions."""
    rng = np.random.default_rng(seed)
    n, t, l, s, g = (max(v, 0) for v in (N, T, L, S, G))
    v: List[np.ndarray] = [None] * 47  # type: ignore[list-item]
    i32 = np.int32
    v[1], v[2], v[4], v[5], v[6] = i32(N), i32(T), i32(L), i32(S), i32(G)
    v[3] = i32(rng.integers(-1, t + 2))

    def probability():
        r = rng.random()
        return np.nan if r < 0.05 else 0.0 if r < 0.15 else 1.0 if r < 0.2 else \
            0.5 if r < 0.25 else rng.random()

    p_exit = rng.choice([0.0, 0.25 * rng.random(), 0.1, 0.05])
    p = [probability() for _ in range(4)]
    v[17], v[18], v[19] = np.float64(p_exit), np.float64(p[0]), np.float64(p[1])
    v[20] = np.array(p[2:4])
    site_w, group_w = _weights(rng, s), _weights(rng, g)
    v[15], v[16] = site_w, group_w
    cdf = np.zeros((s, s), order="F")
    for r in range(s):
        kind = rng.integers(3)
        row = np.sort(rng.random(s)) if kind == 0 else np.cumsum(_weights(rng, s)) \
            if kind == 1 else (np.arange(1, s + 1) > rng.integers(s)).astype(float)
        if s >= 2 and rng.random() < 0.2:
            row[rng.integers(s - 1)] = np.nan
        row[-1] = 1
        cdf[r] = row
    v[21] = cdf

    def values(dims):
        x = rng.random(dims) * 20 - 10
        special = rng.random(dims) < 0.2
        x[special] = rng.choice([0.0, -0.0, 1.0, -3.0, np.inf, -np.inf, 1e300, 5e-324],
                                size=int(special.sum()))
        x[rng.random(dims) < 0.05] = _nan_payload(rng)
        return np.asfortranarray(x)

    v[22], v[23] = values((l, l, s, 2)), values((l, l, s, 2))
    pool = np.array([0, 1, 0.5, rng.random(), rng.random()])
    for k in range(24, 30):
        dims = (l, l, g, t) if k < 26 else (l, l, s, g, t)
        x = rng.random(dims)
        r = rng.random(dims)
        use = (r >= 0.05) & (r < 0.75)
        x[use] = rng.choice(pool, size=int(use.sum()))
        x[r < 0.05] = np.nan
        v[k] = np.asfortranarray(x)
    v[30] = _rules(rng, (l, l, g, t))
    for k in range(31, 47):
        v[k] = _rules(rng, (l, l, s, g, s, t) if k + 1 in (41, 43, 45, 47)
                      else (l, l, s, g, t))

    site_cum, group_cum = np.cumsum(site_w), np.cumsum(group_w)
    last = lambda c: c[-1] if c.size else 1.0  # noqa: E731
    v[7] = _draws(rng, n, t, [p_exit], 0.04)
    v[8] = _draws(rng, n, t, pool, 0.4)
    v[9] = np.fmin(_draws(rng, n, t, site_cum, 0.3), last(site_cum))
    v[10] = _draws(rng, n, t, p[2:4], 0.2)
    v[11] = np.fmin(_draws(rng, n, t, cdf, 0.3), 1.0)
    v[12] = _draws(rng, n, t, [p[0]], 0.2)
    v[13] = _draws(rng, n, t, [p[1]], 0.2)
    v[14] = np.fmin(_draws(rng, n, t, group_cum, 0.3), last(group_cum))
    for k in (9, 11, 14):
        v[k] = np.asfortranarray(v[k])

    def index(m):  # 1..m, or 1 for an empty range (never read then)
        return float(rng.integers(1, m + 1)) if m >= 1 else 1.0

    first = np.zeros((n, 10), order="F")
    for i in range(n):
        state = float(rng.integers(5))
        site = index(s) if state != 0 else 0.0
        if state == 0 and rng.random() < 0.2:
            state = -0.0
        ident = rng.choice([i + 1, 100 + i, 1e9 + i, 0.5 + i, -0.0])
        if rng.random() < 0.1:
            ident = _nan_payload(rng)
        first[i] = [ident, state, index(l), index(l), site, rng.random(),
                    rng.random(), index(g), rng.random(), rng.random()]
        if vacancies and rng.random() < 0.15:
            first[i, [0, 1, 2, 3, 4, 7]] = [0, -0.0, 0, 0, 0, 0]
        elif vacancies and rng.random() < 0.05:
            first[i, 1] = rng.choice([5, 1.5, np.nan, -1, 4.000000000000001, 1e9, np.inf])
    if layout == "slice" and T >= 1:
        v[0] = first
    else:
        init = np.full((n, 10, t + 1), 3.0, order="F")
        init[:, :, 0] = first
        v[0] = init
    return v


# Tables of every key, some that need an agent and some that do not.
EVERY_KEY = {
    "shares": ["period", "state"],
    "moves": ["period", "state", "next_state"],
    "groups": ["period", "group", "state"],
    "exits": ["exited", "state", "level_a", "level_b"],
    "records": ["site", "joined", "track_tried", "period"],
    "total": [],
    "value": {"keys": ["period", "state"], "sum": "track_value"},
    "value_moves": {"keys": ["next_state", "exited"], "sum": "track_value"},
}

# Random models (seed, N, T, L, S, G, vacancies) from one slot to a few
# thousand, single levels, sites and groups, and no periods.
RANDOM_MODELS = [
    (1, 9, 3, 3, 4, 2, False),
    (2, 300, 6, 2, 3, 3, True),
    (3, 1500, 5, 4, 5, 2, True),
    (4, 5000, 4, 3, 2, 1, False),
    (5, 1, 7, 1, 1, 1, True),
    (6, 40, 0, 2, 2, 2, True),
]


@contextlib.contextmanager
def local_client(n_workers: int, memory_limit: float = 450e6):
    """A client of a LocalCluster on this machine, given once every worker
    has joined: n_workers processes of one thread each, memory_limit bytes
    each, no dashboard; closed at the end. A worker near its memory limit
    is not paused (a paused worker never resumes while its unmanaged memory
    stays, and the run would hang); past 95% its nanny restarts it, and the
    lost work is run again."""
    import dask
    from distributed import Client, LocalCluster
    dask.config.set({"distributed.worker.memory.pause": False})
    cluster = LocalCluster(n_workers=n_workers, threads_per_worker=1,
                           processes=True, host="127.0.0.1",
                           dashboard_address=None, memory_limit=memory_limit)
    client = Client(cluster)
    try:
        # Every worker there before the first test: tests that count where
        # the work ran, or what was sent, would otherwise see a worker
        # join midway on a loaded machine.
        client.wait_for_workers(n_workers, timeout=120)
        yield client
    finally:
        client.close()
        cluster.close()


@pytest.fixture
def small_model() -> List[np.ndarray]:
    return random_model(7, 9, 3, 3, 4, 2)
