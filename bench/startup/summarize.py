"""Medians and ratios of the start-up benchmark's samples (see measure)."""
import statistics
import sys

FIELDS = ["ms", "rss_kb", "pss_kb", "dirty_kb", "libs", "threads", "curl", "secret", "gio", "load"]
# The fields compared with the bare window (the rest are 0/1 marks and the load).
RATIO_FIELDS = FIELDS[:6]


def main() -> None:
    mode = sys.argv[1]
    rows: dict[tuple[str, str], list[dict[str, float]]] = {}
    # Each program's launch steps, in the order it takes them.
    steps: dict[tuple[str, str], list[dict[str, float]]] = {}
    for line in sys.stdin:
        parts = line.split()
        if len(parts) < 3 or "=" not in parts[2]:
            continue
        values = {k: float(v) for k, v in (p.split("=") for p in parts[2:])}
        if parts[1].endswith("-steps"):
            steps.setdefault((parts[0], parts[1].removesuffix("-steps")), []).append(values)
            continue
        for field in FIELDS:
            values.setdefault(field, 0.0)
        rows.setdefault((parts[0], parts[1]), []).append(values)

    def median(key: tuple[str, str], field: str) -> float:
        return statistics.median(r[field] for r in rows[key])

    print(f"== {mode}")
    print(f"{'':22}" + "".join(f"{f:>10}" for f in FIELDS) + "   runs")
    for key in sorted(rows):
        print(f"{key[0] + ' ' + key[1]:22}" + "".join(f"{median(key, f):10.1f}" for f in FIELDS)
              + f"   {len(rows[key])}")
    bare = ("bare", "hidden")
    for key in (("companion", "hidden"), ("companion", "requested"), ("preview", "offline")):
        if bare in rows and key in rows:
            ratios = "  ".join(
                f"{f} {median(key, f) / median(bare, f):.2f}x" for f in RATIO_FIELDS)
            print(f"{key[0]} {key[1]} / bare: {ratios}")
    for (program, phase), runs in steps.items():
        names = list(dict.fromkeys(name for run in runs for name in run))
        print(f"{program} {phase}: launch steps, median ms from exec (and the step's own share)")
        before = 0.0
        for name in names:
            at = statistics.median(run[name] for run in runs if name in run)
            print(f"  {name:18}{at:10.1f}{at - before:10.1f}")
            before = at


if __name__ == "__main__":
    main()
