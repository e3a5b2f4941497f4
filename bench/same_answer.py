#!/usr/bin/env python3
"""Whether two table answers hold the same rows: equal but for how reals are printed.

usage: same_answer.py A.json B.json   (exit status 0 when they agree, 1 with the first difference)
The plain program prints reals with SQLite's fifteen digits, the service in the shortest form
that reads back the same double, so a value may differ in its last digits. Texts of the
benchmark table hold no comma.
"""
import sys


def close(p, q):
    try:
        x, y = float(p), float(q)
    except ValueError:
        return False
    return abs(x - y) <= 1e-13 * max(1.0, abs(x))


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    with open(sys.argv[1]) as f:
        a = f.read().split("],[")
    with open(sys.argv[2]) as f:
        b = f.read().split("],[")
    if len(a) != len(b):
        sys.exit(f"{len(a)} rows against {len(b)}")
    for n, (x, y) in enumerate(zip(a, b)):
        if x == y:
            continue
        fx, fy = x.split(","), y.split(",")
        if len(fx) != len(fy) or not all(p == q or close(p, q) for p, q in zip(fx, fy)):
            sys.exit(f"row {n + 1} differs:\n{x}\n{y}")


if __name__ == "__main__":
    main()
