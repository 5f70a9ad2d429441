# MetadataMember and MetadataClass: their public surface through activation, and their
# internals (column types, member lookup, the statement cache) linked directly.
morvane_test(NAME metadata_class_tests LABELS "unit;metadata"
  SOURCES
    metadata_member_test.cpp
    metadata_class_test.cpp
  LIBS morvane_application)

morvane_test(NAME metadata_internal_tests LABELS "unit;metadata"
  SOURCES metadata_internal_test.cpp
  LIBS morvane_storage_internal)
