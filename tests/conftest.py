import os
import subprocess
import sys
import textwrap

import pytest


def run_child(code, timeout=600):
    """Runs Python code in a fresh interpreter, so that a crash is a failing test."""
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True, text=True, timeout=timeout, env=dict(os.environ),
    )


@pytest.fixture
def child():
    return run_child


SANITIZED = os.environ.get("QUILLNEST_SANITIZED") == "1"


class NumpyReads:
    """Stands in for a module's `np` and records every attribute read, in order."""

    def __init__(self, real):
        self.names = []
        self._real = real

    def __getattr__(self, name):
        self.names.append(name)
        return getattr(self._real, name)


@pytest.fixture
def np_reads(monkeypatch):
    """np_reads(module) puts a recording stand-in in place of module.np and returns
    the list of names read through it (restored after the test)."""
    import numpy

    def install(module):
        spy = NumpyReads(numpy)
        monkeypatch.setattr(module, "np", spy)
        return spy.names
    return install
