#!/usr/bin/env python3
"""CPU seconds per GB carried, by program and by kind of work, from a
system-wide `perf record` of one measurement (read as the output of
`perf script -F comm,ip,sym,dso`, call graphs allowed: only each sample's
own function counts).

usage: perf script -F comm,ip,sym,dso -i x.data | cpu_by_part.py MBITS SECONDS [HZ]

The kinds: libcrypto (the tunnel's AEAD, and TLS's on the relay path),
libssl, the kernel's copies to and from user memory, the kernel's
interrupt enabling (in this VM the cost of every syscall exit and wake-up),
the rest of the kernel, and the programs' own code with libc."""
import collections
import sys

PROGRAMS = {"tunnel_probe": "device", "nolvane-devhub": "dev hub", "nolvane-wg": "hub wg", "iperf3": "iperf3"}


def kind(sym, dso):
    if "libcrypto" in dso:
        return "libcrypto"
    if "libssl" in dso:
        return "libssl"
    if "kallsyms" in dso:
        if "pvm_irq_enable" in sym or sym.startswith("__raw_callee_save"):
            return "kernel: interrupt enable"
        if "copy_to_iter" in sym or "copy_from_iter" in sym:
            return "kernel: user copies"
        return "kernel: rest"
    return "own code, libc"


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    gigabytes = float(sys.argv[1]) * float(sys.argv[2]) / 8000
    hz = float(sys.argv[3]) if len(sys.argv) > 3 else 999
    if gigabytes <= 0:
        sys.exit("nothing carried")
    table = collections.defaultdict(collections.Counter)
    program, leaf = None, False
    for line in sys.stdin:
        if not line.strip():
            program = None
            continue
        if not line[0].isspace():
            # "comm  ip sym (dso)" on one line without call graphs, comm alone with them.
            fields = line.split(None, 1)
            program = PROGRAMS.get(fields[0], "others")
            leaf = True
            if len(fields) < 2 or not fields[1].strip():
                continue
            line = " " + fields[1]
        if not leaf or program is None:
            continue
        leaf = False
        body = line.strip().split(" ", 1)
        if len(body) < 2:
            continue
        sym, _, dso = body[1].rpartition(" (")
        table[program][kind(sym, dso)] += 1
    columns = [p for p in list(PROGRAMS.values()) + ["others"] if table[p]]
    kinds = collections.Counter()
    for p in columns:
        kinds.update(table[p])
    per = lambda n: n / hz / gigabytes
    print(f"{'CPU s/GB':26}" + "".join(f"{c:>9}" for c in columns) + f"{'all':>9}")
    for k, _ in kinds.most_common():
        print(f"{k:26}" + "".join(f"{per(table[c][k]):9.2f}" for c in columns) + f"{per(kinds[k]):9.2f}")
    print(f"{'total':26}" + "".join(f"{per(sum(table[c].values())):9.2f}" for c in columns) +
          f"{per(sum(kinds.values())):9.2f}")


if __name__ == "__main__":
    main()
