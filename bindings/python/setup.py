"""Built from the sources alone, the package is pure Python and is given the
library's path. scripts/package.sh puts the libraries into vellix/_libs
first: the wheel then carries them, and is a wheel of this platform (any
Python 3 there, since the libraries are loaded with ctypes), tagged with the
platform that package.sh read off the libraries (VELLIX_WHEEL_PLATFORM, e.g.
manylinux_2_33_x86_64: the oldest glibc they load on)."""
import os

from setuptools import setup
from setuptools.dist import Distribution

options = {}
libs = os.path.join(os.path.dirname(os.path.abspath(__file__)), "vellix", "_libs")
if os.path.isdir(libs) and os.listdir(libs):
    from wheel.bdist_wheel import bdist_wheel

    class PlatformDistribution(Distribution):
        def has_ext_modules(self):
            return True

    class PlatformWheel(bdist_wheel):
        def get_tag(self):
            return "py3", "none", os.environ.get("VELLIX_WHEEL_PLATFORM") or super().get_tag()[2]

    options = {"distclass": PlatformDistribution, "cmdclass": {"bdist_wheel": PlatformWheel}}

# pip show reads the home page from Home-page, which [project.urls] does not
# fill with this setuptools.
setup(url="https://vellix.example.org/", **options)
