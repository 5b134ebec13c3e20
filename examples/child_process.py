"""A function runs in a child process and hands its result back.

XProcess runs a module-level function in a child process; what the function
returns is the data the child supplies to its parent (suppliedData), read
after the join.
"""
import multiprocessing
import sys

import zeqkitrte.api as zk


def square_sum(n):
    # Module-level, so that the child process can import it by name.
    return sum(i * i for i in range(n))


def main():
    print("framework started:", zk.StartZeqFW())
    child = zk.XProcess(square_sum, aliasName_="SquareSum")
    child.Start(10)                     # the start arguments go to square_sum
    child.Join(30.0)                    # waits at most 30 s
    print("child done:", child.isDone)
    print("child supplied:", child.suppliedData)
    joined = zk.JoinZeqFW()
    print("framework joined:", joined)
    return 0 if joined and child.isDone and child.suppliedData == 285 else 1


if __name__ == "__main__":
    # Start children with "spawn": a fresh interpreter that imports this
    # module. Forking a process that already runs threads (the framework
    # does) is unsafe: the child would inherit locks held by threads it does
    # not have. Select the method before the framework starts.
    multiprocessing.set_start_method("spawn")
    sys.exit(main())
