# What makes two builds of the same sources the same bytes, in whatever
# folders the sources and the tree are (scripts/package.sh and
# tests/release/reproducible.sh): the paths that debug information, __FILE__
# and the like write are relative to the sources; an ELF file's build ID is
# a hash of its content, a PE file carries no link time. Included by each of
# the project's projects (this one, web/).
get_filename_component(vellix_source_root ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
add_compile_options(-ffile-prefix-map=${vellix_source_root}=.)
# A tree outside the sources gets its own map, which wins for its files.
cmake_path(IS_PREFIX vellix_source_root ${CMAKE_BINARY_DIR} vellix_tree_inside)
if(NOT vellix_tree_inside)
  add_compile_options(-ffile-prefix-map=${CMAKE_BINARY_DIR}=build)
endif()
if(WIN32)
  add_link_options(LINKER:--no-insert-timestamp)
elseif(NOT EMSCRIPTEN)
  add_link_options(LINKER:--build-id=sha1)
endif()
