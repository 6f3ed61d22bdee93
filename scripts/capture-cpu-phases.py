#!/usr/bin/env python3
"""capture-cpu-phases.py MIB: reads what `logbench cpu` prints on standard
input ("PHASE pipe" or "PHASE capture" before each run, "END <MB/s>" after
it) and meanwhile charges the CPU every process takes to the phase that is
running: the server (logbench.exe write), the capturing side (logbench.exe
cpu: the capture's readers and writers, or the bare pipe's reader) and
Wine's server, and how much of the machine's CPUs stood idle. Prints, for
each phase, the throughput of each run, the CPU seconds per GB of the
server's bytes and the idle share. Where the bare pipe and the capture leave
the CPUs as idle, their throughputs go as the inverse of their CPU per GB."""
import os, sys, threading, time

mib = int(sys.argv[1])
hz = os.sysconf("SC_CLK_TCK")
KINDS = ("server", "capturing side", "Wine server")

def kind_of(cmdline):
    if "wineserver" in cmdline:
        return "Wine server"
    if "logbench.exe write" in cmdline:
        return "server"
    if "logbench.exe cpu" in cmdline:
        return "capturing side"
    return None

def cpu_now():
    """{(pid, kind): CPU ticks so far} of the processes watched, and the
    machine busy and idle ticks."""
    seen = {}
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                kind = kind_of(f.read().replace(b"\0", b" ").decode("latin-1"))
            if kind is None:
                continue
            with open("/proc/%s/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        seen[(pid, kind)] = int(fields[11]) + int(fields[12])
    with open("/proc/stat") as f:
        ticks = [int(x) for x in f.readline().split()[1:]]
    return seen, sum(ticks), ticks[3] + ticks[4]

phase = None
totals = {}          # phase: {kind: ticks}, plus "all" and "idle" machine ticks
rates = {}           # phase: [MB/s]
lock = threading.Lock()
done = threading.Event()

def sample():
    last, last_all, last_idle = cpu_now()
    while not done.is_set():
        time.sleep(0.05)
        now, all_ticks, idle = cpu_now()
        with lock:
            if phase is not None:
                bucket = totals.setdefault(phase, {})
                for key, ticks in now.items():
                    bucket[key[1]] = bucket.get(key[1], 0) + ticks - last.get(key, 0)
                bucket["all"] = bucket.get("all", 0) + all_ticks - last_all
                bucket["idle"] = bucket.get("idle", 0) + idle - last_idle
        last, last_all, last_idle = now, all_ticks, idle

watcher = threading.Thread(target=sample)
watcher.start()
for line in sys.stdin:
    line = line.replace("\r", "")
    words = line.split()
    with lock:
        if words[:1] == ["PHASE"]:
            phase = words[1]
        elif words[:1] == ["END"]:
            rates.setdefault(phase, []).append(float(words[1]))
            phase = None
        else:
            sys.stdout.write(line)
done.set()
watcher.join()

gb = lambda p: len(rates.get(p, [])) * mib * 1048576 / 1e9
print("%-8s %-22s %s" % ("", "MB/s of each run", "CPU s per GB: " + ", ".join(KINDS) + ", sum; CPUs idle"))
for p in ("pipe", "capture"):
    if p not in totals or not gb(p):
        continue
    b = totals[p]
    per = [b.get(k, 0) / hz / gb(p) for k in KINDS]
    print("%-8s %-22s %s, %.2f; %.0f%%" % (p, " ".join("%.1f" % r for r in rates[p]),
          ", ".join("%.2f" % x for x in per), sum(per), 100.0 * b["idle"] / max(b["all"], 1)))
if "pipe" in totals and "capture" in totals and gb("pipe") and gb("capture"):
    cpu = lambda p: sum(totals[p].get(k, 0) for k in KINDS) / gb(p)
    rate = lambda p: sorted(rates[p])[len(rates[p]) // 2]
    print("capture over bare pipe: throughput %.2f (medians), CPU per GB inverted %.2f" %
          (rate("capture") / rate("pipe"), cpu("pipe") / cpu("capture")))
