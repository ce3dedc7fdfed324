#!/usr/bin/env python3
"""Fuzzes the whole tav-server over TCP on 127.0.0.1 for a given time.

Starts a private database (scripts/private-db.sh) with a few members made by
tav-admin, and tav-server on a free port. Then, until the time is up, it
opens one to three connections at a time, logs some of them in, and writes
mutated requests (from the request_fuzz seed corpus and its own) split at
random into writes of at most 100 bytes spread over those connections, and
closes them in different ways (close, half-close, reset). Every reply stream
must parse as whole, well-formed messages.

Fails when the server dies, stops reading, sends a malformed message, shows
a sanitizer report on standard error, or no longer answers a valid log-in at
the end. Python 3 standard library only.

  fuzz-server.py --server build-asan/bin/tav-server --admin build-asan/bin/tav-admin \\
                 [--seconds 60] [--corpus DIR] [--work DIR] [--seed N]
"""

import argparse
import os
import random
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tav_wire import *  # noqa: E402,F401,F403  the record and its codes

CODES = [0] + list(CODES_BY_NAME.values())

MEMBERS = ["fz1", "fz2", "fz3", "fz4"]
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                   "ERROR: ThreadSanitizer", "runtime error:", "SUMMARY: UndefinedBehaviorSanitizer")

SEND_TIMEOUT = 10.0   # a server that takes no bytes for this long has stopped reading
START_TIMEOUT = 30.0  # for the server to accept its first connection
FINAL_TIMEOUT = 30.0  # for the last log-in to be answered


class Failure(Exception):
    pass


def builtin_seeds():
    others = [m.encode() for m in MEMBERS]
    return [
        login("fz1"), login("fz2", "wrong"), login("nobody", "x"),
        message(REQ_INFO), message(REQ_ADD, 1, ["fz2"]), message(REQ_ADD, 2, ["ghost"]),
        message(REQ_DELETE, 3, ["fz2"]),
        message(REQ_CHAT, 7, [others[1], b"\x01", others[2], b"\x02", b"hello"]),
        message(0, 1, [others[0], b"\x03", b"to myself"]),
        message(REQ_CHAT, 2, [b"zz1", b"\x01", b"zz2", b"", b"x" * 40]),
        message(REQ_CHAT, 0, [b"just text"]),
        message(REQ_CHAT, 0, [others[3], b"odd"]),
    ]


def corpus_seeds(directory):
    """The blocks of request_fuzz seed inputs: a flags byte, then blocks of
    one length byte n and 1 + n % 100 bytes."""
    seeds = []
    for name in sorted(os.listdir(directory)):
        with open(os.path.join(directory, name), "rb") as f:
            data = f.read()
        at = 1
        while at < len(data):
            length = 1 + data[at] % 100
            block = data[at + 1:at + 1 + length]
            if block:
                seeds.append(block)
            at += 1 + length
    return seeds


class Mutator:
    def __init__(self, rng, seeds):
        self.rng = rng
        self.seeds = seeds

    def mutate(self):
        rng = self.rng
        data = bytearray(rng.choice(self.seeds))
        for _ in range(rng.randint(0, 4)):
            choice = rng.randrange(10)
            if choice == 0 and data:
                data[rng.randrange(len(data))] ^= 1 << rng.randrange(8)
            elif choice == 1 and data:
                data[rng.randrange(len(data))] = rng.choice([0, 1, 0x7F, 0x80, 0xFF, rng.randrange(256)])
            elif choice == 2:
                data.insert(rng.randint(0, len(data)), rng.randrange(256))
            elif choice == 3 and data:
                del data[rng.randrange(len(data))]
            elif choice == 4 and len(data) > 1:
                del data[rng.randint(1, len(data)):]
            elif choice == 5 and len(data) >= 16:
                data[12:16] = struct.pack("<I", rng.choice(CODES))
            elif choice == 6 and len(data) >= 18:
                data[17] = rng.choice([0, 1, 2, 3, 5, 12, 13, 14, 0x7F, 0x80, 0xFF])
            elif choice == 7 and len(data) >= 31:
                data[18 + rng.randrange(13)] = rng.choice([0, 1, 3, 16, 67, 68, 100, 127, 0x80, 0xFF])
            elif choice == 8:
                other = rng.choice(self.seeds)
                cut = rng.randint(0, len(data))
                data = data[:cut] + other[rng.randint(0, len(other)):]
            elif choice == 9:
                data += bytes(rng.randrange(256) for _ in range(rng.randint(1, 40)))
        return bytes(data[:3 * RECORD])


