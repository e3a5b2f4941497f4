#!/usr/bin/env python3
"""Writes the benchmark table: a header and N rows (default 1,000,000) of 8 columns.

usage: gen_csv.py OUT.csv [ROWS]
The columns mix integers, reals and texts of the widths the service's data files have.
"""
import random
import sys


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    out, rows = sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000
    rnd = random.Random(42)
    locations = ["US", "EU", "APAC", "CA", "UK"]
    types = ["Server", "Workstation", "VM"]
    with open(out, "w", newline="\n") as f:
        f.write("ServerID,MemberID,SiteID,ServerName,LicenseType,Location,TaskCount,SuccessRate\n")
        for i in range(rows):
            member = 100 + rnd.randrange(5000)
            f.write(
                f"{1_000_000 + i},{member},LK-{member}-{rnd.randrange(1, 20):02d},"
                f"srv-{rnd.randrange(1 << 30):08x}.example.net,{rnd.choice(types)},"
                f"{rnd.choice(locations)},{rnd.randrange(10000)},{rnd.random() * 100:.6g}\n"
            )


if __name__ == "__main__":
    main()
