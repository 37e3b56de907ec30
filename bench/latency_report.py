#!/usr/bin/env python3
"""Turns the latency rows written by run.sh into a Markdown table.

  latency_report.py --results TSV --rtt-ms MS --out MD [--out-dir DIR]
                    [--readme README]

Round trips are the wall time divided by the round-trip time (start-up and
TLS CPU included). With --readme, the text between the latency markers in
README is replaced.
"""
import argparse
import datetime
import os
import platform
import statistics

BEGIN = "<!-- latency:begin -->"
END = "<!-- latency:end -->"
CASES = (("starttls-login", "STARTTLS + AUTH LOGIN"),
         ("starttls-plain", "STARTTLS + AUTH PLAIN"),
         ("implicit-login", "implicit TLS + AUTH LOGIN"),
         ("implicit-plain", "implicit TLS + AUTH PLAIN"))
PROGRAMS = (("brindleport", "brindleport"),
            ("brindleport-lockstep", "brindleport, pipelining=0"),
            ("msmtp", "msmtp"))
# Highest wall / RTT for brindleport at 100 ms.
TARGETS = {"starttls-login": 10.4, "starttls-plain": 7.4,
           "implicit-login": 8.4, "implicit-plain": 5.4}


def read_rows(path):
    rows = []
    with open(path) as f:
        header = f.readline().rstrip("\n").split("\t")
        for line in f:
            row = dict(zip(header, line.rstrip("\n").split("\t")))
            row["wall_s"] = float(row["wall_s"])
            row["ok"] = int(row["status"]) == 0 and int(row["received"]) == 1
            rows.append(row)
    return rows


def first_line(path):
    try:
        with open(path) as f:
            return f.readline().strip()
    except OSError:
        return "?"


def table(rows, rtt_ms, out_dir):
    rtt = rtt_ms / 1000.0
    lines = []
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    lines.append(f"Measured {now} on {os.cpu_count()} CPUs, Linux {platform.release()}; "
                 f"round-trip time {rtt_ms:g} ms (each direction {rtt_ms / 2:g} ms), "
                 "the 1 KB message to two recipients.")
    if out_dir:
        start = first_line(os.path.join(out_dir, "loadavg.end"))
        end = first_line(os.path.join(out_dir, "loadavg.latency-end"))
        lines.append("")
        lines.append(f"Load average (1, 5, 15 min) at the start {start} and at the end {end}.")
    lines.append("")
    header = "| case | " + " | ".join(f"{label}: wall, median | round trips"
                                       for _, label in PROGRAMS) + " | target | met |"
    lines.append(header)
    lines.append("|---" * (2 + 2 * len(PROGRAMS) + 1) + "|")
    for case, label in CASES:
        cells = [label]
        medians = {}
        for prog, _ in PROGRAMS:
            walls = [r["wall_s"] for r in rows if r["case"] == case and r["program"] == prog]
            good = [r["wall_s"] for r in rows
                    if r["case"] == case and r["program"] == prog and r["ok"]]
            if not walls:
                cells += ["", ""]
                continue
            if len(good) != len(walls):
                cells += [f"{len(walls) - len(good)} of {len(walls)} runs failed", ""]
                continue
            median = statistics.median(good)
            medians[prog] = median / rtt
            cells += [f"{median * 1000:.0f} ms", f"{median / rtt:.1f}"]
        target = TARGETS[case]
        measured = medians.get("brindleport")
        cells.append(f"<= {target}")
        cells.append("" if measured is None or rtt_ms != 100
                     else ("yes" if measured <= target else "no"))
        lines.append("| " + " | ".join(cells) + " |")
    runs = max((int(r["run"]) for r in rows), default=0)
    lines.append("")
    lines.append(f"{runs} runs per program and case, taking turns run by run.")
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--results", required=True)
    parser.add_argument("--rtt-ms", type=float, required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--out-dir")
    parser.add_argument("--readme")
    args = parser.parse_args()
    text = table(read_rows(args.results), args.rtt_ms, args.out_dir)
    with open(args.out, "w") as f:
        f.write(text)
    if args.readme:
        with open(args.readme) as f:
            readme = f.read()
        if BEGIN not in readme or END not in readme:
            raise SystemExit(f"{args.readme}: no {BEGIN} ... {END} markers")
        head, rest = readme.split(BEGIN, 1)
        _, tail = rest.split(END, 1)
        with open(args.readme, "w") as f:
            f.write(head + BEGIN + "\n" + text + END + tail)


if __name__ == "__main__":
    main()
