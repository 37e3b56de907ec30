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

import report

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
    return report.read_rows(path, floats=("wall_s",), ints=("status", "received"))


def first_line(path):
    try:
        with open(path) as f:
            return f.readline().strip()
    except OSError:
        return "?"


def median_wall(rows, case, prog, rtt_ms):
    """The median wall time of the good runs, or a text saying how many failed."""
    walls = [r for r in rows if r["case"] == case and r["program"] == prog
             and float(r["rtt_ms"]) == rtt_ms]
    if not walls:
        return None
    good = [r["wall_s"] for r in walls if r["ok"]]
    if len(good) != len(walls):
        return f"{len(walls) - len(good)} of {len(walls)} runs failed"
    return statistics.median(good)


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
    lines.append("Round trips: the median wall time divided by the round-trip time, start-up "
                 "and CPU included (the issue's measure). Waited: the median wall time less "
                 "the median wall time of the same runs through a relay that delays nothing, "
                 "divided by the round-trip time: the round trips alone, without the run's "
                 "CPU time and the machine's load.")
    lines.append("")
    lines.append("| case | program | wall | round trips | wall at 0 ms | waited | target "
                 "(round trips) | met |")
    lines.append("|---|---|---|---|---|---|---|---|")
    for case, label in CASES:
        for prog, prog_label in PROGRAMS:
            wall = median_wall(rows, case, prog, rtt_ms)
            wall0 = median_wall(rows, case, prog, 0)
            if wall is None:
                continue
            cells = [label, prog_label]
            if isinstance(wall, str):
                cells += [wall, "", "", ""]
            else:
                cells += [f"{wall * 1000:.0f} ms", f"{wall / rtt:.1f}" if rtt > 0 else ""]
                if isinstance(wall0, float):
                    cells += [f"{wall0 * 1000:.0f} ms",
                              f"{(wall - wall0) / rtt:.1f}" if rtt > 0 else ""]
                else:
                    cells += [wall0 or "", ""]
            target = TARGETS[case] if prog == "brindleport" else None
            cells.append(f"<= {target}" if target else "")
            met = ""
            if target and rtt_ms == 100 and isinstance(wall, float):
                met = "yes" if wall / rtt <= target else "no"
                if isinstance(wall0, float) and met == "no":
                    met += (", waited: yes" if (wall - wall0) / rtt <= target
                            else ", waited: no")
            cells.append(met)
            lines.append("| " + " | ".join(cells) + " |")
    runs = max((int(r["run"]) for r in rows), default=0)
    lines.append("")
    lines.append(f"{runs} runs per program, case and relay, taking turns run by run.")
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
