# Install layout, the same for every target so that several trees can install into one prefix (and the
# release archive is that prefix): the library where .NET and most packagers look for it, the import
# libraries and export definitions per architecture, one header, one package config for every consumer.
#   runtimes/<rid>/native/Vantoril.dll | libVantoril.so     rid: win-x86, win-x64, linux-x64,
#                                                            linux-arm64, linux-arm
#   lib/<x86|x64>/Vantoril.lib, libVantoril.dll.a, Vantoril.def
#   bin/<x86|x64|linux|linux-arm64|linux-armhf>/qblcat[.exe] (with the DLL beside it on Windows, where it is looked for)
#   include/Vantoril.h, lib/cmake/Vantoril/VantorilConfig.cmake, VantorilConfigVersion.cmake
include(CMakePackageConfigHelpers)

if(WIN32)
  set(VANTORIL_RID win-${VANTORIL_TARGET})
elseif(VANTORIL_TARGET STREQUAL "linux-arm64")
  set(VANTORIL_RID linux-arm64)
elseif(VANTORIL_TARGET STREQUAL "linux-armhf")
  # The .NET and npm name of 32-bit ARM Linux with hard float.
  set(VANTORIL_RID linux-arm)
else()
  set(VANTORIL_RID linux-x64)
endif()
set(VANTORIL_INSTALL_RUNTIMEDIR runtimes/${VANTORIL_RID}/native)
set(VANTORIL_INSTALL_INCLUDEDIR include)
set(VANTORIL_INSTALL_LIBDIR lib)
set(VANTORIL_INSTALL_ARCHDIR lib/${VANTORIL_TARGET})
set(VANTORIL_INSTALL_TOOLDIR bin/${VANTORIL_TARGET})
set(VANTORIL_INSTALL_CMAKEDIR lib/cmake/Vantoril)

# On Linux: lib/libVantoril.so.1.0.5 with its soname and development links.
install(TARGETS Vantoril
  RUNTIME DESTINATION ${VANTORIL_INSTALL_RUNTIMEDIR}
  LIBRARY DESTINATION ${VANTORIL_INSTALL_RUNTIMEDIR}
  ARCHIVE DESTINATION ${VANTORIL_INSTALL_ARCHDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/Vantoril.h DESTINATION ${VANTORIL_INSTALL_INCLUDEDIR})
if(WIN32)
  # The MSVC import library and its MSVC-syntax definitions, which lib.exe /def: also takes.
  install(FILES ${VANTORIL_MSVC_IMPLIB} DESTINATION ${VANTORIL_INSTALL_ARCHDIR})
  install(FILES ${VANTORIL_MSVC_DEF} DESTINATION ${VANTORIL_INSTALL_ARCHDIR} RENAME Vantoril.def)
  install(TARGETS Vantoril RUNTIME DESTINATION ${VANTORIL_INSTALL_TOOLDIR})
endif()
if(TARGET qblcat)
  if(NOT WIN32)
    # The client finds the library beside it in the build tree and in the prefix, wherever either is.
    # Linked with that path from the start: a path rewritten at install would leave the image's layout
    # depending on the length of the build folder's name, and the release archive would not reproduce.
    set_target_properties(qblcat PROPERTIES BUILD_WITH_INSTALL_RPATH ON
      INSTALL_RPATH "$ORIGIN/../../${VANTORIL_INSTALL_RUNTIMEDIR}:$ORIGIN/../lib")
  endif()
  install(TARGETS qblcat RUNTIME DESTINATION ${VANTORIL_INSTALL_TOOLDIR})
endif()

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/VantorilConfig.cmake.in
  ${PROJECT_BINARY_DIR}/VantorilConfig.cmake
  INSTALL_DESTINATION ${VANTORIL_INSTALL_CMAKEDIR}
  PATH_VARS VANTORIL_INSTALL_INCLUDEDIR VANTORIL_INSTALL_LIBDIR)
# One config for every target: it picks the architecture itself and says so when the prefix lacks it.
configure_file(${CMAKE_CURRENT_LIST_DIR}/VantorilConfigVersion.cmake.in
  ${PROJECT_BINARY_DIR}/VantorilConfigVersion.cmake @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/VantorilConfig.cmake ${PROJECT_BINARY_DIR}/VantorilConfigVersion.cmake
  DESTINATION ${VANTORIL_INSTALL_CMAKEDIR})
