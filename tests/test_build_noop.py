"""A configure that changes nothing leaves the generated files untouched:
the linker version scripts and symbol ordering files keep their time
stamps, so a second build has nothing to relink."""
import os
import pathlib
import shutil
import subprocess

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
