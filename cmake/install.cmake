# Install layout: bin/Vantoril.dll, include/Vantoril.h, lib/libVantoril.dll.a, lib/Vantoril.def and a
# package config in lib/cmake/Vantoril/ that gives consumers the imported target Vantoril::Vantoril.
include(CMakePackageConfigHelpers)

set(VANTORIL_INSTALL_BINDIR bin)
set(VANTORIL_INSTALL_INCLUDEDIR include)
set(VANTORIL_INSTALL_LIBDIR lib)
set(VANTORIL_INSTALL_CMAKEDIR lib/cmake/Vantoril)

# On Linux: lib/libVantoril.so.1.0.5 with its soname and development links.
install(TARGETS Vantoril
  RUNTIME DESTINATION ${VANTORIL_INSTALL_BINDIR}
  LIBRARY DESTINATION ${VANTORIL_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${VANTORIL_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/Vantoril.h DESTINATION ${VANTORIL_INSTALL_INCLUDEDIR})
# For toolchains that make their own import library from the export definitions.
if(WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/src/frame/Vantoril.def DESTINATION ${VANTORIL_INSTALL_LIBDIR})
endif()

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/VantorilConfig.cmake.in
  ${PROJECT_BINARY_DIR}/VantorilConfig.cmake
  INSTALL_DESTINATION ${VANTORIL_INSTALL_CMAKEDIR}
  PATH_VARS VANTORIL_INSTALL_BINDIR VANTORIL_INSTALL_INCLUDEDIR VANTORIL_INSTALL_LIBDIR)
# 32-bit only: the version file turns down a consumer whose pointers are not 4 bytes.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/VantorilConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/VantorilConfig.cmake ${PROJECT_BINARY_DIR}/VantorilConfigVersion.cmake
  DESTINATION ${VANTORIL_INSTALL_CMAKEDIR})
