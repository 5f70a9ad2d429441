# The Database's life through activation, as an application reaches it: paths, the operation
# frame, a failed open, Close and the last release, and many threads on one object.
morvane_test(NAME lifecycle_tests LABELS "engine;concurrency"
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/lifecycle_test.cpp
  LIBS morvane_application ${CMAKE_DL_LIBS} SQLite::SQLite3)

# Internals: the statements the component's own connection runs for the schema, and how often
# the operation frame opens the file.
morvane_test(NAME schema_tests LABELS "engine"
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/schema_test.cpp
  LIBS morvane_storage_internal)
