"""The wheel's tag: py3-none-<platform> when the package carries a native library (the packaging script
names the platform in setup.cfg), py3-none-any when it carries none and loads the system's."""
import glob
import os

from setuptools import setup
from setuptools.dist import Distribution

here = os.path.dirname(os.path.abspath(__file__))
natives = [path for pattern in ("*.dll", "*.so", "*.so.*")
           for path in glob.glob(os.path.join(here, "vantoril", pattern))]
commands = {}


class NativeDistribution(Distribution):
    """With a library inside, the package is one platform's: installed as platform files, at the root."""

    def has_ext_modules(self) -> bool:
        return bool(natives)


try:
    from wheel.bdist_wheel import bdist_wheel
except ImportError:  # building an sdist needs no wheel
    bdist_wheel = None

if bdist_wheel is not None and natives:
    class NativeWheel(bdist_wheel):
        """Any Python 3 of the platform: the library is called through ctypes, no extension module."""

        def get_tag(self):
            platform = (self.plat_name if self.plat_name_supplied else super().get_tag()[2])
            return "py3", "none", platform.lower().replace("-", "_").replace(".", "_")

    commands["bdist_wheel"] = NativeWheel

setup(cmdclass=commands, distclass=NativeDistribution)
