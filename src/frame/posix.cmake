# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 The Vantoril developers

# The shared object: hidden visibility with a version script that exports the eight functions (the
# six, QBL_ConnectWithin and QBL_SetOutput) and nothing else, and the C library linked as usual (no
# memory helpers of our own).
add_library(Vantoril SHARED
  $<TARGET_OBJECTS:vantoril_frame> $<TARGET_OBJECTS:vantoril_net> $<TARGET_OBJECTS:vantoril_stream>
  $<TARGET_OBJECTS:vantoril_probe> $<TARGET_OBJECTS:vantoril_connection>)
target_link_libraries(Vantoril PRIVATE vantoril_freestanding)
foreach(part frame net stream probe connection)
  set_target_properties(vantoril_${part} PROPERTIES POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
endforeach()
set_target_properties(Vantoril PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
  CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
  LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/lib
  LINK_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/frame/Vantoril.map)
# The header's WINAPI names the Windows calling convention and is empty elsewhere; in the library's own
# build it marks the eight definitions as the ones to export.
target_compile_definitions(vantoril_headers INTERFACE "WINAPI=__attribute__((visibility(\"default\")))")
target_link_options(Vantoril PRIVATE -Wl,--version-script=${CMAKE_CURRENT_SOURCE_DIR}/frame/Vantoril.map
  -Wl,--no-undefined -Wl,--as-needed -Wl,-z,relro,-z,now -static-libgcc)
# Small and with no layer between an export and the C library's call: optimised for size (the send and
# receive paths for speed, by attributes of their own), compiled for the link (LTO), so that the socket
# services and the helpers fold into the functions that call them, whatever no export reaches dropped,
# no unwind tables (nothing here unwinds: no exceptions, no cancellation points that need them), the
# symbol table stripped by the linker itself, and text and read-only data in one segment instead of a
# page each (RELRO and a non-executable stack stay). Calls of the C library go through its GOT slot
# (bound at load anyway: no PLT stub), the thread-local variables, all the library's own, are found
# through one module slot instead of one slot each, and on x86-64 (whose linker has the options) the
# linker writes no unwind data for its stubs and keeps the start files' weak references that nothing
# defines (profiling, transactional memory) out of the dynamic table: each a few hundred bytes that
# would otherwise take the file over a page. The objects also
# carry ordinary code (fat), for the test programs that link them without LTO.
target_compile_options(vantoril_freestanding INTERFACE -Os)
set(vantoril_so_code_options -fno-unwind-tables -fno-plt -ftls-model=local-dynamic)
foreach(part frame net stream probe connection)
  target_compile_options(vantoril_${part} PRIVATE -flto=auto -ffat-lto-objects -ffunction-sections
    -fdata-sections ${vantoril_so_code_options})
endforeach()
target_link_options(Vantoril PRIVATE -Os -flto=auto ${vantoril_so_code_options} -Wl,--gc-sections -s
  -Wl,-z,noseparate-code -Wl,-z,noexecstack)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  target_link_options(Vantoril PRIVATE -Wl,--no-ld-generated-unwind-info -Wl,-z,nodynamic-undefined-weak)
endif()
target_include_directories(Vantoril INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include> $<INSTALL_INTERFACE:include>)
