#!/usr/bin/python3
"""End-to-end scenarios of the whole application: the real `kz` on a virtual display of its own, the
simulated instrument (`instrument_sim --link … --rig …`) feeding the simulated camera, a temporary
installation root (a copy of res/ with an end-to-end configuration layer), and this script as user and
remote client: the toolkit's accessibility interface finds controls by their labels, a python3-zmq
client sends remote requests.

usage: e2e_scenarios.py SOURCE_TREE BUILD_FOLDER SCENARIO
  N  no devices: a port naming a missing device, no camera
  R  the remote road, with the README's remote examples
  O  the operator road: auto focus from the background prompt, the test information, a measurement
Each step leaves a screenshot in BUILD_FOLDER/screenshots/e2e/SCENARIO/ (listed at the end, with the
step's time). A failure names the step, its screenshot and the tail of trace.txt. Uses the
remote-control endpoint tcp://127.0.0.1:9846, so no other test may use it meanwhile.
"""

import contextlib
import ctypes
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

# The shared module is imported from the source tree, which stays as it is (no compiled copy).
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kz_e2e  # noqa: E402
from kz_e2e import (BOUND_S, ENDPOINT, EXIT_BOUND_S, Client, SessionBus, VirtualDisplay, alive,  # noqa: E402
                    in_order, read, wait_until)

import zmq  # noqa: E402

# The end-to-end layer over the shipped configuration: short procedures, and a pump whose pulses are twenty
# times finer, so that a run's sample (the rig's slug) passes the camera in about ten seconds.
E2E_LAYER = {
    "device": {
        "auto_focus": {"focus_numofstep": 4},
        "clean": {"clean_seconds": 3},
        "stages": {"pump": {"unit_per_pulse": 0.00005}},
    },
}

TOOLS = ("Auto Focus", "Clean", "Play", "Device Setting")


class StepFailed(Exception):
    pass


def adopt_orphans():
    """Makes this process the parent of its descendants' orphans (the accessibility bus and registry that
    the session bus starts), so that leftovers can be seen and reaped."""
    PR_SET_CHILD_SUBREAPER = 36
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


def children():
    """The pids of this process's living children."""
    me = os.getpid()
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except (FileNotFoundError, ProcessLookupError):
                continue
            if int(fields[1]) == me and fields[0] != "Z":
                found.append(int(entry))
    return found


def reap():
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def merge(base, over):
    """The two layers as one; a null member stays, so that the application's merge deletes the key."""
    if not isinstance(over, dict) or not isinstance(base, dict):
        return over
    out = dict(base)
    for key, value in over.items():
        out[key] = merge(out.get(key), value)
    return out


