"""leafnode and sn as news servers on loopback, fed from a private INN.

    import other_servers
    upstream = other_servers.Upstream(tmpdir)           # a private INN
    upstream.newgroup("test.a"); upstream.inject(article_bytes, ...)
    server = other_servers.Leafnode(tmpdir, upstream)   # or other_servers.Sn
    server.add_groups("test.a", ...); server.feed()
    port = server.start()                               # 127.0.0.1:port
    ...
    server.stop(); upstream.stop()

Neither package may be installed beside inn2 (they conflict), so their
.deb files are fetched with `apt-get download` into a cache directory
($NEWSKIT_DEB_CACHE, default ~/.cache/newskit/debs), unpacked there with
`dpkg -x`, and the binaries are run from there. leafnode has its config
directory and spool compiled in (/etc/news, /var/spool/news): it runs in
a private mount namespace (`unshare -m`) with directories of the test
bind-mounted over both, so INN's own /etc/news is never touched. Both
servers run as user news (setpriv) and serve one connection each: an
acceptor process (this file run as `other_servers.py accept ...`) listens
on a free loopback port and forks the server for every connection, with
the socket as its standard input and output.

With record=True the acceptor keeps a transcript of every connection
(server.transcripts(): one list of "C: line" / "S: line" strings per
connection), so that a test can check what the client sent.

Every constructor raises Unavailable (a unittest.SkipTest) when this
machine cannot run the servers: not root, no mount namespaces, no INN, or
the packages cannot be downloaded.

Run directly, `other_servers.py fetch` only makes sure that the packages
are in the cache.
"""

import contextlib
import fcntl
import glob
import os
import pwd
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
INN_INSTANCE = os.path.join(SOURCE, "tests", "inn", "inn-instance")
PACKAGES = ("leafnode", "sn")
# leafnode refuses host names under .invalid, .example, .test and the like;
# the name is only written into headers, never looked up.
LEAFNODE_HOST = "leafnode.newskit-test.org"
WAIT = 30.0


class Unavailable(unittest.SkipTest):
    """This machine cannot run the other servers; the message says why."""


def note(msg):
    print("other_servers: " + msg, file=sys.stderr, flush=True)


# ---------------------------------------------------------------- packages

def cache_dir():
    return os.environ.get("NEWSKIT_DEB_CACHE") or os.path.join(
        os.path.expanduser("~"), ".cache", "newskit", "debs")


@contextlib.contextmanager
def _locked(path):
    fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o644)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        yield
    finally:
        os.close(fd)


def _download(cache, names):
    """apt-get download NAMES into cache; once more after an apt-get update
    when the package lists are missing or stale."""
    note("downloading %s (apt-get download) into %s" % (" ".join(names), cache))
    work = tempfile.mkdtemp(prefix="debs-", dir=cache)
    try:
        # apt's download user must be able to write there.
        os.chmod(work, 0o777)
        for attempt in (1, 2):
            r = subprocess.run(["apt-get", "-q", "download", *names], cwd=work,
                               stdin=subprocess.DEVNULL, capture_output=True, text=True,
                               timeout=300)
            if r.returncode == 0:
                break
            if attempt == 1:
                note("apt-get download failed; trying again after apt-get update")
                subprocess.run(["apt-get", "-q", "update"], stdin=subprocess.DEVNULL,
                               capture_output=True, timeout=600)
        else:
            raise Unavailable("cannot download %s: %s" % (
                " ".join(names), (r.stderr or r.stdout).strip().splitlines()[-1:]))
        for deb in glob.glob(os.path.join(work, "*.deb")):
            os.replace(deb, os.path.join(cache, os.path.basename(deb)))
    finally:
        shutil.rmtree(work, ignore_errors=True)


