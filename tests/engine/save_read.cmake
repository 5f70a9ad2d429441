# Saving, reading and the transaction of a save through activation, as an application uses
# them; every written file is checked with an independent connection.
morvane_test(NAME save_read_tests LABELS "engine"
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/save_read_test.cpp
  LIBS morvane_application ${CMAKE_DL_LIBS} SQLite::SQLite3)

# Internals: the statements a save runs on the component's own connection, and that no failure
# leaves a statement behind on it.
morvane_test(NAME save_read_internal_tests LABELS "engine"
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/save_read_internal_test.cpp
  LIBS morvane_storage_internal)
