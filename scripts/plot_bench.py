#!/usr/bin/env python3
"""Draws the workload figures and writes their tables.

    plot_bench.py RESULTS_DIR FIGURE.png

Reads every RESULTS_DIR/workload-*.json that bench/workload_bench wrote
(one per build configuration; SQLite's figures come from whichever file has
them), draws time per call against the number of records, log-log, one
panel per operation, every configuration and SQLite variant in each, and
writes RESULTS_DIR/summary.md: the tables, the ratios against SQLite and
the figures the library is measured against.
"""
import glob
import json
import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

OPS = [
    ("ADDRECORD_TAIL", "ADDRECORD (cost at n: the last inserts)"),
    ("FINDINDEXENTRY", "FINDINDEXENTRY (index 0)"),
    ("FINDINDEXENTRYPARTIAL", "FINDINDEXENTRYPARTIAL (3 letters)"),
    ("GETNEXTINDEXENTRY", "GETNEXTINDEXENTRY (walk of index 1)"),
    ("FINDRECORD", "FINDRECORD (sequential, by id)"),
]
TABLE_OPS = ["ADDRECORD", "ADDRECORD_TAIL"] + [op for op, _ in OPS[1:]]
CONFIGS = ["default", "no-cache", "plain-io-no-cache", "plain-io"]
SQLITE = ["memory-open", "memory-openclose", "wal-open", "wal-openclose"]
STYLE = {
    "merix default": dict(color="#1f4e9c", lw=2.6, marker="o"),
    "merix no-cache": dict(color="#d2691e", lw=1.8, marker="s"),
    "merix plain-io-no-cache": dict(color="#b22222", lw=1.8, marker="^"),
    "merix plain-io": dict(color="#8b008b", lw=1.8, marker="v"),
    "sqlite memory-open": dict(color="#2e8b57", lw=1.4, ls="--", marker="."),
    "sqlite memory-openclose": dict(color="#2e8b57", lw=1.4, ls=":", marker="x"),
    "sqlite wal-open": dict(color="#708090", lw=1.4, ls="--", marker="."),
    "sqlite wal-openclose": dict(color="#708090", lw=1.4, ls=":", marker="x"),
}


def load(results_dir):
    rows = {}  # (engine, variant, op, n) -> row
    meta = {}
    for path in sorted(glob.glob(os.path.join(results_dir, "workload-*.json"))):
        with open(path) as f:
            doc = json.load(f)
        meta[doc["config"]] = doc
        for r in doc["results"]:
            key = (r["engine"], r["variant"], r["op"], r["n"])
            # SQLite may appear in several files: keep the first.
            rows.setdefault(key, r)
    return rows, meta


def series(rows):
    names = []
    for c in CONFIGS:
        if any(k[0] == "merix" and k[1] == c for k in rows):
            names.append(("merix", c))
    for v in SQLITE:
        if any(k[0] == "sqlite" and k[1] == v for k in rows):
            names.append(("sqlite", v))
    return names


def draw(rows, figure):
    names = series(rows)
    fig, axes = plt.subplots(2, 3, figsize=(16, 9.5))
    panels = list(axes.flat)
    for ax, (op, title) in zip(panels, OPS):
        for engine, variant in names:
            pts = sorted((k[3], r["us_per_call"]) for k, r in rows.items()
                         if k[0] == engine and k[1] == variant and k[2] == op)
            if not pts:
                continue
            label = f"{engine} {variant}"
            ax.plot([p[0] for p in pts], [p[1] for p in pts], label=label, **STYLE.get(label, {}))
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_title(title, fontsize=11)
        ax.set_xlabel("records (n)")
        ax.set_ylabel("µs per call")
        ax.grid(True, which="both", alpha=0.3)
    ax = panels[5]
    for engine, variant in names:
        if engine != "merix":
            continue
        pts = sorted((k[3], r["syscalls_per_call"]) for k, r in rows.items()
                     if k[0] == engine and k[1] == variant and k[2] == "ADDRECORD_TAIL"
                     and "syscalls_per_call" in r)
        if pts:
            label = f"{engine} {variant}"
            ax.plot([p[0] for p in pts], [p[1] for p in pts], label=label, **STYLE.get(label, {}))
    ax.axhline(30, color="black", lw=0.8, ls="--")
    ax.text(1.05 * min(k[3] for k in rows), 33, "30", fontsize=9)
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_title("system calls per ADDRECORD (last inserts)", fontsize=11)
    ax.set_xlabel("records (n)")
    ax.set_ylabel("system calls per call")
    ax.grid(True, which="both", alpha=0.3)
    handles, labels = panels[0].get_legend_handles_labels()
    fig.legend(handles, labels, loc="lower center", ncol=4, fontsize=10, frameon=False)
    fig.suptitle("Workload W: time per call against the number of records (log-log)", fontsize=13)
    fig.tight_layout(rect=(0, 0.07, 1, 0.96))
    fig.savefig(figure, dpi=110)


