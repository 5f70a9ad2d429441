# The Database's life through activation, as an application reaches it: paths, the operation
# frame, a failed open, Close and the last release, and many threads on one object.
morvane_test(NAME lifecycle_tests LABELS "engine;concurrency"
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/lifecycle_test.cpp
  LIBS MorvaneData.Platform ${CMAKE_DL_LIBS} SQLite::SQLite3)
target_include_directories(lifecycle_tests PRIVATE ${PROJECT_SOURCE_DIR}/include)
add_dependencies(lifecycle_tests MorvaneData.Storage)

# Internals: the statements the component's own connection runs for the schema, and how often
# the operation frame opens the file.
morvane_test(NAME schema_tests LABELS "engine"
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/schema_test.cpp
  LIBS morvane_storage_internal)
