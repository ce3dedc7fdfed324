#!/usr/bin/env python3
"""Soak and descriptor-exhaustion runs against a real tav-server on 127.0.0.1.

soak (the default): members chat with sequence-numbered lines, list, add and
delete friends, while churn clients connect, send garbage, reset connections
in the middle of a request and close, for --minutes. At the end it prints the
talk lines lost, duplicated, reordered and torn, the relay latency, the
server's descriptors and threads against their start, and its memory growth
after the first minute. Exit status 1 when a line was lost, duplicated,
reordered or torn, a reply was wrong, or the server died.

exhaust: the server under RLIMIT_NOFILE 64 and 200 connections; prints its
CPU use while it cannot accept, and how long it takes to serve a new client
once the connections are gone.

  soak.py --server build/bin/tav-server --admin build/bin/tav-admin [--minutes 2]
  soak.py --server ... --admin ... --mode exhaust

Python 3 standard library only. Every loop is bounded in time.
"""

import argparse
import os
import queue
import random
import resource
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
from tav_wire import *  # noqa: E402,F401,F403  the record and its codes

REPLY_TIMEOUT = 10.0  # a reply later than this counts as missing


class Parsed:
    def __init__(self, raw):
        self.raw = raw
        self.code = struct.unpack("<I", raw[12:16])[0]
        self.param = struct.unpack("b", raw[16:17])[0]
        count = raw[17]
        lengths = raw[18:18 + count]
        self.fields = []
        at = HEADER
        for length in lengths:
            self.fields.append(raw[at:at + length])
            at += length


class StreamError(Exception):
    pass


def split_messages(pending):
    """Whole messages at the front of a reply stream, and the rest."""
    out = []
    while len(pending) >= HEADER:
        if pending[:12] != SIGNATURE:
            raise StreamError("no signature: %s" % pending[:HEADER].hex())
        count = struct.unpack("b", pending[17:18])[0]
        if not 0 <= count <= MAX_FIELDS:
            raise StreamError("field count %d" % count)
        lengths = struct.unpack("13b", pending[18:31])[:count]
        if min(lengths, default=0) < 0 or HEADER + sum(lengths) > RECORD:
            raise StreamError("field lengths %s" % (lengths,))
        wire = HEADER + sum(lengths)
        if len(pending) < wire:
            break
        out.append(Parsed(pending[:wire]))
        pending = pending[wire:]
    return out, pending


