#!/usr/bin/env python3
"""Turns the rows written by run.sh into the results tables (Markdown).

  report.py --results TSV --out MD [--checks TSV] [--startup TSV]
            [--out-dir DIR] [--readme README]

With --readme, the text between the results markers in README is replaced.
"""
import argparse
import datetime
import os
import platform
import statistics
import subprocess

BEGIN = "<!-- results:begin -->"
END = "<!-- results:end -->"
PROGRAMS = ("brindleport", "msmtp", "floor", "brindleport-bundle")
LABELS = {"brindleport-bundle": "brindleport, CA directory without hash links "
                                "(bundle file read)"}
MODES = (("plain", "Plain SMTP"), ("tls", "Implicit TLS (stunnel in front of the sink)"))
# (what, size, mode, other program, highest brindleport/other ratio): wall
# or CPU (user+sys) time, median of the ratios run by run.
TARGETS = (("wall", "1K", "plain", "msmtp", 0.3),
           ("wall", "1K", "tls", "msmtp", 0.25),
           ("CPU", "1K", "tls", "msmtp", 0.5),
           ("wall", "20M", "plain", "msmtp", 0.2),
           ("wall", "200M", "plain", "msmtp", 0.2),
           ("wall", "20M", "plain", "floor", 1.25),
           ("wall", "20M", "tls", "msmtp", 0.1),
           ("wall", "200M", "tls", "msmtp", 0.1))


def size_key(label):
    units = {"K": 1, "M": 1 << 10, "G": 1 << 20}
    return int(label[:-1]) * units.get(label[-1], 0)


def read_rows(path, floats=("wall_s", "user_s", "sys_s"),
              ints=("run", "maxrss_kb", "minflt", "status", "received")):
    """The rows of a results file written by run.sh (tab-separated, names in
    its first line), with the named columns as numbers and "ok" for a run that
    ended well and delivered its one message."""
    rows = []
    with open(path) as f:
        header = f.readline().rstrip("\n").split("\t")
        for line in f:
            row = dict(zip(header, line.rstrip("\n").split("\t")))
            for key in floats:
                row[key] = float(row[key])
            for key in ints:
                row[key] = int(row[key])
            row["ok"] = row["status"] == 0 and row["received"] == 1
            rows.append(row)
    return rows


def read_checks(path):
    checks = {}
    if path and os.path.exists(path):
        with open(path) as f:
            f.readline()
            for line in f:
                size, mode, prog, result = line.rstrip("\n").split("\t", 3)
                checks[(size, mode, prog)] = result
    return checks


def fmt_time(seconds):
    if seconds < 1:
        return "%.1f ms" % (seconds * 1000)
    return "%.2f s" % seconds


def fmt_rss(kb):
    return "%.1f MB" % (kb / 1024)


def command_output(args):
    try:
        return subprocess.run(args, capture_output=True, text=True,
                              check=False).stdout.strip()
    except OSError:
        return ""


def machine_line():
    model = "unknown CPU"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        mem_kb = int(f.readline().split()[1])
    return "%s CPUs (`nproc`), %s, %.0f GB RAM, Linux %s" % (
        command_output(["nproc"]), model, mem_kb / (1 << 20), platform.release())


def read_labelled(out_dir, pattern, labels):
    """'label content' for each label whose file (pattern % label) exists."""
    values = []
    for label in labels:
        path = os.path.join(out_dir or "", pattern % label)
        if os.path.exists(path):
            with open(path) as f:
                values.append("%s %s" % (label, f.read().strip()))
    return values


def load_line(out_dir):
    """The load averages when the timed runs started and ended."""
    values = read_labelled(out_dir, "loadavg.%s", ("start", "end"))
    if not values:
        return ""
    return "Load average (1, 5, 15 min) at the %s." % " and at the ".join(values)


def versions_line(out_dir):
    parts = []
    for package in ("msmtp", "postfix", "stunnel4", "libssl3"):
        version = command_output(["dpkg-query", "-W", "-f=${Version}", package])
        parts.append("%s %s" % (package, version or "?"))
    repo = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    commit = command_output(["git", "-C", repo, "rev-parse", "--short", "HEAD"])
    # The program is built from the working tree, which may be ahead of HEAD.
    dirty = command_output(["git", "-C", repo, "status", "--porcelain", "--",
                            ".", ":!bench"])
    origin = "brindleport built at commit %s%s" % (
        commit or "?", " with uncommitted changes" if dirty else "")
    binary_path = os.path.join(out_dir or "", "binary")
    if os.path.exists(binary_path):
        with open(binary_path) as f:
            binary = f.read().strip()
        if not binary.endswith("build-bench/brindleport"):
            origin = "brindleport binary %s (tree at commit %s)" % (binary, commit or "?")
    note_path = os.path.join(out_dir or "", "build-note")
    if os.path.exists(note_path):
        with open(note_path) as f:
            origin += " (%s)" % f.read().strip()
    return "%s; %s" % (origin, ", ".join(parts))


