#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 The Vantoril developers

"""The MIT licence in every artefact of a release folder (what scripts/dist writes).

usage: check_licences.py DIST [--release-only | --packages-only]
       check_licences.py --make SOURCE_DIR     (writes the release with scripts/dist first, then both)

Two groups, each reported on its own:
- release: what scripts/dist makes itself: the zip and each Linux tarball carry LICENSE as it is in the
  source tree (a tarball also its README, which says how the loader, pkg-config and CMake find the
  library), each .deb a DEP-5 copyright file with License: Expat and the whole licence text, and no
  wording of the old proprietary terms.
- packages: what the ecosystems' packagers make from it: each wheel's METADATA (License-Expression: MIT)
  and its licence file, the sdist's PKG-INFO and LICENSE, the npm package's "license": "MIT", the
  nupkg's <license type="expression">MIT</license>.
"""
import glob
import io
import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import zipfile

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LICENSE = open(os.path.join(SOURCE, "LICENSE"), "rb").read()
COPYRIGHT_LINE = "Copyright (c) 2026 The Vantoril developers"
# Words of the terms that the licence replaced: none of them may be left in an artefact's licence text.
PROPRIETARY = re.compile(r"all rights reserved|no other licen[cs]e|proprietary|unlicensed", re.I)
PACKAGES = ("libvantoril1", "libvantoril-dev", "vantoril-tools")
# What the tarball's README must tell: where the library lies and each way of finding it.
TARBALL_README_WORDS = ("lib/libVantoril.so", "LD_LIBRARY_PATH", "PKG_CONFIG_PATH", "lib/pkgconfig",
                        "CMAKE_PREFIX_PATH", "find_package(Vantoril", "LICENSE")


def words(text):
    """The licence's words, whatever the line breaks and the DEP-5 indentation and blank-line dots."""
    return " ".join(w for w in text.split() if w != ".")


def release_problems(dist):
    problems = []
    zips = glob.glob(os.path.join(dist, "Vantoril-*.zip"))
    tarballs = sorted(glob.glob(os.path.join(dist, "Vantoril-*-linux-*.tar.gz")))
    debs = sorted(glob.glob(os.path.join(dist, "*.deb")))
    if not zips:
        problems.append("no zip")
    for path in zips:
        top = os.path.basename(path)[:-len(".zip")]
        with zipfile.ZipFile(path) as archive:
            if f"{top}/LICENSE" not in archive.namelist() or archive.read(f"{top}/LICENSE") != LICENSE:
                problems.append(f"{os.path.basename(path)}: no LICENSE, or not the source tree's")
    for path in tarballs:
        problems += tarball_problems(path)
    for path in debs:
        problems += deb_problems(path)
    print(f"licence, release ({len(zips)} zip, {len(tarballs)} tarballs, {len(debs)} .debs): "
          f"{'ok' if not problems else 'FAILED'}")
    return problems


def tarball_problems(path):
    name = os.path.basename(path)
    top = name[:-len(".tar.gz")]
    with tarfile.open(path) as archive:
        members = archive.getnames()
        if f"{top}/LICENSE" not in members or archive.extractfile(f"{top}/LICENSE").read() != LICENSE:
            return [f"{name}: no {top}/LICENSE, or not the source tree's"]
        if f"{top}/README.md" not in members:
            return [f"{name}: no {top}/README.md"]
        readme = archive.extractfile(f"{top}/README.md").read().decode()
    missing = [w for w in TARBALL_README_WORDS if w not in readme]
    libraries = [m for m in members if re.fullmatch(re.escape(top) + r"/lib/libVantoril\.so\.\d+\.\d+\.\d+", m)]
    named = [m for m in libraries if m[len(top) + 1:] not in readme]
    problems = [f"{name}: README.md says nothing of {missing}"] if missing else []
    if named or not libraries:
        problems.append(f"{name}: README.md does not name the library {libraries} as it lies")
    if "@VERSION@" in readme or "@RID@" in readme:
        problems.append(f"{name}: README.md holds a template field not filled in")
    return problems


