#!/usr/bin/python3
"""A loopback TCP relay that adds a round-trip time, for bench/fetch.

  delay_proxy.py TARGET_PORT DELAY_MS [--conns N] [--seconds S]

Listens on 127.0.0.1 (a free port, printed on the first line of stdout),
relays each accepted connection to 127.0.0.1:TARGET_PORT and holds every
block of data DELAY_MS/2 in each direction before passing it on, so a
request and its reply cost DELAY_MS more than on plain loopback. Data is
never held longer than that: the relay sets TCP_NODELAY on both sides and
TCP_QUICKACK before every recv(), so its own sockets add no Nagle or
delayed-ACK waits. It serves at most N connections (default 1) and exits
after S seconds at the latest (default 900).
"""

import collections
import os
import socket
import sys
import threading
import time


def pump(src, dst, delay, done):
    """Reads src, and a second thread writes each block to dst once it is
    `delay` seconds old; EOF on src half-closes dst."""
    queue = collections.deque()
    cond = threading.Condition()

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
                dst.sendall(data)
        except OSError:
            pass
        finally:
            done.release()

    t = threading.Thread(target=writer, daemon=True)
    t.start()
    try:
        while True:
            src.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)
            data = src.recv(256 * 1024)
            with cond:
                queue.append((time.monotonic() + delay, data or None))
                cond.notify()
            if not data:
                return
    except OSError:
        with cond:
            queue.append((time.monotonic(), None))
            cond.notify()


def serve(client, target_port, delay):
    server = socket.create_connection(("127.0.0.1", target_port), timeout=30)
    server.settimeout(None)
    for s in (client, server):
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    done = threading.Semaphore(0)
    up = threading.Thread(target=pump, args=(client, server, delay, done), daemon=True)
    down = threading.Thread(target=pump, args=(server, client, delay, done), daemon=True)
    up.start()
    down.start()
    done.acquire()
    done.acquire()
    client.close()
    server.close()


def main(argv):
    conns, seconds = 1, 900.0
    args = list(argv)
    if "--conns" in args:
        i = args.index("--conns")
        conns = int(args[i + 1])
        del args[i:i + 2]
    if "--seconds" in args:
        i = args.index("--seconds")
        seconds = float(args[i + 1])
        del args[i:i + 2]
    target_port, delay = int(args[0]), float(args[1]) / 2000.0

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
        t = threading.Thread(target=serve, args=(client, target_port, delay), daemon=True)
        t.start()
        workers.append(t)
    lsock.close()
    for t in workers:
        t.join()


if __name__ == "__main__":
    main(sys.argv[1:])