def pair_ratios(rows, size, mode, key, prog="brindleport", other="msmtp"):
    """prog/other for each run number where both succeeded."""
    by_run = {}
    for r in rows:
        if r["size"] == size and r["mode"] == mode and r["ok"]:
            by_run.setdefault(r["run"], {})[r["program"]] = r
    ratios = []
    for pair in by_run.values():
        if prog in pair and other in pair and key(pair[other]) > 0:
            ratios.append(key(pair[prog]) / key(pair[other]))
    return ratios


def median_ratio(rows, size, mode, key, prog="brindleport", other="msmtp"):
    ratios = pair_ratios(rows, size, mode, key, prog, other)
    return statistics.median(ratios) if ratios else None


def wall(r):
    return r["wall_s"]


def cpu(r):
    return r["user_s"] + r["sys_s"]


KEYS = {"wall": wall, "CPU": cpu}


def mode_table(rows, checks, mode, sizes):
    lines = ["| size | program | content | runs ok | wall, median "
             "| CPU user+sys, median | peak RSS, highest "
             "| wall vs msmtp, median of pairs | CPU vs msmtp, median of pairs "
             "| peak RSS vs msmtp |",
             "|---|---|---|---|---|---|---|---|---|---|"]
    summary = {}
    for size in sizes:
        cell = [r for r in rows if r["size"] == size and r["mode"] == mode]
        if not cell:
            continue
        peak = {}
        for prog in PROGRAMS:
            ok = [r for r in cell if r["program"] == prog and r["ok"]]
            if ok:
                peak[prog] = max(r["maxrss_kb"] for r in ok)
        rss_ratio = (peak["brindleport"] / peak["msmtp"]
                     if "brindleport" in peak and "msmtp" in peak else None)
        content = checks.get((size, mode, "brindleport"), "ok")
        summary[size] = (rss_ratio, "brindleport" in peak, content)
        for prog in PROGRAMS:
            runs = [r for r in cell if r["program"] == prog]
            ok = [r for r in runs if r["ok"]]
            if not runs:
                continue
            content = checks.get((size, mode, prog), "not checked")
            if not ok:
                bad = runs[0]
                lines.append("| %s | %s | %s | 0/%d | fails: exit %d, received %d "
                             "| | | | | |" % (size, LABELS.get(prog, prog), content,
                                              len(runs), bad["status"], bad["received"]))
                continue
            ratio_texts = ["", ""]
            rss_text = ""
            if prog.startswith("brindleport"):
                for i, key in enumerate((wall, cpu)):
                    ratio = median_ratio(rows, size, mode, key, prog)
                    ratio_texts[i] = "**%.3f**" % ratio if ratio is not None else ""
                if "msmtp" in peak:
                    rss_text = "**%.2f**" % (peak[prog] / peak["msmtp"])
            lines.append("| %s | %s | %s | %d/%d | %s | %s | %s | %s | %s | %s |" % (
                size, LABELS.get(prog, prog), content, len(ok), len(runs),
                fmt_time(statistics.median(r["wall_s"] for r in ok)),
                fmt_time(statistics.median(cpu(r) for r in ok)),
                fmt_rss(peak[prog]), ratio_texts[0], ratio_texts[1], rss_text))
    return lines, summary


def targets_table(rows, summaries):
    lines = ["| target | measured | met |", "|---|---|---|"]
    for what, size, mode, other, limit in TARGETS:
        s = summaries.get(mode, {}).get(size)
        if s is None:
            continue
        _, bp_ok, content = s
        ratio = median_ratio(rows, size, mode, KEYS[what], "brindleport", other)
        if ratio is None:
            measured, met = ("brindleport failed" if not bp_ok else "no pairs"), "no"
        else:
            measured, met = "%.3f" % ratio, "yes" if ratio <= limit else "no"
            if not content.startswith("ok"):
                met = "no (content: %s)" % content
        lines.append("| %s %s %s, brindleport/%s <= %g | %s | %s |"
                     % (what, size, mode, other, limit, measured, met))
    for mode, _ in MODES:
        for size, s in sorted(summaries.get(mode, {}).items(), key=lambda x: size_key(x[0])):
            rss_ratio, bp_ok, _ = s  # content is judged in the time rows
            if rss_ratio is None:
                measured, met = ("brindleport failed" if not bp_ok else "no msmtp"), "no"
            else:
                measured, met = "%.2f" % rss_ratio, "yes" if rss_ratio <= 1.0 else "no"
            lines.append("| peak RSS %s %s, brindleport <= msmtp | %s | %s |"
                         % (size, mode, measured, met))
    return lines


