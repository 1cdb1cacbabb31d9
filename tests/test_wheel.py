"""The repaired wheel of `make wheel`, installed into a fresh virtual environment: a manylinux
wheel whose extension finds every library it links either in the wheel's own library folder or
in the manylinux baseline, that imports from a folder outside the source tree and puts and gets
an object against the local emulator. `make test-wheel` names the wheel in QEL_WHEEL; without it
the tests are skipped."""

import json
import os
import re
import subprocess
import sys
import textwrap
from importlib.resources import files
from pathlib import Path

import pytest

from emulators.fixtures import TEST_AK, TEST_SK
from emulators.qel_service import QelEmulator

WHEEL = os.environ.get("QEL_WHEEL", "")
SOURCE_ROOT = Path(__file__).resolve().parent.parent

pytestmark = pytest.mark.skipif(not WHEEL, reason="QEL_WHEEL names no wheel (make test-wheel)")


def clean_env():
    """The environment of a user's shell: nothing of the build's library or module paths."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTHON", "LD_", "VIRTUAL_"))}
    env["PIP_NO_INDEX"] = "1"
    env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
    return env


def wheel_platform():
    m = re.search(r"-(manylinux_\d+_\d+_[a-z0-9_]+)\.whl$", WHEEL)
    assert m, f"{WHEEL} carries no manylinux tag"
    return m.group(1)


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    """(python of a fresh virtual environment holding only the wheel, its site-packages)."""
    root = tmp_path_factory.mktemp("wheel")
    venv = root / "venv"
    base = getattr(sys, "_base_executable", sys.executable)
    subprocess.run([base, "-m", "venv", str(venv)], check=True, env=clean_env())
    python = venv / "bin" / "python"
    subprocess.run(
        [python, "-m", "pip", "install", "-q", "--no-deps", WHEEL], check=True, env=clean_env()
    )
    site = subprocess.check_output(
        [python, "-I", "-c", "import sysconfig; print(sysconfig.get_paths()['platlib'])"],
        text=True,
        env=clean_env(),
    ).strip()
    return python, Path(site)


def manylinux_policies():
    return json.loads((files("auditwheel.policy") / "manylinux-policy.json").read_text())


def test_wheel_is_manylinux_for_this_glibc():
    # This machine's glibc, or the newest one auditwheel knows below it.
    have = tuple(int(x) for x in os.confstr("CS_GNU_LIBC_VERSION").split()[1].split(".")[:2])
    known = [
        (int(p["name"].split("_")[1]), int(p["name"].split("_")[2]))
        for p in manylinux_policies()
        if re.fullmatch(r"manylinux_\d+_\d+", p["name"])
    ]
    expected = "manylinux_{}_{}".format(*max(v for v in known if v <= have))
    tag = wheel_platform()
    assert tag.startswith(expected + "_"), (tag, have)
    out = subprocess.run(
        [sys.executable, "-m", "auditwheel", "show", WHEEL],
        capture_output=True,
        text=True,
        check=True,
        env=clean_env(),
    ).stdout
    # auditwheel finds the wheel consistent with a manylinux tag (the one its libraries need,
    # which is never newer than the one it carries), not with the plain linux tag.
    m = re.search(
        r'consistent with the following platform tag: "manylinux_(\d+)_(\d+)_',
        " ".join(out.split()),
    )
    assert m, out
    assert (int(m.group(1)), int(m.group(2))) <= tuple(int(x) for x in tag.split("_")[1:3])


def test_extension_links_only_the_wheel_and_the_baseline(installed):
    _, site = installed
    (ext,) = site.glob("qelnativeclient.cpython-*.so")
    libs = site / "qelnativeclient.libs"
    bundled = {p.name for p in libs.iterdir()}
    # The libraries beyond the baseline that the module links directly.
    for stem in ("libcurl", "libisal", "libspdlog", "libfmt", "libssl", "libcrypto"):
        assert any(name.startswith(stem) for name in bundled), (stem, sorted(bundled))

    name = "_".join(wheel_platform().split("_")[:3])
    (policy,) = [p for p in manylinux_policies() if p["name"] == name]
    baseline = set(policy["lib_whitelist"])

    out = subprocess.run(
        ["ldd", str(ext)], capture_output=True, text=True, check=True, env=clean_env()
    ).stdout
    resolved = set()
    for line in out.splitlines():
        line = line.strip()
        assert "not found" not in line, out
        if "=>" not in line:  # the vDSO and the dynamic loader itself
            assert line.startswith(("linux-vdso", "/lib64/ld-linux", "/lib/ld-linux")), line
            continue
        soname, path = (x.strip() for x in line.split("=>"))
        path = Path(path.split(" (")[0])
        if path.parent == libs:
            resolved.add(path.name)
        else:
            assert soname in baseline, f"{soname} resolves outside the wheel to {path}"
    # Every bundled library is one the extension loads: nothing else came along.
    assert resolved == bundled, sorted(bundled ^ resolved)


def test_pip_show_prints_the_metadata(installed):
    python, _ = installed
    out = subprocess.run(
        [python, "-m", "pip", "show", "qelnativeclient"],
        capture_output=True,
        text=True,
        check=True,
        env=clean_env(),
    ).stdout
    fields = dict(line.split(": ", 1) for line in out.splitlines() if ": " in line)
    assert fields["Summary"] and fields["Home-page"].startswith("https://")
    requires = subprocess.check_output(
        [
            python,
            "-I",
            "-c",
            "from importlib.metadata import metadata; print(metadata('qelnativeclient')"
            "['Requires-Python'])",
        ],
        text=True,
        env=clean_env(),
    )
    assert set(requires.strip().split(",")) == {">=3.11", "<3.14"}


def test_put_and_get_outside_the_source_tree(installed, tmp_path):
    python, site = installed
    emu = QelEmulator(credentials=[(TEST_AK, TEST_SK)], region="local-1")
    emu.start()
    try:
        emu.create_bucket("wheel-bkt", "fns")
        script = textwrap.dedent(
            f"""
            import qelnativeclient as q
            print(q.__file__)
            c = q.QelClient(region="local-1", endpoint={emu.endpoint!r}, ak={TEST_AK!r},
                            sk={TEST_SK!r})
            data = bytes(range(256)) * 4099
            c.put_object_directly("wheel-bkt", "from/wheel", data=data)
            s = c.get_object("wheel-bkt", "from/wheel")
            assert s.read(0, len(data), read_once=False) == data
            assert s.read(len(data)) is None
            c.close()
            print("ok")
            """
        )
        out = subprocess.run(
            [python, "-I", "-c", script],
            cwd=tmp_path,
            capture_output=True,
            text=True,
            timeout=120,
            env=clean_env(),
        )
        assert out.returncode == 0, out.stderr
        module_file, status = out.stdout.split()
        assert Path(module_file).parent == site and SOURCE_ROOT not in Path(module_file).parents
        assert status == "ok"
        assert emu.get_object_bytes("wheel-bkt", "from/wheel") == bytes(range(256)) * 4099
    finally:
        emu.stop()


def test_type_stub_comes_with_the_wheel(installed, tmp_path):
    python, site = installed
    stub = (SOURCE_ROOT / "qelnativeclient" / "qelnativeclient.pyi").read_text()
    # Beside the module (editors) and as the stub-only package that type checkers find.
    assert (site / "qelnativeclient.pyi").read_text() == stub
    assert (site / "qelnativeclient-stubs" / "__init__.pyi").read_text() == stub
    # mypy, looking into the fresh environment only, types a use of the module from the stub.
    (tmp_path / "use.py").write_text(
        "import qelnativeclient\n"
        "def first(c: qelnativeclient.QelClient) -> bytes | None:\n"
        "    return c.get_object('b', 'k').read(0)\n"
        "def wrong(c: qelnativeclient.QelClient) -> int:\n"
        "    return c.get_object('b', 'k').read(0)\n"
    )
    out = subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy",
            "--strict",
            "--no-incremental",
            "--python-executable",
            str(python),
            "use.py",
        ],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        env=clean_env(),
    )
    assert out.returncode == 1, out.stdout + out.stderr
    (error,) = [line for line in out.stdout.splitlines() if ": error:" in line]
    assert error.startswith("use.py:5:") and '"bytes | None"' in error, out.stdout
