# Interfaces of the subsystems, and the modules whose types they derive from
# or name at load that come before them.
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwmp.xprocstatus
  ${_S}/_vexa/_rfw/fwssys/fwmp/xprocstatus.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwcore.lc.lifexstate
  ${_S}/_vexa/_rfw/fwssys/fwcore/lc/lifexstate.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.assys.ifs.ifliferunstate
  ${_S}/_vexa/_rfw/fwssys/assys/ifs/ifliferunstate.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.assys.ifs.ifxproc
  ${_S}/_vexa/_rfw/fwssys/assys/ifs/ifxproc.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.assys.ifs.ifdispdelegate
  ${_S}/_vexa/_rfw/fwssys/assys/ifs/ifdispdelegate.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.assys.ifs.ifxthread
  ${_S}/_vexa/_rfw/fwssys/assys/ifs/ifxthread.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.assys.ifs.ifcoreapiconn
  ${_S}/_vexa/_rfw/fwssys/assys/ifs/ifcoreapiconn.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.assys.ifs.ifcoremain
  ${_S}/_vexa/_rfw/fwssys/assys/ifs/ifcoremain.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.assys.ifs.tiflifemgr
  ${_S}/_vexa/_rfw/fwssys/assys/ifs/tiflifemgr.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.assys.ifs.iftadminimpl
  ${_S}/_vexa/_rfw/fwssys/assys/ifs/iftadminimpl.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.assys.ifs.ifcoretask
  ${_S}/_vexa/_rfw/fwssys/assys/ifs/ifcoretask.cpp)
