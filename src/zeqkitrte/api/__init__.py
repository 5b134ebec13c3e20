"""zeqkitrte.api: the package a program uses to run concurrent tasks on the
run-time environment.

    import zeqkitrte.api as zk
    zk.StartZeqFW()                 # once per process, before the tasks
    ...                             # tasks: classes derived from zk.XTask / zk.XMainTask
    zk.JoinZeqFW()                  # stops by itself once no task runs (auto-stop)
    zk.IsLcFailureFree()            # True after a clean run

What it offers:
- tasks: XTask, XMainTask and their configuration XTaskConfig; CreateRCTask
  with RCTask and RCCommTask for tasks made of plain functions;
- messages: SendMessage, BroadcastMessage, CreatePayload (received messages
  arrive in a task's ProcessExternalMessage);
- child processes: XProcess, JoinProcesses, TerminateProcesses and the start
  method queries;
- the framework: StartZeqFW, StopZeqFW, JoinZeqFW, JoinTasks,
  RtePolicyConfigure, IsLcFailureFree, GetLcFailure and the version queries;
- logging and errors: LogInfo, LogWarning, LogError, LogFatal, LogException,
  SetCurTaskError, ...;
- the enumerations EExecutionCmdID, EXmsgPredefinedID, EXmpPredefinedID,
  EProcessStartMethodID, ERtePolicyID, ELineEnding, the identifier
  CompoundTUID, and the interfaces (ITask, IMessage, IPayload, ...) of the
  objects the framework hands out.

Times are an int of milliseconds or a float of seconds everywhere. Every
name has its help(): help(zk.XTask), help(zk.SendMessage), ...

The package imports nothing of the run-time environment when it loads (the
inner modules import names from here while they load themselves): XTask,
XMainTask and XTaskConfig are resolved on first use, and so is override
(the interpreter's typing.override), so that the import loads no typing.
"""
from zeqkitrte.api.apiports import (ILcFailure, IMessage, IMessageHeader, IPayload, IPTException,
                                    IPTWrappedException, IRCCommTask, IRCTask, IRteConfig, ITask, ITaskError,
                                    ITaskException, ITaskProfile, IXPayload)
from zeqkitrte.api.cconsts import (CompoundTUID, EExecutionCmdID, ELineEnding, EProcessStartMethodID,
                                   ERtePolicyID, EXmpPredefinedID, EXmsgPredefinedID)
from zeqkitrte.api._fwapi import *  # noqa: F401,F403  (the public functions, XProcess, RCTask, RCCommTask)
from zeqkitrte.api._fwapi import __getattr__  # noqa: F401  (XTask, XMainTask, XTaskConfig, override on first use)
from zeqkitrte.api import _fwapi

__all__ = [
    "ITask", "ITaskProfile", "ILcFailure", "IPayload", "IXPayload", "IRteConfig", "IMessage", "IMessageHeader",
    "ITaskError", "ITaskException", "IPTException", "IPTWrappedException", "IRCTask", "IRCCommTask", "override",
    "EExecutionCmdID", "EXmsgPredefinedID", "EXmpPredefinedID", "EProcessStartMethodID", "ERtePolicyID",
    "ELineEnding", "CompoundTUID",
]
# The public functions and classes of _fwapi, and the task classes resolved on
# first use: what "from zeqkitrte.api import *" gives and help() lists.
__all__ += _fwapi.__all__ + ["XTask", "XMainTask", "XTaskConfig"]
