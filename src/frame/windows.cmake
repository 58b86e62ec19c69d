# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 The Vantoril developers

# The Windows DLL: its own entry point, the .def that gives the export names, the version resource
# and manifest, and an image that imports KERNEL32 and WS2_32 only.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  # x64: plain names with the 32-bit decorated ones as aliases; no decoration on the entry point.
  set(vantoril_def frame/Vantoril-x64.def)
  set(vantoril_image_options -Wl,--image-base,0x180000000 -Wl,--high-entropy-va
    -Wl,--subsystem,windows:5.02 -Wl,--major-os-version,5 -Wl,--minor-os-version,2
    -Wl,-e,DllMainCRTStartup)
  # The x64 ABI unwinds through unwind tables: without them a fault inside the library (a bad address
  # from the caller) could not reach the caller's exception handler.
  target_compile_options(vantoril_freestanding INTERFACE -fasynchronous-unwind-tables)
  # Those tables point at every function compiled in, so the linker keeps them all: a section per
  # function would drop nothing and only pad each one to 16 bytes. GCC inlines every block copy and
  # zeroing here, so no memory helper is compiled in either (a call to one would fail the link).
  set(vantoril_function_sections)
  set(vantoril_memory_helpers)
  # Only the plain forwards go without: a jump into the import with no frame needs no unwind data (the
  # unwind of a fault past it finds the return address at the stack pointer, as for any leaf), and an
  # entry apiece would take .pdata over a file block.
  set_source_files_properties(net/winsock_forward.cpp PROPERTIES
    COMPILE_OPTIONS -fno-asynchronous-unwind-tables)
else()
  set(vantoril_def frame/Vantoril.def)
  set(vantoril_image_options -Wl,--image-base,0x10000000
    -Wl,--subsystem,windows:5.01 -Wl,--major-os-version,5 -Wl,--minor-os-version,1
    -Wl,-e,_DllMainCRTStartup@12)
  set(vantoril_function_sections -ffunction-sections)
  set(vantoril_memory_helpers frame/memory.cpp)
endif()
add_library(Vantoril SHARED
  frame/entry.cpp ${vantoril_memory_helpers} frame/version.rc ${vantoril_def}
  $<TARGET_OBJECTS:vantoril_frame_image> $<TARGET_OBJECTS:vantoril_net> $<TARGET_OBJECTS:vantoril_stream>
  $<TARGET_OBJECTS:vantoril_probe> $<TARGET_OBJECTS:vantoril_connection>)
target_link_libraries(Vantoril PRIVATE vantoril_freestanding)
set_target_properties(Vantoril PROPERTIES PREFIX "" IMPORT_PREFIX "lib")
set_source_files_properties(frame/version.rc PROPERTIES
  OBJECT_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/frame/Vantoril.manifest)
target_link_options(Vantoril PRIVATE
  -nostdlib -Wl,--fatal-warnings -Wl,--dynamicbase -Wl,--nxcompat -Wl,--no-insert-timestamp
  ${vantoril_image_options}
  # Small: the symbol table stripped by the linker itself (a strip afterwards would stamp the time into
  # the header), and whatever no export reaches left out.
  -s -Wl,--gc-sections)
# Bare names: CMake's defaults would add msvcrt and friends to the import table.
set(CMAKE_CXX_STANDARD_LIBRARIES "" PARENT_SCOPE)
target_link_libraries(Vantoril PRIVATE kernel32 ws2_32 gcc)
target_include_directories(Vantoril INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include> $<INSTALL_INTERFACE:include>)
# Optimised for size, one section per function (x86) so that the linker can drop what no export
# reaches, and no compiler identification in the image. Added after the -O2 of the shared options: the
# last -O wins.
target_compile_options(vantoril_freestanding INTERFACE -Os ${vantoril_function_sections} -fno-ident)
