"""A short tour: each native module called on a small real case."""
import numpy as np

np.set_printoptions(precision=4, suppress=True, linewidth=100)


def section(title, what):
    """A section's heading, then one line saying what it shows."""
    print(f"\n== {title}\n   {what}")


def shown(value):
    """A float array as the tour prints it: entries that print as zero at four places
    (-0.0 and tiny negatives included) become 0.0, so no "-0." appears; the others
    are left as they are."""
    if isinstance(value, np.ndarray) and value.dtype.kind == "f":
        return np.where(np.abs(value) < 5e-5, 0.0, value)
    return value


def show(*parts):
    """print() with every float array passed through shown()."""
    print(*(shown(p) for p in parts))


# One section per module, in the order the modules were built; each lives in
# examples/sections/<module>.py and defines tour().
ORDER = ["dhchain", "armchain", "jointsolve", "rigidbody", "urdfchain", "sweptgap", "timewarp", "pathsample",
         "horizonsim", "patchpool", "seqpatch", "gatedcell", "splitsearch", "labeltally", "pairmeasure",
         "pairmatrix", "grammatrix", "similarity", "pointindex", "waveform", "ridgefilter", "rollingwindow",
         "gaussfilter", "weightdraw", "csrwalk"]

if __name__ == "__main__":
    import importlib
    import pathlib
    import sys

    sys.path.insert(0, str(pathlib.Path(__file__).parent))
    for name in ORDER:
        if (pathlib.Path(__file__).parent / "sections" / f"{name}.py").exists():
            importlib.import_module(f"sections.{name}").tour()
