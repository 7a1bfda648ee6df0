#!/usr/bin/python3
"""The application `kz` from outside: run by scripts/run.sh without a display and driven by a python3-zmq
client, then stopped with SIGINT; and started alone on a virtual display with an unknown option, a
configuration value of the wrong type, a port that never answers and an instrument that goes away.

usage: kz_e2e_test.py SOURCE_TREE BUILD_FOLDER
Exits 0 when every check passed; prints what failed otherwise. Uses the remote-control endpoint
tcp://127.0.0.1:9846, so no other test may use it meanwhile.
"""

import json
import os
import pty
import re
import signal
import subprocess
import sys
import tempfile
import time

# The shared module is imported from the source tree, which stays as it is (no compiled copy).
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from kz_e2e import (BOUND_S, ENDPOINT, EXIT_BOUND_S, VirtualDisplay, alive, call, check, in_order,  # noqa: E402
                    read, report, wait_for_line)


def snapshot(tree):
    """Every file below res/ and scripts/ with its size and modification time."""
    seen = {}
    for top in ("res", "scripts"):
        for folder, _, files in os.walk(os.path.join(tree, top)):
            for name in files:
                path = os.path.join(folder, name)
                st = os.stat(path)
                seen[path] = (st.st_size, st.st_mtime_ns)
    return seen


def run_script(source, build):
    """run.sh without a display: a stage moves on request; SIGINT ends everything in order."""
    before = snapshot(source)
    with tempfile.TemporaryDirectory() as root:
        env = dict(os.environ, KZ_ROOT=root, KZ_BUILD=build)
        env.pop("DISPLAY", None)
        out_path = os.path.join(root, "run.out")
        with open(out_path, "wb") as out:
            proc = subprocess.Popen(["bash", os.path.join(source, "scripts", "run.sh")], cwd=source, env=env,
                                    stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                    start_new_session=True)
        trace = os.path.join(root, "tmp", "trace.txt")
        try:
            started = wait_for_line(trace, "ZMQ Server started on " + ENDPOINT, proc=proc)
            check(started, "kz serves remote requests:\n" + read(out_path))
            output = read(out_path)
            check("no display" in output and "Xvfb" in output and "Ctrl-C" in output,
                  f"run.sh says it runs on a virtual display:\n{output}")
            if started:
                reply = call("stage.x.move_abs", {"speed": 10, "pos": 1.5})
                check(reply == {"id": 1, "result": {"status": "success"}}, f"stage.x.move_abs: {reply}")
                reply = call("stage.x.wait")
                check(reply.get("result", {}).get("pos") == 1.5, f"stage.x.wait: {reply}")
            pids = [int(m.group(1)) for line in read(out_path).splitlines() if line.startswith("run: ")
                    for m in [re.search(r"\bpid (\d+)", line)] if m]
            check(len(pids) == 3, f"run.sh names the simulator, Xvfb and kz by pid:\n{read(out_path)}")
            t0 = time.monotonic()
            os.killpg(proc.pid, signal.SIGINT)
            try:
                status = proc.wait(timeout=EXIT_BOUND_S)
                check(status == 0, f"run.sh exit status {status}:\n{read(out_path)}")
            except subprocess.TimeoutExpired:
                check(False, f"run.sh still running {EXIT_BOUND_S} s after SIGINT")
            print(f"run.sh ended {time.monotonic() - t0:.1f} s after SIGINT", flush=True)
            for pid in pids:
                check(not alive(pid), f"process {pid} left after run.sh ended")
            text = read(trace)
            in_order(text, ["Res: loaded", "RPC: Device initialized successfully", "Registered: stage.x.move_abs",
                            "ZMQ Server started on " + ENDPOINT, "App: signal received", "MainFrame: closed",
                            "ZMQ Server stopped", "RPC: Shutting down", "App: devices shut down",
                            "App: event loop shut down", "App: logging stops"])
        finally:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
    check(snapshot(source) == before, "run.sh left the source tree's res/ and scripts/ as they were")


