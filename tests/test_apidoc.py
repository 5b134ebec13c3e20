"""The public API documents itself: every public function, class, method,
property and enumeration of zeqkitrte.api has a docstring written for its
user, every public callable a signature inspect.signature() reads, and
help() shows the parameters as they are called. Nothing here needs a
running framework."""
import enum
import inspect
import pydoc
import re

import pytest

import zeqkitrte.api as zk

# Resolved on first use by the package's __getattr__.
LAZY = ("XTask", "XMainTask", "XTaskConfig")

# What the binding layer writes when a member has no documentation of its own.
BINDING_TEXT = re.compile(r"\barg0\b|\(self: |\) -> |Forwarded to the task's agent|pybind11")


def public_names():
    names = {n for n in dir(zk) if not n.startswith("_") and not inspect.ismodule(getattr(zk, n))}
    return sorted(names | set(LAZY))


def members(cls):
    """(owner, name, raw attribute) of the members a user reaches on cls:
    its public methods, properties and static methods, and its constructor,
    from cls and every base of the package."""
    seen = set()
    for klass in cls.__mro__:
        if not klass.__module__.startswith("zeqkitrte"):
            continue
        for name, raw in vars(klass).items():
            if name in seen or (name.startswith("_") and name != "__init__"):
                continue
            seen.add(name)
            yield klass, name, raw


def all_members():
    out = []
    for n in public_names():
        obj = getattr(zk, n)
        if inspect.isclass(obj) and not issubclass(obj, enum.Enum):
            out += [(n, owner, name, raw) for owner, name, raw in members(obj)]
    return out


def text_of(doc):
    """The docstring's text without surrounding blanks, '' for none."""
    return (doc or "").strip()


@pytest.mark.parametrize("name", public_names())
def test_every_public_name_has_a_users_docstring_and_a_readable_signature(name):
    obj = getattr(zk, name)
    doc = text_of(inspect.getdoc(obj))
    assert doc, name
    if obj.__module__.startswith("zeqkitrte"):  # not the standard library's override marker
        assert not BINDING_TEXT.search(doc), (name, doc)
    if inspect.isclass(obj) and issubclass(obj, enum.Enum):
        # Each member is explained in the enumeration's own text.
        own = text_of(obj.__doc__)
        missing = [m for m in obj.__members__ if m not in own]
        assert not missing, (name, missing, own)
        return
    assert callable(obj), name
    inspect.signature(obj)  # raises when inspect cannot read it


def test_every_member_of_a_public_class_is_documented_with_a_readable_signature():
    problems = []
    for cls_name, owner, name, raw in all_members():
        where = "%s.%s (from %s)" % (cls_name, name, owner.__qualname__)
        if isinstance(raw, property):
            doc = text_of(raw.__doc__)
        else:
            member = getattr(getattr(zk, cls_name), name)
            if not callable(member):
                continue  # a plain class attribute
            doc = text_of(getattr(member, "__doc__", None))
            try:
                inspect.signature(member)
            except (TypeError, ValueError) as e:
                problems.append("%s: no signature (%s)" % (where, e))
        if not doc:
            problems.append("%s: no docstring" % where)
        elif BINDING_TEXT.search(doc):
            problems.append("%s: binding-layer text %r" % (where, doc[:80]))
    assert not problems, "\n".join(problems)


# The parameters a user passes, in order, as inspect.signature() reads them
# (the leading parameter of each function is there, not taken for self).
SIGNATURES = [
    (lambda: zk.SendMessage, ["rxTask_", "msgLabelID_", "msgClusterID_", "msgPayload_"]),
    (lambda: zk.BroadcastMessage, ["msgLabelID_", "msgClusterID_", "msgPayload_"]),
    (lambda: zk.RtePolicyConfigure, ["rtePolicy_", "fwrdFileSinkPath_", "fwrdFileSinkEncoding_",
                                     "fwrdFileSinkAppend_", "fwrdTcpSinkIpAddr_", "fwrdTcpSinkPort_",
                                     "fwrdTcpSinkLineEnding_"]),
    (lambda: zk.JoinTasks, ["tasks_", "timeout_", "unjoined_"]),
    (lambda: zk.StopZeqFW, []),
    (lambda: zk.XTask, ["taskConfig_"]),
    (lambda: zk.XMainTask, ["taskConfig_"]),
    (lambda: zk.XTaskConfig, []),
    (lambda: zk.XProcess, ["target_", "aliasName_", "procName_", "maxSuppliedDataSize_"]),
    (lambda: zk.XTask.SendMessage, ["self", "rxTask_", "msgLabelID_", "msgClusterID_", "msgPayload_"]),
    (lambda: zk.XTask.Join, ["self", "maxWaitTime_"]),
    (lambda: zk.XTask.Start, ["self", "args", "kwargs"]),
    (lambda: zk.XProcess.Join, ["self", "maxWaitTime_"]),
    (lambda: zk.ITask.SetErrorEC, ["self", "errorMsg_", "errorCode_"]),
    (lambda: zk.XTaskConfig.GetDefaultRunPhaseFrequencyMS, []),
]


