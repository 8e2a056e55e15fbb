# Checks that the engine's folders depend on each other in one direction only: a file of
# src/app/<folder>/ may include headers of its own folder and of the folders listed before it,
# never of a later one, so the folders cannot form a cycle. A folder missing from the list fails
# the check until it is given its place. Run as: cmake -DAPP_DIR=<src/app> -P check_layers.cmake

# Lowest first. "." is src/app itself: the App, its errors, persistence, members and views.
set(layers . pairwise trust groups devices messaging spaces inbound)

if(NOT APP_DIR)
  message(FATAL_ERROR "APP_DIR not set")
endif()

file(GLOB_RECURSE files RELATIVE "${APP_DIR}" "${APP_DIR}/*.h" "${APP_DIR}/*.cpp")
set(problems "")
foreach(file IN LISTS files)
  get_filename_component(folder "${file}" DIRECTORY)
  if(folder STREQUAL "")
    set(folder ".")
  endif()
  list(FIND layers "${folder}" own_rank)
  if(own_rank EQUAL -1)
    string(APPEND problems "\n  ${file}: folder ${folder} has no place in the list of layers")
    continue()
  endif()
  file(STRINGS "${APP_DIR}/${file}" includes REGEX "^#include \"app/")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^#include \"app/([^\"]*)\".*" "\\1" target "${line}")
    get_filename_component(target_folder "${target}" DIRECTORY)
    if(target_folder STREQUAL "")
      set(target_folder ".")
    endif()
    list(FIND layers "${target_folder}" target_rank)
    if(target_rank EQUAL -1 OR target_rank GREATER own_rank)
      string(APPEND problems "\n  ${file} includes app/${target}")
    endif()
  endforeach()
endforeach()

list(LENGTH files count)
if(problems)
  message(FATAL_ERROR "includes against the layer order (${layers}):${problems}")
endif()
message(STATUS "${count} files of src/app follow the layer order")