def package_root(name):
    """The directory where package NAME is unpacked (usr/sbin/... below it),
    downloaded and unpacked first when it is not in the cache."""
    cache = cache_dir()
    try:
        os.makedirs(cache, exist_ok=True)
    except OSError as e:
        raise Unavailable("cannot make the package cache %s: %s" % (cache, e))
    with _locked(os.path.join(cache, ".lock")):
        debs = sorted(glob.glob(os.path.join(cache, name + "_*.deb")))
        if not debs:
            if not shutil.which("apt-get"):
                raise Unavailable("%s is not in %s and there is no apt-get" % (name, cache))
            _download(cache, [n for n in PACKAGES
                              if not glob.glob(os.path.join(cache, n + "_*.deb"))])
            debs = sorted(glob.glob(os.path.join(cache, name + "_*.deb")))
            if not debs:
                raise Unavailable("apt-get download gave no %s package" % name)
        deb = debs[-1]
        root = deb[:-len(".deb")]
        if not os.path.isdir(root):
            part = root + ".part"
            shutil.rmtree(part, ignore_errors=True)
            r = subprocess.run(["dpkg", "-x", deb, part], capture_output=True, text=True)
            if r.returncode != 0:
                raise Unavailable("dpkg -x %s failed: %s" % (deb, r.stderr.strip()))
            os.rename(part, root)
        return root


# ---------------------------------------------------------------- the machine

def news_ids():
    try:
        pw = pwd.getpwnam("news")
    except KeyError:
        raise Unavailable("there is no `news` account (install inn2)")
    return pw.pw_uid, pw.pw_gid


def as_news(*command):
    return ["setpriv", "--reuid=news", "--regid=news", "--clear-groups", *command]


_namespaces_work = None


def require_machine():
    global _namespaces_work
    if os.geteuid() != 0:
        raise Unavailable("the servers run as user news in a mount namespace: needs root")
    for tool in ("unshare", "setpriv", "dpkg"):
        if not shutil.which(tool):
            raise Unavailable("%s is missing" % tool)
    if not os.access(INN_INSTANCE, os.X_OK) or not os.path.exists("/usr/lib/news/bin/innd"):
        raise Unavailable("INN (inn2) is not installed: no upstream server")
    news_ids()
    if _namespaces_work is None:
        r = subprocess.run(["unshare", "-m", "true"], capture_output=True, text=True)
        _namespaces_work = r.returncode == 0
        if not _namespaces_work:
            note("unshare -m fails: " + r.stderr.strip())
    if not _namespaces_work:
        raise Unavailable("this machine has no private mount namespaces (unshare -m fails)")


def free_dir(path):
    """Makes PATH (when missing) and lets news search it: INN and the
    servers run as news. Its parents must be searchable already."""
    os.makedirs(path, exist_ok=True)
    os.chmod(path, 0o755)


def chown_tree(path):
    uid, gid = news_ids()
    for root, dirs, files in os.walk(path):
        os.chown(root, uid, gid)
        for name in dirs + files:
            os.lchown(os.path.join(root, name), uid, gid)


# ---------------------------------------------------------------- upstream INN

class Upstream:
    """A private INN (tests/inn/inn-instance) that feeds the other servers."""

    def __init__(self, parent):
        require_machine()
        free_dir(parent)
        self.dir = os.path.join(parent, "inn")
        self.port = int(self.tool("start", self.dir).strip())
        # A watcher in a session of its own stops this INN when the pipe to
        # it closes: at stop(), or when this process was killed.
        self.watcher = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "watch", self.dir],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)

    def tool(self, *args, data=None):
        r = subprocess.run([INN_INSTANCE, *args], input=data, capture_output=True,
                           timeout=180, stdin=None if data is not None else subprocess.DEVNULL)
        if r.returncode != 0:
            raise AssertionError("inn-instance %s failed:\n%s" % (
                " ".join(args), r.stderr.decode(errors="replace")))
        return r.stdout.decode(errors="replace")

    def newgroup(self, *groups):
        for group in groups:
            self.tool("newgroup", self.dir, group)

    def inject(self, *articles):
        """Feeds articles (bytes, LF line ends, with their headers) into INN."""
        batch = b"".join(b"#! rnews %d\n" % len(a) + a for a in articles)
        self.tool("inject", self.dir, "-", data=batch)

    def nntp(self, *commands):
        return self.tool("nntp", self.dir, *commands).split("\n")

    def stop(self):
        self.watcher.stdin.close()
        self.watcher.wait(120)


