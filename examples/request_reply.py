"""Request and reply between two tasks, matched by a correlation id.

The client sends one request per run cycle to the server, each with a
correlation id of its own and two numbers. The server answers every request
to its sender (the header's msgSender) with the same correlation id and the
sum. The client matches each reply to its pending request by that id, and
ends once every request is answered; the main program then stops the server.
"""
import itertools
import sys
import time

import zeqkitrte.api as zk

REQUEST, REPLY = 1, 2                   # message labels of our own
REQUESTS = 5


class Server(zk.XTask):
    def __init__(self):
        cfg = zk.XTaskConfig()
        cfg.aliasName = "Server"
        cfg.isExternalQueueEnabled = True
        cfg.isExternalQueueBlocking = True  # waits for requests instead of cycling
        super().__init__(taskConfig_=cfg)

    def RunXTask(self, *args, **kwargs):
        return zk.EExecutionCmdID.CONTINUE

    def ProcessExternalMessage(self, xmsg_):
        p = xmsg_.msgPayload
        self.SendMessage(xmsg_.msgHeader.msgSender, msgLabelID_=REPLY,
                         msgPayload_={"corr": p.GetParameter("corr"), "sum": p.GetParameter("a") + p.GetParameter("b")})
        return zk.EExecutionCmdID.CONTINUE


class Client(zk.XTask):
    def __init__(self, server):
        cfg = zk.XTaskConfig()
        cfg.aliasName = "Client"
        cfg.isExternalQueueEnabled = True
        cfg.runPhaseFrequencyMS = 10    # pause after each run cycle, in ms
        super().__init__(taskConfig_=cfg)
        self.server = server
        self.ids = itertools.count(1000)
        self.sent = 0
        self.pending = {}               # correlation id -> the expected sum
        self.matched = 0
        self.unmatched = 0
        self.right = True

    def RunXTask(self, *args, **kwargs):
        if self.sent < REQUESTS:
            corr, a, b = next(self.ids), self.sent, 10 * self.sent
            self.pending[corr] = a + b
            self.SendMessage(self.server, msgLabelID_=REQUEST, msgPayload_={"corr": corr, "a": a, "b": b})
            self.sent += 1
        return zk.EExecutionCmdID.CONTINUE

    def ProcessExternalMessage(self, xmsg_):
        corr = xmsg_.msgPayload.GetParameter("corr")
        expected = self.pending.pop(corr, None)
        if expected is None:
            self.unmatched += 1
        else:
            self.matched += 1
            self.right = self.right and xmsg_.msgPayload.GetParameter("sum") == expected
        done = self.sent == REQUESTS and not self.pending
        return zk.EExecutionCmdID.STOP if done else zk.EExecutionCmdID.CONTINUE


def main():
    print("framework started:", zk.StartZeqFW())
    server = Server()
    client = Client(server)
    server.Start()
    deadline = time.monotonic() + 5.0
    while not server.isRunning and time.monotonic() < deadline:
        time.sleep(0.005)
    client.Start()
    client.Join(10.0)
    server.Stop()                       # asks it to end; Join waits for it
    server.Join(5.0)
    print("requests sent:", client.sent)
    print("replies matched:", client.matched)
    print("unmatched replies:", client.unmatched)
    print("all answers right:", client.right)
    joined = zk.JoinZeqFW()
    print("framework joined:", joined)
    error_free = zk.IsLcFailureFree()
    print("lifecycle error free:", error_free)
    ok = joined and error_free and client.matched == REQUESTS and client.right
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
