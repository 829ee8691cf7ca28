"""Fresh copies of a benchmark executable, one per run, for bench/versus and
bench/layer_ratios.

Two files with the same bytes can run the codec's loops at different
speeds, by 10% and more, for as long as the system keeps each file's pages
where it first put them: single-layer fax saves of one build against a copy
of itself read 0.89-0.93x in every round of bench/versus, and 0.98-1.02x
once each run had a new copy. Running a new copy each time spreads that
over the rounds instead of giving it to one build.
"""
import contextlib
import os
import shutil
import tempfile


@contextlib.contextmanager
def fresh_copy(binary):
    """The path of a new file with the executable's bytes, beside it (so that
    a library path relative to it still holds), removed afterwards."""
    fd, path = tempfile.mkstemp(prefix="." + os.path.basename(binary) + ".run-",
                                dir=os.path.dirname(os.path.abspath(binary)))
    os.close(fd)
    try:
        shutil.copy2(binary, path)
        yield path
    finally:
        os.unlink(path)