def watch_main(inn_dir):
    """Waits for standard input to close, then stops the INN in inn_dir."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGHUP, signal.SIG_IGN)
    while os.read(0, 4096):
        pass
    subprocess.run([INN_INSTANCE, "stop", inn_dir], capture_output=True,
                   stdin=subprocess.DEVNULL, timeout=120)


# ---------------------------------------------------------------- the servers

class Server:
    """What leafnode and sn share: a directory of their own, the acceptor."""

    name = None

    def __init__(self, parent, upstream, record=False):
        require_machine()
        self.upstream = upstream
        self.dir = os.path.join(parent, self.name)
        free_dir(parent)
        free_dir(self.dir)
        # A copy of the programs that news can reach wherever the cache is.
        self.pkg = os.path.join(self.dir, "pkg")
        shutil.copytree(os.path.join(package_root(self.name), "usr", "sbin"),
                        os.path.join(self.pkg, "usr", "sbin"), symlinks=True)
        self.record_dir = os.path.join(self.dir, "transcripts") if record else None
        self.acceptor = None
        self.port = None
        self.groups = []

    def bin(self, name):
        return os.path.join(self.pkg, "usr", "sbin", name)

    def run(self, *command, timeout=60):
        """Runs one of the server's programs as it runs itself; returns its output."""
        r = subprocess.run(self.wrap(list(command)), cwd=self.dir, env=self.env(),
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
        if r.returncode != 0:
            raise AssertionError("%s failed (%d):\n%s%s" % (
                " ".join(command), r.returncode, r.stdout.decode(errors="replace"),
                r.stderr.decode(errors="replace")))
        return r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace")

    def env(self):
        return {"PATH": os.path.dirname(self.bin("x")) + ":/usr/sbin:/usr/bin:/sbin:/bin",
                "LANG": "C", "HOME": self.dir}

    def wrap(self, command):
        return command

    def server_command(self):
        raise NotImplementedError

    def start(self):
        """Starts the acceptor; returns the port on 127.0.0.1."""
        argv = [sys.executable, os.path.abspath(__file__), "accept",
                "--log", os.path.join(self.dir, "server.err")]
        if self.record_dir:
            os.makedirs(self.record_dir, exist_ok=True)
            argv += ["--record", self.record_dir]
        argv += ["--", *self.server_command()]
        # Its standard input is a pipe that is never written: when it closes
        # (this process ended, however), the acceptor ends too.
        self.acceptor = subprocess.Popen(self.wrap(argv), cwd=self.dir, env=self.env(),
                                         stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        ready, _, _ = select.select([self.acceptor.stdout], [], [], WAIT)
        line = self.acceptor.stdout.readline() if ready else b""
        if not line.strip().isdigit():
            self.stop()
            raise AssertionError("the %s acceptor did not start" % self.name)
        self.port = int(line)
        return self.port

    def stop(self):
        if self.acceptor is not None:
            if self.acceptor.poll() is None:
                self.acceptor.terminate()
            try:
                self.acceptor.wait(10)
            except subprocess.TimeoutExpired:
                self.acceptor.kill()
                self.acceptor.wait()
            self.acceptor.stdin.close()
            self.acceptor.stdout.close()
            self.acceptor = None

    def transcripts(self):
        """Every recorded connection, oldest first: lists of "C: ..."/"S: ..." lines."""
        out = []
        names = sorted(os.listdir(self.record_dir), key=lambda n: int(n.split(".")[0]))
        for name in names:
            with open(os.path.join(self.record_dir, name), encoding="latin-1") as f:
                out.append(f.read().splitlines())
        return out

    def clear_transcripts(self):
        for name in os.listdir(self.record_dir):
            os.unlink(os.path.join(self.record_dir, name))

    def sent(self):
        """The client's lines of every recorded connection, in one list."""
        return [line[3:] for t in self.transcripts() for line in t if line.startswith("C: ")]

    def nntp(self, *commands):
        """One connection: the greeting, then each command's status line
        (and its text up to "." for the multi-line replies)."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=20) as sock:
            f = sock.makefile("rb")
            out = [f.readline().decode("latin-1").rstrip("\r\n")]
            for command in commands:
                sock.sendall(command.encode("latin-1") + b"\r\n")
                status = f.readline().decode("latin-1").rstrip("\r\n")
                out.append(status)
                word = command.split()[0].upper()
                multi = {"ARTICLE": "220", "HEAD": "221", "BODY": "222", "XOVER": "224",
                         "LIST": "215", "NEWGROUPS": "231", "NEWNEWS": "230"}
                if multi.get(word) == status[:3]:
                    while True:
                        line = f.readline().decode("latin-1").rstrip("\r\n")
                        if line in (".", ""):
                            break
                        out.append(line)
            sock.sendall(b"QUIT\r\n")
        return out

    def article(self, message_id):
        """The article as this server sends it, dot-stuffing undone, LF line ends."""
        return harness.fetch_article(self.port, message_id)


class Leafnode(Server):
    """leafnode: first real article 2 (a group's article 1 is a placeholder
    while it is empty), XOVER of an empty range is 420."""

    name = "leafnode"

    def __init__(self, parent, upstream, record=False):
        for path in ("/etc/news", "/var/spool/news"):
            if not os.path.isdir(path):
                raise Unavailable("%s is missing: nothing to mount leafnode's own over" % path)
        super().__init__(parent, upstream, record)
        self.etc = os.path.join(self.dir, "etc")
        self.spool = os.path.join(self.dir, "spool")
        os.makedirs(os.path.join(self.etc, "leafnode"))
        for sub in ("failed.postings", "interesting.groups", "leaf.node", "out.going",
                    "temp.files"):
            os.makedirs(os.path.join(self.spool, sub))
        for n in range(1000):
            os.makedirs(os.path.join(self.spool, "message.id", "%03d" % n))
        config = os.path.join(self.etc, "leafnode", "config")
        with open(config, "w") as f:
            f.write("server = 127.0.0.1\nport = %d\nhostname = %s\nexpire = 20\n"
                    % (upstream.port, LEAFNODE_HOST))
        chown_tree(self.spool)
        os.chown(config, 0, news_ids()[1])
        os.chmod(config, 0o640)

    def wrap(self, command):
        # The bind mounts exist only in this namespace (propagation private).
        script = ('mount --bind "$1" /etc/news && mount --bind "$2" /var/spool/news && '
                  'shift 2 && exec "$@"')
        return ["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh",
                self.etc, self.spool, *command]

    def server_command(self):
        return as_news(self.bin("leafnode"))

    def add_groups(self, *groups):
        """Marks groups as read, so that the next feed fetches them."""
        for group in groups:
            path = os.path.join(self.spool, "interesting.groups", group)
            open(path, "a").close()
            chown_tree(path)
            self.groups.append(group)

    def feed(self):
        """One fetchnews run: sends what was posted, fetches what is new."""
        return self.run(*as_news(self.bin("fetchnews"), "-w", "-n"))


class Sn(Server):
    """sn: articles from 10, an empty group is 211 0 0 0, NEWGROUPS lines
    are group low high. Its feed (snget) takes a group that holds exactly
    one article upstream (211 1 1 1) for an empty one and fetches nothing
    from it, and it fetches before it sends: a post reaches INN at the
    next feed and is on sn itself after the one after that."""

    name = "sn"

    def __init__(self, parent, upstream, record=False):
        super().__init__(parent, upstream, record)
        self.root = os.path.join(self.dir, "root")
        os.makedirs(self.root)
        # snntpd runs $SNROOT/.SNPOST for a POST: the package's script, with
        # its programs taken from here.
        with open(self.bin("SNPOST")) as f:
            script = f.read()
        post = os.path.join(self.root, ".SNPOST")
        with open(post, "w") as f:
            f.write(script.replace("#!/bin/bash\n", "#!/bin/bash\nPATH=%s:$PATH\n"
                                   % os.path.dirname(self.bin("x")), 1))
        os.chmod(post, 0o755)
        chown_tree(self.root)
        self.run(*as_news(self.bin("snprimedb"), "-i"))

    def env(self):
        env = super().env()
        env["SNROOT"] = self.root
        return env

    def server_command(self):
        return as_news("env", "POSTING_OK=1", self.bin("snntpd.bin"))

    def add_groups(self, *groups):
        for group in groups:
            self.run(*as_news(self.bin("snnewgroup"), group, "127.0.0.1",
                              str(self.upstream.port)))
            self.groups.append(group)

    def feed(self):
        """One snget run (one connection at a time: in parallel it stores a
        crosspost twice): sends what was posted, fetches what is new."""
        return self.run(*as_news(self.bin("snget"), "-p", "1"))


# ---------------------------------------------------------------- acceptor

def _relay(client, server, log):
    """Passes bytes both ways until either side closes; logs whole lines."""
    pending = {client: b"", server: b""}
    tag = {client: b"C: ", server: b"S: "}
    other = {client: server, server: client}
    open_ends = {client, server}
    while open_ends == {client, server}:
        ready, _, _ = select.select(list(open_ends), [], [])
        for end in ready:
            data = end.recv(65536)
            if not data:
                open_ends.discard(end)
                break
            with contextlib.suppress(OSError):
                other[end].sendall(data)
            pending[end] += data
            *lines, pending[end] = pending[end].split(b"\n")
            for line in lines:
                log.write(tag[end] + line.rstrip(b"\r") + b"\n")
            log.flush()
    for end in (client, server):
        if pending[end]:
            log.write(tag[end] + pending[end] + b" [no line end]\n")
    log.flush()


def _serve(conn, command, log_path, record_path):
    err = os.open(log_path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    if record_path is None:
        os.dup2(conn.fileno(), 0)
        os.dup2(conn.fileno(), 1)
        os.dup2(err, 2)
        os.execvp(command[0], command)
    # A loopback TCP pair, not a socketpair: leafnode serves only peers with
    # a local IP address.
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as pair:
        pair.bind(("127.0.0.1", 0))
        pair.listen(1)
        ours = socket.create_connection(pair.getsockname())
        theirs, _ = pair.accept()
    pid = os.fork()
    if pid == 0:
        ours.close()
        conn.close()
        os.dup2(theirs.fileno(), 0)
        os.dup2(theirs.fileno(), 1)
        os.dup2(err, 2)
        os.execvp(command[0], command)
    theirs.close()
    with open(record_path, "wb") as log:
        _relay(conn, ours, log)
    conn.close()
    ours.close()
    os.waitpid(pid, 0)


def accept_main(argv):
    import argparse
    p = argparse.ArgumentParser(prog="other_servers.py accept")
    p.add_argument("--log", required=True)
    p.add_argument("--record")
    p.add_argument("command", nargs="+")
    args = p.parse_args(argv)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    children = set()

    def finish(*_):
        for pid in children:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGTERM)
        os._exit(0)

    signal.signal(signal.SIGTERM, finish)
    signal.signal(signal.SIGINT, finish)
    print(listener.getsockname()[1], flush=True)
    count = 0
    while True:
        ready, _, _ = select.select([listener, sys.stdin], [], [])
        if sys.stdin in ready:
            finish()
        conn, _ = listener.accept()
        count += 1
        record = os.path.join(args.record, "%d.log" % count) if args.record else None
        pid = os.fork()
        if pid == 0:
            signal.signal(signal.SIGTERM, signal.SIG_DFL)
            signal.signal(signal.SIGINT, signal.SIG_DFL)
            listener.close()
            # Not os.close(0): the descriptors _serve opens would take it.
            null = os.open(os.devnull, os.O_RDONLY)
            os.dup2(null, 0)
            os.close(null)
            try:
                _serve(conn, args.command, args.log, record)
            finally:
                os._exit(0)
        conn.close()
        children.add(pid)
        while children:
            try:
                done, _ = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                break
            if not done:
                break
            children.discard(done)


if __name__ == "__main__":
    if sys.argv[1:2] == ["accept"]:
        accept_main(sys.argv[2:])
    elif sys.argv[1:2] == ["watch"] and len(sys.argv) == 3:
        watch_main(sys.argv[2])
    elif sys.argv[1:] == ["fetch"]:
        try:
            for name in PACKAGES:
                print(package_root(name))
        except Unavailable as e:
            sys.exit("other_servers: %s" % e)
    else:
        sys.exit(__doc__)