class Accessibility:
    """The application's windows and controls through the toolkit's accessibility interface."""

    def __init__(self, bus_address):
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = bus_address
        import pyatspi  # reads the session bus at its first call
        from gi.repository import GLib
        self.at = pyatspi
        self.context = GLib.MainContext.default()
        # Texts that labels take, in order: statuses that last less than a poll are seen all the same.
        self.names = []
        pyatspi.Registry.registerEventListener(self._on_name, "object:property-change:accessible-name")

    def _on_name(self, event):
        # The event carries the new text and the label's role, so a window closed meanwhile loses nothing.
        if not isinstance(event.any_data, str):
            return
        try:
            label = event.source_role == self.at.ROLE_LABEL
        except Exception:  # the label has gone already: its last text counts all the same
            label = True
        if label:
            self.names.append(event.any_data)

    def pump(self):
        """Delivers the events that have arrived."""
        while self.context.iteration(False):
            pass

    def app(self):
        desktop = self.at.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            child = desktop.getChildAtIndex(i)
            if child is not None and child.name == "kz":
                return child
        return None

    def find_all(self, role, name=None, root=None):
        """Every showing accessible of the role (and name) below root (default: every window of kz)."""
        root = root or self.app()
        found = []
        if root is None:
            return found

        def walk(acc, depth):
            if acc is None or depth > 30:
                return
            try:
                if acc.getRoleName() == role and (name is None or acc.name == name):
                    found.append(acc)
                count = acc.childCount
            except Exception:  # a window that went meanwhile
                return
            for i in range(count):
                try:
                    child = acc.getChildAtIndex(i)
                except Exception:  # a window that went meanwhile
                    continue
                walk(child, depth + 1)

        walk(root, 0)
        return found

    def window(self, title):
        for role in ("frame", "dialog"):
            for acc in self.find_all(role, title):
                return acc
        return None

    def windows(self):
        return [acc.name for role in ("frame", "dialog") for acc in self.find_all(role)]

    def enabled(self, acc):
        return acc.getState().contains(self.at.STATE_SENSITIVE)

    def tools(self):
        """{label: enabled} of the main frame's tool bar."""
        frame = self.window("KZ")
        if frame is None:
            return {}
        try:
            return {b.name: self.enabled(b) for b in self.find_all("push button", root=frame) if b.name in TOOLS}
        except Exception:  # the frame changed meanwhile: asked again at the next poll
            return {}

    def labels(self, window):
        return [acc.name for acc in self.find_all("label", root=window)]

    def button(self, window_title, label):
        window = self.window(window_title)
        if window is None:
            return None
        for role in ("push button", "toggle button", "check box"):
            for acc in self.find_all(role, label, root=window):
                return acc
        return None

    def press(self, button):
        action = button.queryAction()
        for i in range(action.nActions):
            if action.getName(i) in ("click", "press", "activate"):
                action.doAction(i)
                return
        action.doAction(0)


