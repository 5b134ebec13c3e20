"""After StartZeqFW() the package's libraries hold few resident file pages:
the start gives back the pages of their code and read-only segments that
loading brought in (include/zeqkit/filepages.hpp), keeps their relocated and
writable data, and the framework runs on as before: a task started after it
exchanges messages, and stop and join succeed."""
import json

import pytest

from conftest import run_py

SCRIPT = r"""
import json, threading
import zeqkitrte.api as zk

def segments():
    # {kind: [mapped KiB, resident KiB]} over the package's libraries: the
    # code, the read-only segments (tables, symbols, unwind data) and the
    # relocated data made read-only after loading (its pages are the
    # process's own copies: anonymous).
    out = {"code": [0, 0], "read-only": [0, 0], "relocated": [0, 0]}
    maps = []
    with open("/proc/self/smaps") as f:
        for line in f:
            head = line.split()
            if head and "-" in head[0] and not head[0].endswith(":"):
                lo, hi = (int(x, 16) for x in head[0].split("-"))
                ours = len(head) >= 6 and "/zeqkitrte/" in head[5]
                maps.append({"perms": head[1], "kib": (hi - lo) // 1024, "ours": ours})
            elif head and head[0] in ("Rss:", "Anonymous:"):
                maps[-1][head[0]] = int(head[1])
    for m in maps:
        if not m["ours"] or m["perms"] not in ("r-xp", "r--p"):
            continue
        kind = "code" if m["perms"] == "r-xp" else ("relocated" if m.get("Anonymous:", 0) else "read-only")
        out[kind][0] += m["kib"]
        out[kind][1] += m.get("Rss:", 0)
    return out

loaded = segments()
started = zk.StartZeqFW()
after = segments()

class Echo(zk.XTask):
    def __init__(self):
        cfg = zk.XTaskConfig(); cfg.aliasName = "Echo"; cfg.isExternalQueueEnabled = True
        cfg.runPhaseFrequencyMS = 20
        super().__init__(taskConfig_=cfg)
        self.got = threading.Event()
    def RunXTask(self, *a, **k):
        return zk.EExecutionCmdID.CONTINUE
    def ProcessExternalMessage(self, xmsg_):
        if xmsg_.msgPayload.GetParameter("n") == 7:
            self.got.set()
        return zk.EExecutionCmdID.CONTINUE

class Sender(zk.XTask):
    def __init__(self, peer):
        cfg = zk.XTaskConfig(); cfg.aliasName = "Sender"; cfg.runPhaseFrequencyMS = 20
        super().__init__(taskConfig_=cfg)
        self.peer, self.sent = peer, False
    def RunXTask(self, *a, **k):
        if self.peer.isRunning and not self.sent:
            self.sent = bool(self.SendMessage(self.peer, msgPayload_={"n": 7}))
        return zk.EExecutionCmdID.STOP if self.sent else zk.EExecutionCmdID.CONTINUE

echo = Echo(); sender = Sender(echo)
echo.Start(); sender.Start()
delivered = echo.got.wait(30)
echo.Stop(); sender.Join(10); echo.Join(10)
print(json.dumps({"started": started, "loaded": loaded, "after": after, "delivered": delivered,
                  "stopped": zk.StopZeqFW(), "joined": zk.JoinZeqFW()}))
"""

# (segment kind, the most of its mapped size that may stay resident right
# after the start). Before the start gave its pages back, nearly all the code
# and read-only data of the loaded libraries was resident.
KINDS = [
    pytest.param("code", 0.25, id="code"),
    pytest.param("read-only", 0.5, id="read-only segments"),
]


@pytest.fixture(scope="module")
def run():
    p = run_py(SCRIPT, timeout=120)
    assert p.returncode == 0, p.stderr[-3000:]
    return json.loads(p.stdout.strip().splitlines()[-1])


def test_framework_runs_on_after_the_pages_went_back(run):
    assert run["started"] is True
    assert run["delivered"] is True
    assert run["stopped"] is True
    assert run["joined"] is True


@pytest.mark.parametrize("kind, share", KINDS)
def test_start_gives_back_the_pages_of_never_written_segments(run, kind, share):
    mapped, resident = run["after"][kind]
    assert mapped > 0
    assert resident <= share * mapped, f"{kind}: {resident} of {mapped} KiB resident after the start"


def test_relocated_data_keeps_its_pages(run):
    # Those pages are the process's own relocated copies: given back, they
    # would come back from the file unrelocated.
    mapped, resident = run["after"]["relocated"]
    assert mapped > 0
    assert resident >= run["loaded"]["relocated"][1]
