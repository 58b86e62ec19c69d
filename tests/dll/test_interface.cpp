// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

// The DLL as a client that loads it at run time sees it: its export names and ordinals, the calling
// convention, loading and unloading without side effects, and loading at another address. This
// program calls nothing of the library directly, so the library is not loaded until a test loads it.
#include "dll_test.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>

namespace {

struct Export {
    const char* decorated;
    const char* plain;
    int argumentBytes;
};

// In ascending name order: the first name of each is exported at ordinals 1-6 in this order.
constexpr Export kExports[] = {
    {"_QBL_Connect@8", "QBL_Connect", 8},
    {"_QBL_Disconnect@4", "QBL_Disconnect", 4},
    {"_QBL_Recv@12", "QBL_Recv", 12},
    {"_QBL_RecvExpectSizeData@12", "QBL_RecvExpectSizeData", 12},
    {"_QBL_Send@12", "QBL_Send", 12},
    {"_QBL_SetTimeout@8", "QBL_SetTimeout", 8},
};
constexpr int kExportCount = sizeof kExports / sizeof kExports[0];

#ifdef _WIN64
// x64: the plain names at 1-6, the 32-bit DLL's decorated names as aliases at 7-12, then the export that
// the 32-bit DLL does not have.
constexpr uintptr_t kPreferredBase = 0x180000000;
constexpr int kConnectWithinOrdinal = 2 * kExportCount + 1;
constexpr int kOrdinalsAtMost = kConnectWithinOrdinal;
const char* PrimaryName(const Export& e) { return e.plain; }
#else
constexpr uintptr_t kPreferredBase = 0x10000000;
constexpr int kOrdinalsAtMost = kExportCount;
const char* PrimaryName(const Export& e) { return e.decorated; }
#endif

std::string LibraryPath()
{
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    std::string text(path, length);
    return text.substr(0, text.find_last_of("\\/") + 1) + "Vantoril.dll";
}

class Library {
public:
    Library()
        : module_(LoadLibraryA(LibraryPath().c_str()))
    {
    }
    ~Library() { Unload(); }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    HMODULE Module() const { return module_; }
    FARPROC Find(const char* name) const { return GetProcAddress(module_, name); }
    FARPROC Find(int ordinal) const { return GetProcAddress(module_, MAKEINTRESOURCEA(ordinal)); }

    template<class Function> Function Get(const char* name) const
    {
        return reinterpret_cast<Function>(reinterpret_cast<void*>(Find(name)));
    }

    void Unload()
    {
        if (module_ != nullptr) {
            FreeLibrary(module_);
            module_ = nullptr;
        }
    }

private:
    HMODULE module_;
};

bool LibraryLoaded() { return GetModuleHandleA("Vantoril.dll") != nullptr; }

} // namespace

class Interface : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(LibraryLoaded()) << "this program must not import the library"; }
};

TEST_F(Interface, EachNameAndItsOrdinalFindTheSameFunction)
{
    Library library;
    ASSERT_NE(library.Module(), nullptr);
    for (int i = 0; i < kExportCount; ++i) {
        const FARPROC byName = library.Find(PrimaryName(kExports[i]));
        EXPECT_NE(byName, nullptr) << PrimaryName(kExports[i]);
        EXPECT_EQ(library.Find(i + 1), byName) << PrimaryName(kExports[i]);
#ifdef _WIN64
        EXPECT_EQ(library.Find(kExports[i].decorated), byName) << kExports[i].decorated;
        EXPECT_EQ(library.Find(kExportCount + i + 1), byName) << kExports[i].decorated;
#endif
    }
#ifdef _WIN64
    const FARPROC within = library.Find("QBL_ConnectWithin");
    EXPECT_NE(within, nullptr);
    EXPECT_EQ(library.Find(kConnectWithinOrdinal), within);
    for (int i = 0; i < kExportCount; ++i) {
        EXPECT_NE(library.Find(i + 1), within) << PrimaryName(kExports[i]);
    }
#else
    EXPECT_EQ(library.Find("QBL_ConnectWithin"), nullptr);
    EXPECT_EQ(library.Find("_QBL_ConnectWithin@12"), nullptr);
#endif
    EXPECT_EQ(library.Find(0), nullptr);
    EXPECT_EQ(library.Find(kOrdinalsAtMost + 1), nullptr);
}

TEST_F(Interface, NamesOutsideTheTableFindNothing)
{
    Library library;
    ASSERT_NE(library.Module(), nullptr);
    for (const Export& e : kExports) {
        const std::string plain = e.plain;
        const std::string suffix = "@" + std::to_string(e.argumentBytes);
        for (const std::string& name : {"_" + plain, plain + suffix}) {
            EXPECT_EQ(library.Find(name.c_str()), nullptr) << name;
        }
#ifndef _WIN64
        EXPECT_EQ(library.Find(e.plain), nullptr) << e.plain;
#endif
    }
}

