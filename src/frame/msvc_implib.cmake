# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 The Vantoril developers

# Vantoril.lib for MSVC-ABI linkers (link.exe, lld-link, clang-cl), beside the GNU libVantoril.dll.a.
# lld-link given only our MSVC-syntax .def writes the import library alone: by-name imports of exactly
# the names the DLL exports. (It cannot take the binutils .def: its "==" reads as a weak alias there.)
find_program(VANTORIL_LLD_LINK NAMES lld-link lld-link-14 REQUIRED)
set(vantoril_msvc_def ${CMAKE_CURRENT_LIST_DIR}/Vantoril.msvc-${VANTORIL_TARGET}.def)
set(vantoril_msvc_implib ${PROJECT_BINARY_DIR}/lib/Vantoril.lib)
# The DLL named by /out: is never written without inputs; it points into a folder of its own all the same.
set(vantoril_msvc_scratch ${CMAKE_CURRENT_BINARY_DIR}/msvc_implib)
add_custom_command(OUTPUT ${vantoril_msvc_implib}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${vantoril_msvc_scratch} ${PROJECT_BINARY_DIR}/lib
  COMMAND ${VANTORIL_LLD_LINK} /nologo /dll /machine:${VANTORIL_TARGET} /def:${vantoril_msvc_def}
          /out:${vantoril_msvc_scratch}/Vantoril.dll /implib:${vantoril_msvc_implib}
  DEPENDS ${vantoril_msvc_def}
  COMMENT "Writing the MSVC import library Vantoril.lib"
  VERBATIM)
add_custom_target(Vantoril_msvc_implib ALL DEPENDS ${vantoril_msvc_implib})
set(VANTORIL_MSVC_DEF ${vantoril_msvc_def} PARENT_SCOPE)
set(VANTORIL_MSVC_IMPLIB ${vantoril_msvc_implib} PARENT_SCOPE)
