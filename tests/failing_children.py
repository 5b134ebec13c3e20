"""A user program whose child processes fail, run by test_task_failure_e2e.py
as a script (the children import it by name).

    failing_children.py fail   three children raise at once
    failing_children.py big    a child's result is over the size limit"""
import multiprocessing
import sys

import zeqkitrte.api as zk


def say(*parts):
    # one write per line: a report the framework prints from another thread
    # cannot split it
    sys.stdout.write(" ".join(str(p) for p in parts) + "\n")
    sys.stdout.flush()


def fail(n):
    raise ValueError(f"child {n} failed")


def big(n):
    return b"x" * n


def main():
    say("started", zk.StartZeqFW())
    if sys.argv[1] == "fail":
        kids = [zk.XProcess(fail, aliasName_=f"Kid{i}") for i in range(3)]
        for i, k in enumerate(kids):
            k.Start(i)
        for k in kids:
            k.Join(30.0)
        for i, k in enumerate(kids):
            say("kid", i, k.isFailed, str(k.exception))
    else:
        k = zk.XProcess(big, aliasName_="Big")
        k.Start(1 << 20)
        k.Join(30.0)
        say("big", k.isFailed, k.suppliedData is None, str(k.exception))
    say("framework joined", zk.JoinZeqFW())


if __name__ == "__main__":
    multiprocessing.set_start_method("spawn")
    main()