#ifndef _WIN64
// Pushes `count` 32-bit arguments (the last first), calls `function` and reports in *popped how many
// bytes of them the function removed from the stack itself.
extern "C" int __cdecl CallCountingPops(FARPROC function, const unsigned* arguments, int count, int* popped);
__asm__(".text\n"
        ".globl _CallCountingPops\n"
        "_CallCountingPops:\n"
        "    pushl %ebp\n"
        "    movl %esp, %ebp\n"
        "    pushl %esi\n"
        "    pushl %edi\n"
        "    pushl %ebx\n"
        "    movl 12(%ebp), %esi\n"
        "    movl 16(%ebp), %ecx\n"
        "1:  testl %ecx, %ecx\n"
        "    jz 2f\n"
        "    decl %ecx\n"
        "    pushl (%esi,%ecx,4)\n"
        "    jmp 1b\n"
        "2:  movl %esp, %edi\n"
        "    call *8(%ebp)\n"
        "    movl %esp, %ecx\n"
        "    subl %edi, %ecx\n"
        "    movl 20(%ebp), %edx\n"
        "    movl %ecx, (%edx)\n"
        "    leal -12(%ebp), %esp\n"
        "    popl %ebx\n"
        "    popl %edi\n"
        "    popl %esi\n"
        "    popl %ebp\n"
        "    ret\n");

// The size in each name is what the function pops. Calls that fail before any Winsock start-up is
// held are enough: no socket, nothing printed.
TEST_F(Interface, EachFunctionRemovesItsArgumentsAsItsNameSays)
{
    Library library;
    ASSERT_NE(library.Module(), nullptr);
    int size = 16;
    const unsigned sizeAddress = static_cast<unsigned>(reinterpret_cast<uintptr_t>(&size));
    const unsigned text = static_cast<unsigned>(reinterpret_cast<uintptr_t>("x"));
    const struct {
        const char* name;
        unsigned arguments[3];
        int count;
        int result;
    } calls[] = {
        {"_QBL_Disconnect@4", {0}, 1, SOCKET_ERROR},
        {"_QBL_Recv@12", {0, 0, sizeAddress}, 3, 0},
        {"_QBL_RecvExpectSizeData@12", {0, 0, 4}, 3, 0},
        {"_QBL_Send@12", {0, text, 1}, 3, 0},
        {"_QBL_SetTimeout@8", {0, 1000}, 2, 0},
    };
    for (const auto& call : calls) {
        int popped = -1;
        const int result = CallCountingPops(library.Find(call.name), call.arguments, call.count, &popped);
        EXPECT_EQ(popped, 4 * call.count) << call.name;
        EXPECT_EQ(result, call.result) << call.name;
    }
    EXPECT_EQ(size, 16);
    EXPECT_FALSE(dlltest::WinsockStarted());
}
#endif

// Load, a thread's start and end, and unload: the library prints nothing on the standard output it
// binds at load, and takes and releases no Winsock start-up.
TEST_F(Interface, LoadAndUnloadPrintNothingAndTakeNoStartup)
{
    char directory[MAX_PATH];
    char path[MAX_PATH];
    GetTempPathA(sizeof directory, directory);
    GetTempFileNameA(directory, "vti", 0, path);
    HANDLE file = CreateFileA(
        path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    const HANDLE standardOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    SetStdHandle(STD_OUTPUT_HANDLE, file);

    EXPECT_FALSE(dlltest::WinsockStarted());
    {
        Library library;
        EXPECT_NE(library.Module(), nullptr);
        std::thread([] {}).join();
        EXPECT_FALSE(dlltest::WinsockStarted());
    }
    EXPECT_FALSE(LibraryLoaded());
    EXPECT_FALSE(dlltest::WinsockStarted());

    SetStdHandle(STD_OUTPUT_HANDLE, standardOutput);
    LARGE_INTEGER written{};
    GetFileSizeEx(file, &written);
    CloseHandle(file);
    DeleteFileA(path);
    EXPECT_EQ(written.QuadPart, 0);
}

// With its preferred base taken, the loader moves the library and applies its relocations; calls
// through its import table then still reach Winsock. The decorated names work on x64 too, as code
// written for the 32-bit DLL looks them up.
TEST_F(Interface, WorksWhenLoadedAwayFromItsPreferredBase)
{
    void* const preferred = reinterpret_cast<void*>(kPreferredBase);
    void* taken = VirtualAlloc(preferred, 0x100000, MEM_RESERVE, PAGE_NOACCESS);
    if (taken != preferred) {
        if (taken != nullptr) {
            VirtualFree(taken, 0, MEM_RELEASE);
        }
        GTEST_SKIP() << "the preferred base is in use already";
    }
    {
        Library library;
        ASSERT_NE(library.Module(), nullptr);
        EXPECT_NE(reinterpret_cast<void*>(library.Module()), preferred);

        WSADATA data;
        ASSERT_EQ(WSAStartup(0x0202, &data), 0);
        SOCKET s = dlltest::ConnectToPeer("ECHO");
        ASSERT_NE(s, INVALID_SOCKET);
        using Send = int(WINAPI*)(int, const char*, int);
        using Expect = int(WINAPI*)(int, char*, int);
        const auto send = library.Get<Send>("_QBL_Send@12");
        const auto expect = library.Get<Expect>("_QBL_RecvExpectSizeData@12");
        char echoed[6] = {};
        EXPECT_EQ(send(static_cast<int>(s), "moved", 5), 1);
        EXPECT_EQ(expect(static_cast<int>(s), echoed, 5), 1);
        EXPECT_STREQ(echoed, "moved");
        closesocket(s);
        WSACleanup();
    }
    VirtualFree(taken, 0, MEM_RELEASE);
}
