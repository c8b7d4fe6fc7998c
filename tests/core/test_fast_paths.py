"""The fast paths change nothing that a user can see.

fast_paths_child.py runs every operation that has a fast path in the
situations that decide between it and the general path (metatables on the
globals, on `debug` and on the table, a replaced or missing debug.traceback,
hooks, memory limits), once against the build under test and once against a
build made with KETRO_FAST_PATHS=OFF (`make reference-build`, which
`make test` runs first).  Every outcome must be the same.
"""
import json
import os
import pathlib

import pytest

HERE = pathlib.Path(__file__).parent
ROOT = HERE.parent.parent
CHILD = HERE / "fast_paths_child.py"
REFERENCE_SITE = pathlib.Path(os.environ.get("KETRO_REFERENCE_SITE", ROOT / "build" / "reference-site"))


def run_child(script_run, module_name, site=None):
    env = None
    if site is not None:
        env = {"PYTHONPATH": os.pathsep.join([str(site)] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p])}
    proc = script_run(CHILD, module_name, timeout=600, env=env)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return json.loads(proc.stdout.strip().splitlines()[-1])


def test_fast_and_reference_builds_agree(script_run, module_name):
    if not (REFERENCE_SITE / "ketro").is_dir():
        pytest.skip("no build without fast paths at %s (make reference-build)" % REFERENCE_SITE)
    fast = run_child(script_run, module_name)
    reference = run_child(script_run, module_name, REFERENCE_SITE)
    assert pathlib.Path(reference["file"]).resolve().is_relative_to(REFERENCE_SITE.resolve())
    assert not pathlib.Path(fast["file"]).resolve().is_relative_to(REFERENCE_SITE.resolve())
    fast_outcomes = json.loads(fast["outcomes"])
    reference_outcomes = json.loads(reference["outcomes"])
    differing = {}
    for group in reference_outcomes:
        for case, expected in reference_outcomes[group].items():
            got = fast_outcomes[group].get(case)
            if got != expected:
                differing["%s: %s" % (group, case)] = {"fast": got, "reference": expected}
    assert not differing, json.dumps(differing, indent=1)
