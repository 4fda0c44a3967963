"""A call made in a child forked now, for the tests of what a forked child may do with its parent's service. The
tests import it as ``forked_child``, as they do ``service_stand_in``."""

import os
import signal
import time


def in_forked_child(call, timeout):
    """``call()`` in a child forked now: ("served" | "refused" | "failed", a message: the call's result, the
    refusal's text or the error), or ("hung", "") when the child has not ended within ``timeout`` seconds. The child
    ends without running what the parent set to run at exit."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(r)
            try:
                word = "served\n%r" % (call(),)
            except RuntimeError as e:
                word = "refused\n" + str(e)
            except BaseException as e:  # noqa: BLE001 - any other outcome is reported to the parent as it is
                word = "failed\n" + repr(e)
            os.write(w, word.encode()[:16000])
        finally:
            os._exit(0)
    os.close(w)
    deadline = time.monotonic() + timeout
    while os.waitpid(pid, os.WNOHANG) == (0, 0):
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            os.close(r)
            return "hung", ""
        time.sleep(0.01)
    with os.fdopen(r, "rb") as f:
        outcome, _, message = f.read().decode().partition("\n")
    return outcome, message
