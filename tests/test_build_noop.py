"""A configure that changes nothing leaves the generated files untouched:
the linker version scripts keep their time stamps, so a second build has
nothing to relink."""
import os
import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]


@pytest.mark.skipif(shutil.which("cmake") is None, reason="cmake is not installed")
def test_second_configure_rewrites_no_version_script(tmp_path):
    def configure():
        p = subprocess.run(["cmake", "-S", str(ROOT), "-B", str(tmp_path), "-DCMAKE_BUILD_TYPE=Release"],
                           capture_output=True, text=True, timeout=300)
        assert p.returncode == 0, p.stderr[-2000:]

    configure()
    maps = sorted((tmp_path / "exports").glob("*.map"))
    assert maps, "no version scripts were generated"
    stamps = {m.name: m.stat().st_mtime_ns for m in maps}
    text = maps[0].read_text()
    assert "global: PyInit_" in text and "local: *;" in text
    os.utime(tmp_path, None)
    configure()
    assert {m.name: m.stat().st_mtime_ns for m in sorted((tmp_path / "exports").glob("*.map"))} == stamps
