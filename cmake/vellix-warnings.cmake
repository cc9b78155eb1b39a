# The warnings every build of the project's sources asks for, in each of its
# projects (this one, tests/fuzz, web/). With VELLIX_WERROR any of them stops
# the build. The trees the suite builds turn it on (the presets but `main`,
# the fuzz preset, web/build.sh), on the compilers scripts/setup.sh installs.
# A plain configure, or `main`, leaves it off: a newer compiler may warn of
# something new, and that should not stop a user's build of a release.
# A warning that a system header gives and our code cannot mend is silenced
# for that one file, beside it, with the reason.
option(VELLIX_WERROR "Treat compiler warnings in the project's sources as errors" OFF)
add_compile_options(-Wall -Wextra -Wpedantic)
if(VELLIX_WERROR)
  add_compile_options(-Werror)
endif()
