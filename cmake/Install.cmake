# Installation: headers, the platform library and the component side by side in the library
# folder (the platform's activation looks for modules beside itself first), a CMake package
# with the imported target MorvaneData::Storage, and a pkg-config file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(MORVANE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/MorvaneDataStorage)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/MorvaneData DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# abi_component.h is left out: its placement and peeking entry points are for the component,
# which is built in this tree, and carry no promise to applications.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/include/Platform DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        PATTERN "abi_component.h" EXCLUDE)

set_target_properties(MorvaneData.Storage PROPERTIES BUILD_RPATH "$ORIGIN" INSTALL_RPATH "$ORIGIN")
install(TARGETS MorvaneData.Platform EXPORT MorvaneDataStorageTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS MorvaneData.Storage LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(EXPORT MorvaneDataStorageTargets NAMESPACE MorvaneData:: DESTINATION ${MORVANE_PACKAGE_DIR})

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/package/MorvaneDataStorageConfig.cmake.in
  ${PROJECT_BINARY_DIR}/MorvaneDataStorageConfig.cmake INSTALL_DESTINATION ${MORVANE_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/MorvaneDataStorageConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/MorvaneDataStorageConfig.cmake ${PROJECT_BINARY_DIR}/MorvaneDataStorageConfigVersion.cmake
  DESTINATION ${MORVANE_PACKAGE_DIR})

# The pkg-config file names its prefix relative to its own folder (${pcfiledir}), so that it
# stays right for `cmake --install --prefix` and for a moved tree. Absolute install folders
# cannot move, and are written as they are.
set(MORVANE_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
set(MORVANE_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(MORVANE_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(MORVANE_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  file(RELATIVE_PATH MORVANE_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
  string(REGEX REPLACE "/$" "" MORVANE_PC_TO_PREFIX "${MORVANE_PC_TO_PREFIX}")
  set(MORVANE_PC_PREFIX "\${pcfiledir}/${MORVANE_PC_TO_PREFIX}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(MORVANE_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/package/morvanedata-storage.pc.in ${PROJECT_BINARY_DIR}/morvanedata-storage.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/morvanedata-storage.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
