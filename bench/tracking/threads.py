"""Wake-ups and CPU per second of a process's threads over one stretch, by
thread name, the threads that start and end within it included.

    threads.py PID SECONDS

Reads /proc/PID/task/* every half second for SECONDS. A thread counts its
last reading less its first, or all of its last reading when it started
within the stretch. The blocking pool's threads live at least their
keep-alive of several seconds, so each one is read; what a thread does after
its last reading (its end) is left out.
"""
import os
import sys
import time

INTERVAL = 0.5


def read_threads(pid: str) -> dict:
    """(tid, start time) -> (name, context switches, CPU ns) of each thread."""
    found = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return found
    for tid in tids:
        base = f"/proc/{pid}/task/{tid}"
        try:
            with open(f"{base}/stat") as f:
                stat = f.read()
            with open(f"{base}/schedstat") as f:
                cpu_ns = int(f.read().split()[0])
            with open(f"{base}/status") as f:
                switches = sum(int(line.split()[1]) for line in f
                               if line.startswith(("voluntary_ctxt_switches",
                                                   "nonvoluntary_ctxt_switches")))
        except (OSError, ValueError, IndexError):
            continue  # ended while being read
        name = stat[stat.index("(") + 1:stat.rindex(")")].replace(" ", "_")
        started = stat[stat.rindex(")") + 2:].split()[19]  # field 22, start time
        found[(tid, started)] = (name, switches, cpu_ns)
    return found


def main() -> None:
    pid, seconds = sys.argv[1], float(sys.argv[2])
    first = read_threads(pid)
    last = dict(first)
    end = time.monotonic() + seconds
    while True:
        now = time.monotonic()
        if now >= end:
            break
        time.sleep(min(INTERVAL, end - now))
        last.update(read_threads(pid))
    ended = set(last) - set(read_threads(pid))
    by_name: dict = {}
    for key, (name, switches, cpu_ns) in last.items():
        _, switches0, cpu0 = first.get(key, (name, 0, 0))
        row = by_name.setdefault(name, [0, 0, 0, 0, 0])
        row[0] += switches - switches0
        row[1] += cpu_ns - cpu0
        row[2] += 1
        row[3] += key not in first
        row[4] += key in ended
    rows = sorted(by_name.items(), key=lambda kv: -kv[1][1])
    for name, (switches, cpu_ns, count, started, gone) in rows:
        if switches <= 0 and cpu_ns <= 0:
            continue
        note = ""
        if started or gone:
            note = f"   {count} threads, {started} started and {gone} ended within"
        print(f"  {name:18} {switches / seconds:7.2f} wake-ups/s "
              f"{cpu_ns / 1e3 / seconds:8.1f} us CPU/s{note}")


if __name__ == "__main__":
    main()