def start_kz(build, display, layer, root):
    """kz alone on the display with an extra configuration layer in a fresh installation root."""
    os.makedirs(os.path.join(root, "res", "config"), exist_ok=True)
    with open(os.path.join(root, "res", "config", "50 test.json"), "w") as f:
        json.dump(layer, f)
    env = dict(os.environ, KZ_ROOT=root, DISPLAY=display)
    return subprocess.Popen([os.path.join(build, "app", "kz")], env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)


def stops_on(sig, proc, what):
    proc.send_signal(sig)
    try:
        status = proc.wait(timeout=EXIT_BOUND_S)
        check(status == 0, f"{what}: exit status {status}")
    except subprocess.TimeoutExpired:
        check(False, f"{what}: still running {EXIT_BOUND_S} s after signal {sig}")
        proc.kill()
        proc.wait()


def alone(source, build):
    display = VirtualDisplay()
    try:
        # The toolkit refuses an unknown option before anything starts.
        with tempfile.TemporaryDirectory() as root:
            env = dict(os.environ, KZ_ROOT=root, DISPLAY=display.display)
            result = subprocess.run([os.path.join(build, "app", "kz"), "--bogus"], env=env, capture_output=True,
                                    timeout=BOUND_S)
            check(result.returncode != 0, f"kz --bogus: exit status {result.returncode}")
            check(not os.path.exists(os.path.join(root, "tmp", "trace.txt")), "kz --bogus opened no log file")

        # A port of the wrong type: logged, undone, not started.
        with tempfile.TemporaryDirectory() as root:
            proc = start_kz(build, display.display, {"device": {"avalon": {"port": 5}}}, root)
            try:
                status = proc.wait(timeout=BOUND_S)
                check(status != 0, f"a port of the wrong type: exit status {status}")
            except subprocess.TimeoutExpired:
                check(False, "a port of the wrong type: kz still running")
                proc.kill()
                proc.wait()
            text = read(os.path.join(root, "tmp", "trace.txt"))
            check("App: start-up failed" in text, f"a port of the wrong type is logged:\n{text[-2000:]}")
            in_order(text, ["App: start-up failed", "App: event loop shut down", "App: logging stops"])

        # A port that opens but never answers.
        master, slave = pty.openpty()
        try:
            with tempfile.TemporaryDirectory() as root:
                proc = start_kz(build, display.display,
                                {"device": {"avalon": {"port": os.ttyname(slave), "timeout_us": 100}}}, root)
                trace = os.path.join(root, "tmp", "trace.txt")
                check(wait_for_line(trace, "ZMQ Server started on", proc=proc), "a silent port: kz starts")
                stops_on(signal.SIGINT, proc, "a silent port")
        finally:
            os.close(master)
            os.close(slave)

        # The instrument goes away while kz runs.
        with tempfile.TemporaryDirectory() as root:
            link = os.path.join(root, "port")
            sim = subprocess.Popen([os.path.join(build, "tools", "instrument_sim", "instrument_sim"), "--link", link],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                end = time.monotonic() + BOUND_S
                while not os.path.exists(link) and time.monotonic() < end:
                    time.sleep(0.05)
                proc = start_kz(build, display.display, {"device": {"avalon": {"port": link}}}, root)
                trace = os.path.join(root, "tmp", "trace.txt")
                check(wait_for_line(trace, "ZMQ Server started on", proc=proc), "kz starts on the simulator")
                sim.kill()
                sim.wait()
                stops_on(signal.SIGTERM, proc, "the instrument gone")
            finally:
                if sim.poll() is None:
                    sim.kill()
                    sim.wait()
    finally:
        display.stop()


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    source, build = (os.path.abspath(a) for a in sys.argv[1:])
    run_script(source, build)
    alone(source, build)
    return report("kz_e2e")


if __name__ == "__main__":
    sys.exit(main())
