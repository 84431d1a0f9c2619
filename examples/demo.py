"""drovak demo in Python: builds the example model of 100,000 agents over 40
periods, simulates it, prints agents per state at the start and at the end,
entrants and the time taken, plots the states and entrants to a PNG whose
path it prints (as examples/demo.m does in MATLAB and Octave), and shows the
first rows of the history as a long pandas DataFrame.

`make demo-python` runs it against the build. Otherwise, with drovak
installed (or PYTHONPATH=build/python): python3 examples/demo.py. The PNG
goes to the folder in DROVAK_DEMO_OUTPUT, else to the current folder.
"""

import os
import time

import drovak

N, T = 100_000, 40
print(f"drovak demo: {N} agents, {T} periods, 8 levels, 16 sites, 4 groups")

start = time.perf_counter()
model = drovak.example_model(N=N, T=T, L=8, S=16, G=4, seed=1)
build_time = time.perf_counter() - start
start = time.perf_counter()
history = drovak.simulate(model)
run_time = time.perf_counter() - start
s = drovak.summary(history)

print(f"\n{'state':<16} {'period 1 start':>14} {f'period {T} end':>14}")
for k, (name, label) in enumerate(zip(s.state_names, s.state_labels)):
    counts = s.by_state[name]
    print(f"{f'{k} {label}':<16} {counts[0]:>14} {counts[-1]:>14}")
print(f"{'no agent':<16} {s.empty[0]:>14} {s.empty[-1]:>14}")
print(f"\nentrants: {s.entrants.sum()} in all, {s.entrants.min()} to "
      f"{s.entrants.max()} per period")
print(f"time: {build_time:.2f} s to build the model, {run_time:.2f} s to simulate")

folder = os.environ.get("DROVAK_DEMO_OUTPUT") or os.getcwd()
file = os.path.abspath(os.path.join(folder, "drovak_demo_states_python.png"))
fig = drovak.plot_states(history, file=file, title="drovak demo")
print(f"plot: {file}")

# A labelled view, where pandas is installed: one row per slot and period.
try:
    table = drovak.to_dataframe(history)
except drovak.MissingDependencyError as e:
    print(f"\n(no table: {e})")
else:
    print("\n" + table[["slot", "state", "level_a", "site"]].head(3).to_string())