def fmt_us(v):
    if v is None:
        return "–"
    if v >= 1000:
        return f"{v:,.0f}"
    if v >= 100:
        return f"{v:.0f}"
    if v >= 10:
        return f"{v:.1f}"
    return f"{v:.2f}"


def get(rows, engine, variant, op, n, field="us_per_call"):
    r = rows.get((engine, variant, op, n))
    return None if r is None else r.get(field)


def tables(rows, meta):
    sizes = sorted({k[3] for k in rows})
    configs = [c for c in CONFIGS if any(k[0] == "merix" and k[1] == c for k in rows)]
    sqlite = [v for v in SQLITE if any(k[0] == "sqlite" and k[1] == v for k in rows)]
    out = []
    out.append("### The library's configurations\n")
    out.append("µs per call (median of the runs); sys = system calls per call; reads = ReadAt "
               "calls per call, on both files.\n")
    head = "| n | operation |" + "".join(f" {c} µs | sys | reads |" for c in configs)
    out.append(head)
    out.append("|---:|---|" + "---:|---:|---:|" * len(configs))
    for n in sizes:
        for op in TABLE_OPS:
            cells = []
            anything = False
            for c in configs:
                r = rows.get(("merix", c, op, n))
                if r is None:
                    cells += ["–", "–", "–"]
                    continue
                anything = True
                cells += [fmt_us(r["us_per_call"]), f"{r.get('syscalls_per_call', 0):,.1f}",
                          f"{r.get('reads_per_call', 0):,.1f}"]
            if anything:
                out.append(f"| {n:,} | {op} | " + " | ".join(cells) + " |")
    out.append("")
    out.append("### Against SQLite (same run as the default build)\n")
    out.append("µs per call; in brackets SQLite's time divided by the default build's "
               "(above 1: the library is faster).\n")
    out.append("| n | operation | merix µs |" + "".join(f" {v} |" for v in sqlite))
    out.append("|---:|---|---:|" + "---:|" * len(sqlite))
    for n in sizes:
        for op in TABLE_OPS:
            mine = get(rows, "merix", "default", op, n)
            cells = []
            for v in sqlite:
                us = get(rows, "sqlite", v, op, n)
                if us is None:
                    cells.append("–")
                elif mine:
                    cells.append(f"{fmt_us(us)} ({us / mine:.2f})")
                else:
                    cells.append(fmt_us(us))
            if mine is None and all(c == "–" for c in cells):
                continue
            out.append(f"| {n:,} | {op} | {fmt_us(mine)} | " + " | ".join(cells) + " |")
    out.append("")
    notes = sorted({(k[0], k[1], k[2], k[3], r["note"]) for k, r in rows.items() if r.get("note")},
                   key=lambda t: (t[3], t[0], t[1], t[2]))
    firsts = sorted((k, r) for k, r in rows.items()
                    if r.get("us_first_call", 0) > 100 and r.get("us_first_call", 0) >
                    20 * r.get("us_after_first", 1e30))
    if firsts:
        out.append("First calls that build what the later calls use (included in the averages "
                   "above):\n")
        for k, r in firsts:
            out.append(f"- {k[0]} {k[1]} {k[2]} at n = {k[3]:,}: first call "
                       f"{r['us_first_call']:,.0f} µs, then {r['us_after_first']:.2f} µs per call")
        out.append("")
    if notes:
        out.append("Limits:\n")
        for engine, variant, op, n, note in notes:
            if note.startswith("last ") and ";" not in note:
                continue
            out.append(f"- {engine} {variant} {op} at n = {n:,}: {note}")
        out.append("")
    return "\n".join(out)


