#!/usr/bin/env python3
"""Python's json module reading a bulk export line by line: the baseline
for shopify_export_bench. Prints the best of RUNS in MB/s (10^6 bytes/s).

    read_export.py FILE [RUNS]
"""
import json
import os
import sys
import time


def main():
    path = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    size = os.path.getsize(path)
    best = 0.0
    for _ in range(runs):
        start = time.perf_counter()
        objects = 0
        with open(path, "rb") as f:
            for line in f:
                if line.strip():
                    json.loads(line)
                    objects += 1
        took = time.perf_counter() - start
        best = max(best, size / took / 1e6)
    print(f"python json.loads per line: {best:.1f} MB/s (best of {runs}, {size} bytes, "
          f"{objects} objects)")


if __name__ == "__main__":
    main()
