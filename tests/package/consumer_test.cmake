# Installs the build into a fresh prefix (not /usr/local), then builds the consumer against that
# prefix only, once through find_package and once through pkg-config with nothing but the flags
# the .pc file gives, and runs both binaries with no LD_LIBRARY_PATH: the rpaths must find the
# platform library, and activation the component beside it.
# Arguments: -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=... -DCXX=... -DLIBDIR=...
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/data-cmake ${WORK_DIR}/data-pkgconfig)
function(run)
  execute_process(COMMAND ${ARGV} RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT code EQUAL 0)
    message(FATAL_ERROR "failed (${code}): ${ARGV}\n${out}\n${err}")
  endif()
  message(STATUS "${out}")
endfunction()
set(prefix ${WORK_DIR}/prefix)
set(ENV{LD_LIBRARY_PATH} "")
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
# The component's private entry points stay in the tree: applications get only their own headers.
if(EXISTS ${prefix}/include/Platform/abi_component.h OR NOT EXISTS ${prefix}/include/Platform/module_counter.h)
  message(FATAL_ERROR "the installed headers are not the application's set")
endif()

run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/package/consumer -B ${WORK_DIR}/build -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_CXX_COMPILER=${CXX})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
run(${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH ${WORK_DIR}/build/consumer ${WORK_DIR}/data-cmake)

find_program(PKG_CONFIG pkg-config REQUIRED)
execute_process(COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${prefix}/${LIBDIR}/pkgconfig PKG_CONFIG_LIBDIR=${prefix}/${LIBDIR}/pkgconfig
                        ${PKG_CONFIG} --cflags --libs morvanedata-storage
                OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE code)
if(NOT code EQUAL 0 OR NOT flags MATCHES "-std=c\\+\\+20" OR NOT flags MATCHES "-Wl,-rpath,")
  message(FATAL_ERROR "pkg-config gave (${code}): ${flags}")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${CXX} ${SOURCE_DIR}/tests/package/consumer/main.cpp -o ${WORK_DIR}/consumer-pkgconfig ${flags})
run(${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH ${WORK_DIR}/consumer-pkgconfig ${WORK_DIR}/data-pkgconfig)