@pytest.mark.parametrize("get,params", SIGNATURES, ids=[p and p[0] or "none" for _, p in SIGNATURES])
def test_signatures_list_the_parameters_a_user_passes_with_their_defaults(get, params):
    sig = inspect.signature(get())
    assert list(sig.parameters) == params, sig


def test_defaults_are_the_values_a_call_without_them_uses():
    send = inspect.signature(zk.SendMessage).parameters
    assert send["msgLabelID_"].default is zk.EXmsgPredefinedID.DontCare
    assert send["msgPayload_"].default is None
    rte = inspect.signature(zk.RtePolicyConfigure).parameters
    assert rte["fwrdFileSinkEncoding_"].default == "utf-8"
    assert rte["fwrdTcpSinkLineEnding_"].default is zk.ELineEnding.NOLE
    join = inspect.signature(zk.XTask.Join).parameters
    assert join["maxWaitTime_"].default is None
    method = inspect.signature(zk.XTask.SendMessage).parameters
    assert method["msgClusterID_"].default is zk.EXmsgPredefinedID.DontCare


def test_bound_methods_drop_the_object_only():
    cfg = zk.XTaskConfig()
    assert list(inspect.signature(cfg.CloneProfile).parameters) == []
    assert list(inspect.signature(zk.XTaskConfig().__init__).parameters) == []


def test_help_shows_the_first_parameter_and_the_users_text():
    text = pydoc.render_doc(zk.SendMessage, renderer=pydoc.plaintext)
    assert re.search(r"SendMessage\(\s*rxTask_,\s*msgLabelID_=", text), text
    assert "in module zeqkitrte.api\n" in text, text
    task = pydoc.render_doc(zk.XTask, renderer=pydoc.plaintext)
    for fragment in ("Join(self, /, maxWaitTime_=None)", "Waits for the end of the task", "isDone",
                     "True once the task ended normally", "RunXTask(*args_)"):
        assert fragment in task, (fragment, task)
    assert not BINDING_TEXT.search(task), task


# What help() must not show of a public class: the binding layer and the
# modules and inner names the package's classes are made in. (Interface
# bases of the run-time environment are listed as what they are.)
INTERNALS = re.compile(r"pybind11|apigate|_fwapi|\b_XTask\b|\b_XMainTask\b|\b_XTaskConfig\b|\barg0\b"
                       r"|\(self: |\) -> ")


def public_classes():
    return [n for n in public_names() if inspect.isclass(getattr(zk, n))]


@pytest.mark.parametrize("name", public_classes())
def test_help_names_a_public_class_as_its_user_imports_it(name):
    cls = getattr(zk, name)
    text = pydoc.render_doc(cls, renderer=pydoc.plaintext)
    title = text.splitlines()[0]
    # the package itself, or one of its public modules (apiports, cconsts)
    assert re.search(r"\b%s in module zeqkitrte\.api(\.apiports|\.cconsts)?$" % name, title), title
    lines = [ln for ln in text.splitlines() if INTERNALS.search(ln)]
    assert not lines, "\n".join(lines)
    header = next(ln for ln in text.splitlines() if ln.startswith("class "))
    assert header.startswith("class %s" % name), header


def test_the_task_classes_are_the_packages_own():
    for name in ("XTask", "XMainTask", "XTaskConfig", "XProcess", "RCTask", "RCCommTask"):
        cls = getattr(zk, name)
        assert (cls.__module__, cls.__qualname__) == ("zeqkitrte.api", name)
        assert repr(cls) == "<class 'zeqkitrte.api.%s'>" % name
    # a user's task class shows its own name and its base by the public one
    text = pydoc.render_doc(type("Worker", (zk.XTask,), {}), renderer=pydoc.plaintext)
    assert "class Worker(zeqkitrte.api.XTask)" in text, text


def test_the_execution_commands_say_what_each_does():
    doc = zk.EExecutionCmdID.__doc__
    for member, words in (("CONTINUE", "next run cycle"), ("STOP", "end the task normally"),
                          ("CANCEL", "canceled"), ("ABORT", "failed")):
        line = next(ln for ln in doc.splitlines() if ln.startswith(member))
        assert words in line, (member, line)
