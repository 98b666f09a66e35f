"""One leak measure for every leak test: the references held on chosen objects
and the memory still held after many rounds of calls.

Memory is read only once the process has let go of what it keeps on its own:
cyclic garbage (errors and their tracebacks, NumPy's printing) and the free
lists are cleared by a full collection, and the interpreter's type-lookup cache
is emptied. That cache keeps the name of the last lookup in each of its slots;
NumPy's C code looks names up from freshly made strings (`dtype.name` when an
error message prints an array), so the strings it keeps come and go at random,
kilobytes over a few hundred rounds. With both cleared, rounds without a leak
leave nothing behind but the reading itself (tens of bytes), wherever the
memory was allocated, NumPy's own files included."""
import gc
import importlib
import sys
import tracemalloc

WARM_ROUNDS = 20
SETTLE_ROUNDS = 5

# The smallest object a leak can leave (a float) takes 24 bytes: a bound of 8
# bytes per round is three times under one leaked object per round.
BYTES_PER_ROUND = 8


def settled_traced_memory():
    """Traced bytes in use once garbage, free lists and the type-lookup cache are cleared."""
    gc.collect()
    sys._clear_internal_caches()
    return tracemalloc.get_traced_memory()[0]


def assert_no_leak(run, rounds, held=()):
    """run(n) makes every call under test n times. After a warm-up untraced and a
    few rounds traced (what is made once, such as interned names and NumPy's
    caches), `rounds` more rounds must leave no reference on the objects in
    `held` and no memory behind."""
    run(WARM_ROUNDS)
    held = list({id(obj): obj for obj in held}.values())
    tracemalloc.start()
    try:
        run(SETTLE_ROUNDS)
        settled_traced_memory()  # counts are read with the garbage gone
        counts = [sys.getrefcount(obj) for obj in held]
        before = settled_traced_memory()
        run(rounds)
        grew = settled_traced_memory() - before
        now = [sys.getrefcount(obj) for obj in held]
    finally:
        tracemalloc.stop()
    changed = [(f"{type(obj).__name__} {id(obj):#x}", a, b) for obj, a, b in zip(held, counts, now) if a != b]
    assert not changed, f"reference counts changed over {rounds} rounds: {changed}"
    assert grew < BYTES_PER_ROUND * rounds, f"traced memory grew by {grew} bytes over {rounds} rounds"


def module_objects(name):
    """What a module's namespace holds besides its own dunder entries (functions,
    classes, the `np` it looks up at run time): a call must not keep a reference to any."""
    return [value for key, value in vars(importlib.import_module(name)).items() if not key.startswith("__")]
