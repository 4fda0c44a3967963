"""Render the JSON lines that ``_timing.report`` recorded as one Markdown table (bench/RESULTS.md)."""

import json
import os
import platform
import sys
import time


def machine():
    cpu = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as fh:
            for line in fh:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return f"{cpu}, {os.cpu_count()} logical CPUs, Python {platform.python_version()}"


def render(records, failed=()):
    lines = [
        "# Benchmark results",
        "",
        f"Written by `make bench` on {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}; machine: {machine()}.",
        "Ratios are ours / reference (below 1: ours is faster or smaller); a target is the largest ratio accepted.",
        "",
        "| bench | what | sizes | ours | reference | ratio | target | result |",
        "|---|---|---|---|---|---|---|---|",
    ]
    for r in records:
        unit = r["unit"]
        target = "" if r["target"] is None else f"≤ {r['target']:g}"
        lines.append(
            f"| {r['bench']} | {r['what']} | {r['sizes']} | {r['ours']:.4g} {unit} | {r['reference']:.4g} {unit} "
            f"| {r['ratio']:.3f} | {target} | {r['verdict']} |"
        )
    missed = sum(r["verdict"] == "MISSED" for r in records)
    lines += ["", f"{len(records)} comparisons, {missed} targets missed."]
    if failed:
        lines.append(
            "Benches that stopped with an error (their remaining lines are missing): " + ", ".join(failed) + "."
        )
    return "\n".join(lines) + "\n"


def main(src, dst, *failed):
    with open(src, encoding="utf-8") as fh:
        records = [json.loads(line) for line in fh if line.strip()]
    with open(dst, "w", encoding="utf-8") as fh:
        fh.write(render(records, failed))
    print(f"wrote {dst}: {len(records)} comparisons")


if __name__ == "__main__":
    main(*sys.argv[1:])
