"""`cmake --install --prefix P` puts a package that imports on its own (module, stubs, py.typed)
under P, where Debian's python3 finds it for P = /usr and /usr/local and PYTHONPATH for others."""

import os
import pathlib
import subprocess
import sys

import pytest

from conftest import SAMPLE_MAP


def install_dir():
    """EGOMAP_PYTHON_INSTALL_DIR as configured (relative: under the install prefix)."""
    if not os.environ.get("EGOMAP_BUILD_DIR"):
        pytest.fail("EGOMAP_BUILD_DIR is not set: run the tests through ctest")
    if os.environ.get("EGOMAP_PYTHON_INSTALL") != "ON":
        pytest.skip("the build installs nothing (EGOMAP_INSTALL is OFF)")
    return pathlib.Path(os.environ["EGOMAP_PYTHON_INSTALL_DIR"])


def test_installed_package_imports(tmp_path):
    where = install_dir()
    prefix = tmp_path / "prefix"
    # An absolute directory lies outside the prefix: staged under DESTDIR then.
    dest = tmp_path / "dest"
    done = subprocess.run(
        [os.environ["EGOMAP_CMAKE"], "--install", os.environ["EGOMAP_BUILD_DIR"],
         "--component", "python", "--prefix", str(prefix)],
        env={**os.environ, "DESTDIR": str(dest)} if where.is_absolute() else os.environ,
        capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    package = dest / where.relative_to("/") / "egomap" if where.is_absolute() else (
        prefix / where / "egomap")
    names = sorted(p.name for p in package.iterdir())
    assert {"__init__.py", "_egomap.pyi", "py.typed"} <= set(names)
    assert any(n.startswith("_egomap.") and n.endswith(".so") for n in names)
    if not where.is_absolute():
        assert sorted(p.name for p in tmp_path.iterdir()) == ["prefix"]  # nothing outside it
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["PYTHONPATH"] = str(package.parent)
    script = f"import egomap; print(egomap.__file__); print(egomap.HdMap({str(SAMPLE_MAP)!r}))"
    done = subprocess.run([sys.executable, "-c", script], env=env, cwd=tmp_path,
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[0] == str(package / "__init__.py")
    assert "links=40," in done.stdout


def test_system_prefixes_are_on_the_search_path():
    where = install_dir()
    if where.is_absolute():
        pytest.skip("EGOMAP_PYTHON_INSTALL_DIR is absolute")
    import sysconfig
    if "deb_system" not in sysconfig.get_scheme_names():
        pytest.skip("not Debian's python3")
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    done = subprocess.run([sys.executable, "-c", "import sys; print('\\n'.join(sys.path))"],
                          env=env, capture_output=True, text=True, check=True)
    path = done.stdout.splitlines()
    for prefix in ("/usr", "/usr/local"):
        assert str(pathlib.Path(prefix) / where) in path, (prefix, path)
