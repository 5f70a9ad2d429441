# Every kind of value through a save and a read, checked in the file by SQLite itself; and the
# same files shared with Python's sqlite3 module both ways.
morvane_test(NAME round_trip_tests LABELS "engine"
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/round_trip_test.cpp
  LIBS morvane_application ${CMAKE_DL_LIBS} SQLite::SQLite3)
