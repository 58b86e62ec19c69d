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
# For toolchains that make their own import library from the export definitions: the tree's own
# architecture's, under one name.
if(NOT WIN32)
  set(vantoril_installed_def)
elseif(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(vantoril_installed_def ${PROJECT_SOURCE_DIR}/src/frame/Vantoril-x64.def)
else()
  set(vantoril_installed_def ${PROJECT_SOURCE_DIR}/src/frame/Vantoril.def)
endif()
if(vantoril_installed_def)
  install(FILES ${vantoril_installed_def} DESTINATION ${VANTORIL_INSTALL_LIBDIR} RENAME Vantoril.def)
endif()

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/VantorilConfig.cmake.in
  ${PROJECT_BINARY_DIR}/VantorilConfig.cmake
  INSTALL_DESTINATION ${VANTORIL_INSTALL_CMAKEDIR}
  PATH_VARS VANTORIL_INSTALL_BINDIR VANTORIL_INSTALL_INCLUDEDIR VANTORIL_INSTALL_LIBDIR)
# The version file turns down a consumer whose pointer size is not this tree's (4 bytes in build/,
# 8 in build-x64/).
write_basic_package_version_file(${PROJECT_BINARY_DIR}/VantorilConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/VantorilConfig.cmake ${PROJECT_BINARY_DIR}/VantorilConfigVersion.cmake
  DESTINATION ${VANTORIL_INSTALL_CMAKEDIR})
