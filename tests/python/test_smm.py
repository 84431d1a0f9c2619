"""The worked estimation example (examples/smm.py) recovers its two
parameters at a small size: Nelder-Mead over tables of seeded replicates
with common random numbers."""

import importlib.util
import time
from pathlib import Path

import numpy as np
import pytest

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "smm.py"


def _load():
    spec = importlib.util.spec_from_file_location("smm", EXAMPLE)
    smm = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(smm)
    return smm


def test_smm_example_recovers_its_parameters():
    smm = _load()
    est, truth, fit = smm.estimate(N=5000, T=20, R=4)
    # Within 10% of the truth (the data are one seeded draw of the model;
    # the estimates at this size land within about 1%).
    np.testing.assert_allclose(est, truth, rtol=0.10)
    assert fit.success


def test_smm_example_on_a_local_cluster_gives_the_same_estimates():
    pytest.importorskip(
        "distributed", reason="Dask distributed is not installed (Debian "
        "python3-dask python3-distributed; tools/ensure-deps dask)")
    from distributed import Client, LocalCluster
    smm = _load()
    want, _, _ = smm.estimate(N=5000, T=20, R=4)
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                      host="127.0.0.1", dashboard_address=None) as cluster, \
            Client(cluster) as client:
        est, truth, fit = smm.estimate(N=5000, T=20, R=4, client=client)
        # The placed model was released when the estimation ended (the
        # scheduler forgets it soon after).
        for _ in range(400):
            if not client.run_on_scheduler(_placed_on_scheduler):
                break
            time.sleep(0.05)
        assert not client.run_on_scheduler(_placed_on_scheduler)
    # Every replicate's tables are its seeded call's: the same estimates.
    np.testing.assert_array_equal(est, want)
    np.testing.assert_allclose(est, truth, rtol=0.10)
    assert fit.success


def _placed_on_scheduler(dask_scheduler=None):
    return [k for k in dask_scheduler.tasks if "drovak-placed-" in str(k)]
