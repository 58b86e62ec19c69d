# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 The Vantoril developers

"""The wheel's tag: py3-none-<platform> when the package carries a native library (the packaging script
names the platform in setup.cfg), py3-none-any when it carries none and loads an installed libvantoril1
(libVantoril.so.1 by the system's search) or the file VANTORIL_LIBRARY names.

The licence is declared as core metadata 2.4 has it (License-Expression, the file under
.dist-info/licenses/), also where the setuptools and wheel at hand predate that version (Debian 12's)."""
import glob
import io
import os
import shutil

from setuptools import setup
from setuptools.dist import Distribution

LICENSE_EXPRESSION = "MIT"
METADATA_VERSION = "2.4"
here = os.path.dirname(os.path.abspath(__file__))
natives = [path for pattern in ("*.dll", "*.so", "*.so.*")
           for path in glob.glob(os.path.join(here, "vantoril", pattern))]
commands = {}


def with_licence(text):
    """Core metadata (PKG-INFO or METADATA) as version 2.4 writes the licence: an SPDX expression in place
    of the free-text License field."""
    head, blank, body = text.partition("\n\n")
    fields = [line for line in head.split("\n")
              if not line.startswith(("Metadata-Version:", "License:", "License-Expression:"))]
    version = fields.index(next(line for line in fields if line.startswith("Version:")))
    fields.insert(version + 1, f"License-Expression: {LICENSE_EXPRESSION}")
    return "\n".join([f"Metadata-Version: {METADATA_VERSION}"] + fields) + blank + body


class NativeDistribution(Distribution):
    """With a library inside, the package is one platform's: installed as platform files, at the root."""

    def __init__(self, attrs=None):
        super().__init__(attrs)
        write = self.metadata.write_pkg_file

        def write_pkg_file(file):
            text = io.StringIO()
            write(text)
            file.write(with_licence(text.getvalue()))
        self.metadata.write_pkg_file = write_pkg_file

    def has_ext_modules(self):
        return bool(natives)


try:
    from setuptools.command.bdist_wheel import bdist_wheel
except ImportError:
    try:
        from wheel.bdist_wheel import bdist_wheel
    except ImportError:  # building an sdist needs no wheel
        bdist_wheel = None

if bdist_wheel is not None:
    class Wheel(bdist_wheel):
        """Any Python 3 of the platform: the library is called through ctypes, no extension module."""

        def get_tag(self):
            if not natives:
                return super().get_tag()
            platform = (self.plat_name if self.plat_name_supplied else super().get_tag()[2])
            return "py3", "none", platform.lower().replace("-", "_").replace(".", "_")

        def egg2dist(self, egginfo_path, distinfo_path):
            super().egg2dist(egginfo_path, distinfo_path)
            metadata = os.path.join(distinfo_path, "METADATA")
            with open(metadata, encoding="utf-8") as file:
                text = with_licence(file.read())
            with open(metadata, "w", encoding="utf-8") as file:
                file.write(text)
            # Version 2.4 keeps the licence files under licenses/, at their paths in the source.
            licenses = os.path.join(distinfo_path, "licenses")
            for line in text.partition("\n\n")[0].split("\n"):
                if line.startswith("License-File:"):
                    name = line.split(":", 1)[1].strip()
                    if os.path.isfile(os.path.join(distinfo_path, name)):
                        os.makedirs(licenses, exist_ok=True)
                        shutil.move(os.path.join(distinfo_path, name), os.path.join(licenses, name))

    commands["bdist_wheel"] = Wheel

setup(cmdclass=commands, distclass=NativeDistribution)
