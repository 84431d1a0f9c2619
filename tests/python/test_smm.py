"""The worked estimation example (examples/smm.py) recovers its two
parameters at a small size: Nelder-Mead over tables of seeded replicates
with common random numbers."""

import importlib.util
from pathlib import Path

import numpy as np

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "smm.py"


def test_smm_example_recovers_its_parameters():
    spec = importlib.util.spec_from_file_location("smm", EXAMPLE)
    smm = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(smm)
    est, truth, fit = smm.estimate(N=5000, T=20, R=4)
    # Within 10% of the truth (the data are one seeded draw of the model;
    # the estimates at this size land within about 1%).
    np.testing.assert_allclose(est, truth, rtol=0.10)
    assert fit.success
