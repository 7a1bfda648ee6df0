#!/usr/bin/python3
"""Remote control end to end: the simulated instrument on a pty, the test host serving requests on
loopback TCP, and this script as the client (python3-zmq, never our own client code).

usage: zmq_e2e_test.py HOST_PROGRAM SIMULATOR_PROGRAM
Exits 0 when every check passed; prints what failed otherwise.
"""

import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import zmq

BOUND_S = 60  # generous: a loaded two-core machine under a sanitizer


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

    def __init__(self, ctx, endpoint):
        self.sock = ctx.socket(zmq.DEALER)
        self.sock.setsockopt(zmq.LINGER, 0)
        self.sock.setsockopt(zmq.RCVTIMEO, BOUND_S * 1000)
        self.sock.connect(endpoint)
        self.next_id = 0

    def send_frames(self, frames):
        self.sock.send_multipart([f if isinstance(f, bytes) else f.encode() for f in frames])

    def receive_text(self):
        frames = self.sock.recv_multipart()
        check(len(frames) == 4 and frames[0] == b"" and frames[1:3] == [b"h2", b"h3"], f"envelope {frames!r}")
        return frames[3].decode("utf-8")

    def call(self, method, params=None):
        self.next_id += 1
        request = {"id": self.next_id, "method": method}
        if params is not None:
            request["params"] = params
        self.send_frames([b"", b"h2", b"h3", json.dumps(request)])
        text = self.receive_text()
        reply = json.loads(text)
        check(reply.get("id") == self.next_id, f"{method}: reply to another request: {text}")
        return reply, text


failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)
    return cond


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stop(proc, name):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
    try:
        return proc.wait(timeout=BOUND_S)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        check(False, f"{name} did not exit within {BOUND_S} s of SIGTERM")
        return None


def expect_result(client, method, params, result):
    reply, text = client.call(method, params)
    check(reply == {"id": client.next_id, "result": result}, f"{method} {params}: {text}")
    return reply


def expect_error(client, method, params, code, message_part):
    reply, text = client.call(method, params)
    error = reply.get("error", {})
    check("result" not in reply and error.get("code") == code and message_part in error.get("message", ""),
          f"{method} {params}: wanted {code} with {message_part!r}, got {text}")


