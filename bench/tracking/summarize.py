"""One stretch of the tracking benchmark: the program against the yardstick.

    summarize.py LABEL SECONDS PROGRAM_BEFORE PROGRAM_AFTER LABEL_BEFORE LABEL_AFTER SIZE

Each sample is "<cpu_ns> <context switches> <repaints> <damaged px>", as
bench/tracking/run takes them from perf stat and the repaint lines.
"""
import sys


def rates(before: str, after: str, seconds: float) -> list[float]:
    a = [float(v) for v in before.split()]
    b = [float(v) for v in after.split()]
    cpu, switches, redraws, pixels = (y - x for x, y in zip(a, b))
    return [100 * cpu / 1e9 / seconds, switches / seconds, redraws / seconds, pixels / seconds]


def main() -> None:
    label, seconds = sys.argv[1], float(sys.argv[2])
    program = rates(sys.argv[3], sys.argv[4], seconds)
    yardstick = rates(sys.argv[5], sys.argv[6], seconds)
    print(f"== {label} (program window {sys.argv[7]}), {seconds:.0f} s")
    print(f"{'':18}{'program':>12}{'label clock':>14}{'ratio':>9}")
    for name, p, y in zip(["CPU %", "wake-ups/s", "redraws/s", "damaged px/s"], program, yardstick):
        ratio = f"{p / y:.2f}x" if y > 0 else "-"
        print(f"{name:18}{p:12.3f}{y:14.3f}{ratio:>9}")
    if program[2] > 0:
        print(f"damaged px per redraw: {program[3] / program[2]:.0f}")


if __name__ == "__main__":
    main()
