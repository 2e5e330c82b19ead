"""What the benchmark drivers (bench/run, bench/run-server, bench/run-tls,
bench/run-congestion) share: the processes a run starts and stops, reading
their output with a time limit, free UDP ports, the Release build of the
tree, system call counts from strace, medians and tables, and the run's
results on disk.

A driver imports it from its own folder:

    sys.path.insert(0, str(Path(__file__).resolve().parent))
    import benchlib
"""

import ctypes
import json
import os
import random
import resource
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)

# `stdout` for Processes.start: standard output to the log as well.
LOG = "log"

# What the load tools count against a clean run.
INTEGRITY = ("lost", "duplicates", "reordered", "corrupt", "truncated",
             "misrouted")


class BenchError(Exception):
    pass


def note(text):
    print(text, file=sys.stderr, flush=True)


# ---------------------------------------------------------------- processes

class Processes:
    """Every process a run starts, to stop them all at the end.

    `pin` places them: None leaves them where the system puts them, a CPU
    number puts every process there, and a dict gives each role its CPU
    ({"subject": 3, "other": 2}). Every process dies with the runner,
    whatever ends it, runs at `nice`, and with `open_files` may open as many
    descriptors as the hard limit allows. Each logs to `logs`/NAME.log."""

    def __init__(self, logs, pin=None, nice=0, open_files=False,
                 stop_wait=5.0):
        self.logs = Path(logs)
        self.pin = pin
        self.nice = nice
        self.open_files = open_files
        self.stop_wait = stop_wait
        self.running = []

    def cpu(self, role=None):
        if self.pin is None or isinstance(self.pin, int):
            return self.pin
        return self.pin[role]

    def setup_child(self, role=None):
        cpu = self.cpu(role)
        nice = self.nice
        open_files = self.open_files

        def setup():
            # Dies with the runner, whatever ends it.
            _libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
            if cpu is not None:
                os.sched_setaffinity(0, {cpu})
            if nice:
                os.nice(nice)
            if open_files:
                _soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
                resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        return setup

    def start(self, name, argv, role=None, stdout=subprocess.DEVNULL,
              stderr=None, env=None, new_session=False):
        """A long-lived process; its standard error goes to its log unless
        `stderr` says otherwise, and so does its standard output with
        stdout=LOG. In a new session, a Ctrl-C reaches the runner alone,
        which then stops everything in order."""
        log_path = self.logs / f"{name}.log"
        with open(log_path, "ab") as log:
            if stdout == LOG:
                stdout, stderr = log, subprocess.STDOUT
            proc = subprocess.Popen(
                [str(a) for a in argv], stdin=subprocess.DEVNULL,
                stdout=stdout, stderr=stderr or log, env=env,
                start_new_session=new_session,
                preexec_fn=self.setup_child(role))
        proc.bench_name = name
        proc.bench_log = log_path
        self.running.append(proc)
        return proc

    def stop(self, proc, sig=signal.SIGTERM, wait=None):
        """`sig`, SIGKILL after `wait`; its exit status."""
        if proc.poll() is None:
            proc.send_signal(sig)
            try:
                proc.wait(timeout=self.stop_wait if wait is None else wait)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        for pipe in (proc.stdout, proc.stderr):
            if pipe:
                pipe.close()
        if proc in self.running:
            self.running.remove(proc)
        return proc.returncode

    def stop_all(self):
        for proc in list(reversed(self.running)):
            self.stop(proc)

    def run(self, argv, timeout, role=None):
        """Runs a short-lived tool to its end; killed if it overruns."""
        try:
            return subprocess.run([str(a) for a in argv],
                                  stdin=subprocess.DEVNULL,
                                  capture_output=True, text=True,
                                  timeout=timeout,
                                  preexec_fn=self.setup_child(role))
        except subprocess.TimeoutExpired:
            raise BenchError(f"{Path(str(argv[0])).name} ran over {timeout} s")


def log_tail(path, lines=15):
    """The last lines of a log, indented, for an error message."""
    try:
        text = Path(path).read_text(errors="replace").splitlines()
    except OSError:
        return ""
    return "\n".join("    " + line for line in text[-lines:])


class LineReader:
    """Reads a child's pipe (its standard output unless told) line by line,
    with a time limit; every line read is copied to `copy_to` if given."""

    def __init__(self, proc, pipe=None, copy_to=None):
        self.proc = proc
        self.pipe = pipe or proc.stdout
        self.buffer = b""
        self.copy_to = copy_to
        os.set_blocking(self.pipe.fileno(), False)

    def wait_for(self, predicate, timeout, what):
        deadline = time.monotonic() + timeout
        while True:
            while b"\n" in self.buffer:
                line, self.buffer = self.buffer.split(b"\n", 1)
                text = line.decode(errors="replace")
                if self.copy_to:
                    with open(self.copy_to, "a") as f:
                        f.write(text + "\n")
                if predicate(text):
                    return text
            left = deadline - time.monotonic()
            if left <= 0:
                raise BenchError(f"{self.proc.bench_name}: no {what} within "
                                 f"{timeout:.0f} s\n"
                                 f"{log_tail(self.proc.bench_log)}")
            ready, _, _ = select.select([self.pipe], [], [], min(left, 0.1))
            if ready:
                chunk = self.pipe.read()
                if chunk:
                    self.buffer += chunk
                    continue
            # Nothing more to read: an ended process says nothing more.
            if self.proc.poll() is not None:
                raise BenchError(f"{self.proc.bench_name} ended (status "
                                 f"{self.proc.returncode}) before {what}\n"
                                 f"{log_tail(self.proc.bench_log)}")