def startup_lines(path, out_dir):
    if not path or not os.path.exists(path):
        return []
    runs = {}
    with open(path) as f:
        header = f.readline().rstrip("\n").split("\t")
        for line in f:
            row = dict(zip(header, line.rstrip("\n").split("\t")))
            runs.setdefault(row["program"], {})[row["run"]] = row
    if set(runs) != {"brindleport", "true"}:
        return []
    lines = ["| command | runs | wall, median | wall, fastest | CPU user+sys, median "
             "| peak RSS, median | page faults, median |",
             "|---|---|---|---|---|---|---|"]
    for prog, label in (("brindleport", "brindleport, settings file missing"),
                        ("true", "/bin/true")):
        rows = list(runs[prog].values())
        walls = [float(r["wall_s"]) for r in rows]
        lines.append("| %s | %d | %s | %s | %s | %s | %d |" % (
            label, len(rows), fmt_ms(statistics.median(walls)), fmt_ms(min(walls)),
            fmt_ms(statistics.median(float(r["user_s"]) + float(r["sys_s"])
                                     for r in rows)),
            fmt_rss(statistics.median(int(r["maxrss_kb"]) for r in rows)),
            statistics.median(int(r["minflt"]) for r in rows)))
    diffs = [float(runs["brindleport"][k]["wall_s"]) - float(runs["true"][k]["wall_s"])
             for k in runs["brindleport"] if k in runs["true"]]
    diff = statistics.median(diffs)
    lines += ["", "The two took turns run by run. Median of the differences, pair by "
              "pair: **%s** (target: within 3 ms): %s." % (
                  fmt_ms(diff), "met" if diff <= 0.003 else "not met")]
    statuses = {r["status"] for r in runs["brindleport"].values()}
    lines.append("Exit status: %s (78 expected)." % ", ".join(sorted(statuses)))
    init = [v.replace(" ", " run: ", 1)
            for v in read_labelled(out_dir, "openssl-init-%s", ("plain", "tls"))]
    if init:
        lines.append("OpenSSL initialised (its configuration file opened, seen with "
                     "strace) in a 1 KB %s." % "; ".join(init))
    return lines


def fmt_ms(seconds):
    return "%.2f ms" % (seconds * 1000)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--results", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--checks")
    parser.add_argument("--startup")
    parser.add_argument("--out-dir")
    parser.add_argument("--readme")
    args = parser.parse_args()

    rows = read_rows(args.results)
    checks = read_checks(args.checks)
    sizes = sorted({r["size"] for r in rows}, key=size_key)
    runs = {}
    for r in rows:
        runs.setdefault(r["size"], set()).add(r["run"])
    text = [
        "Measured %s on %s." % (
            datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
            machine_line()),
        "",
        versions_line(args.out_dir) + ".",
        "",
    ]
    load = load_line(args.out_dir)
    if load:
        text += [load, ""]
    text += [
        "Runs per program, size and mode: %s." % ", ".join(
            "%s: %d" % (s, len(runs[s])) for s in sizes),
        "",
    ]
    summaries = {}
    for mode, title in MODES:
        if not any(r["mode"] == mode for r in rows):
            continue
        table, summaries[mode] = mode_table(rows, checks, mode, sizes)
        text += ["### %s" % title, ""] + table + [""]
    text += ["### Targets", ""] + targets_table(rows, summaries) + [""]
    startup = startup_lines(args.startup, args.out_dir)
    if startup:
        text += ["### Start-up", ""] + startup + [""]
    body = "\n".join(text)

    with open(args.out, "w") as f:
        f.write(body)
    if args.readme:
        with open(args.readme) as f:
            readme = f.read()
        start, end = readme.find(BEGIN), readme.find(END)
        if start < 0 or end < start:
            raise SystemExit("report.py: no results markers in %s" % args.readme)
        readme = readme[:start + len(BEGIN)] + "\n" + body + "\n" + readme[end:]
        with open(args.readme, "w") as f:
            f.write(readme)


if __name__ == "__main__":
    main()
