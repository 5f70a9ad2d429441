if(MORVANE_SANITIZE AND MORVANE_TSAN)
  message(FATAL_ERROR "MORVANE_SANITIZE and MORVANE_TSAN cannot be combined")
endif()
if(MORVANE_SANITIZE)
  # One vector implementation serves every element interface, which the vptr check would flag.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize=vptr)
  # Modules stay mapped after unloading so that leak reports keep their symbols.
  add_compile_definitions(MORVANE_KEEP_MODULES_MAPPED=1)
  # Tests whose bounds only an uninstrumented build can meet (heap figures, row counts) read it.
  add_compile_definitions(MORVANE_SANITIZED=1)
endif()
if(MORVANE_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  add_compile_definitions(MORVANE_KEEP_MODULES_MAPPED=1 MORVANE_SANITIZED=1)
endif()
