# Writes SOURCE_DATE_EPOCH as the build sees it into OUT, and leaves OUT as
# it is when that has not changed: what is dated by it (the man page)
# depends on OUT, and so is made anew for a new release date only.
#   cmake -DOUT=FILE -P source-date.cmake
file(CONFIGURE OUTPUT ${OUT} CONTENT "$ENV{SOURCE_DATE_EPOCH}\n")
