# The warnings every build of the project's sources asks for, in each of its
# projects (this one, tests/fuzz, web/). With VELLIX_WERROR any of them stops
# the build: the presets and web/build.sh, which name the compilers the
# project is tested with, turn it on. A plain configure leaves it off, since
# a newer compiler may warn of something new and should not break a user's
# build of a release for that.
option(VELLIX_WERROR "Treat compiler warnings in the project's sources as errors" OFF)
add_compile_options(-Wall -Wextra -Wpedantic)
if(VELLIX_WERROR)
  add_compile_options(-Werror)
endif()
