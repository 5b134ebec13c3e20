# Framework control: the API access point, the API connector base and the
# control API (the access point first: both others import it at load).
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwctrl.coreapiconnap
  ${_S}/_vexa/_rfw/fwssys/fwctrl/coreapiconnap.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwctrl.coreapiconn
  ${_S}/_vexa/_rfw/fwssys/fwctrl/coreapiconn.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwctrl.coreapibase
  ${_S}/_vexa/_rfw/fwssys/fwctrl/coreapibase.cpp)