class ServerProcess:
    def __init__(self, path, config, work, nofile=None):
        self.port = free_port()
        limit = None
        if nofile is not None:
            def limit():
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
        self.stdout = open(os.path.join(work, "server.stdout"), "wb")
        self.stderr_path = os.path.join(work, "server.stderr")
        self.stderr = open(self.stderr_path, "wb")
        self.process = subprocess.Popen(
            [path, "--config", config, "--port", str(self.port), "--bind", "127.0.0.1"],
            stdin=subprocess.DEVNULL, stdout=self.stdout, stderr=self.stderr, preexec_fn=limit)
        self.pid = self.process.pid
        deadline = time.monotonic() + 30
        while True:
            if self.process.poll() is not None:
                raise RuntimeError("tav-server exited during start-up (%d)" % self.process.returncode)
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise RuntimeError("tav-server did not accept within 30 s")
                time.sleep(0.05)

    def alive(self):
        return self.process.poll() is None

    def descriptors(self):
        return len(os.listdir("/proc/%d/fd" % self.pid))

    def status(self, key):
        with open("/proc/%d/status" % self.pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
        return 0

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def stop(self):
        if self.alive():
            os.kill(self.pid, signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.kill(self.pid, signal.SIGKILL)
                self.process.wait()
        self.stdout.close()
        self.stderr.close()


class Ledger:
    """What was sent to whom and what arrived, shared by all members."""

    def __init__(self):
        self.lock = threading.Lock()
        self.sent_at = {}      # (sender, seq) -> send time
        self.expected = {}     # (sender, seq) -> recipients that must get it
        self.arrived = {}      # (sender, seq, recipient) -> copies
        self.last_seq = {}     # (sender, recipient) -> last seq seen
        self.latencies = []
        self.unreached = 0
        self.reordered = 0
        self.torn = 0          # streams that broke, talk texts not as sent
        self.wrong_replies = 0
        self.missing_replies = 0
        self.requests = {"chat": 0, "info": 0, "add": 0, "delete": 0}

    def talk(self, recipient, talk, now):
        try:
            sender = talk.fields[0].decode()
            text_sender, seq_text = talk.fields[2].decode().split(" ")
            seq = int(seq_text)
        except (IndexError, ValueError, UnicodeDecodeError):
            with self.lock:
                self.torn += 1
            return
        with self.lock:
            if text_sender != sender or (sender, seq) not in self.sent_at:
                self.torn += 1
                return
            key = (sender, seq, recipient)
            self.arrived[key] = self.arrived.get(key, 0) + 1
            if self.arrived[key] == 1:
                self.latencies.append(now - self.sent_at[(sender, seq)])
            last = self.last_seq.get((sender, recipient), 0)
            if seq <= last and self.arrived[key] == 1:
                self.reordered += 1
            self.last_seq[(sender, recipient)] = max(last, seq)

    def outstanding(self):
        with self.lock:
            return sum(1 for (sender, seq), recipients in self.expected.items()
                       for r in recipients if (sender, seq, r) not in self.arrived)


class Member:
    """A logged-in client that chats and keeps its friend list busy."""

    def __init__(self, member_id, others, port, ledger, rate, rng):
        self.id = member_id
        self.others = others
        self.ledger = ledger
        self.rate = rate
        self.rng = rng
        self.seq = 0
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=REPLY_TIMEOUT)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.replies = queue.Queue()
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()
        reply = self.request(login(self.id))
        if reply is None or reply.code != RES_AUTH_OK:
            raise RuntimeError("member %s could not log in" % self.id)

    def read(self):
        pending = b""
        self.sock.settimeout(None)
        while True:
            try:
                chunk = self.sock.recv(65536)
            except OSError:
                break
            if not chunk:
                break
            now = time.monotonic()
            try:
                messages, pending = split_messages(pending + chunk)
            except StreamError:
                with self.ledger.lock:
                    self.ledger.torn += 1
                break
            for m in messages:
                if m.code == MSG_TALK:
                    self.ledger.talk(self.id, m, now)
                else:
                    self.replies.put(m)
        self.replies.put(None)

    def request(self, data):
        self.sock.sendall(data)
        try:
            return self.replies.get(timeout=REPLY_TIMEOUT)
        except queue.Empty:
            return None

    def expect(self, reply, codes):
        if reply is None:
            with self.ledger.lock:
                self.ledger.missing_replies += 1
            return False
        if reply.code not in codes:
            with self.ledger.lock:
                self.ledger.wrong_replies += 1
            return False
        return True

    def chat(self):
        self.seq += 1
        recipients = self.rng.sample(self.others, self.rng.randint(1, 3))
        text = "%s %d" % (self.id, self.seq)
        fields = []
        for i, r in enumerate(recipients):
            fields += [r, bytes([i + 1])]
        fields.append(text)
        with self.ledger.lock:
            self.ledger.sent_at[(self.id, self.seq)] = time.monotonic()
            self.ledger.expected[(self.id, self.seq)] = set(recipients)
            self.ledger.requests["chat"] += 1
        reply = self.request(message(REQ_CHAT, len(recipients), fields))
        if not self.expect(reply, (RES_ECHO,)):
            return
        if not reply.fields or reply.fields[0] != text.encode():
            with self.ledger.lock:
                self.ledger.torn += 1
            return
        unreached = [f.decode(errors="replace") for f in reply.fields[1::2]]
        with self.ledger.lock:
            for r in unreached:
                self.ledger.expected[(self.id, self.seq)].discard(r)
                self.ledger.unreached += 1

    def run(self, stop):
        interval = 1.0 / self.rate
        next_at = time.monotonic()
        try:
            while not stop.is_set():
                roll = self.rng.random()
                if roll < 0.8:
                    self.chat()
                elif roll < 0.9:
                    self.count("info")
                    self.expect(self.request(message(REQ_INFO)), (RES_FRIENDS,))
                elif roll < 0.95:
                    self.count("add")
                    self.expect(self.request(message(REQ_ADD, 0, [self.rng.choice(self.others)])),
                                (RES_ADD_OK, RES_ADD_FAIL))
                else:
                    self.count("delete")
                    self.expect(self.request(message(REQ_DELETE, 0, [self.rng.choice(self.others)])),
                                (RES_DELETE_OK, RES_DELETE_FAIL))
                next_at += interval
                pause = next_at - time.monotonic()
                if pause > 0:
                    stop.wait(pause)  # pacing, not waiting for a state
                else:
                    next_at = time.monotonic()
        except OSError:
            with self.ledger.lock:
                self.ledger.torn += 1

    def count(self, kind):
        with self.ledger.lock:
            self.ledger.requests[kind] += 1

    def close(self):
        # Shut down first: that wakes the reader's recv, and the peer sees
        # the end even while the reader still holds the socket.
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.reader.join(timeout=5)
        self.sock.close()


def churn(port, stop, rng, rate, counts, lock):
    """Clients that come and go badly: garbage, a request cut off by a
    reset, an immediate close, a half-close after a log-in attempt."""
    interval = 1.0 / rate
    valid = login("nobody", "x")
    while not stop.is_set():
        kind = rng.choice(["garbage", "reset-mid-request", "close", "half-close"])
        try:
            sock = socket.create_connection(("127.0.0.1", port), timeout=5)
            if kind == "garbage":
                sock.sendall(bytes(rng.randrange(256) for _ in range(rng.randint(1, 300))))
            elif kind == "reset-mid-request":
                sock.sendall(valid[:rng.randint(1, len(valid) - 1)])
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            elif kind == "half-close":
                sock.sendall(valid)
                sock.shutdown(socket.SHUT_WR)
            sock.close()
            with lock:
                counts[kind] = counts.get(kind, 0) + 1
        except OSError:
            with lock:
                counts["failed"] = counts.get("failed", 0) + 1
        stop.wait(interval)


def percentile(values, p):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(p / 100.0 * len(ordered)))]