def deb_problems(path):
    name = os.path.basename(path)
    package = name.split("_")[0]
    if package not in PACKAGES:
        return [f"{name}: not one of {PACKAGES}"]
    files = subprocess.run(["dpkg-deb", "--fsys-tarfile", path], capture_output=True, check=True).stdout
    with tarfile.open(fileobj=io.BytesIO(files)) as archive:
        try:
            text = archive.extractfile(f"./usr/share/doc/{package}/copyright").read().decode()
        except KeyError:
            return [f"{name}: no /usr/share/doc/{package}/copyright"]
    problems = []
    if not text.startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"):
        problems.append(f"{name}: copyright is not DEP-5")
    if not re.search(r"(?m)^License: Expat$", text):
        problems.append(f"{name}: copyright has no License: Expat")
    if not re.search(r"(?m)^Copyright: 2026 The Vantoril developers$", text):
        problems.append(f"{name}: copyright has no Copyright: 2026 The Vantoril developers")
    licence = LICENSE.decode().split(COPYRIGHT_LINE, 1)[1]
    if words(licence) not in words(text):
        problems.append(f"{name}: copyright lacks the licence's full text")
    if PROPRIETARY.search(text):
        problems.append(f"{name}: copyright still holds the old proprietary terms")
    return problems


def package_problems(dist):
    problems = []
    wheels = sorted(glob.glob(os.path.join(dist, "*.whl")))
    sdists = sorted(glob.glob(os.path.join(dist, "vantoril-*.tar.gz")))
    npms = sorted(glob.glob(os.path.join(dist, "*.tgz")))
    nupkgs = sorted(glob.glob(os.path.join(dist, "*.nupkg")))
    for kind, found in (("wheel", wheels), ("sdist", sdists), ("npm package", npms), ("nupkg", nupkgs)):
        if not found:
            problems.append(f"no {kind} in {dist}")
    for path in wheels:
        with zipfile.ZipFile(path) as wheel:
            metadata = [n for n in wheel.namelist() if re.fullmatch(r"[^/]+\.dist-info/METADATA", n)]
            text = wheel.read(metadata[0]).decode() if metadata else ""
            licences = [n for n in wheel.namelist() if re.fullmatch(r"[^/]+\.dist-info/licenses/(.*/)?LICENSE", n)]
            if not re.search(r"(?m)^License-Expression: MIT$", text):
                problems.append(f"{os.path.basename(path)}: METADATA has no License-Expression: MIT")
            if not any(wheel.read(n) == LICENSE for n in licences):
                problems.append(f"{os.path.basename(path)}: no .dist-info/licenses/LICENSE with the licence")
    for path in sdists:
        with tarfile.open(path) as sdist:
            top = sdist.getnames()[0].split("/")[0]
            names = sdist.getnames()
            info = sdist.extractfile(f"{top}/PKG-INFO").read().decode() if f"{top}/PKG-INFO" in names else ""
            if not re.search(r"(?m)^License-Expression: MIT$", info):
                problems.append(f"{os.path.basename(path)}: PKG-INFO has no License-Expression: MIT")
            licences = [n for n in names if n.endswith("/LICENSE") and sdist.getmember(n).isfile()]
            if not any(sdist.extractfile(n).read() == LICENSE for n in licences):
                problems.append(f"{os.path.basename(path)}: no LICENSE with the licence")
    for path in npms:
        with tarfile.open(path) as package:
            manifest = json.load(package.extractfile("package/package.json"))
            if manifest.get("license") != "MIT":
                problems.append(f"{os.path.basename(path)}: package.json license is {manifest.get('license')!r}")
    for path in nupkgs:
        with zipfile.ZipFile(path) as package:
            nuspec = [n for n in package.namelist() if "/" not in n and n.endswith(".nuspec")]
            text = package.read(nuspec[0]).decode("utf-8-sig") if nuspec else ""
            if '<license type="expression">MIT</license>' not in text:
                problems.append(f"{os.path.basename(path)}: nuspec has no <license type=\"expression\">MIT</license>")
    print(f"licence, ecosystem packages ({len(wheels)} wheels, {len(sdists)} sdist, {len(npms)} npm, "
          f"{len(nupkgs)} nupkg): {'ok' if not problems else 'FAILED'}")
    return problems


def make_and_check(source):
    work = tempfile.mkdtemp(prefix="vantoril-licences-")
    try:
        dist = os.path.join(work, "dist")
        subprocess.run([sys.executable, os.path.join(source, "scripts", "dist"), "--out-dir", dist], check=True,
                       stdin=subprocess.DEVNULL, timeout=1800)
        problems = release_problems(dist) + package_problems(dist)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for problem in problems:
        print("  " + problem)
    return 1 if problems else 0


def main():
    if sys.argv[1] == "--make":
        return make_and_check(sys.argv[2])
    dist, options = sys.argv[1], sys.argv[2:]
    problems = []
    if "--packages-only" not in options:
        problems += release_problems(dist)
    if "--release-only" not in options:
        problems += package_problems(dist)
    for problem in problems:
        print("  " + problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
