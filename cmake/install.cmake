# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 The Vantoril developers

# Install layout. Windows: the same for both targets, so that several trees install into one prefix (the
# release archive is that prefix): the DLL where .NET and most packagers look for it, the import
# libraries and export definitions per architecture, one header, one package config for every consumer.
#   runtimes/<rid>/native/Vantoril.dll                    rid: win-x86, win-x64
#   lib/<x86|x64>/Vantoril.lib, libVantoril.dll.a, Vantoril.def
#   bin/<x86|x64>/qblcat.exe (with the DLL beside it, where Windows looks for it)
#   toolchains/i686-w64-mingw32.cmake, x86_64-w64-mingw32.cmake
# Linux: the GNU directories, as every Linux tool expects them (scripts/dist moves the library into
# runtimes/<rid>/native/ for the release archive).
#   lib/libVantoril.so.1.0.5, libVantoril.so.1, libVantoril.so; lib/pkgconfig/vantoril.pc
#   bin/qblcat, share/man/man1/qblcat.1
# Both: include/Vantoril.h, lib/cmake/Vantoril/VantorilConfig.cmake, VantorilConfigVersion.cmake
include(CMakePackageConfigHelpers)
include(GNUInstallDirs)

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
set(VANTORIL_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR})
set(VANTORIL_INSTALL_LIBDIR ${CMAKE_INSTALL_LIBDIR})
set(VANTORIL_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Vantoril)

install(FILES ${PROJECT_SOURCE_DIR}/include/Vantoril.h DESTINATION ${VANTORIL_INSTALL_INCLUDEDIR})
if(WIN32)
  set(VANTORIL_INSTALL_ARCHDIR lib/${VANTORIL_TARGET})
  set(VANTORIL_INSTALL_TOOLDIR bin/${VANTORIL_TARGET})
  install(TARGETS Vantoril
    RUNTIME DESTINATION runtimes/${VANTORIL_RID}/native
    ARCHIVE DESTINATION ${VANTORIL_INSTALL_ARCHDIR})
  # The MSVC import library and its MSVC-syntax definitions, which lib.exe /def: also takes.
  install(FILES ${VANTORIL_MSVC_IMPLIB} DESTINATION ${VANTORIL_INSTALL_ARCHDIR})
  install(FILES ${VANTORIL_MSVC_DEF} DESTINATION ${VANTORIL_INSTALL_ARCHDIR} RENAME Vantoril.def)
  install(TARGETS Vantoril RUNTIME DESTINATION ${VANTORIL_INSTALL_TOOLDIR})
  if(TARGET qblcat)
    install(TARGETS qblcat RUNTIME DESTINATION ${VANTORIL_INSTALL_TOOLDIR})
  endif()
  # A consumer's mingw toolchain that finds the package through CMAKE_PREFIX_PATH.
  if(VANTORIL_TARGET STREQUAL "x86")
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/toolchains/i686-w64-mingw32.cmake DESTINATION toolchains)
  else()
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/toolchains/x86_64-w64-mingw32.cmake DESTINATION toolchains)
  endif()
else()
  # The real file, its soname link and the development link, as links.
  install(TARGETS Vantoril LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  # pkg-config: by default every path relative to the file's own folder, so that the prefix may move
  # (the release archive, a tree unpacked anywhere). A system package names its prefix instead, so that
  # pkg-config leaves out the system's own folders (-I/usr/include would upset #include_next in C++).
  set(VANTORIL_PKGCONFIG_PREFIX "" CACHE STRING "absolute prefix for vantoril.pc (empty: relative to the file)")
  if(VANTORIL_PKGCONFIG_PREFIX)
    set(VANTORIL_PC_PREFIX ${VANTORIL_PKGCONFIG_PREFIX})
    set(VANTORIL_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  else()
    file(RELATIVE_PATH VANTORIL_PC_TO_PREFIX /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
    string(REGEX REPLACE "/$" "" VANTORIL_PC_TO_PREFIX "${VANTORIL_PC_TO_PREFIX}")
    set(VANTORIL_PC_PREFIX "\${pcfiledir}/${VANTORIL_PC_TO_PREFIX}")
    set(VANTORIL_PC_LIBDIR "\${pcfiledir}/..")
  endif()
  configure_file(${CMAKE_CURRENT_LIST_DIR}/vantoril.pc.in ${PROJECT_BINARY_DIR}/vantoril.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/vantoril.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  if(TARGET qblcat)
    # The client finds the library in the installed prefix and in the release archive, wherever either
    # is; a packager who installs into the system's own folders turns this off. Linked with that path
    # from the start: a path rewritten at install would leave the image's layout depending on the
    # length of the build folder's name, and the release archive would not reproduce.
    option(VANTORIL_QBLCAT_RPATH "qblcat finds the library relative to itself" ON)
    if(VANTORIL_QBLCAT_RPATH)
      set_target_properties(qblcat PROPERTIES BUILD_WITH_INSTALL_RPATH ON
        INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}:$ORIGIN/../../runtimes/${VANTORIL_RID}/native")
    else()
      set_target_properties(qblcat PROPERTIES SKIP_BUILD_RPATH ON)
    endif()
    install(TARGETS qblcat RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    install(FILES ${PROJECT_SOURCE_DIR}/tools/qblcat.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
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
