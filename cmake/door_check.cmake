cmake_minimum_required(VERSION 3.20)
# cmake -P door_check.cmake: fails when an engine source goes round the
# write door (src/engine/keyspace/signal.h): publishes a keyspace event,
# touches watchers or moves the change count itself.
#   ROOT     src/engine/, the root the allowed files below are named from
#   SOURCES  file holding the ;-list of the sources and headers to scan, or
#   FILES    the ,-list itself
#   STAMP    touched when no file goes round the door (optional)
if(DEFINED SOURCES)
  file(READ "${SOURCES}" files)
else()
  string(REPLACE "," ";" files "${FILES}")
endif()

# What a handler may not reach: a name, the pattern of its use and the files
# that are the door or own the thing (named from ROOT).
set(kinds events watchers count)
set(events_re "(notify|publish)KeyspaceEvent[ \t]*\\(")
set(events_own
  keyspace/signal.cpp                      # the door
  keyspace/notify.h keyspace/notify.cpp    # the events themselves
  keyspace/db.cpp)                         # keys the server deletes (expiry, eviction)
set(watchers_re "([tT]ouchWatchedKey[ \t]*\\(|AddFlags[ \t]*\\([^)]*CLIENT_DIRTY_CAS)")
set(watchers_own
  keyspace/signal.cpp                          # the door
  keyspace/db.h keyspace/db.cpp                # the WATCH registry; keys the server deletes
  keyspace/expirecycle.h keyspace/expirecycle.cpp  # a flush: every watcher of a database
  admin/multi.cpp)                             # EXEC flags itself when a watched key expired
set(count_re "[.>]dirty([^A-Za-z0-9_]|$)")
set(count_own
  keyspace/signal.cpp                      # the door
  core/engine.h                            # the counter
  command/call.cpp                       # the call path reads it around a handler
  persist/bgsave.cpp persist/rdbfile.cpp   # changes since the last save
  persist/aof_manifest.cpp                 # the manifest's own flag of that name
  admin/info.cpp)                          # reported

set(bad "")
foreach(f IN LISTS files)
  file(RELATIVE_PATH rel "${ROOT}" "${f}")
  # Candidate lines only: most files have none.
  file(STRINGS "${f}" lines REGEX "${events_re}|${watchers_re}|${count_re}")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "//.*$" "" code "${line}")
    string(REPLACE ";" " " code "${code}")
    foreach(kind IN LISTS kinds)
      if(code MATCHES "${${kind}_re}" AND NOT rel IN_LIST ${kind}_own)
        string(STRIP "${code}" code)
        list(APPEND bad "${f}: goes round the write door (${kind}), signal through engine/keyspace/signal.h: ${code}")
      endif()
    endforeach()
  endforeach()
endforeach()
if(bad)
  foreach(line IN LISTS bad)
    message(NOTICE "${line}")
  endforeach()
  list(LENGTH bad n)
  message(FATAL_ERROR "${n} write(s) go round the door")
endif()
if(DEFINED STAMP)
  file(TOUCH "${STAMP}")
endif()
