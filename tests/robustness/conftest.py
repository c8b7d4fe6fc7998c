"""Collects the memory sweep's results and prints them as one table
(operation x module) at the end of a run."""
import pytest

SWEEP_KEY = pytest.StashKey[dict]()


@pytest.fixture(scope="session")
def sweep_table(request):
    """{module: {operation: record}}, filled by test_memory_sweep."""
    return request.config.stash.setdefault(SWEEP_KEY, {})


def pytest_terminal_summary(terminalreporter, config):
    table = config.stash.get(SWEEP_KEY, None)
    if not table:
        return
    modules = list(table)
    ops = []
    for records in table.values():
        for op in records:
            if op not in ops:
                ops.append(op)
    width = max(len(op) for op in ops) + 1
    col = 26
    tr = terminalreporter
    tr.section("memory sweep: steps tried, outcome")
    tr.write_line("%-*s" % (width, "operation") + "".join("%-*s" % (col, m) for m in modules))
    for op in ops:
        cells = []
        for m in modules:
            rec = table[m].get(op)
            if rec is None:
                cells.append("-")
            else:
                cells.append("%s %s" % (rec.get("steps"), rec["outcome"]))
        tr.write_line("%-*s" % (width, op) + "".join("%-*s" % (col, c[:col - 1]) for c in cells))
