# cmake -P layer_check.cmake: fails when a source includes a package (or an
# engine folder) its library may not use.
#   SELF     the package or engine folder being checked (e.g. engine/keyspace)
#   ALLOWED  ;-list of the packages and folders it may include besides itself
#   SOURCES  file holding the ;-list of its sources and headers
#   STAMP    touched when every include is allowed
string(REPLACE "," ";" ALLOWED "${ALLOWED}")
file(READ "${SOURCES}" files)
set(bad "")
foreach(f IN LISTS files)
  file(STRINGS "${f}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+/[^\"/]+\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)/[^\"/]+\".*" "\\1" dir "${line}")
    if(dir STREQUAL SELF)
      continue()
    endif()
    list(FIND ALLOWED "${dir}" at)
    if(at EQUAL -1)
      list(APPEND bad "${f}: includes ${dir}, which ${SELF} may not use")
    endif()
  endforeach()
endforeach()
if(bad)
  list(JOIN bad "\n" text)
  message(FATAL_ERROR "${text}")
endif()
file(TOUCH "${STAMP}")