def interrupt_on_signals():
    """Ctrl-C, SIGTERM and SIGHUP raise KeyboardInterrupt, so that the run
    unwinds through its finally and stops what it started."""
    def on_signal(signum, _frame):
        raise KeyboardInterrupt
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, on_signal)


def ignore_signals():
    """Nothing interrupts the clean-up."""
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, signal.SIG_IGN)


def free_udp_pair(lowest=20000, highest=60000):
    """A port P in [lowest, highest] such that P and P + 1 are both free
    for UDP on loopback now."""
    for _ in range(200):
        port = random.randint(lowest, highest)
        socks = []
        try:
            for p in (port, port + 1):
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                socks.append(s)
                s.bind(("127.0.0.1", p))
            return port
        except OSError:
            continue
        finally:
            for s in socks:
                s.close()
    raise BenchError("no free pair of UDP ports on loopback")


# ---------------------------------------------------------------- build

def run_setup(test=False, env=None):
    """Installs what the build needs (scripts/setup; --test: the test
    tools, strace among them)."""
    subprocess.run([ROOT / "scripts" / "setup", *(["--test"] if test else [])],
                   check=True, stdout=sys.stderr, env=env)


def cmake_build(build_dir, targets, jobs, *defs):
    """Configures `build_dir` as a Release build without the tests, with
    `defs`, and builds `targets` in it."""
    subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=Release",
                    "-DVELMORA_BUILD_TESTS=OFF", *defs],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "-j", str(jobs),
                    "--target", *targets], check=True, stdout=sys.stderr)


def require_built(paths):
    """Each of `paths` is there, or the run ends saying which is not."""
    for path in paths:
        if not Path(path).exists():
            raise BenchError(f"missing {path}: build it, or drop --no-build")


# ---------------------------------------------------------------- strace

def strace_attached(log_path, tasks):
    """Whether strace (its log at `log_path`) holds every one of `tasks`
    threads: it says "Process N attached with M threads", or "Process N
    attached" for each thread it takes."""
    text = Path(log_path).read_text(errors="replace")
    return "attached with" in text or text.count("attached") >= tasks


def strace_summary(path):
    """The calls of an `strace -c` summary by name, and their total (None
    when there is no summary)."""
    calls, total = {}, None
    for line in Path(path).read_text().splitlines():
        fields = line.split()
        if len(fields) < 5 or not fields[0][0].isdigit():
            continue
        if fields[-1] == "total":
            total = int(fields[3])
        else:
            calls[fields[-1]] = int(fields[3])
    return calls, total


# ---------------------------------------------------------------- figures

def median(values):
    """The median of the values that are there (None: none are)."""
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def integrity(reports):
    """The load tool's integrity counts summed over `reports`."""
    return {k: sum(r[k] for r in reports) for k in INTEGRITY}


def table(rows, header, align=None, rule=False):
    """Rows under a header, in columns two spaces apart. `align` has an "l"
    or an "r" per column; by default the first column is left-aligned and
    the others right-aligned. With `rule`, a line of dashes under the
    header."""
    align = align or "l" + "r" * (len(header) - 1)
    widths = [max(len(str(r[i])) for r in rows + [header])
              for i in range(len(header))]
    lines = []
    for n, r in enumerate([header] + rows):
        cells = [str(c).ljust(w) if a == "l" else str(c).rjust(w)
                 for c, w, a in zip(r, widths, align)]
        lines.append("  ".join(cells).rstrip())
        if n == 0 and rule:
            lines.append("  ".join("-" * w for w in widths))
    return "\n".join(lines)


# ---------------------------------------------------------------- results

def fresh_dir(path):
    """`path` emptied of an earlier run's files."""
    if path.exists():
        shutil.rmtree(path)
    path.mkdir(parents=True)


def write_results(logs, raw, text, started=None):
    """The raw figures (results.json) and the table (table.txt) in `logs`;
    the table on standard output, and with `started`, how long the run took
    on standard error."""
    (logs / "results.json").write_text(json.dumps(raw, indent=1))
    (logs / "table.txt").write_text(text + "\n")
    print(text)
    if started is not None:
        note(f"\n{time.monotonic() - started:.0f} s; logs and raw figures in "
             f"{logs.relative_to(ROOT)}/")