class Connection:
    """One client socket and the reply stream read from it so far."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=SEND_TIMEOUT)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.pending = b""
        self.alive = True
        self.messages = []

    def send(self, data):
        if not self.alive:
            return
        try:
            self.sock.sendall(data)
        except socket.timeout:
            raise Failure("the server took no bytes for %.0f s" % SEND_TIMEOUT)
        except OSError:
            self.alive = False  # the server may end a connection

    def drain(self, stats):
        while self.alive:
            readable, _, _ = select.select([self.sock], [], [], 0)
            if not readable:
                return
            try:
                chunk = self.sock.recv(65536)
            except OSError:
                self.alive = False
                return
            if not chunk:
                self.alive = False
                return
            stats["reply bytes"] += len(chunk)
            self.pending += chunk
            self.parse(stats)

    def wait_for_reply(self, stats, seconds):
        """Reads until one more message has come, the connection ends or the
        time is up; whether one came does not matter."""
        had = len(self.messages)
        deadline = time.monotonic() + seconds
        while self.alive and len(self.messages) == had:
            left = deadline - time.monotonic()
            if left <= 0:
                return
            select.select([self.sock], [], [], left)
            self.drain(stats)

    def parse(self, stats):
        while len(self.pending) >= HEADER:
            head = self.pending[:HEADER]
            if head[:12] != SIGNATURE:
                raise Failure("a reply does not start with the signature: %s" % head.hex())
            count = struct.unpack("b", head[17:18])[0]
            if not 0 <= count <= MAX_FIELDS:
                raise Failure("a reply has %d fields: %s" % (count, head.hex()))
            lengths = struct.unpack("13b", head[18:31])[:count]
            if min(lengths, default=0) < 0 or HEADER + sum(lengths) > RECORD:
                raise Failure("a reply has field lengths %s" % (lengths,))
            wire = HEADER + sum(lengths)
            if len(self.pending) < wire:
                return
            self.messages.append(self.pending[:wire])
            self.pending = self.pending[wire:]
            stats["replies"] += 1
            kinds = stats.setdefault("kinds", {})
            name = CODE_NAMES.get(struct.unpack("<I", head[12:16])[0], "other")
            kinds[name] = kinds.get(name, 0) + 1

    def close(self, how):
        try:
            if how == "reset":
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            elif how == "half":
                self.sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        self.sock.close()
        self.alive = False


def sanitizer_lines(path):
    try:
        with open(path, errors="replace") as f:
            return [line.rstrip() for line in f if any(mark in line for mark in SANITIZER_MARKS)]
    except FileNotFoundError:
        return []


def run(args):
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    db_script = os.path.join(root, "scripts", "private-db.sh")
    seed = args.seed if args.seed is not None else int.from_bytes(os.urandom(4), "little")
    rng = random.Random(seed)
    work = os.path.abspath(args.work) if args.work else tempfile.mkdtemp(prefix="tav-fuzz-server-")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    # A short path of its own: the database's Unix socket path is limited.
    db_dir = tempfile.mkdtemp(prefix="tav-fz-db-")
    print("fuzz-server: seed %d, work %s, database %s" % (seed, work, db_dir), flush=True)

    seeds = builtin_seeds()
    if args.corpus:
        seeds += corpus_seeds(args.corpus)
    mutator = Mutator(rng, seeds)
    recent = []  # the last inputs, written out when something fails
    stats = {"inputs": 0, "writes": 0, "bytes": 0, "connections": 0, "log-ins": 0,
             "replies": 0, "reply bytes": 0}
    server = None
    stderr_path = os.path.join(work, "server.stderr")
    try:
        subprocess.run([db_script, "start", db_dir], check=True, stdout=subprocess.DEVNULL)
        admin_conf = os.path.join(db_dir, "admin.conf")
        for member in MEMBERS:
            subprocess.run([args.admin, "--config", admin_conf, "add-member", member],
                           input=(password_of(member) + "\n").encode(), check=True,
                           stdout=subprocess.DEVNULL)

        port = free_port()
        env = dict(os.environ)
        env.setdefault("ASAN_OPTIONS", "halt_on_error=1:abort_on_error=1")
        env.setdefault("UBSAN_OPTIONS", "halt_on_error=1:abort_on_error=1:print_stacktrace=1")
        # Every connection comes from 127.0.0.1 and many log-ins fail on
        # purpose: the per-address limits and the log-in deadline would end
        # the run's own connections.
        env.update({"TAV_LOGIN_TIMEOUT": "0", "TAV_MAX_PENDING_PER_ADDRESS": "0",
                    "TAV_LOGIN_FAILURES_PER_MINUTE": "0"})
        with open(os.path.join(work, "server.stdout"), "wb") as out, open(stderr_path, "wb") as err:
            server = subprocess.Popen([args.server, "--config", os.path.join(db_dir, "tav.conf"),
                                       "--port", str(port), "--bind", "127.0.0.1"],
                                      stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=env)
        wait_for_accept(server, port)
        print("fuzz-server: tav-server pid %d on 127.0.0.1:%d" % (server.pid, port), flush=True)

        started = time.monotonic()
        deadline = started + args.seconds
        while time.monotonic() < deadline:
            one_round(rng, mutator, port, stats, recent)
            if server.poll() is not None:
                raise Failure("tav-server exited with status %d" % server.returncode)
            if sanitizer_lines(stderr_path):
                raise Failure("sanitizer report on the server's standard error")
        elapsed = time.monotonic() - started

        final_login(server, port)
        if sanitizer_lines(stderr_path):
            raise Failure("sanitizer report on the server's standard error")
        print("fuzz-server: %.0f s: %d inputs in %d writes (%d bytes) over %d connections, "
              "%d log-ins, %d replies (%d bytes); the server still answers a log-in" %
              (elapsed, stats["inputs"], stats["writes"], stats["bytes"], stats["connections"],
               stats["log-ins"], stats["replies"], stats["reply bytes"]), flush=True)
        print("fuzz-server: messages received: %s" %
              ", ".join("%s %d" % item for item in sorted(stats.get("kinds", {}).items())),
              flush=True)
        return 0
    except Failure as failure:
        report(failure, work, stderr_path, recent, seed, server)
        return 1
    finally:
        if server is not None and server.poll() is None:
            os.kill(server.pid, signal.SIGTERM)
            try:
                server.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.kill(server.pid, signal.SIGKILL)
                server.wait()
        subprocess.run([db_script, "stop", db_dir], stdout=subprocess.DEVNULL)
        shutil.rmtree(db_dir, ignore_errors=True)


def wait_for_accept(server, port):
    deadline = time.monotonic() + START_TIMEOUT
    while True:
        if server.poll() is not None:
            raise Failure("tav-server exited during start-up with status %d" % server.returncode)
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            if time.monotonic() > deadline:
                raise Failure("tav-server did not accept within %.0f s" % START_TIMEOUT)
            time.sleep(0.05)


def one_round(rng, mutator, port, stats, recent):
    """One to three connections, some logged in (waiting for the answer, so
    that the rest runs with a live session), then a few inputs: some whole
    and paced, so that each arrives as one block, the others torn into
    writes over all the connections."""
    conns = []
    try:
        for _ in range(rng.randint(1, 3)):
            conns.append(Connection(port))
            stats["connections"] += 1
        for conn in conns:
            if rng.random() < 0.6:
                member = rng.choice(MEMBERS)
                conn.send(login(member, None if rng.random() < 0.8 else "bad"))
                stats["log-ins"] += 1
                conn.wait_for_reply(stats, 5.0)
        for _ in range(rng.randint(1, 20)):
            data = mutator.mutate()
            stats["inputs"] += 1
            if rng.random() < 0.5:
                writes = [(rng.randrange(len(conns)), data[:100])]
            else:
                writes = []
                at = 0
                while at < len(data):
                    size = rng.randint(1, min(100, len(data) - at))
                    writes.append((rng.randrange(len(conns)), data[at:at + size]))
                    at += size
            recent.append(writes)
            del recent[:-200]
            for index, chunk in writes:
                conns[index].send(chunk)
                stats["writes"] += 1
                stats["bytes"] += len(chunk)
            if len(writes) == 1:
                conns[writes[0][0]].wait_for_reply(stats, 0.01)
            for conn in conns:
                conn.drain(stats)
        # A moment for the last replies, then the connections go.
        select.select([c.sock for c in conns if c.alive], [], [], 0.02)
        for conn in conns:
            conn.drain(stats)
    finally:
        for conn in conns:
            conn.close(rng.choice(["close", "close", "half", "reset"]))


def final_login(server, port):
    """A fresh connection and a valid log-in must get RES_AUTH_OK. The
    connections just closed may still hold their sessions for a moment."""
    deadline = time.monotonic() + FINAL_TIMEOUT
    while time.monotonic() < deadline:
        if server.poll() is not None:
            raise Failure("tav-server exited with status %d" % server.returncode)
        stats = {"replies": 0, "reply bytes": 0}
        conn = Connection(port)
        try:
            conn.send(login(MEMBERS[0]))
            while conn.alive and time.monotonic() < deadline and not conn.messages:
                select.select([conn.sock], [], [], 0.5)
                conn.drain(stats)
        finally:
            conn.close("close")
        if conn.messages:
            code = struct.unpack("<I", conn.messages[0][12:16])[0]
            if code == RES_AUTH_OK:
                return
            raise Failure("the last log-in was answered with 0x%08X" % code)
        time.sleep(0.1)  # no session yet: the table was still full
    raise Failure("the last log-in got no answer within %.0f s" % FINAL_TIMEOUT)


def report(failure, work, stderr_path, recent, seed, server):
    print("fuzz-server: FAILED: %s" % failure, file=sys.stderr)
    print("fuzz-server: seed %d; server %s" %
          (seed, "running" if server is not None and server.poll() is None else
           "exited with status %s" % (server.returncode if server else "-")), file=sys.stderr)
    lines = sanitizer_lines(stderr_path)
    if lines or os.path.exists(stderr_path):
        print("--- last lines of the server's standard error (%s):" % stderr_path, file=sys.stderr)
        with open(stderr_path, errors="replace") as f:
            for line in f.readlines()[-60:]:
                print(line.rstrip(), file=sys.stderr)
    inputs = os.path.join(work, "last-inputs.txt")
    with open(inputs, "w") as f:
        for writes in recent:
            f.write(" | ".join("c%d:%s" % (index, chunk.hex()) for index, chunk in writes) + "\n")
    print("fuzz-server: the last %d inputs (connection:hex per write) are in %s" %
          (len(recent), inputs), file=sys.stderr)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--server", required=True, help="the tav-server to fuzz")
    parser.add_argument("--admin", required=True, help="tav-admin, to create the members")
    parser.add_argument("--seconds", type=float, default=60, help="how long to fuzz (60)")
    parser.add_argument("--corpus", help="request_fuzz seed corpus folder to mutate")
    parser.add_argument("--work", help="folder for the logs (made afresh; default: a new temporary one)")
    parser.add_argument("--seed", type=int, help="random seed, to repeat a run")
    return run(parser.parse_args())


if __name__ == "__main__":
    sys.exit(main())
