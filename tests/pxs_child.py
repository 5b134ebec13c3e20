"""The child side of a child-process token, as a child process runs it: it
opens the token by the name its parent handed over, writes its exit record
and exits with the error id's value (or the code of the exception the write
returned). Run as a script (a plain interpreter subprocess) or as the target
of a multiprocessing process."""
import sys


def write_exit_record(name, exit_code, exit_data, max_size=None, inject=True):
    from _rfw.fwssys.fwcore.types.commontypes import _EDepInjCmd
    from _rfw.fwssys.fwmp.pxs.pxsconsts import _EPxsTXErrorID
    from _rfw.fwssys.fwmp.pxs.pxstadmin import _FwPxsToken, _FwPxsTokenMgr
    from _rfw.fwssys.fwmp.pxs.pxsxchgdata import _ChildProcExitData

    if inject:
        _FwPxsTokenMgr._DepInjection(_EDepInjCmd.eInject)
    token = _FwPxsTokenMgr.OpenToken(name)
    guide = _FwPxsToken._GetTokenGuide()
    record = _ChildProcExitData()
    record.exitCode = exit_code
    record.exitData = exit_data
    record.errorID = _EPxsTXErrorID.eSuccess
    xcp = token._WriteClose(record, guide, guide._defaultProcessSDataSize if max_size is None else max_size)
    return int(record.errorID) if xcp is None else xcp.code


def attach_only(name):
    """Attaches and exits without writing."""
    from _rfw.fwssys.fwmp.pxs.pxstadmin import _FwPxsTokenMgr
    _FwPxsTokenMgr.OpenToken(name)
    return 0


def spawned(name, exit_code, exit_data):
    sys.exit(write_exit_record(name, exit_code, exit_data))


if __name__ == "__main__":
    what, name = sys.argv[1], sys.argv[2]
    if what == "attach":
        sys.exit(attach_only(name))
    sys.exit(write_exit_record(name, int(sys.argv[3]), {"answer": sys.argv[4:]}))
