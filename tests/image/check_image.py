#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 The Vantoril developers

"""Reads the built DLL (and a client linked against its import library) with pefile and checks the
image against what loaders, linkers and version readers rely on.

Usage: check_image.py x86|x64 Vantoril.dll client.exe [alias_client.exe]
The alias client (x64 only) links the 32-bit decorated names through the import library.
"""
import os
import re
import sys
import unittest
import xml.etree.ElementTree as ET

import pefile

RT_VERSION = 16
RT_MANIFEST = 24
IMAGE_FILE_MACHINE_I386 = 0x014C
IMAGE_FILE_MACHINE_AMD64 = 0x8664
IMAGE_FILE_RELOCS_STRIPPED = 0x0001
IMAGE_FILE_LARGE_ADDRESS_AWARE = 0x0020
IMAGE_FILE_32BIT_MACHINE = 0x0100
IMAGE_FILE_DLL = 0x2000
IMAGE_REL_BASED_HIGHLOW = 3
IMAGE_REL_BASED_DIR64 = 10

PLAIN = [b"QBL_Connect", b"QBL_Disconnect", b"QBL_Recv", b"QBL_RecvExpectSizeData", b"QBL_Send",
         b"QBL_SetTimeout"]
DECORATED = [b"_QBL_Connect@8", b"_QBL_Disconnect@4", b"_QBL_Recv@12", b"_QBL_RecvExpectSizeData@12",
             b"_QBL_Send@12", b"_QBL_SetTimeout@8"]


class Target:
    """What the image of one architecture must be."""

    def __init__(self, machine, magic, width_flag, image_base, fixup, dll_characteristics, version,
                 exports, aliases, imports, size_at_most):
        self.machine = machine
        self.magic = magic
        self.width_flag = width_flag  # the file header flag that says the word size
        self.image_base = image_base
        self.fixup = fixup  # the base relocation type of an absolute address
        self.dll_characteristics = dll_characteristics
        self.version = version  # subsystem and operating system, (major, minor)
        self.exports = exports  # (ordinal, name) of the functions themselves
        self.aliases = aliases  # (ordinal, name, ordinal of the export it stands for)
        self.imports = imports  # module: the names imported from it
        self.size_at_most = size_at_most  # the file's ceiling in bytes, a whole number of 512-byte blocks


# Exactly what the library's code calls; anything else in the import table is a stray.
IMPORTS = {
    # The output stream (a handle of its own onto standard output, its writes), the lock, the clock.
    b"KERNEL32.dll": {
        b"CloseHandle", b"DuplicateHandle", b"GetCurrentProcess", b"GetFileType", b"GetLastError",
        b"GetStdHandle", b"GetTickCount", b"SetLastError", b"Sleep", b"WriteFile",
    },
    b"WS2_32.dll": {
        b"WSAStartup", b"WSACleanup", b"socket", b"closesocket", b"gethostbyname", b"inet_ntoa",
        b"inet_addr", b"htons", b"connect", b"sendto", b"select", b"recvfrom", b"ioctlsocket",
        b"setsockopt", b"send", b"recv", b"WSAGetLastError",
    },
}
X64_IMPORTS = dict(IMPORTS)
X64_IMPORTS[b"WS2_32.dll"] = IMPORTS[b"WS2_32.dll"] - {b"htons"} | {b"getsockopt"}


TARGETS = {
    # Dynamic base and NX; Windows XP.
    "x86": Target(IMAGE_FILE_MACHINE_I386, pefile.OPTIONAL_HEADER_MAGIC_PE, IMAGE_FILE_32BIT_MACHINE,
                  0x10000000, IMAGE_REL_BASED_HIGHLOW, 0x0140, (5, 1),
                  list(enumerate(DECORATED, 1)), [], IMPORTS, 8704),
    # High-entropy VA, dynamic base and NX; the first 64-bit Windows. The plain names come first, the
    # 32-bit names follow as aliases for lookups written against that DLL, then QBL_ConnectWithin. The
    # connect with a deadline reads a failed connect's code with getsockopt; the byte swap of htons is
    # the library's own there. 19 blocks since QBL_ConnectWithin, one over the 18 aimed at: its code
    # takes .text 256 bytes past its eight.
    "x64": Target(IMAGE_FILE_MACHINE_AMD64, pefile.OPTIONAL_HEADER_MAGIC_PE_PLUS,
                  IMAGE_FILE_LARGE_ADDRESS_AWARE, 0x180000000, IMAGE_REL_BASED_DIR64, 0x0160, (5, 2),
                  list(enumerate(PLAIN, 1)) + [(13, b"QBL_ConnectWithin")],
                  [(ordinal + 6, name, ordinal) for ordinal, name in enumerate(DECORATED, 1)],
                  X64_IMPORTS, 9728),
}

