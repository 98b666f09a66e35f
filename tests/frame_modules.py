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


def rendered_parameters(fn):
    """A batch function's parameters as pybind11 renders its signature ("name:
    type = default" each, `self` left out); a class gives its constructor's."""
    text = (fn.__init__ if isinstance(fn, type) else fn).__doc__.split("\n", 1)[0]
    inside = text[text.index("(") + 1:text.rindex(") ->")]
    params, depth, current = [], 0, ""
    for ch in inside:
        depth += (ch in "[(") - (ch in "])")
        if ch == "," and depth == 0:
            params.append(current)
            current = ""
        else:
            current += ch
    params.append(current)
    return [p.strip() for p in params if not p.strip().startswith("self:")]


def case_function(case, fname):
    """The callable a case file names: a module function, or "Class.method" bound
    to an instance built from the class's own case."""
    module = importlib.import_module(case.MODULE)
    head, _, method = fname.partition(".")
    fn = getattr(module, head)
    if method:
        fn = getattr(fn(*case.FUNCTIONS[head]().values()), method)
    return fn