class Scenario:
    def __init__(self, source, build, name, layer):
        """layer(root): the scenario's configuration over the end-to-end layer (it may name paths in root)."""
        self.source, self.build, self.name = source, build, name
        self.root = tempfile.mkdtemp(prefix=f"kz-e2e-{name}-")
        shutil.copytree(os.path.join(source, "res"), os.path.join(self.root, "res"))
        with open(os.path.join(self.root, "res", "config", "50 e2e.json"), "w") as f:
            json.dump(merge(E2E_LAYER, layer(self.root)), f, indent=1)
        self.tmp = os.path.join(self.root, "tmp")
        self.data = os.path.join(self.root, "data")
        os.makedirs(self.tmp)
        self.trace = os.path.join(self.tmp, "trace.txt")
        self.shots = os.path.join(build, "screenshots", "e2e", name)
        shutil.rmtree(self.shots, ignore_errors=True)
        os.makedirs(self.shots)
        self.steps = []  # (title, seconds, screenshot, passed)
        self.step_title = None
        self.step_failed = False
        self.display = self.bus = self.sim = self.kz = None
        self.ui = None
        self.ctx = zmq.Context()
        self.started = time.monotonic()

    # ---- processes

    def start(self, port, simulator=True):
        self.display = VirtualDisplay()
        self.bus = SessionBus()
        if simulator:
            sim_log = open(os.path.join(self.tmp, "instrument_sim.log"), "wb")
            self.sim = subprocess.Popen([os.path.join(self.build, "tools", "instrument_sim", "instrument_sim"),
                                         "--link", port, "--rig", os.path.join(self.tmp, "rig_state")],
                                        stdout=sim_log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
            sim_log.close()
            self.wait("the simulator serves its port", lambda: os.path.exists(port), proc=self.sim)
        env = dict(os.environ, KZ_ROOT=self.root, KZ_DEV_ROOT="", TZ="UTC", DISPLAY=self.display.display,
                   DBUS_SESSION_BUS_ADDRESS=self.bus.address)
        env.pop("NO_AT_BRIDGE", None)
        out = open(os.path.join(self.tmp, "kz.out"), "wb")
        self.kz = subprocess.Popen([os.path.join(self.build, "app", "kz")], env=env, stdout=out,
                                   stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        out.close()
        self.ui = Accessibility(self.bus.address)

    def stop_kz(self):
        """SIGINT: kz closes in order, exits 0 within the bound and leaves no process behind."""
        t0 = time.monotonic()
        self.kz.send_signal(signal.SIGINT)
        try:
            status = self.kz.wait(timeout=EXIT_BOUND_S)
        except subprocess.TimeoutExpired:
            self.fail(f"kz still running {EXIT_BOUND_S} s after SIGINT")
        self.check(status == 0, f"kz exit status {status} after SIGINT:\n{read(os.path.join(self.tmp, 'kz.out'))[-3000:]}")
        print(f"   kz ended {time.monotonic() - t0:.1f} s after SIGINT", flush=True)
        self.check(not alive(self.kz.pid), "no kz process left")
        in_order(read(self.trace), ["App: signal received", "MainFrame: closed", "ZMQ Server stopped",
                                    "RPC: Shutting down", "App: devices shut down", "App: event loop shut down",
                                    "App: logging stops"])

    def close(self):
        if self.kz is not None and self.kz.poll() is None:
            self.kz.kill()
            self.kz.wait()
        if self.sim is not None:
            kz_e2e.stop(self.sim, "simulator")
        if self.bus is not None:
            self.bus.stop()
        if self.display is not None:
            self.display.stop()
        self.ctx.destroy(linger=0)
        # Nothing the scenario started outlives it.
        left = [] if wait_until(lambda: reap() or not children(), EXIT_BOUND_S) else children()
        for pid in left:
            kz_e2e.check(False, f"[{self.name}] process left: {read(f'/proc/{pid}/cmdline')!r}")
            os.kill(pid, signal.SIGKILL)
        reap()
        # The log stays beside the screenshots; the root goes.
        for name in ("trace.txt", "instrument_sim.log"):
            if os.path.exists(os.path.join(self.tmp, name)):
                shutil.copy(os.path.join(self.tmp, name), os.path.join(self.shots, name))
        shutil.rmtree(self.root, ignore_errors=True)

    # ---- steps, checks, waits

    def screenshot(self, title):
        path = os.path.join(self.shots, f"{len(self.steps) + 1:02d}_{re.sub(r'[^A-Za-z0-9]+', '_', title)}.png")
        if self.display is not None:
            subprocess.run(["import", "-display", self.display.display, "-window", "root", path],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=BOUND_S)
        return path

    def trace_tail(self, lines=25):
        return "\n".join("   | " + line for line in read(self.trace).splitlines()[-lines:])

    @contextlib.contextmanager
    def step(self, title):
        print(f"== {self.name}: {title}", flush=True)
        self.step_title, self.step_failed = title, False
        t0 = time.monotonic()
        failure = None
        try:
            yield
        except Exception as e:  # a failed wait, a missing reply, or the accessibility bus failing
            failure = e
            self.step_failed = True
            if not isinstance(e, StepFailed):
                kz_e2e.check(False, f"[{self.name}, step '{title}'] {e!r}")
        shot = self.screenshot(title)
        took = time.monotonic() - t0
        self.steps.append((title, took, shot, not self.step_failed))
        if self.step_failed:
            print(f"   step '{title}' failed; screenshot {shot}; windows {self.safe_windows()}; "
                  f"trace.txt ends:\n{self.trace_tail()}", flush=True)
        if failure is not None:
            raise StepFailed(f"step '{title}': {failure}")

    def safe_windows(self):
        try:
            return self.ui.windows() if self.ui else []
        except Exception as e:  # the accessibility bus itself failed: say so
            return [f"(no answer: {e})"]

    def check(self, cond, what):
        if not cond:
            self.step_failed = True
            kz_e2e.check(False, f"[{self.name}, step '{self.step_title}'] {what}")
        return cond

    def fail(self, what):
        self.check(False, what)
        raise StepFailed(what)

    def wait(self, what, predicate, bound=BOUND_S, proc=None):
        """Waits for a state; a failed wait ends the step and the scenario."""
        proc = proc if proc is not None else self.kz
        if not wait_until(predicate, bound, proc, period=0.2):
            self.fail(f"{what}: not within {bound} s" + ("" if proc is None or proc.poll() is None
                                                         else f" (process ended with {proc.poll()})"))

    def wait_trace(self, fragment, bound=BOUND_S):
        self.wait(f"trace.txt says {fragment!r}", lambda: fragment in read(self.trace), bound)

    def client(self, bound=BOUND_S):
        return Client(self.ctx, ENDPOINT, bound=bound)

    def tool_bar_idle(self):
        want = {t: True for t in TOOLS}
        if not wait_until(lambda: self.ui.tools() == want, 20, self.kz, period=0.2):
            self.check(False, f"tool bar idle: {self.ui.tools()}")

    def started_up(self):
        self.wait_trace("ZMQ Server started on " + ENDPOINT)
        self.wait("the main frame 'KZ' with its four tools", lambda: len(self.ui.tools()) == len(TOOLS), 30)
        self.tool_bar_idle()

    def tools_state(self, enabled):
        """Only the listed tools enabled."""
        want = {t: t in enabled for t in TOOLS}
        self.wait(f"tools enabled: only {enabled}", lambda: self.ui.tools() == want, 20)

    def window(self, title, bound=BOUND_S):
        self.wait(f"the window {title!r} opens", lambda: self.ui.window(title) is not None, bound)
        return self.ui.window(title)

    def gone(self, title, bound=BOUND_S):
        self.wait(f"the window {title!r} closes", lambda: self.ui.window(title) is None, bound)

    def press(self, window_title, label, bound=30):
        """Presses the window's enabled button with the label, as a user would."""
        def ready():
            b = self.ui.button(window_title, label)
            return b is not None and self.ui.enabled(b)
        self.wait(f"{label!r} in {window_title!r} can be pressed", ready, bound)
        self.ui.press(self.ui.button(window_title, label))

    def statuses(self, window_title, until, bound):
        """The texts the labels take, in order, until one holds `until` (or, when `until` is None, until the
        window closes)."""
        start = len(self.ui.names)

        def poll():
            self.ui.pump()
            if until is None:
                return self.ui.window(window_title) is None
            return any(until in t for t in self.ui.names[start:])

        if not wait_until(poll, bound, self.kz, period=0.05):
            self.fail(f"{window_title!r} did not reach {until or 'its end'!r} within {bound} s; "
                      f"labels showed {self.ui.names[start:]}")
        seen = []
        for text in self.ui.names[start:]:
            if not seen or seen[-1] != text:
                seen.append(text)
        return seen

    def statuses_in_order(self, seen, fragments):
        at = -1
        for fragment in fragments:
            found = next((i for i in range(at + 1, len(seen)) if fragment in seen[i]), None)
            if not self.check(found is not None, f"status {fragment!r} after {fragments[:fragments.index(fragment)]}"
                              f" in {seen}"):
                return
            at = found

    def new_sample(self):
        """The rig's channel holds one sample, which procedures pump through: bringing the pump back loads
        it again."""
        client = self.client()
        client.expect_result("stage.pump.move_abs", {"speed": 20, "pos": 0}, {"status": "success"})
        reply, text = client.call("stage.pump.wait")
        self.check(reply.get("result", {}).get("pos") == 0, f"stage.pump.wait: {text}")

    def showed(self, window_title, start, pattern):
        """Whether a label took a text matching the pattern since event `start`, or the window shows one now
        (a label's first text may come before its accessible is made)."""
        self.ui.pump()
        texts = self.ui.names[start:]
        window = self.ui.window(window_title)
        if window is not None:
            try:
                texts = texts + self.ui.labels(window)
            except Exception:  # the window went meanwhile
                pass
        return any(pattern.search(t) for t in texts)

    def while_waiting(self, client, what, bound, watch=None):
        """The reply to the request client has sent, within the bound; watch() runs between polls (it may
        wait for windows and take screenshots)."""
        end = time.monotonic() + bound
        while not client.replied(0.2):
            if watch is not None:
                watch()
            self.ui.pump()
            if time.monotonic() > end:
                self.fail(f"{what}: no reply within {bound} s")
            if self.kz.poll() is not None:
                self.fail(f"{what}: kz ended with {self.kz.poll()}")
        return client.reply(what)

    def summary(self):
        total = time.monotonic() - self.started
        print(f"== {self.name}: {total:.1f} s; steps and screenshots:", flush=True)
        for title, took, shot, passed in self.steps:
            print(f"   {'ok  ' if passed else 'FAIL'} {took:6.1f} s  {title}: {shot}", flush=True)


# ---- N: no devices


def scenario_n(s):
    port = os.path.join(s.root, "no-such-device")
    s.start(port, simulator=False)
    with s.step("main frame on no devices"):
        # The shipped default names a camera; the layer removes it and names a port nothing serves.
        s.started_up()
        text = read(s.trace)
        for fragment in (f"Avalon: opening '{port}' failed", "RPC: Device initialized successfully",
                         "Devices: camera sink 'main' has no camera; it stays idle"):
            s.check(fragment in text, f"trace.txt says {fragment!r}")
    with s.step("a stage move is refused"):
        reply, text = s.client().call("stage.x.move_abs", {"speed": 10, "pos": 1.5})
        error = reply.get("error", {})
        s.check("result" not in reply and error.get("code") == -32603 and "203" in error.get("message", ""),
                f"stage.x.move_abs on no instrument: {text}")
        s.tool_bar_idle()
    with s.step("autofocus.start fails in bounded time"):
        client = s.client(bound=20)
        t0 = time.monotonic()
        client.send("autofocus.start")
        reply, text = s.while_waiting(client, "autofocus.start", 20)
        s.check("error" in reply and "result" not in reply, f"autofocus.start without devices: {text}")
        print(f"   autofocus.start answered in {time.monotonic() - t0:.1f} s: {text}", flush=True)
        s.tool_bar_idle()
    with s.step("the auto-focus window closes"):
        if s.ui.window("Auto Focus") is not None:
            s.press("Auto Focus", "Cancel")
            s.gone("Auto Focus", 10)
        s.tool_bar_idle()
    with s.step("camera.capture primes; camera.stop ends the run"):
        client = s.client()
        client.expect_result("camera.capture", {"path": "n1"}, None)
        s.window("Run")
        client.expect_result("camera.stop", None, None)
        s.gone("Run")
        path = os.path.join(s.data, "n1.h5")
        s.check(os.path.exists(path), "data/n1.h5 made")
        if os.path.exists(path):
            import h5py
            with h5py.File(path, "r") as f:
                names = sorted(k for k in f.attrs if k != "version")
            s.check(names == sorted(["Sample Name", "Volume", "Flow Rate[rpm]", "User Name", "Note"]),
                    f"n1.h5 holds the five attributes: {names}")
        s.tool_bar_idle()
    with s.step("Play: the background prompt"):
        s.press("KZ", "Play")
        s.window("Set Parameter")
        s.tools_state({"Play"})
    with s.step("Cancel: the prompt closes"):
        s.press("Set Parameter", "Cancel")
        s.gone("Set Parameter")
        s.tools_state(set(TOOLS))
    with s.step("SIGINT"):
        s.stop_kz()


def n_layer(root):
    return {"device": {"avalon": {"port": os.path.join(root, "no-such-device")}, "cameras": {"main": None}}}


# ---- R: the remote road


def readme_examples(source):
    """The README's remote examples: pairs of request and reply texts ("→ …", "← …" lines)."""
    pairs, request = [], None
    for line in read(os.path.join(source, "README.md")).splitlines():
        line = line.strip()
        if line.startswith("→ {"):
            request = line[2:]
        elif line.startswith("← {") and request is not None:
            pairs.append((request, line[2:]))
            request = None
    return pairs


def on_simulator(s):
    """kz on the simulated instrument, up with its main frame."""
    s.start(os.path.join(s.root, "port"))
    with s.step("main frame"):
        s.started_up()


def scenario_r(s):
    on_simulator(s)
    with s.step("the README's remote examples"):
        examples = readme_examples(s.source)
        s.check(len(examples) >= 4, f"the README shows remote examples: {examples}")
        client = s.client()
        for request, reply in examples:
            got = client.send_text(request)
            s.check(json.loads(got) == json.loads(reply), f"README example {request}: wanted {reply}, got {got}")
        s.tool_bar_idle()
    with s.step("autofocus.start: the blank"):
        client = s.client(bound=150)
        focus_start = len(s.ui.names)
        client.send("autofocus.start")
        s.window("Auto Focus")
        s.tool_bar_idle()
        s.screenshot("auto focus running")
        reply, text = s.while_waiting(client, "autofocus.start", 150)
        s.check(reply == {"id": client.next_id, "result": {"status": "blank_done"}}, f"autofocus.start: {text}")
        s.check(os.path.exists(os.path.join(s.tmp, "blank.bmp")), "tmp/blank.bmp made before the reply")
    with s.step("the auto-focus window drains and closes"):
        s.statuses("Auto Focus", None, 90)
        seen = s.ui.names[focus_start:]
        s.check(any("Draining the water..." in t for t in seen), f"the window drains: {seen}")
        s.tool_bar_idle()
    with s.step("run names refused"):
        client = s.client()
        for params, code, message in (
                ({"path": "../x"}, -32603, "run name"), ({"path": "/tmp/x"}, -32603, "run name"),
                ({"path": "a/b"}, -32603, "run name"),
                ({"path": 5}, -32603, "[json.exception.type_error.302] type must be string, but is number"),
                (None, -32603, "[json.exception.type_error.306] cannot use value() with null")):
            client.expect_error("camera.capture", params, code, message)
        s.check(not os.path.isdir(s.data) or os.listdir(s.data) == [], f"nothing made in data/: "
                f"{os.listdir(s.data) if os.path.isdir(s.data) else []}")
        s.check(not os.path.exists("/tmp/x.h5"), "nothing made as /tmp/x.h5")
        s.check(s.ui.window("Run") is None, "no run window")
        s.tool_bar_idle()
    with s.step("camera.capture run1"):
        s.new_sample()
        client = s.client()
        start = len(s.ui.names)
        client.expect_result("camera.capture", {"path": "run1"}, None)
        s.window("Run")
        s.wait("the run records", lambda: s.showed("Run", start, re.compile(r"Recording\(")), 90)
        s.tool_bar_idle()
    with s.step("camera.stop"):
        s.client().expect_result("camera.stop", None, None)
        # The run's end steps run and the window closes (its last texts go too fast to be seen every time).
        s.gone("Run", 60)
        s.client().expect_result("camera.stop", None, None)  # no run: nothing happens
        s.tool_bar_idle()
    with s.step("data/run1.h5"):
        path = os.path.join(s.data, "run1.h5")
        s.check(os.path.exists(path), f"data/run1.h5 made: {os.listdir(s.data) if os.path.isdir(s.data) else []}")
        if os.path.exists(path):
            # No form was accepted: the default test information.
            print("   run1.h5:", check_recording(s, path, {"Sample Name": "", "Volume": "", "Flow Rate[rpm]": "200",
                                                         "User Name": "", "Note": ""}), flush=True)
    with s.step("clean.start"):
        s.new_sample()
        start = len(s.ui.names)
        s.client().expect_result("clean.start", None, {"status": "started"})
        s.window("Clean")
        s.wait("the cleaning window counts", lambda: s.showed("Clean", start, re.compile(r"Cleaning\.\.\. [123]/3")), 30)
        s.tool_bar_idle()
    with s.step("clean.stop: drained, closed"):
        s.client().expect_result("clean.stop", None, {"status": "stopped"})
        seen = s.statuses("Clean", None, 90)
        s.check("Draining..." in seen, f"the cleaning window drains: {seen}")
        s.client().expect_result("clean.stop", None, {"status": "stopped"})  # closed: no effect
        s.tool_bar_idle()
    with s.step("stage moves"):
        client = s.client()
        client.expect_result("stage.x.move_abs", {"speed": 10, "pos": 2.5}, {"status": "success"})
        reply, text = client.call("stage.x.wait")
        s.check(reply.get("result", {}).get("pos") == 2.5, f"stage.x.wait: {text}")
        client.expect_error("no.such.method", None, -32601, "method not found")
        s.tool_bar_idle()
    with s.step("SIGINT"):
        s.stop_kz()


def r_layer(root):
    return {"device": {"avalon": {"port": os.path.join(root, "port")}}}


# ---- O: the operator road


def user_layer(root):
    return json.loads(read(os.path.join(root, "res", "config", "90 user.json")) or "{}")


def check_recording(s, path, attributes):
    """The checker passes the file; its root attributes hold the test information; frames hold images.
    The checker's summary."""
    result = subprocess.run([sys.executable, os.path.join(s.source, "ipl", "tests", "check_recording.py"), path],
                            capture_output=True, text=True, timeout=BOUND_S)
    s.check(result.returncode == 0, f"check_recording.py {path}:\n{result.stdout}{result.stderr}")
    import h5py
    with h5py.File(path, "r") as f:
        got = {k: (v.decode() if isinstance(v, bytes) else str(v)) for k, v in f.attrs.items() if k in attributes}
        s.check(got == attributes, f"{path}: root attributes {got}, wanted {attributes}")
    return result.stdout.strip()


def scenario_o(s):
    on_simulator(s)
    with s.step("Play: the background prompt"):
        s.press("KZ", "Play")
        prompt = s.window("Set Parameter")
        s.check(any("Background does not exist." in t for t in s.ui.labels(prompt)),
                f"the prompt asks for a background: {s.ui.labels(prompt)}")
        s.tools_state({"Play"})
    with s.step("Ok: the auto-focus window"):
        s.press("Set Parameter", "Ok")
        s.gone("Set Parameter")
        window = s.window("Auto Focus")
        s.check(any("Are you ready?" in t and "Load Water 1mL" in t for t in s.ui.labels(window)),
                f"the auto-focus window asks: {s.ui.labels(window)}")
        s.tools_state({"Auto Focus"})
    with s.step("Full: the auto focus"):
        s.press("Auto Focus", "Full")
        seen = s.statuses("Auto Focus", "Auto Focus has completed.", 150)
        s.statuses_in_order(seen, ["Initializing the stages...", "Checking if the channel is filled...",
                                   "Finding focus (coarse)...", "Finding focus (fine)...", "Make Blank",
                                   "Draining the water...", "Auto Focus has completed."])
        for name in ("af_scores.csv", "roi_preview_gray.png", "roi_preview_overlay.png", "blank.bmp"):
            s.check(os.path.getsize(os.path.join(s.tmp, name)) > 0 if os.path.exists(os.path.join(s.tmp, name))
                    else False, f"tmp/{name} made")
        scores = read(os.path.join(s.tmp, "af_scores.csv"))
        s.check("# best_is_mean" in scores, f"af_scores.csv has its footer:\n{scores}")
    with s.step("Cancel: the window closes"):
        s.press("Auto Focus", "Cancel")
        s.gone("Auto Focus")
        s.tools_state(set(TOOLS))
        offset = user_layer(s.root).get("device", {}).get("stages", {}).get("focus", {}).get("home_offset")
        s.check(isinstance(offset, (int, float)), f"'90 user.json' holds the focus home offset: {offset}")
    with s.step("a new sample"):
        s.new_sample()
    with s.step("Play: the test information"):
        s.press("KZ", "Play")
        form = s.window("Test Information")
        fields = s.ui.find_all("text", root=form)
        s.check(len(fields) == 5, f"five fields in the form: {[f.name for f in fields]}")
        for field, value in zip(fields, ("S1", "1", None, "op", "n1\nn2")):
            if value is not None:
                field.queryEditableText().setTextContents(value)
        flow = fields[2].queryText().getText(0, -1) if len(fields) > 2 else None
        s.check(flow == "200", f"the flow rate reads 200: {flow!r}")
        s.press("Test Information", "Save Original Image")
        s.wait("'Save Original Image' ticked", lambda: s.ui.button("Test Information", "Save Original Image")
               .getState().contains(s.ui.at.STATE_CHECKED), 20)
    with s.step("Start: the run window"):
        s.press("Test Information", "Start")
        s.gone("Test Information")
        run = s.window("Run")
        s.check(any("Are you ready?" in t for t in s.ui.labels(run)), f"the run window asks: {s.ui.labels(run)}")
        s.tools_state({"Play"})
    with s.step("Start: the measurement"):
        s.press("Run", "Start")
        seen = s.statuses("Run", None, 170)
        # The end ("Writing(n)...", "Done", "Fin...") lasts as long as the last frames take to write and the
        # pump takes to stop, and the window goes at once: too short to be seen every time. The file shows
        # that the run ended whole.
        s.statuses_in_order(seen, ["Prime...", "Priming...", "Recording("])
        s.tools_state(set(TOOLS))
    with s.step("the recording"):
        files = [n for n in os.listdir(s.data) if re.fullmatch(r"S1_\d{8}_\d{6}\.\d{7}\.h5", n)] \
            if os.path.isdir(s.data) else []
        s.check(len(files) == 1, f"one recording data/S1_<stamp>.h5: {os.listdir(s.data) if os.path.isdir(s.data) else []}")
        if files:
            summary = check_recording(s, os.path.join(s.data, files[0]),
                                      {"Sample Name": "S1", "Volume": "1", "Flow Rate[rpm]": "200",
                                       "User Name": "op", "Note": "n1\nn2"})
            print(f"   {files[0]}: {summary}", flush=True)
            images = re.search(r"(\d+) images", summary)
            s.check(images is not None and int(images.group(1)) > 0, f"the run saved the original images: {summary}")
    with s.step("SIGINT"):
        s.stop_kz()
        offset = user_layer(s.root).get("device", {}).get("stages", {}).get("focus", {}).get("home_offset")
        s.check(isinstance(offset, (int, float)), f"'90 user.json' keeps the focus home offset: {offset}")


SCENARIOS = {"N": (scenario_n, n_layer), "R": (scenario_r, r_layer), "O": (scenario_o, r_layer)}


def main():
    if len(sys.argv) != 4 or sys.argv[3] not in SCENARIOS:
        print(__doc__)
        return 2
    source, build = (os.path.abspath(a) for a in sys.argv[1:3])
    name = sys.argv[3]
    run, layer = SCENARIOS[name]
    adopt_orphans()
    s = Scenario(source, build, name, layer)
    try:
        run(s)
    except StepFailed as e:
        kz_e2e.check(False, f"scenario {name} stopped at {e}")
    finally:
        s.close()
        s.summary()
    return kz_e2e.report(f"scenario {name}")


if __name__ == "__main__":
    sys.exit(main())
