"""Builds drovak._core with the project's CMake for pip (see pyproject.toml).

The extension is configured in a build directory of its own (only the
library, the gateway and the extension: no tests, no Octave or MATLAB
modules) for the interpreter that runs pip, and copied into the package.
Environment: CMAKE_BUILD_PARALLEL_LEVEL (default 4) sets the build jobs.
"""

import os
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent


class CMakeBuild(build_ext):
    def build_extension(self, ext: Extension) -> None:
        build = Path(self.build_temp).resolve() / "cmake"
        build.mkdir(parents=True, exist_ok=True)
        subprocess.run(
            ["cmake", "-S", str(ROOT), "-B", str(build),
             "-DCMAKE_BUILD_TYPE=Release", "-DDROVAK_TESTS=OFF",
             "-DDROVAK_OCTAVE=OFF", "-DDROVAK_MATLAB=OFF",
             "-DDROVAK_PYTHON=ON", f"-DPython3_EXECUTABLE={sys.executable}"],
            check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "4")
        subprocess.run(["cmake", "--build", str(build), "--target",
                        "drovak_python_core", "-j", jobs], check=True)
        built = sorted((build / "python" / "drovak").glob("_core*"))
        if not built:
            raise RuntimeError("CMake built no drovak._core (is pybind11-dev "
                               "installed? see tools/ensure-deps python)")
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built[0], target)


# pip's build directories stay out of the CMake build directory build/.
setup(ext_modules=[Extension("drovak._core", sources=[])],
      cmdclass={"build_ext": CMakeBuild},
      options={"build": {"build_base": "build-pip"}})
