"""Simulated method of moments with drovak: recover two parameters of the
example model (p_exit, p_level) from seeded "data" by Nelder-Mead, with
common random numbers.

Each evaluation runs R seeded replicates of the model at the trial
parameters and returns tables, not histories (drovak.tabulate): the share
of agents that exit, and the distribution of the settled agents' levels on
their own track. The same R seeds at every evaluation (common random
numbers) make the objective a deterministic function of the parameters.

    PYTHONPATH=build/python /usr/bin/python3 examples/smm.py [N T R [W]]

prints the estimates beside the truth; run by make test at a small size,
which asserts them within a stated tolerance. With W, the same estimation
runs on a local Dask cluster of W worker processes: the base model is
placed on the cluster once (drovak.place_model), and each evaluation runs
its R replicates there with drovak.simulate_many, one call per replicate
returning only its moments. The estimates are the same as in one process,
bit for bit: each replicate's tables are those of its seeded call.
"""

import sys

import numpy as np
from scipy.optimize import minimize

import drovak

TABLES = {
    "exits": ["exited"],                      # slot-periods by exited (0, 1)
    "levels": ["level_a", "level_b", "state"],
}


def moments(t):
    """Exit share, then the level distribution of settled agents (level_a
    of TRACK1, level_b of TRACK2), from one call's tables."""
    exits = t["exits"]
    exit_share = exits[1] / exits.sum()
    lv = t["levels"]                           # (L, L, 6)
    track1 = lv[:, :, drovak.State.TRACK1].sum(axis=1)   # by level_a
    track2 = lv[:, :, drovak.State.TRACK2].sum(axis=0)   # by level_b
    settled = track1 + track2
    return np.concatenate([[exit_share], settled / settled.sum()])


def simulated_moments(base, theta, seeds):
    p_exit, p_level = theta
    model = dict(base, p_exit=np.float64(p_exit), p_level=np.float64(p_level))
    return np.mean([moments(drovak.tabulate(model, TABLES, seed=s))
                    for s in seeds], axis=0)


def placed_moments(handle, theta, seeds):
    """simulated_moments on a cluster: the placed base with the trial
    parameters as overrides, one call per seed returning its moments."""
    p_exit, p_level = theta
    trial = {"p_exit": np.float64(p_exit), "p_level": np.float64(p_level)}
    return np.mean(handle.simulate_many(
        overrides=[trial] * len(seeds), seeds=list(seeds), tabulate=TABLES,
        reduce=moments), axis=0)


def estimate(N=20_000, T=30, R=4, truth=(0.03, 0.15), start=(0.05, 0.08),
             data_seed=1_000_003, client=None):
    """The estimates, the truth and scipy's result; with a Dask client,
    every evaluation's replicates run on its cluster."""
    base = drovak.example_model(N=N, T=T, seed=11, draws=False)
    data = simulated_moments(base, truth, [data_seed])
    seeds = range(R)  # common random numbers: the same seeds every time
    if client is not None:
        handle = drovak.place_model(client, base)  # sent once

        def simulated_moments_here(_, theta, seeds):
            return placed_moments(handle, theta, seeds)
    else:
        simulated_moments_here = simulated_moments
    weights = np.ones_like(data)
    weights[0] = 100.0  # the exit share is small beside the level shares

    def objective(theta):
        if not (0 < theta[0] < 1 and 0 < theta[1] < 1):
            return 1e9
        d = simulated_moments_here(base, theta, seeds) - data
        return float(np.sum(weights * d * d))

    try:
        fit = minimize(objective, np.array(start), method="Nelder-Mead",
                       options={"xatol": 1e-4, "fatol": 1e-12,
                                "maxiter": 200})
    finally:
        if client is not None:
            handle.release()
    return fit.x, np.array(truth), fit


def main(argv):
    args = [int(a) for a in argv[:3]]
    if len(argv) > 3:
        from distributed import Client, LocalCluster
        with LocalCluster(n_workers=int(argv[3]), threads_per_worker=1,
                          host="127.0.0.1", dashboard_address=None) as cluster, \
                Client(cluster) as client:
            return estimate(*args, client=client)
    return estimate(*args)


if __name__ == "__main__":
    est, truth, fit = main(sys.argv[1:])
    print(f"p_exit  estimate {est[0]:.4f}  truth {truth[0]:.4f}")
    print(f"p_level estimate {est[1]:.4f}  truth {truth[1]:.4f}")
    print(f"{fit.nfev} evaluations, objective {fit.fun:.3g}")
