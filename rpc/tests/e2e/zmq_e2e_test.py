#!/usr/bin/python3
"""Remote control end to end: the simulated instrument on a pty, the test host serving requests on
loopback TCP, and this script as the client (python3-zmq, never our own client code).

usage: zmq_e2e_test.py HOST_PROGRAM SIMULATOR_PROGRAM
Exits 0 when every check passed; prints what failed otherwise.
"""

import json
import os
import subprocess
import sys
import tempfile

import zmq

# The shared module is imported from the source tree, which stays as it is (no compiled copy).
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "app", "tests", "e2e"))
from kz_e2e import BOUND_S, Client, Output, check, failures, free_port, stop  # noqa: E402


def scenario(client, req, host_out):
    # Move, wait, read: the stage reaches its target and "wait" reports it.
    client.expect_result("stage.x.move_abs", {"speed": 10, "pos": 5}, {"status": "success"})
    reply, text = client.call("stage.x.wait")
    check(reply.get("result", {}).get("pos") == 5.0, f"stage.x.wait after move_abs 5: {text}")
    check(text == '{"id":%d,"result":{"alarm":false,"home":false,"lower":false,"pos":5.0,"upper":false}}'
          % client.next_id, f"wait reply text: {text}")
    client.expect_result("stage.x.move_rel", {"speed": 20, "pos": -2.5}, {"status": "success"})
    reply, text = client.call("stage.x.wait")
    check(reply.get("result", {}).get("pos") == 2.5, f"stage.x.wait after move_rel -2.5: {text}")
    client.expect_result("stage.y.jog", {"speed": 5}, {"status": "success"})
    client.expect_result("stage.y.stop", None, {"status": "success"})
    reply, text = client.call("stage.y.wait")
    check(sorted(reply.get("result", {})) == ["alarm", "home", "lower", "pos", "upper"], f"stage.y.wait: {text}")

    # Outputs.
    client.expect_result("dc.valve.set", {"enable": True}, {"enable": True, "status": "success"})
    client.expect_result("dc.valve.set", {"enable": False}, {"enable": False, "status": "success"})
    client.expect_result("dc.pwm2.set", {"value": 0.5}, {"status": "success", "value": 0.5, "which": 2})
    _, text = client.call("dc.pwm0.set", {"value": 1})
    check(text == '{"id":%d,"result":{"status":"success","value":1.0,"which":0}}' % client.next_id,
          f"pwm integer value comes back as a double: {text}")

    # Failing methods answer with error replies.
    client.expect_error("dc.valve.set", {"enable": 1}, -32603, "type must be boolean, but is number")
    client.expect_error("stage.x.move_rel", {"speed": 1}, -32603, "key 'pos' not found")
    client.expect_error("stage.s_z.home", {"speed": 1}, -32603, "stage not found: s_z")
    client.expect_error("stage.X.wait", None, -32601, "method not found")

    # Unreadable messages get no reply; the next request is answered (replies come in order).
    for frames in ([b"", b"h2", b"h3", b"{"], [b"", b"h2", b"h3", b"[1,2]"], [b"", b"h2", b'{"method":"x"}'],
                   [b"", b"h2", b"h3", b'{"id":' + b"[" * 100000 + b"]" * 100000 + b',"method":"x"}'],
                   [b"", b"h2", b"h3", b'{"id":"' + b"x" * (2 << 20) + b'","method":"x"}']):
        client.send_frames(frames)
        client.expect_error("no.such", None, -32601, "method not found")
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