def wait_until(predicate, seconds, step=0.1):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def soak(args, server, members):
    rng = random.Random(args.seed)
    ledger = Ledger()
    start_fds = server.descriptors()
    start_threads = server.status("Threads")
    start_rss = server.status("VmRSS")
    print("soak: server pid %d: %d descriptors, %d threads, %d kB resident at start" %
          (server.pid, start_fds, start_threads, start_rss), flush=True)

    clients = [Member(m, [o for o in members if o != m], server.port, ledger, args.rate,
                      random.Random(rng.random())) for m in members]
    stop = threading.Event()
    churn_counts, churn_lock = {}, threading.Lock()
    threads = [threading.Thread(target=c.run, args=(stop,)) for c in clients]
    threads += [threading.Thread(target=churn, args=(server.port, stop, random.Random(rng.random()),
                                                     args.churn_rate, churn_counts, churn_lock))
                for _ in range(args.churners)]
    for t in threads:
        t.start()

    duration = args.minutes * 60
    started = time.monotonic()
    rss_first_minute = None
    peak_fds = peak_threads = 0
    while time.monotonic() - started < duration and server.alive():
        time.sleep(1)  # sampling the server's figures once a second
        if not server.alive():
            break
        peak_fds = max(peak_fds, server.descriptors())
        peak_threads = max(peak_threads, server.status("Threads"))
        if rss_first_minute is None and time.monotonic() - started >= min(60, duration / 2):
            rss_first_minute = server.status("VmRSS")
    stop.set()
    elapsed = time.monotonic() - started
    for t in threads:
        t.join(timeout=REPLY_TIMEOUT + 5)
    if not server.alive():
        print("soak: FAILED: tav-server exited with status %d" % server.process.returncode)
        return 1
    end_rss = server.status("VmRSS")
    wait_until(lambda: ledger.outstanding() == 0, 10)
    for c in clients:
        c.close()
    settled = wait_until(lambda: server.descriptors() <= start_fds and
                         server.status("Threads") <= start_threads, 15)
    end_fds, end_threads = server.descriptors(), server.status("Threads")

    with ledger.lock:
        lost = sum(1 for (sender, seq), recipients in ledger.expected.items()
                   for r in recipients if (sender, seq, r) not in ledger.arrived)
        duplicated = sum(n - 1 for n in ledger.arrived.values() if n > 1)
        delivered = len(ledger.arrived)
        lines = len(ledger.expected)
    latencies_ms = [x * 1000 for x in ledger.latencies]
    print("soak: %.0f s, %d members at %.0f requests/s each, %d churn clients" %
          (elapsed, len(members), args.rate, args.churners))
    print("soak: requests: %s" % ", ".join("%s %d" % kv for kv in sorted(ledger.requests.items())))
    print("soak: churn connections: %s" % ", ".join("%s %d" % kv for kv in sorted(churn_counts.items())))
    print("soak: talk lines %d, deliveries %d, unreached (in the echo) %d" %
          (lines, delivered, ledger.unreached))
    print("soak: lost %d, duplicated %d, reordered %d, torn %d" %
          (lost, duplicated, ledger.reordered, ledger.torn))
    print("soak: wrong replies %d, missing replies %d" % (ledger.wrong_replies, ledger.missing_replies))
    print("soak: relay latency ms (send to arrival, as the clients see it): p50 %.2f, p90 %.2f, "
          "p99 %.2f, max %.2f; %d of %d over 35 ms" %
          (percentile(latencies_ms, 50), percentile(latencies_ms, 90), percentile(latencies_ms, 99),
           max(latencies_ms or [0]), sum(1 for x in latencies_ms if x > 35), len(latencies_ms)))
    print("soak: descriptors: start %d, peak %d, end %d%s" %
          (start_fds, peak_fds, end_fds, "" if settled else " (not back to the start within 15 s)"))
    print("soak: threads: start %d, peak %d, end %d" % (start_threads, peak_threads, end_threads))
    print("soak: resident memory kB: start %d, after the first minute %d, at the end %d; growth "
          "after the first minute %d kB" % (start_rss, rss_first_minute or 0, end_rss,
                                            end_rss - (rss_first_minute or end_rss)))
    bad = (lost or duplicated or ledger.reordered or ledger.torn or ledger.wrong_replies or
           ledger.missing_replies or not settled)
    print("soak: %s" % ("FAILED" if bad else "passed"), flush=True)
    return 1 if bad else 0


