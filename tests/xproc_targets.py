"""Targets of the child processes the process-connection tests start: plain
module-level functions, so that the forkserver's and spawn's children import
them by reference. A target that waits does so in a bounded loop (at most
60 s), so a failed test never leaves a child behind for good."""
import os
import signal
import sys
import time

BOUND = 60.0  # seconds a waiting target lives at most


def _wait(seconds=BOUND, step=0.05):
    end = time.monotonic() + min(seconds, BOUND)
    while time.monotonic() < end:
        time.sleep(step)


def ret5():
    return 5


def ret_none():
    return None


def ret_args(*args, **kwargs):
    return [list(args), dict(kwargs)]


def raise_value():
    raise ValueError("bad value in the child")


def exit3():
    sys.exit(3)


def _refused():
    from _rfw.fwssys.fwmp.pxs.pxsfaults import _PxsTSException
    return _PxsTSException(msg_="made by the user", code_=7)


def ret_refused():
    return _refused()


def raise_refused():
    raise _refused()


def under_forkserver():
    """True when the parent of this child is the forkserver's server."""
    with open(f"/proc/{os.getppid()}/cmdline", "rb") as f:
        return b"forkserver" in f.read()


def sleep_bounded(seconds=BOUND):
    _wait(seconds)


def sleep_then_return(seconds):
    _wait(seconds)
    return "slept"


def slow_to_terminate(marker):
    """Ends 0.5 s after the termination request, so the parent still sees it
    alive right after sending it."""
    def on_term(signum, frame):
        _wait(0.5)
        os._exit(0)
    signal.signal(signal.SIGTERM, on_term)
    open(marker, "w").close()
    _wait()


def ignore_termination(marker):
    """Ignores the termination request; only SIGKILL ends it early."""
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    open(marker, "w").close()
    _wait()


def slow_exit(seconds):
    """Returns 5 at once; its exit after that (a finaliser of the child's
    multiprocessing) takes seconds."""
    import multiprocessing.util
    multiprocessing.util.Finalize(None, time.sleep, args=(min(seconds, BOUND),), exitpriority=0)
    return 5
