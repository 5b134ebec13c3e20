"""zeqkitrte.api: the public front-end package of the run-time environment.

So far it offers what the run-time environment relies on of it: the
interface classes that the system's task, payload, message, error and
configuration classes derive from, and the override marker (module
apiports); the enumerations of execution commands, predefined message ids,
data-exchange values, process start methods, run-time policies and line
endings, and the compound task id CompoundTUID (module cconsts).

It imports nothing of the run-time environment when it loads: the inner
modules import names from here while they load themselves.
"""
from zeqkitrte.api.apiports import (ILcFailure, IMessage, IMessageHeader, IPayload, IPTException,
                                    IPTWrappedException, IRCCommTask, IRCTask, IRteConfig, ITask, ITaskError,
                                    ITaskException, ITaskProfile, IXPayload, override)
from zeqkitrte.api.cconsts import (CompoundTUID, EExecutionCmdID, ELineEnding, EProcessStartMethodID,
                                   ERtePolicyID, EXmpPredefinedID, EXmsgPredefinedID)

__all__ = [
    "ITask", "ITaskProfile", "ILcFailure", "IPayload", "IXPayload", "IRteConfig", "IMessage", "IMessageHeader",
    "ITaskError", "ITaskException", "IPTException", "IPTWrappedException", "IRCTask", "IRCCommTask", "override",
    "EExecutionCmdID", "EXmsgPredefinedID", "EXmpPredefinedID", "EProcessStartMethodID", "ERtePolicyID",
    "ELineEnding", "CompoundTUID",
]
