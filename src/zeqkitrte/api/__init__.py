"""zeqkitrte.api: the public front-end package of the run-time environment.

It offers the interface classes that the system's task, payload, message,
error and configuration classes derive from, and the override marker
(module apiports); the enumerations of execution commands, predefined
message ids, data-exchange values, process start methods, run-time policies
and line endings, and the compound task id CompoundTUID (module cconsts);
and the public functions, each of which sends one request to the framework,
XProcess, the bases of callback-based tasks and the task classes XTask,
XMainTask and XTaskConfig, resolved on first use (module _fwapi).

It imports nothing of the run-time environment when it loads: the inner
modules import names from here while they load themselves.
"""
from zeqkitrte.api.apiports import (ILcFailure, IMessage, IMessageHeader, IPayload, IPTException,
                                    IPTWrappedException, IRCCommTask, IRCTask, IRteConfig, ITask, ITaskError,
                                    ITaskException, ITaskProfile, IXPayload, override)
from zeqkitrte.api.cconsts import (CompoundTUID, EExecutionCmdID, ELineEnding, EProcessStartMethodID,
                                   ERtePolicyID, EXmpPredefinedID, EXmsgPredefinedID)
from zeqkitrte.api._fwapi import *  # noqa: F401,F403  (the public functions, XProcess, RCTask, RCCommTask)
from zeqkitrte.api._fwapi import __getattr__  # noqa: F401  (XTask, XMainTask, XTaskConfig on first use)

__all__ = [
    "ITask", "ITaskProfile", "ILcFailure", "IPayload", "IXPayload", "IRteConfig", "IMessage", "IMessageHeader",
    "ITaskError", "ITaskException", "IPTException", "IPTWrappedException", "IRCTask", "IRCCommTask", "override",
    "EExecutionCmdID", "EXmsgPredefinedID", "EXmpPredefinedID", "EProcessStartMethodID", "ERtePolicyID",
    "ELineEnding", "CompoundTUID",
]
