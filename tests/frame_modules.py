"""The modules the shared frame tests cover, derived from the sweep case files
(tests/sweep/cases_<module>.py: MODULE and FUNCTIONS) and the kind each module
is declared with in CMakeLists.txt. A new module is covered once it has its
source, its CMake line and its case file."""
import importlib
import pathlib
import re

TESTS = pathlib.Path(__file__).parent
ROOT = TESTS.parent


def declared_kinds():
    """Short module name -> "batch" or "interpreter", from the quillnest_module lines."""
    text = (ROOT / "CMakeLists.txt").read_text()
    return dict(re.findall(r"^\s*quillnest_module\(\s*(\w+)\s+\w+\s+(\w+)", text, re.M))


def case_files():
    """Every sweep case file, imported, in file-name order."""
    return [importlib.import_module(f"sweep.{path.stem}") for path in sorted((TESTS / "sweep").glob("cases_*.py"))]


def short_name(case):
    return case.MODULE.rsplit(".", 1)[1]


def cases_of_kind(kind):
    kinds = declared_kinds()
    return [case for case in case_files() if kinds.get(short_name(case)) == kind]
