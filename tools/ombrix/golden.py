"""Golden runs: scenario files run on virtual time whose counts (messages delivered and acknowledged,
transmissions per kind, contacts learned and saved) must come out as the expected file beside each
says. A changed count is a changed behaviour: this names every count that differs; `--update`
writes the counts of this run as the expected ones, for a change made on purpose.

    python3 -m ombrix.golden [--update] [--jobs 2] [--bin-dir DIR] tests/scenarios [more files or folders]

`NAME.json` is the scenario, `NAME.expected.json` its counts; with `--report DIR` each run's report
goes to DIR/NAME/."""

import argparse
import concurrent.futures
import json
import pathlib
import sys
import time

from . import report
from .client import NodeError
from .ether_control import EtherControlError
from .mesh import MeshError
from .scenario import Scenario, ScenarioError

EXPECTED_SUFFIX = ".expected.json"


def scenario_files(paths):
    files = []
    for path in map(pathlib.Path, paths):
        found = sorted(path.glob("*.json")) if path.is_dir() else [path]
        files += [f for f in found if not f.name.endswith(EXPECTED_SUFFIX)]
    return files


def expected_path(scenario_file):
    return scenario_file.with_name(scenario_file.stem + EXPECTED_SUFFIX)


def differences(expected, got, where=""):
    """'where: expected A, got B' for each count that differs, in a stable order."""
    if isinstance(expected, dict) and isinstance(got, dict):
        lines = []
        for key in sorted(set(expected) | set(got), key=str):
            lines += differences(expected.get(key), got.get(key), f"{where}.{key}" if where else str(key))
        return lines
    return [] if expected == got else [f"{where}: expected {json.dumps(expected)}, got {json.dumps(got)}"]


def run_one(path, bin_dir=None, report_dir=None):
    """The counts of one golden run, and its wall time in seconds."""
    began = time.monotonic()
    scenario = Scenario.load(path)
    result = scenario.run(virtual_time=True, bin_dir=bin_dir, quiet=True, traffic=True)
    data = report.build(scenario, result, name=path.stem, virtual_time=True)
    if report_dir:
        report.write(pathlib.Path(report_dir) / path.stem, data)
    return data["counts"], time.monotonic() - began


def check(path, counts, update):
    """Lines saying how the run compares; empty when it matches (or the expected file was written)."""
    expected_file = expected_path(path)
    if update:
        expected_file.write_text(json.dumps(counts, indent=1, sort_keys=True) + "\n")
        return []
    if not expected_file.exists():
        return [f"no expected counts in {expected_file.name}: run with --update to write them"]
    return differences(json.loads(expected_file.read_text()), counts)


def main(argv=None):
    p = argparse.ArgumentParser(prog="python3 -m ombrix.golden", description=__doc__.split("\n\n")[0])
    p.add_argument("paths", nargs="+", help="scenario files, or folders of them")
    p.add_argument("--update", action="store_true", help="write this run's counts as the expected ones")
    p.add_argument("--jobs", type=int, default=2, help="runs at a time (default 2)")
    p.add_argument("--bin-dir", help="folder with ombrix-companion and simradio-ether")
    p.add_argument("--report", metavar="DIR", help="write each run's report to DIR/NAME/")
    args = p.parse_args(argv)
    files = scenario_files(args.paths)
    if not files:
        print("ombrix.golden: no scenario files", file=sys.stderr)
        return 2
    began = time.monotonic()
    failed = 0
    with concurrent.futures.ThreadPoolExecutor(max(1, args.jobs)) as pool:
        runs = {path: pool.submit(run_one, path, args.bin_dir, args.report) for path in files}
        for path, future in runs.items():
            try:
                counts, wall_s = future.result()
                problems = check(path, counts, args.update)
            except (ScenarioError, MeshError, EtherControlError, NodeError, OSError, ValueError) as e:
                problems, wall_s = [f"cannot run: {e}"], 0.0
            status = "updated" if args.update and not problems else "differs" if problems else "ok"
            print(f"{path.name}: {status} ({wall_s:.1f} s)")
            for line in problems:
                print(f"  {line}")
            failed += bool(problems)
    print(f"{len(files) - failed} of {len(files)} golden runs as expected, {time.monotonic() - began:.1f} s in all")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
