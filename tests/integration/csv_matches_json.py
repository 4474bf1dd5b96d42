#!/usr/bin/env python3
"""Reads /week.csv with Python's csv module and /week.json with its json module
and checks that they hold the same days, row by row: the same date, the same
numbers (as floats) and the same partial flag. Prints "<n> rows match" and
exits 0, or names the first difference and exits 1.

Usage: csv_matches_json.py WEEK.csv WEEK.json
"""
import csv
import json
import sys

COLUMNS = ["date", "consumption_kwh", "green_share_percent", "green_kwh", "partial"]


def main(csv_path, json_path):
    with open(csv_path, newline="", encoding="utf-8") as f:
        reader = csv.reader(f, strict=True)
        header = next(reader)
        rows = list(reader)
    with open(json_path, encoding="utf-8") as f:
        days = json.load(f)["days"]
    if header != COLUMNS:
        return f"header {header} is not {COLUMNS}"
    if len(rows) != len(days):
        return f"{len(rows)} CSV rows but {len(days)} JSON days"
    for i, (row, day) in enumerate(zip(rows, days)):
        if len(row) != len(COLUMNS):
            return f"row {i}: {len(row)} fields: {row}"
        date, consumption, share, green, partial = row
        if date != day["date"]:
            return f"row {i}: date {date!r} is {day['date']!r} in JSON"
        for name, text in (("consumption_kwh", consumption),
                           ("green_share_percent", share), ("green_kwh", green)):
            if float(text) != float(day[name]):
                return f"row {i}: {name} {text} is {day[name]} in JSON"
        if partial not in ("true", "false") or (partial == "true") != day["partial"]:
            return f"row {i}: partial {partial!r} is {day['partial']} in JSON"
    print(f"{len(rows)} rows match")
    return None


if __name__ == "__main__":
    problem = main(sys.argv[1], sys.argv[2])
    if problem:
        print(problem, file=sys.stderr)
        sys.exit(1)
