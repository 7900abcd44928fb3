#!/usr/bin/python3
"""Prints each command's median time from a hyperfine JSON export and its
ratio to the first command of the same run (the tool we compare with)."""
import json
import statistics
import sys

results = json.load(open(sys.argv[1]))["results"]
base = statistics.median(results[0]["times"])
for r in results:
    median = statistics.median(r["times"])
    print(f"  {median / base:5.2f}x  {median * 1000:8.2f} ms  {r['command']}")
