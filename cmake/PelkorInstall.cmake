# What `cmake --install` puts under the prefix: the shared library (with its
# SONAME link and versioned file), the public headers, the runner and the
# package tool, a pkg-config file and a CMake package giving Pelkor::pelkor.
include(CMakePackageConfigHelpers)

set(PELKOR_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Pelkor)

install(TARGETS pelkor EXPORT PelkorTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        FILES_MATCHING PATTERN "*.h")
if(TARGET pelkor_cli)
  # The installed runner finds the library beside it, wherever the prefix is.
  set_target_properties(pelkor_cli PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  install(TARGETS pelkor_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(TARGET pelkor_pack)
  # The package tool carries the library's compiler and package code inside.
  install(TARGETS pelkor_pack RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# The prefix is taken from the file's own place, so `--prefix` at install time
# needs no reconfiguring.
configure_file(${PROJECT_SOURCE_DIR}/cmake/pelkor.pc.in ${PROJECT_BINARY_DIR}/pelkor.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/pelkor.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(EXPORT PelkorTargets NAMESPACE Pelkor:: DESTINATION ${PELKOR_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/PelkorConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/PelkorConfig.cmake
                              INSTALL_DESTINATION ${PELKOR_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/PelkorConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/PelkorConfig.cmake ${PROJECT_BINARY_DIR}/PelkorConfigVersion.cmake
        DESTINATION ${PELKOR_CMAKE_DIR})
