"""A short tour: each native module called on a small real case."""
import numpy as np

np.set_printoptions(precision=4, suppress=True)


def section(title):
    print(f"\n== {title}")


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
