# Every kind of value through a save and a read, checked in the file by SQLite itself; and the
# same files shared with Python's sqlite3 module both ways.
morvane_test(NAME round_trip_tests LABELS "engine"
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/round_trip_test.cpp ${CMAKE_CURRENT_LIST_DIR}/interop_test.cpp
  LIBS morvane_application ${CMAKE_DL_LIBS} SQLite::SQLite3)
# The interop cases run Python's sqlite3 module through this script (they skip without python3).
target_compile_definitions(round_trip_tests PRIVATE SQLITE_PEER_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/interop/sqlite_peer.py")
