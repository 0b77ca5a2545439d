# Removes every native library under TREE that the list LIST (the files the development build puts
# there) does not name: the module of a binding source that is gone must not stay importable.
file(STRINGS "${LIST}" made)
file(GLOB_RECURSE present LIST_DIRECTORIES false "${TREE}/*.so")
foreach(f IN LISTS present)
  if(NOT f IN_LIST made)
    message(STATUS "removing ${f}: the build no longer makes it")
    file(REMOVE "${f}")
  endif()
endforeach()
