"""Two cyclic tasks exchange messages through the framework's dispatcher.

The producer runs every 5 ms and sends one message per cycle, each carrying a
dictionary payload {"n": i}, to the consumer. The consumer has an external
queue: the framework calls its ProcessExternalMessage once per message. It
adds up the numbers it receives and ends after the last one.

The program does not stop the framework itself: JoinZeqFW() stops it once no
user task runs any more (auto-stop, the default).
"""
import sys
import time

import zeqkitrte.api as zk

COUNT = 100


class Consumer(zk.XTask):
    def __init__(self):
        cfg = zk.XTaskConfig()
        cfg.aliasName = "Consumer"
        cfg.isExternalQueueEnabled = True   # messages arrive in ProcessExternalMessage
        cfg.runPhaseFrequencyMS = 5
        super().__init__(taskConfig_=cfg)
        self.received = 0
        self.total = 0

    def RunXTask(self, *args, **kwargs):
        # Nothing to do per cycle: the work happens per message.
        return zk.EExecutionCmdID.CONTINUE

    def ProcessExternalMessage(self, xmsg_):
        # The message (and its payload) is valid only during this call: take
        # out what you need, do not keep the message.
        self.total += xmsg_.msgPayload.GetParameter("n")
        self.received += 1
        return zk.EExecutionCmdID.STOP if self.received == COUNT else zk.EExecutionCmdID.CONTINUE


class Producer(zk.XTask):
    def __init__(self, consumer):
        cfg = zk.XTaskConfig()
        cfg.aliasName = "Producer"
        cfg.isSetupPhaseEnabled = True      # SetUpXTask runs once before the first cycle
        cfg.runPhaseFrequencyMS = 5         # RunXTask runs every 5 ms
        super().__init__(taskConfig_=cfg)
        self.consumer = consumer
        self.sent = 0

    def SetUpXTask(self, *args, **kwargs):
        # Wait until the consumer runs (a few seconds at most), so that it
        # receives every message; give up (abort) otherwise.
        deadline = time.monotonic() + 5.0
        while not self.consumer.isRunning:
            if time.monotonic() > deadline:
                return zk.EExecutionCmdID.ABORT
            time.sleep(0.005)
        return zk.EExecutionCmdID.CONTINUE

    def RunXTask(self, *args, **kwargs):
        # One message per cycle; STOP after the last one ends the task.
        self.SendMessage(self.consumer, msgPayload_={"n": self.sent})
        self.sent += 1
        return zk.EExecutionCmdID.STOP if self.sent == COUNT else zk.EExecutionCmdID.CONTINUE


def main():
    print("framework started:", zk.StartZeqFW())
    consumer = Consumer()
    producer = Producer(consumer)
    consumer.Start()                    # an asynchronous task: Start() returns once it runs
    producer.Start()
    producer.Join(10.0)                 # time-outs as float seconds (or int milliseconds)
    consumer.Join(10.0)
    print("consumer received:", consumer.received)
    print("sum:", consumer.total)
    joined = zk.JoinZeqFW()             # no StopZeqFW(): auto-stop ends the framework
    print("framework joined:", joined)
    error_free = zk.IsLcFailureFree()
    print("lifecycle error free:", error_free)
    ok = joined and error_free and consumer.received == COUNT and consumer.total == sum(range(COUNT))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
