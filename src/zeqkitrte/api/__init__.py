"""zeqkitrte.api: the public front-end package of the run-time environment.

It imports nothing of the run-time environment when it loads: the inner
modules import names from here while they load themselves.
"""
from zeqkitrte.api.cconsts import CompoundTUID

__all__ = ["CompoundTUID"]
