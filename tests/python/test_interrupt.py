"""The GIL is released while the engine runs, Ctrl-C stops a long call
(and the interpreter goes on), and a history that cannot be allocated is an
OutOfMemoryError."""

import os
import subprocess
import sys
import textwrap
import threading

import pytest

import drovak

HERE = os.path.dirname(os.path.abspath(__file__))


def _run_script(code: str) -> subprocess.CompletedProcess:
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)],
                          capture_output=True, text=True, env=env, timeout=300)


def test_other_threads_run_during_a_call():
    # Two calls on one engine thread each, started from two Python threads:
    # both are inside the engine at once only if each released the GIL,
    # and this thread sees them there only if it can run meanwhile.
    model = drovak.example_model(N=60000, T=20, seed=3)
    done = []

    def call():
        drovak.simulate(model, threads=1)
        done.append(1)

    most = 0
    for _ in range(5):  # a slow machine may not overlap them every time
        threads = [threading.Thread(target=call) for _ in range(2)]
        for t in threads:
            t.start()
        while any(t.is_alive() for t in threads):
            most = max(most, drovak._core._calls_running())
        for t in threads:
            t.join()
        if most == 2:
            break
    assert most == 2
    assert len(done) >= 2


@pytest.mark.parametrize("call", [
    "drovak.simulate(model, threads=%d)",
    "drovak.tabulate(model, {'s': ['period', 'state']}, threads=%d)"])
@pytest.mark.parametrize("threads", [1, 2, 4])
def test_ctrl_c_stops_a_long_call(threads, call):
    # The child sends SIGINT to itself once its call is inside the engine;
    # the call must end with KeyboardInterrupt, soon, and a second call
    # must then succeed. On several engine threads too, whose threads leave
    # the signal to Python's. The call has seconds of work on any of them,
    # with a history or with tables only.
    result = _run_script("""
        import os, signal, threading, time
        import drovak
        model = drovak.example_model(N=200000, T=100, seed=2)
        sent = []
        def interrupt():
            while drovak._core._calls_running() == 0:
                time.sleep(0.001)
            time.sleep(0.02)
            sent.append(time.monotonic())
            os.kill(os.getpid(), signal.SIGINT)
        threading.Thread(target=interrupt, daemon=True).start()
        try:
            %s
            print("NOT INTERRUPTED")
        except KeyboardInterrupt:
            print("interrupted after", time.monotonic() - sent[0])
        assert drovak._core._calls_running() == 0
        small = drovak.example_model(N=100, T=3)
        h = drovak.simulate(small)
        print("second call", h.shape)
    """ % (call % threads))
    assert result.returncode == 0, result.stderr
    assert "NOT INTERRUPTED" not in result.stdout, result.stdout
    assert "second call (100, 10, 4)" in result.stdout, result.stdout
    delay = float(result.stdout.split("interrupted after")[1].split()[0])
    assert delay < 1.0, result.stdout


def test_history_beyond_memory_is_out_of_memory():
    # An address-space limit just above what the child holds, so that the
    # history (about 210 MB) cannot be allocated.
    result = _run_script("""
        import resource
        import drovak
        model = drovak.example_model(N=100000, T=25, seed=2)
        drovak.simulate(drovak.example_model(N=10, T=2))  # workers started
        with open("/proc/self/status") as f:
            vm = [int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:")][0]
        resource.setrlimit(resource.RLIMIT_AS, (vm + 100 * 2**20, resource.RLIM_INFINITY))
        try:
            drovak.simulate(model)
            print("NO ERROR")
        except drovak.OutOfMemoryError as e:
            print(type(e).__mro__[2].__name__, e.identifier, e)
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        print("after", drovak.simulate(drovak.example_model(N=10, T=2)).shape)
    """)
    assert result.returncode == 0, result.stderr
    assert "drovak:out_of_memory" in result.stdout, result.stdout
    assert "after (10, 10, 3)" in result.stdout, result.stdout