def answered_within(port, seconds):
    """Seconds until a new connection gets RES_ERROR for a bad request, or
    None. A connection attempt whose SYN met a full backlog would wait a
    second for the kernel's retry: a fresh attempt every 50 ms instead."""
    started = time.monotonic()
    deadline = started + seconds
    bad = b"X" * 32
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.05) as sock:
                sock.sendall(bad)
                sock.settimeout(max(0.05, deadline - time.monotonic()))
                data = sock.recv(100)
                if len(data) >= 16 and struct.unpack("<I", data[12:16])[0] == RES_ERROR:
                    return time.monotonic() - started
        except OSError:
            pass
        time.sleep(0.01)
    return None


def exhaust(args, server):
    start_fds = server.descriptors()
    print("exhaust: server pid %d with RLIMIT_NOFILE %d, %d descriptors at start" %
          (server.pid, args.nofile, start_fds), flush=True)
    # A few at a time, as many as the listen backlog holds, letting the
    # server take each batch: connections that find the backlog full are
    # left to the kernel's slow retries and would never reach it.
    socks = []
    batch = 4
    for i in range(args.connections):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", server.port))
        socks.append(s)
        if (i + 1) % batch == 0:
            before = server.descriptors()
            if before < args.nofile - 1:
                wait_until(lambda: server.descriptors() >= min(before + batch, args.nofile - 1), 0.5,
                           0.01)
    held = server.descriptors()
    _, writable, _ = select.select([], socks, [], 1)
    cpu_before = server.cpu_seconds()
    window = args.window
    time.sleep(window)  # measuring CPU use over a fixed window
    cpu_used = server.cpu_seconds() - cpu_before
    share = 100.0 * cpu_used / window
    up_while_exhausted = server.alive()
    closed_at = time.monotonic()
    for s in socks:
        s.close()
    # Descriptors are free once the server is back to what it held at the
    # start; from then on it must serve a new client at once.
    freed = wait_until(lambda: server.descriptors() <= start_fds, 15, 0.01)
    freed_after = time.monotonic() - closed_at
    served = answered_within(server.port, 10) if server.alive() else None
    relogin = None
    if served is not None:
        try:
            with socket.create_connection(("127.0.0.1", server.port), timeout=10) as sock:
                sock.sendall(login(args.members_list[0]))
                data = sock.recv(100)
                relogin = len(data) >= 16 and struct.unpack("<I", data[12:16])[0] == RES_AUTH_OK
        except OSError:
            relogin = False
    print("exhaust: %d connections opened, %d connected on our side; the server holds %d "
          "descriptors (limit %d)" % (len(socks), len(writable), held, args.nofile))
    with open(server.stderr_path, errors="replace") as f:
        accept_lines = [line.strip() for line in f if "accept" in line]
    print("exhaust: server up while exhausted: %s; CPU %.1f%% of a core over %.0f s; "
          "%d accept failure lines on its standard error%s" %
          ("yes" if up_while_exhausted else "NO", share, window, len(accept_lines),
           " (first: %s)" % accept_lines[0] if accept_lines else ""))
    print("exhaust: after closing them its descriptors were back to %d %s; a new client was "
          "then served in %s, and a member's log-in %s" %
          (start_fds, "in %.2f s" % freed_after if freed else "NOT within 15 s",
           "%.3f s" % served if served is not None else "NOT within 10 s",
           "succeeded" if relogin else "FAILED"))
    ok = freed and up_while_exhausted and share < 10 and served is not None and served < 1 and relogin
    print("exhaust: %s" % ("passed" if ok else "FAILED"), flush=True)
    return 0 if ok else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--server", required=True)
    parser.add_argument("--admin", required=True)
    parser.add_argument("--mode", choices=["soak", "exhaust"], default="soak")
    parser.add_argument("--minutes", type=float, default=2)
    parser.add_argument("--members", type=int, default=10)
    parser.add_argument("--rate", type=float, default=20, help="requests per second per member")
    parser.add_argument("--churners", type=int, default=4)
    parser.add_argument("--churn-rate", type=float, default=25, help="connections per second each")
    parser.add_argument("--nofile", type=int, default=64)
    parser.add_argument("--connections", type=int, default=200)
    parser.add_argument("--window", type=float, default=3, help="seconds of CPU measurement")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--work", help="folder for the server's logs (default: temporary)")
    args = parser.parse_args()

    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    db_script = os.path.join(root, "scripts", "private-db.sh")
    work = os.path.abspath(args.work) if args.work else tempfile.mkdtemp(prefix="tav-soak-")
    os.makedirs(work, exist_ok=True)
    db_dir = tempfile.mkdtemp(prefix="tav-soak-db-")
    members = ["s%02d" % i for i in range(max(args.members, 1))]
    args.members_list = members
    server = None
    try:
        subprocess.run([db_script, "start", db_dir], check=True, stdout=subprocess.DEVNULL)
        for m in members:
            subprocess.run([args.admin, "--config", os.path.join(db_dir, "admin.conf"), "add-member", m],
                           input=(password_of(m) + "\n").encode(), check=True,
                           stdout=subprocess.DEVNULL)
        server = ServerProcess(args.server, os.path.join(db_dir, "tav.conf"), work,
                               args.nofile if args.mode == "exhaust" else None)
        if args.mode == "soak":
            return soak(args, server, members)
        return exhaust(args, server)
    finally:
        if server is not None:
            server.stop()
        subprocess.run([db_script, "stop", db_dir], stdout=subprocess.DEVNULL)
        shutil.rmtree(db_dir, ignore_errors=True)
        print("logs in %s" % work)


if __name__ == "__main__":
    sys.exit(main())