def scenario(client, req, host_out):
    # Move, wait, read: the stage reaches its target and "wait" reports it.
    expect_result(client, "stage.x.move_abs", {"speed": 10, "pos": 5}, {"status": "success"})
    reply, text = client.call("stage.x.wait")
    check(reply.get("result", {}).get("pos") == 5.0, f"stage.x.wait after move_abs 5: {text}")
    check(text == '{"id":%d,"result":{"alarm":false,"home":false,"lower":false,"pos":5.0,"upper":false}}'
          % client.next_id, f"wait reply text: {text}")
    expect_result(client, "stage.x.move_rel", {"speed": 20, "pos": -2.5}, {"status": "success"})
    reply, text = client.call("stage.x.wait")
    check(reply.get("result", {}).get("pos") == 2.5, f"stage.x.wait after move_rel -2.5: {text}")
    expect_result(client, "stage.y.jog", {"speed": 5}, {"status": "success"})
    expect_result(client, "stage.y.stop", None, {"status": "success"})
    reply, text = client.call("stage.y.wait")
    check(sorted(reply.get("result", {})) == ["alarm", "home", "lower", "pos", "upper"], f"stage.y.wait: {text}")

    # Outputs.
    expect_result(client, "dc.valve.set", {"enable": True}, {"enable": True, "status": "success"})
    expect_result(client, "dc.valve.set", {"enable": False}, {"enable": False, "status": "success"})
    expect_result(client, "dc.pwm2.set", {"value": 0.5}, {"status": "success", "value": 0.5, "which": 2})
    _, text = client.call("dc.pwm0.set", {"value": 1})
    check(text == '{"id":%d,"result":{"status":"success","value":1.0,"which":0}}' % client.next_id,
          f"pwm integer value comes back as a double: {text}")

    # Failing methods answer with error replies.
    expect_error(client, "dc.valve.set", {"enable": 1}, -32603, "type must be boolean, but is number")
    expect_error(client, "stage.x.move_rel", {"speed": 1}, -32603, "key 'pos' not found")
    expect_error(client, "stage.s_z.home", {"speed": 1}, -32603, "stage not found: s_z")
    expect_error(client, "stage.X.wait", None, -32601, "method not found")

    # Unreadable messages get no reply; the next request is answered (replies come in order).
    for frames in ([b"", b"h2", b"h3", b"{"], [b"", b"h2", b"h3", b"[1,2]"], [b"", b"h2", b'{"method":"x"}'],
                   [b"", b"h2", b"h3", b'{"id":' + b"[" * 100000 + b"]" * 100000 + b',"method":"x"}'],
                   [b"", b"h2", b"h3", b'{"id":"' + b"x" * (2 << 20) + b'","method":"x"}']):
        client.send_frames(frames)
        expect_error(client, "no.such", None, -32601, "method not found")
    check(host_out.count("Error processing message: ") == 4, "four unreadable requests logged")

    # A REQ client sends three frames and gets three back.
    req.send_multipart([b"A", b"B", b'{"id":"r","method":"dc.pwm3.set","params":{"value":0}}'])
    frames = req.recv_multipart()
    check(frames == [b"A", b"B", b'{"id":"r","result":{"status":"success","value":0.0,"which":3}}'],
          f"REQ round trip: {frames!r}")


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    host_program, sim_program = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory(prefix="kz-e2e-") as root:
        sim = subprocess.Popen([sim_program], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        sim_out = Output(sim.stdout)
        host = None
        try:
            sim_out.wait_for("/dev/")
            port_path = next(line for line in sim_out.lines if line.startswith("/dev/"))
            stage = {"unit": "mm", "unit_per_pulse": 0.001, "init_speed": 1, "accel": 1000, "poll_interval_ms": 5}
            config = {"device": {"avalon": {"port": port_path, "timeout_us": 500000},
                                 "stages": {"x": dict(stage, index=0), "y": dict(stage, index=5)}}}
            os.makedirs(os.path.join(root, "res", "config"))
            with open(os.path.join(root, "res", "config", "50 e2e.json"), "w") as f:
                json.dump(config, f)
            env = dict(os.environ, KZ_ROOT=root, KZ_DEV_ROOT="")
            endpoint = f"tcp://127.0.0.1:{free_port()}"
            host = subprocess.Popen([host_program, endpoint], env=env, stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT)
            host_out = Output(host.stdout)
            host_out.wait_for("ZMQ Server started on " + endpoint)
            host_out.wait_for("Test host: serving")

            ctx = zmq.Context()
            client = Client(ctx, endpoint)
            req = ctx.socket(zmq.REQ)
            req.setsockopt(zmq.LINGER, 0)
            req.setsockopt(zmq.RCVTIMEO, BOUND_S * 1000)
            req.connect(endpoint)
            try:
                scenario(client, req, host_out)
            except (zmq.error.Again, AssertionError) as e:
                check(False, f"scenario stopped: {e!r}")
            finally:
                client.sock.close()
                req.close()
                ctx.term()

            # Asked to stop, the host shuts down in order and exits with 0.
            check(stop(host, "host") == 0, "host exit status 0")
            host.stdout.close()
            host_out.thread.join(BOUND_S)
            for line in ("ZMQ Server stopped", "RPC: Shutting down", "Test host: exit 0"):
                check(host_out.count(line) == 1, f"host logged {line!r}")
            check(host_out.text().find("ZMQ Server stopped") < host_out.text().find("RPC: Shutting down"),
                  "the server stopped before the dispatcher went")
        finally:
            if host is not None and host.poll() is None:
                host.kill()
                host.wait()
            # The simulator exits with 0 only when the host never broke the bus protocol.
            check(stop(sim, "simulator") == 0, "simulator saw no protocol violation")
            sim.stdout.close()
            sim_out.thread.join(BOUND_S)
        if host is not None:
            print("---- host output ----")
            print(host_out.text())
            print("---- simulator output ----")
            print(sim_out.text())
    print("e2e:", "FAILED" if failures else "passed", flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