def targets(rows):
    out = ["### The figures to reach\n", "| figure | target | measured | |", "|---|---|---|---|"]

    def line(name, target, measured, ok):
        verdict = "–" if ok is None else ("met" if ok else "**missed**")
        out.append(f"| {name} | {target} | {measured} | {verdict} |")

    sizes = sorted({k[3] for k in rows if k[0] == "merix" and k[1] == "default"})
    if not sizes:
        return ""
    lo, hi = sizes[0], sizes[-1]
    a_lo = get(rows, "merix", "default", "ADDRECORD_TAIL", lo)
    a_hi = get(rows, "merix", "default", "ADDRECORD_TAIL", hi)
    if a_lo and a_hi:
        line(f"ADDRECORD at {hi:,} / at {lo:,}", "≤ 1.5", f"{a_hi:.1f} / {a_lo:.1f} µs = "
             f"{a_hi / a_lo:.2f}", a_hi / a_lo <= 1.5)
    for v in ["memory-openclose", "wal-openclose"]:
        s = get(rows, "sqlite", v, "ADDRECORD_TAIL", hi)
        if s and a_hi:
            line(f"SQLite {v} insert / ADDRECORD at {hi:,}", "≥ 3", f"{s:.1f} / {a_hi:.1f} µs = "
                 f"{s / a_hi:.2f}", s / a_hi >= 3)
    for v in ["memory-open", "wal-open"]:
        s = get(rows, "sqlite", v, "ADDRECORD_TAIL", hi)
        if s and a_hi:
            line(f"SQLite {v} insert / ADDRECORD at {hi:,}", "≥ 1", f"{s:.1f} / {a_hi:.1f} µs = "
                 f"{s / a_hi:.2f}", s / a_hi >= 1)
    for op in ["FINDINDEXENTRY", "GETNEXTINDEXENTRY"]:
        m = get(rows, "merix", "default", op, hi)
        for v in ["memory-openclose", "wal-openclose"]:
            s = get(rows, "sqlite", v, op, hi)
            if s and m:
                line(f"SQLite {v} / {op} at {hi:,}", "> 1", f"{s:.1f} / {m:.1f} µs = {s / m:.2f}",
                     s / m > 1)
    sc = [(n, get(rows, "merix", "default", op, n, "syscalls_per_call"))
          for n in sizes for op in ["ADDRECORD", "ADDRECORD_TAIL"]]
    sc = [x for x in sc if x[1] is not None]
    if sc:
        worst = max(v for _, v in sc)
        line("system calls per ADDRECORD, any n", "≤ 30", f"{worst:.1f}", worst <= 30)
    p = get(rows, "merix", "default", "FINDINDEXENTRYPARTIAL", hi)
    if p:
        line(f"FINDINDEXENTRYPARTIAL at {hi:,}", "< 5,000 µs", f"{p:.1f} µs", p < 5000)
    out.append("")
    return "\n".join(out)


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    results_dir, figure = sys.argv[1], sys.argv[2]
    rows, meta = load(results_dir)
    if not rows:
        print(f"no workload-*.json in {results_dir}", file=sys.stderr)
        return 1
    draw(rows, figure)
    summary = targets(rows) + "\n" + tables(rows, meta)
    with open(os.path.join(results_dir, "summary.md"), "w") as f:
        f.write(summary + "\n")
    print(summary)
    print(f"figure: {figure}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
