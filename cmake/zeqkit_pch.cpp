// Source of the target that builds the shared precompiled header (zeqkit/pch.hpp).
