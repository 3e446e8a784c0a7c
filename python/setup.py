"""Builds the merix package: the pure-Python modules and the extension
merix._merix, which CMake builds from the source tree around this directory
(the extension links the library statically).

Set MERIX_CMAKE_BUILD_DIR to reuse a configured build tree of the project
(scripts/test.sh does, with its plain build); otherwise a private build tree
is made under setuptools' temporary directory.
"""

import os
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent


class CMakeExtension(Extension):
    def __init__(self, name: str) -> None:
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext: Extension) -> None:
        if not (ROOT / "CMakeLists.txt").exists():
            raise RuntimeError(f"the merix source tree is not around {HERE}")
        build_dir = os.environ.get("MERIX_CMAKE_BUILD_DIR")
        if build_dir:
            # The caller's tree keeps the interpreter it was configured with.
            build = Path(build_dir).resolve()
            configure = ["-DMERIX_BUILD_PYTHON=ON"]
            if not (build / "CMakeCache.txt").exists():
                configure.append(f"-DPython_EXECUTABLE={sys.executable}")
        else:
            build = Path(self.build_temp).resolve() / "cmake"
            configure = [
                f"-DPython_EXECUTABLE={sys.executable}",
                "-DMERIX_BUILD_PYTHON=ON",
                "-DMERIX_BUILD_TESTS=OFF",
                "-DMERIX_BUILD_EXAMPLES=OFF",
                "-DMERIX_BUILD_TOOLS=OFF",
                "-DCMAKE_BUILD_TYPE=Release",
            ]
        build.mkdir(parents=True, exist_ok=True)
        jobs = os.environ.get("MERIX_JOBS", str(min(4, os.cpu_count() or 1)))
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), *configure], check=True)
        subprocess.run(
            ["cmake", "--build", str(build), "--target", "merix_python", "-j", jobs], check=True
        )
        built = list((build / "python" / "merix").glob("_merix*.so"))
        if len(built) != 1:
            raise RuntimeError(f"expected one built extension in {build}/python/merix, got {built}")
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built[0], target)


setup(
    name="merix",
    version="1.0.0",
    description="Record-file databases with sorted secondary indexes, from Python",
    packages=["merix"],
    package_data={"merix": ["py.typed"]},
    ext_modules=[CMakeExtension("merix._merix")],
    cmdclass={"build_ext": CMakeBuild},
    python_requires=">=3.9",
    install_requires=["numpy", "pandas"],
    extras_require={"dask": ["dask[dataframe]", "distributed"]},  # merix.dask only
    zip_safe=False,
)
