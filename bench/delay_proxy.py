#!/usr/bin/python3
"""A loopback TCP relay that adds a round-trip time, and can limit the
bandwidth, for bench/fetch.

  delay_proxy.py TARGET_PORT DELAY_MS [--conns N] [--seconds S]
                 [--rate BYTES_PER_S] [--burst BYTES] [--count]

Listens on 127.0.0.1 (a free port, printed on the first line of stdout),
relays each accepted connection to 127.0.0.1:TARGET_PORT and holds every
block of data DELAY_MS/2 in each direction before passing it on, so a
request and its reply cost DELAY_MS more than on plain loopback. Data is
never held longer than that: the relay sets TCP_NODELAY on both sides and
TCP_QUICKACK before every recv(), so its own sockets add no Nagle or
delayed-ACK waits. It serves at most N connections (default 1) and exits
after S seconds at the latest (default 900).

With --rate, each direction of each connection is also a link of that many
bytes per second: a token bucket of --burst bytes (default 1/100 of a
second's worth, at least 1500) lets data out no faster than that, in
pieces of at most the bucket's size, after the delay. Then the relay reads
no more than about 64 kB ahead of what it let out, so the sender feels the
narrow link through TCP's flow control instead of filling the relay's
memory. With --count, once every connection ended, a last line on stdout
gives the bytes that went through: "bytes up=N down=M" (up: from the
clients to the target; down: back).
"""

import collections
import os
import socket
import sys
import threading
import time

QUEUE_LIMIT = 64 * 1024  # bytes read ahead of the rate limit

totals = {"up": 0, "down": 0}
totals_lock = threading.Lock()


class Bucket:
    """A token bucket: take(n) returns once n bytes may go out."""

    def __init__(self, rate, burst):
        self.rate = float(rate)
        self.burst = float(burst)
        self.tokens = self.burst
        self.stamp = time.monotonic()

    def take(self, n):
        while True:
            now = time.monotonic()
            self.tokens = min(self.burst, self.tokens + (now - self.stamp) * self.rate)
            self.stamp = now
            if self.tokens >= n:
                self.tokens -= n
                return
            time.sleep((n - self.tokens) / self.rate)


def pump(src, dst, delay, done, direction, bucket=None):
    """Reads src, and a second thread writes each block to dst once it is
    `delay` seconds old (and, with a bucket, as fast as that lets it); EOF
    on src half-closes dst."""
    queue = collections.deque()
    cond = threading.Condition()
    queued = [0]  # bytes in the queue, when rate-limited

    def writer():
        try:
            while True:
                with cond:
                    while not queue:
                        cond.wait()
                    due, data = queue.popleft()
                wait = due - time.monotonic()
                if wait > 0:
                    time.sleep(wait)
                if data is None:
                    dst.shutdown(socket.SHUT_WR)
                    return
                if bucket is None:
                    dst.sendall(data)
                else:
                    piece = max(1, int(bucket.burst))
                    view = memoryview(data)
                    for i in range(0, len(data), piece):
                        chunk = view[i:i + piece]
                        bucket.take(len(chunk))
                        dst.sendall(chunk)
                    with cond:
                        queued[0] -= len(data)
                        cond.notify_all()
                with totals_lock:
                    totals[direction] += len(data)
        except OSError:
            pass
        finally:
            done.release()

    t = threading.Thread(target=writer, daemon=True)
    t.start()
    try:
        while True:
            if bucket is not None:
                with cond:
                    while queued[0] >= QUEUE_LIMIT:
                        cond.wait()
            src.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)
            data = src.recv(256 * 1024 if bucket is None else QUEUE_LIMIT)
            with cond:
                queue.append((time.monotonic() + delay, data or None))
                if bucket is not None and data:
                    queued[0] += len(data)
                cond.notify_all()
            if not data:
                return
    except OSError:
        with cond:
            queue.append((time.monotonic(), None))
            cond.notify_all()


def serve(client, target_port, delay, rate, burst):
    server = socket.create_connection(("127.0.0.1", target_port), timeout=30)
    server.settimeout(None)
    for s in (client, server):
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    done = threading.Semaphore(0)
    buckets = [Bucket(rate, burst) if rate else None for _ in range(2)]
    up = threading.Thread(target=pump, args=(client, server, delay, done, "up", buckets[0]),
                          daemon=True)
    down = threading.Thread(target=pump, args=(server, client, delay, done, "down", buckets[1]),
                            daemon=True)
    up.start()
    down.start()
    done.acquire()
    done.acquire()
    client.close()
    server.close()


def take_option(args, name, convert, default):
    if name not in args:
        return default
    i = args.index(name)
    value = convert(args[i + 1])
    del args[i:i + 2]
    return value


def main(argv):
    args = list(argv)
    conns = take_option(args, "--conns", int, 1)
    seconds = take_option(args, "--seconds", float, 900.0)
    rate = take_option(args, "--rate", float, 0.0)
    burst = take_option(args, "--burst", float, 0.0)
    count = "--count" in args
    if count:
        args.remove("--count")
    target_port, delay = int(args[0]), float(args[1]) / 2000.0
    if rate > 0 and burst <= 0:
        burst = max(1500.0, rate / 100)

    # Bounded in time whatever happens to the connections.
    killer = threading.Timer(seconds, lambda: os._exit(3))
    killer.daemon = True
    killer.start()

    lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(4)
    print(lsock.getsockname()[1], flush=True)
    workers = []
    for _ in range(conns):
        client, _addr = lsock.accept()
        t = threading.Thread(target=serve, args=(client, target_port, delay, rate, burst),
                             daemon=True)
        t.start()
        workers.append(t)
    lsock.close()
    for t in workers:
        t.join()
    if count:
        with totals_lock:
            print(f"bytes up={totals['up']} down={totals['down']}", flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
