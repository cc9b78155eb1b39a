"""Built from the sources alone, the package is pure Python and is given the
library's path. scripts/package.sh puts the libraries into vellix/_libs
first: the wheel then carries them, and is a wheel of this platform (any
Python 3 there, since the libraries are loaded with ctypes)."""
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
            return "py3", "none", super().get_tag()[2]

    options = {"distclass": PlatformDistribution, "cmdclass": {"bdist_wheel": PlatformWheel}}

setup(**options)