DESCRIPTION = "TCP传输的win32动态库"
STRINGS = [
    (b"FileDescription", DESCRIPTION.encode("utf-8")),
    (b"FileVersion", b"1.0.5.0"),
    (b"InternalName", b"Vantoril.dll"),
    (b"OriginalFilename", b"Vantoril.dll"),
    (b"ProductVersion", b"1.0.5.0"),
]

ASM_V1 = "{urn:schemas-microsoft-com:asm.v1}"
ASM_V3 = "{urn:schemas-microsoft-com:asm.v3}"

target = None
dll_path = None
client_path = None
alias_client_path = None


def resource_leaves(pe, type_id):
    """(name id, language, data entry) for every resource of one type."""
    leaves = []
    for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        if kind.id != type_id:
            continue
        for name in kind.directory.entries:
            for language in name.directory.entries:
                leaves.append((name.id, language.id, language.data.struct))
    return leaves


def resource_bytes(pe, entry):
    return pe.get_data(entry.OffsetToData, entry.Size)


def relocated_rvas(pe):
    return {e.rva for block in getattr(pe, "DIRECTORY_ENTRY_BASERELOC", [])
            for e in block.entries if e.type == IMAGE_REL_BASED_HIGHLOW}


def linker_lists(pe):
    """The constructor and destructor lists that GNU ld lays into .text, back to back: each a word -1,
    the entries (addresses, so each has a base relocation), then a word 0. Yields (constructors,
    destructors) for every such pair found."""
    text = [s for s in pe.sections if s.Name.rstrip(b"\0") == b".text"][0]
    data = text.get_data()[:text.Misc_VirtualSize]
    relocated = relocated_rvas(pe)
    width = 8 if pe.OPTIONAL_HEADER.Magic == pefile.OPTIONAL_HEADER_MAGIC_PE_PLUS else 4
    words = [int.from_bytes(data[i:i + width], "little") for i in range(0, len(data) - width + 1, width)]
    all_ones = (1 << (8 * width)) - 1

    def read_list(index):
        if index >= len(words) or words[index] != all_ones:
            return None, index
        entries = []
        index += 1
        while index < len(words) and text.VirtualAddress + width * index in relocated:
            entries.append(words[index])
            index += 1
        if index >= len(words) or words[index] != 0:
            return None, index
        return entries, index + 1

    pairs = []
    for start in range(len(words)):
        constructors, after = read_list(start)
        if constructors is None:
            continue
        destructors, _ = read_list(after)
        if destructors is not None:
            pairs.append((constructors, destructors))
    return pairs


# What x64 code may go without unwind data: padding, and a forward that jumps through an import
# address slot, after widening its first argument (movzx ecx, cx) or setting it to a constant (mov ecx,
# imm32) at most. Neither moves the stack pointer, so an unwind finds the return address where a leaf
# has it.
X64_PADDING = re.compile(rb"\x90+")
X64_FORWARD = re.compile(rb"(?:\x0f\xb7\xc9|\xb9.{4})?\xff\x25(.{4})", re.S)


def code_without_unwind_data(pe):
    """(rva, bytes) of every stretch of .text that no .pdata entry covers, the linker's empty
    constructor and destructor lists at its end left out."""
    text = [s for s in pe.sections if s.Name.rstrip(b"\0") == b".text"][0]
    data = text.get_data()[:text.Misc_VirtualSize]
    empty_lists = (b"\xff" * 8 + b"\0" * 8) * 2
    if data.endswith(empty_lists):
        data = data[:-len(empty_lists)]
    covered = sorted((e.struct.BeginAddress, e.struct.EndAddress)
                     for e in getattr(pe, "DIRECTORY_ENTRY_EXCEPTION", []))
    stretches = []
    position = text.VirtualAddress
    for begin, end in covered + [(text.VirtualAddress + len(data), None)]:
        if begin > position:
            stretches.append((position, data[position - text.VirtualAddress:begin - text.VirtualAddress]))
        if end is not None:
            position = max(position, end)
    return stretches


