"""Runs every bench/bench_*.py (or those named on the command line) and prints
one table: case, our time, the peer's time, the ratio."""
import importlib.util
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from harness import Table, header  # noqa: E402


def main(argv):
    here = pathlib.Path(__file__).parent
    files = sorted(here.glob("bench_*.py"))
    if argv:
        files = [f for f in files if any(a in f.stem for a in argv)]
    header()
    table = Table()
    for path in files:
        spec = importlib.util.spec_from_file_location(path.stem, path)
        mod = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(mod)
        print(f"-- {path.stem[6:]}", flush=True)
        mod.run(table)


if __name__ == "__main__":
    main(sys.argv[1:])
