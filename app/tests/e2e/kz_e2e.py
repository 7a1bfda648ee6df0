"""Support shared by the end-to-end tests (python3, never our own client code): checks that collect
failures, the lines of a child process, files that grow, a python3-zmq client of the remote-control
server, a virtual display with a session bus, and the toolkit's accessibility interface.
"""

import json
import os
import signal
import socket
import subprocess
import threading
import time

import zmq

BOUND_S = 60  # generous: a loaded two-core machine under a sanitizer
EXIT_BOUND_S = 10
ENDPOINT = "tcp://127.0.0.1:9846"

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)
    return cond


def report(name):
    """The exit status of a test program: 0 when every check passed."""
    if failures:
        print(f"{name}: {len(failures)} check(s) failed", flush=True)
        return 1
    print(f"{name}: all checks passed", flush=True)
    return 0


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def wait_until(predicate, bound=BOUND_S, proc=None, period=0.1):
    """Polls predicate until it holds (True) or the bound passes or proc ends (False)."""
    end = time.monotonic() + bound
    while time.monotonic() < end:
        if predicate():
            return True
        if proc is not None and proc.poll() is not None:
            break
        time.sleep(period)
    return bool(predicate())


def wait_for_line(path, fragment, bound=BOUND_S, proc=None):
    return wait_until(lambda: fragment in read(path), bound, proc)


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie (not reaped yet) has gone all the same.
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def in_order(text, fragments):
    at = -1
    for fragment in fragments:
        found = text.find(fragment, at + 1)
        if not check(found > at, f"{fragment!r} after the lines before it"):
            return False
        at = found
    return True


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stop(proc, name, sig=signal.SIGTERM, bound=BOUND_S):
    """Signals proc and waits for it; kills it (a failed check) when it outlives the bound."""
    if proc.poll() is None:
        proc.send_signal(sig)
    try:
        return proc.wait(timeout=bound)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        check(False, f"{name} did not exit within {bound} s of signal {sig}")
        return None


class Output:
    """Collects the lines a child process prints, from a thread of its own."""

    def __init__(self, stream):
        self.lines = []
        self.cond = threading.Condition()
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for raw in stream:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            with self.cond:
                self.lines.append(line)
                self.cond.notify_all()

    def wait_for(self, fragment, bound=BOUND_S):
        end = time.monotonic() + bound
        with self.cond:
            while not any(fragment in line for line in self.lines):
                left = end - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no line with {fragment!r} within {bound} s")
                self.cond.wait(left)

    def count(self, fragment):
        with self.cond:
            return sum(fragment in line for line in self.lines)

    def text(self):
        with self.cond:
            return "\n".join(self.lines)


class Client:
    """A DEALER that sends [empty][h2][h3][request] and expects [empty][h2][h3][reply] back."""

    def __init__(self, ctx, endpoint=ENDPOINT, envelope=(b"h2", b"h3"), bound=BOUND_S):
        self.sock = ctx.socket(zmq.DEALER)
        self.sock.setsockopt(zmq.LINGER, 0)
        self.sock.setsockopt(zmq.RCVTIMEO, int(bound * 1000))
        self.sock.connect(endpoint)
        self.envelope = list(envelope)
        self.next_id = 0

    def close(self):
        self.sock.close()

    def send_frames(self, frames):
        self.sock.send_multipart([f if isinstance(f, bytes) else f.encode() for f in frames])

    def receive_text(self):
        frames = self.sock.recv_multipart()
        check(len(frames) == 4 and frames[0] == b"" and frames[1:3] == self.envelope, f"envelope {frames!r}")
        return frames[3].decode("utf-8")

    def send_text(self, text):
        """Sends one request as it is written; the reply's text."""
        self.send_frames([b""] + self.envelope + [text])
        return self.receive_text()

    def send(self, method, params=None):
        """Sends a request with the next id, without waiting for its reply."""
        self.next_id += 1
        request = {"id": self.next_id, "method": method}
        if params is not None:
            request["params"] = params
        self.send_frames([b""] + self.envelope + [json.dumps(request)])

    def replied(self, timeout_s=0):
        """True when a reply has arrived (waiting up to timeout_s)."""
        return bool(self.sock.poll(int(timeout_s * 1000)))

    def reply(self, method="request"):
        """The reply (parsed) and its text to the last request sent."""
        text = self.receive_text()
        reply = json.loads(text)
        check(reply.get("id") == self.next_id, f"{method}: reply to another request: {text}")
        return reply, text

    def call(self, method, params=None):
        """The reply (parsed) and its text, for a request with the next id."""
        self.send(method, params)
        return self.reply(method)

    def expect_result(self, method, params, result):
        reply, text = self.call(method, params)
        check(reply == {"id": self.next_id, "result": result}, f"{method} {params}: {text}")
        return reply

    def expect_error(self, method, params, code, message_part):
        reply, text = self.call(method, params)
        error = reply.get("error", {})
        check("result" not in reply and error.get("code") == code and message_part in error.get("message", ""),
              f"{method} {params}: wanted {code} with {message_part!r}, got {text}")
        return reply


def call(method, params=None, endpoint=ENDPOINT, bound=BOUND_S):
    """One request on a connection of its own; the parsed reply."""
    ctx = zmq.Context()
    try:
        client = Client(ctx, endpoint, bound=bound)
        return client.call(method, params)[0]
    finally:
        ctx.destroy(linger=0)


class VirtualDisplay:
    """Xvfb on a display number of its own, 1920x1080."""

    def __init__(self):
        r, w = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1920x1080x24", "-nolisten",
                                      "tcp"], pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            self.display = ":" + f.readline().strip()

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


class SessionBus:
    """A D-Bus session bus of its own: the toolkit's accessibility bus is started on it on demand."""

    def __init__(self):
        self.proc = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True)
        self.address = self.proc.stdout.readline().decode().strip()
        if not self.address:
            raise RuntimeError("dbus-daemon printed no address")

    def stop(self):
        # The bus's children (the accessibility bus and registry) are in its process group.
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        self.proc.wait()
        self.proc.stdout.close()
