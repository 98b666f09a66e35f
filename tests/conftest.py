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
