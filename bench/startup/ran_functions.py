"""The program's own functions that ran in one or more callgrind profiles.

    ran_functions.py PROGRAM PROFILE... > cmake/startup-functions.txt

Each profile is a callgrind output written with --dump-instr=yes. Prints the
symbol names (as the linker knows them) of the functions of PROGRAM in which
at least one instruction ran, sorted, one a line, after a comment header.
"""
import bisect
import re
import subprocess
import sys

HEADER = """\
# The program's functions that run from exec until it idles hidden: the
# linker places them together (cmake/Release.cmake), so the start-up maps
# the pages that hold them rather than most of the program. Names missing
# from a build are skipped. Written by bench/startup/function-order.
"""

OBJECT = re.compile(r"^(?:c|cf)?ob=\((\d+)\)(?: (.*))?$")


def executed_addresses(profile: str, program: str) -> set[int]:
    """Instruction addresses of PROGRAM that have a cost in the profile."""
    names: dict[str, str] = {}
    current = None
    last = 0
    addresses: set[int] = set()
    with open(profile, encoding="utf-8", errors="replace") as lines:
        for line in lines:
            match = OBJECT.match(line.rstrip("\n"))
            if match:
                if match.group(2):
                    names[match.group(1)] = match.group(2)
                if line.startswith("ob="):
                    current = names.get(match.group(1))
                continue
            if not line or line[0] not in "0123456789+-*":
                continue
            # The first position is the instruction's address: absolute, or
            # relative to the line before ("+n", "-n", "*" for the same).
            token = line.split(None, 1)[0]
            if token == "*":
                address = last
            elif token[0] in "+-":
                address = last + int(token, 0)
            else:
                address = int(token, 0)
            last = address
            if current == program:
                addresses.add(address)
    return addresses


def functions(program: str) -> list[tuple[int, int, str]]:
    """The program's defined code symbols: (address, size, name), sorted."""
    listing = subprocess.run(["nm", "--defined-only", "-S", program], check=True,
                             capture_output=True, text=True).stdout
    symbols = []
    for line in listing.splitlines():
        parts = line.split()
        if len(parts) == 4 and parts[2] in "tTwWi":
            symbols.append((int(parts[0], 16), int(parts[1], 16), parts[3]))
    symbols.sort()
    return symbols


def main() -> None:
    program = sys.argv[1]
    addresses: set[int] = set()
    for profile in sys.argv[2:]:
        addresses |= executed_addresses(profile, program)
    symbols = functions(program)
    starts = [symbol[0] for symbol in symbols]
    ran = set()
    for address in addresses:
        i = bisect.bisect_right(starts, address) - 1
        if i >= 0 and address < symbols[i][0] + max(symbols[i][1], 1):
            ran.add(symbols[i][2])
    if not ran:
        sys.exit("no function of the program ran in the profiles")
    sys.stdout.write(HEADER)
    for name in sorted(ran):
        print(name)


if __name__ == "__main__":
    main()
