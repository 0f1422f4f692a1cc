"""`cmake --install` puts a package that imports on its own: module, stubs, py.typed."""

import os
import pathlib
import subprocess
import sys

import pytest

from conftest import SAMPLE_MAP


def test_installed_package_imports(tmp_path):
    build = os.environ.get("EGOMAP_BUILD_DIR")
    if not build:
        pytest.fail("EGOMAP_BUILD_DIR is not set: run the tests through ctest")
    if os.environ.get("EGOMAP_PYTHON_INSTALL") != "ON":
        pytest.skip("the build installs nothing (EGOMAP_INSTALL is OFF)")
    dest = tmp_path / "dest"
    done = subprocess.run(
        [os.environ["EGOMAP_CMAKE"], "--install", build, "--component", "python",
         "--prefix", str(tmp_path / "prefix")],
        env={**os.environ, "DESTDIR": str(dest)}, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    where = pathlib.Path(os.environ["EGOMAP_PYTHON_INSTALL_DIR"])
    if not where.is_absolute():
        where = tmp_path / "prefix" / where
    package = dest / where.relative_to("/") / "egomap"
    names = sorted(p.name for p in package.iterdir())
    assert {"__init__.py", "_egomap.pyi", "py.typed"} <= set(names)
    assert any(n.startswith("_egomap.") and n.endswith(".so") for n in names)
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["PYTHONPATH"] = str(package.parent)
    script = f"import egomap; print(egomap.__file__); print(egomap.HdMap({str(SAMPLE_MAP)!r}))"
    done = subprocess.run([sys.executable, "-c", script], env=env, cwd=tmp_path,
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[0] == str(package / "__init__.py")
    assert "links=40," in done.stdout
