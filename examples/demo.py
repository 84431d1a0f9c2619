"""drovak demo in Python: builds the example model of 100,000 agents over 40
periods, simulates it, prints agents per state at the start and at the end,
entrants and the time taken, and plots the state shares and entrants to a
PNG whose path it prints (as examples/demo.m does in MATLAB and Octave).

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

names = ["0 idle", "1 track 1", "2 track 2", "3 track 1 open", "4 track 2 open"]
print(f"\n{'state':<16} {'period 1 start':>14} {f'period {T} end':>14}")
for k, name in enumerate(names):
    print(f"{name:<16} {s.states[k, 0]:>14} {s.states[k, -1]:>14}")
print(f"{'no agent':<16} {s.empty[0]:>14} {s.empty[-1]:>14}")
print(f"\nentrants: {s.entrants.sum()} in all, {s.entrants.min()} to "
      f"{s.entrants.max()} per period")
print(f"time: {build_time:.2f} s to build the model, {run_time:.2f} s to simulate")

folder = os.environ.get("DROVAK_DEMO_OUTPUT") or os.getcwd()
file = drovak.plot_states(history, file=os.path.join(folder, "drovak_demo_states_python.png"),
                          title="drovak demo")
print(f"plot: {file}")
