"""A configure that changes nothing leaves the generated files untouched:
the linker version scripts and symbol ordering files keep their time
stamps, so a second build has nothing to relink."""
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]


# Files a configure generates, each a link input of the modules: (pattern
# under the build tree, a text every one of them holds, whether the machine
# makes them at all).
GENERATED = [
    pytest.param("exports/*.map", "global: PyInit_", True, id="version scripts"),
    pytest.param("hotorder/*.txt", "_Z", shutil.which("ld.lld") is not None, id="symbol ordering files"),
]


@pytest.mark.skipif(shutil.which("cmake") is None, reason="cmake is not installed")
@pytest.mark.parametrize("pattern, holds, made", GENERATED)
def test_second_configure_rewrites_no_generated_link_input(tmp_path, pattern, holds, made):
    if not made:
        pytest.skip("not made on this machine (no ld.lld)")

    def configure():
        p = subprocess.run(["cmake", "-S", str(ROOT), "-B", str(tmp_path), "-DCMAKE_BUILD_TYPE=Release"],
                           capture_output=True, text=True, timeout=300)
        assert p.returncode == 0, p.stderr[-2000:]

    configure()
    files = sorted(tmp_path.glob(pattern))
    assert files, f"no {pattern} were generated"
    stamps = {m.name: m.stat().st_mtime_ns for m in files}
    text = files[0].read_text()
    assert holds in text
    if pattern == "exports/*.map":
        assert "local: *;" in text
    os.utime(tmp_path, None)
    configure()
    assert {m.name: m.stat().st_mtime_ns for m in sorted(tmp_path.glob(pattern))} == stamps


@pytest.mark.skipif(shutil.which("cmake") is None or shutil.which("ninja") is None,
                    reason="cmake or ninja is not installed")
def test_a_module_linked_by_the_default_linker_loads(tmp_path):
    # Without the link order the modules link with the default linker; the
    # library's start-up code must still find what it calls where it looks.
    build = tmp_path / "build"
    p = subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                        "-DZEQKIT_LINK_ORDER=OFF"], capture_output=True, text=True, timeout=300)
    assert p.returncode == 0, p.stderr[-2000:]
    p = subprocess.run(["cmake", "--build", str(build), "--target", "zeqkitrte__sharednames"],
                       capture_output=True, text=True, timeout=600)
    assert p.returncode == 0, (p.stdout + p.stderr)[-2000:]
    [lib] = build.glob("pkg/zeqkitrte/_sharednames*.so")
    p = subprocess.run([sys.executable, "-c",
                        "import ctypes, sys; lib = ctypes.CDLL(sys.argv[1]); print(bool(lib.PyInit__sharednames))",
                        str(lib)], capture_output=True, text=True, timeout=60)
    assert (p.returncode, p.stdout.strip()) == (0, "True"), p.stderr[-2000:]