def first_byte_not_a_leaf(rva, code, import_slots):
    """The RVA of the first byte of a stretch that is neither padding nor a forward through an import
    address slot, or None when the whole stretch is."""
    offset = 0
    while offset < len(code):
        padding = X64_PADDING.match(code, offset)
        if padding:
            offset = padding.end()
            continue
        forward = X64_FORWARD.match(code, offset)
        if forward is None:
            return rva + offset
        slot = rva + forward.end() + int.from_bytes(forward.group(1), "little", signed=True)
        if slot not in import_slots:
            return rva + offset
        offset = forward.end()
    return None


class Image(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pe = pefile.PE(dll_path)

    def test_kind_is_a_dll_for_the_machine(self):
        header = self.pe.FILE_HEADER
        self.assertEqual(header.Machine, target.machine)
        self.assertEqual(self.pe.OPTIONAL_HEADER.Magic, target.magic)
        self.assertTrue(header.Characteristics & IMAGE_FILE_DLL)
        self.assertTrue(header.Characteristics & target.width_flag)
        # The linker leaves the entry point at 0 when the start-up symbol is missing.
        self.assertNotEqual(self.pe.OPTIONAL_HEADER.AddressOfEntryPoint, 0)

    def test_preferred_base_with_relocations(self):
        self.assertEqual(self.pe.OPTIONAL_HEADER.ImageBase, target.image_base)
        self.assertFalse(self.pe.FILE_HEADER.Characteristics & IMAGE_FILE_RELOCS_STRIPPED)
        fixups = [e.type for block in getattr(self.pe, "DIRECTORY_ENTRY_BASERELOC", [])
                  for e in block.entries if e.type != 0]
        self.assertLessEqual(set(fixups), {target.fixup})
        if target.machine == IMAGE_FILE_MACHINE_AMD64:
            # x64 code reaches its data RIP-relative: once the linker has dropped what no export
            # reaches, the image may hold no absolute address at all, and then needs no fixup to load
            # elsewhere (the interface test loads it away from its base).
            return
        names = [s.Name.rstrip(b"\0") for s in self.pe.sections]
        self.assertIn(b".reloc", names)
        self.assertGreater(len(fixups), 0)

    # Nothing in the library runs static constructors or destructors: the module's data must come
    # constant-initialised from the image, so the linker's lists must be there and empty.
    def test_no_static_constructors_or_destructors(self):
        names = {s.Name.rstrip(b"\0") for s in self.pe.sections}
        self.assertEqual(names & {b".ctors", b".dtors", b".init_array", b".fini_array", b".CRT", b".tls"},
                         set())
        self.assertEqual(linker_lists(self.pe), [([], [])])

    # Stripped by the linker itself: no symbol table, no compiler identification, and no time stamp
    # (a strip after the link would write the time into the header).
    def test_stripped_at_link_time(self):
        self.assertEqual(self.pe.FILE_HEADER.PointerToSymbolTable, 0)
        self.assertEqual(self.pe.FILE_HEADER.NumberOfSymbols, 0)
        self.assertEqual(self.pe.FILE_HEADER.TimeDateStamp, 0)
        self.assertNotIn(b"GCC: (", self.pe.__data__[:])

    def test_dll_characteristics(self):
        self.assertEqual(self.pe.OPTIONAL_HEADER.DllCharacteristics, target.dll_characteristics)

    def test_windows_gui_subsystem_and_versions(self):
        header = self.pe.OPTIONAL_HEADER
        self.assertEqual(header.Subsystem, 2)
        self.assertEqual((header.MajorSubsystemVersion, header.MinorSubsystemVersion), target.version)
        self.assertEqual((header.MajorOperatingSystemVersion, header.MinorOperatingSystemVersion),
                         target.version)

    def test_imports_only_kernel32_and_ws2_32(self):
        modules = [entry.dll for entry in self.pe.DIRECTORY_ENTRY_IMPORT]
        self.assertEqual(sorted(modules), [b"KERNEL32.dll", b"WS2_32.dll"])
        self.assertFalse(hasattr(self.pe, "DIRECTORY_ENTRY_DELAY_IMPORT"))

    def test_imports_are_exactly_the_library_calls(self):
        for entry in self.pe.DIRECTORY_ENTRY_IMPORT:
            names = [i.name for i in entry.imports]
            self.assertEqual(len(names), len(set(names)), entry.dll)
            self.assertEqual(set(names), target.imports[entry.dll], entry.dll)

    def test_x64_functions_have_unwind_data(self):
        # The x64 ABI unwinds through .pdata: a function without an entry breaks the unwind of a
        # fault inside it on its way to the caller's handler.
        if target.machine != IMAGE_FILE_MACHINE_AMD64:
            self.skipTest("x86 unwinds through the frame chain")
        ranges = [(e.struct.BeginAddress, e.struct.EndAddress)
                  for e in getattr(self.pe, "DIRECTORY_ENTRY_EXCEPTION", [])]
        for symbol in self.pe.DIRECTORY_ENTRY_EXPORT.symbols:
            self.assertTrue(any(begin <= symbol.address < end for begin, end in ranges), symbol.name)

    def test_x64_code_without_unwind_data_is_only_leaf_forwards(self):
        # The plain forwards of the socket and clock services are built without unwind data; any
        # other code without it could be a frame that an unwind would not get through.
        if target.machine != IMAGE_FILE_MACHINE_AMD64:
            self.skipTest("x86 unwinds through the frame chain")
        base = self.pe.OPTIONAL_HEADER.ImageBase
        import_slots = {i.address - base for entry in self.pe.DIRECTORY_ENTRY_IMPORT for i in entry.imports}
        for rva, code in code_without_unwind_data(self.pe):
            at = first_byte_not_a_leaf(rva, code, import_slots)
            if at is not None:
                self.fail(f"code without unwind data at RVA {at:#x}: {code[at - rva:].hex()}")

    # The images we ship stay within whole 512-byte file blocks: a change that takes one over pays
    # for it elsewhere, or raises the ceiling here on purpose.
    def test_file_size_within_its_ceiling(self):
        self.assertLessEqual(os.path.getsize(dll_path), target.size_at_most)

    def test_export_directory(self):
        exports = self.pe.DIRECTORY_ENTRY_EXPORT
        count = len(target.exports) + len(target.aliases)
        self.assertEqual(self.pe.get_string_at_rva(exports.struct.Name), b"Vantoril.dll")
        self.assertEqual(exports.struct.Base, 1)
        self.assertEqual(exports.struct.NumberOfFunctions, count)
        self.assertEqual(exports.struct.NumberOfNames, count)

    def test_exports_exactly_the_names_in_name_order(self):
        symbols = self.pe.DIRECTORY_ENTRY_EXPORT.symbols
        wanted = sorted(target.exports + [(ordinal, name) for ordinal, name, _ in target.aliases])
        self.assertEqual(sorted((s.ordinal, s.name) for s in symbols), wanted)
        # The six of 1.0 at 1-6 in name order; a later export comes after every earlier ordinal.
        first_six = [name for _, name in target.exports[:6]]
        self.assertEqual(first_six, sorted(first_six))
        for symbol in symbols:
            self.assertIsNone(symbol.forwarder, symbol.name)
            section = self.pe.get_section_by_rva(symbol.address)
            self.assertTrue(section.Characteristics & pefile.SECTION_CHARACTERISTICS[
                "IMAGE_SCN_MEM_EXECUTE"], symbol.name)
        self.assertEqual(len({s.address for s in symbols}), len(target.exports))

    def test_each_alias_is_the_function_it_names(self):
        address = {s.ordinal: s.address for s in self.pe.DIRECTORY_ENTRY_EXPORT.symbols}
        for ordinal, name, function in target.aliases:
            self.assertEqual(address[ordinal], address[function], name)

    def test_version_resource_is_id_1_in_chinese_prc(self):
        leaves = resource_leaves(self.pe, RT_VERSION)
        self.assertEqual([(name, language) for name, language, _ in leaves], [(1, 0x0804)])

    def test_version_fixed_part(self):
        fixed = self.pe.VS_FIXEDFILEINFO[0]
        self.assertEqual(fixed.Signature, 0xFEEF04BD)
        self.assertEqual((fixed.FileVersionMS, fixed.FileVersionLS), (0x00010000, 0x00050000))
        self.assertEqual((fixed.ProductVersionMS, fixed.ProductVersionLS), (0x00010000, 0x00050000))
        self.assertEqual(fixed.FileFlagsMask, 0x3F)
        self.assertEqual(fixed.FileFlags, 0)
        self.assertEqual(fixed.FileOS, 0x00040004)
        self.assertEqual(fixed.FileType, 2)
        self.assertEqual(fixed.FileSubtype, 0)
        self.assertEqual((fixed.FileDateMS, fixed.FileDateLS), (0, 0))

    def test_version_strings_in_one_table_in_order(self):
        string_infos = [block for info in self.pe.FileInfo for block in info
                        if block.Key == b"StringFileInfo"]
        self.assertEqual(len(string_infos), 1)
        tables = string_infos[0].StringTable
        self.assertEqual([t.LangID for t in tables], [b"080404b0"])
        self.assertEqual(list(tables[0].entries.items()), STRINGS)

    def test_description_is_stored_as_utf16(self):
        [(_, _, entry)] = resource_leaves(self.pe, RT_VERSION)
        self.assertIn(DESCRIPTION.encode("utf-16-le"), resource_bytes(self.pe, entry))

    def test_translation_is_chinese_prc_unicode(self):
        var_infos = [block for info in self.pe.FileInfo for block in info
                     if block.Key == b"VarFileInfo"]
        self.assertEqual(len(var_infos), 1)
        self.assertEqual([v.entry for v in var_infos[0].Var], [{b"Translation": "0x0804 0x04b0"}])

    def test_one_manifest_id_2_in_english_us(self):
        leaves = resource_leaves(self.pe, RT_MANIFEST)
        self.assertEqual([(name, language) for name, language, _ in leaves], [(2, 0x0409)])

    def test_manifest_asks_as_invoker_and_names_no_dependency(self):
        [(_, _, entry)] = resource_leaves(self.pe, RT_MANIFEST)
        root = ET.fromstring(resource_bytes(self.pe, entry))
        self.assertEqual(root.tag, ASM_V1 + "assembly")
        self.assertEqual(root.get("manifestVersion"), "1.0")
        self.assertEqual([child.tag for child in root], [ASM_V3 + "trustInfo"])
        levels = root.findall(".//" + ASM_V3 + "requestedExecutionLevel")
        self.assertEqual([(e.get("level"), e.get("uiAccess")) for e in levels],
                         [("asInvoker", "false")])
        self.assertEqual(root.findall(".//" + ASM_V1 + "dependency"), [])
        # Without whitespace between the elements: every byte of it is content.
        for element in root.iter():
            self.assertIsNone(element.text, element.tag)
            self.assertIsNone(element.tail, element.tag)


def vantoril_imports(path):
    """(hint, name) of every import from Vantoril.dll in a linked program."""
    program = pefile.PE(path)
    modules = [e for e in program.DIRECTORY_ENTRY_IMPORT if e.dll.lower() == b"vantoril.dll"]
    assert len(modules) == 1 and modules[0].dll == b"Vantoril.dll", [e.dll for e in modules]
    return sorted((i.hint, i.name) for i in modules[0].imports)


class ImportLibrary(unittest.TestCase):
    def test_plain_names_link_to_the_functions(self):
        # x86: the decorated exports; x64: the plain ones. The hint is the export's ordinal.
        self.assertEqual(vantoril_imports(client_path), target.exports)

    def test_aliases_link_through_the_import_library(self):
        if not target.aliases:
            self.skipTest("the 32-bit DLL has no aliases")
        self.assertEqual(vantoril_imports(alias_client_path),
                         [(ordinal, name) for ordinal, name, _ in target.aliases])


if __name__ == "__main__":
    target = TARGETS[sys.argv[1]]
    dll_path, client_path = sys.argv[2], sys.argv[3]
    alias_client_path = sys.argv[4] if len(sys.argv) > 4 else None
    unittest.main(argv=sys.argv[:1], verbosity=2)
