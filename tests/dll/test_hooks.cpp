// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

// The built DLL as a caller that hooks it sees it: a patch on an export's entry sees every call
// that the library makes of that export, and a patch on the library's own import of a Winsock
// function sees the arguments the library passes.
#include "Vantoril.h"
#include "dll_test.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// ---- A jump written over a function's first bytes ----------------------------------------------

// Replaces the first bytes of `target` with a jump to `detour` until Remove() or destruction. A
// detour that needs the original removes the jump, calls it and puts the jump back (Reapply), so no
// instruction of the original has to be copied or understood.
class EntryPatch {
public:
    EntryPatch(void* target, const void* detour)
        : target_(static_cast<unsigned char*>(target))
    {
#ifdef _WIN64
        // jmp [rip+0] followed by the absolute address: reaches anywhere.
        jump_ = {0xFF, 0x25, 0, 0, 0, 0};
        const auto address = reinterpret_cast<uintptr_t>(detour);
        for (int i = 0; i < 8; ++i) {
            jump_.push_back(static_cast<unsigned char>(address >> (8 * i)));
        }
#else
        // jmp rel32: the whole 32-bit address space is within reach.
        const auto offset = reinterpret_cast<uintptr_t>(detour) - (reinterpret_cast<uintptr_t>(target) + 5);
        jump_ = {0xE9};
        for (int i = 0; i < 4; ++i) {
            jump_.push_back(static_cast<unsigned char>(offset >> (8 * i)));
        }
#endif
        original_.assign(target_, target_ + jump_.size());
        DWORD previous;
        writable_ = VirtualProtect(target_, jump_.size(), PAGE_EXECUTE_READWRITE, &previous) != 0;
        Reapply();
    }
    ~EntryPatch() { Remove(); }
    EntryPatch(const EntryPatch&) = delete;
    EntryPatch& operator=(const EntryPatch&) = delete;

    bool Applied() const { return writable_; }
    void Reapply() { Write(jump_); }
    void Remove() { Write(original_); }

private:
    void Write(const std::vector<unsigned char>& bytes)
    {
        if (writable_) {
            std::memcpy(target_, bytes.data(), bytes.size());
            FlushInstructionCache(GetCurrentProcess(), target_, bytes.size());
        }
    }

    unsigned char* target_;
    std::vector<unsigned char> jump_;
    std::vector<unsigned char> original_;
    bool writable_ = false;
};

// ---- QBL_Recv, hooked at its export ------------------------------------------------------------

using Recv = int(WINAPI*)(int, char*, int*);

EntryPatch* recvPatch = nullptr;
Recv exportedRecv = nullptr;
std::vector<int> roomAsked; // *size at each entry into the hooked QBL_Recv

int WINAPI CountingRecv(int handle, char* buffer, int* size)
{
    roomAsked.push_back(size != nullptr ? *size : -1);
    recvPatch->Remove();
    const int result = exportedRecv(handle, buffer, size);
    recvPatch->Reapply();
    return result;
}

Recv ExportedRecv()
{
    return reinterpret_cast<Recv>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("Vantoril.dll"), "_QBL_Recv@12")));
}

class Hooks : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        WSADATA data;
        ASSERT_EQ(WSAStartup(0x0202, &data), 0);
    }
    static void TearDownTestSuite() { WSACleanup(); }
};

struct PieceCase {
    const char* name;
    const char* command;
    int expected;
    std::vector<int> roomAsked; // at each receive: exactly the rest
    int result;
};

const PieceCase kPieceCases[] = {
    {"OnePiece", "SEND 15 CLOSE", 15, {15}, 1},
    {"ThreePieces", "PIECES 3@0 5@150 7@150 CLOSE", 15, {15, 12, 7}, 1},
    // The last receive returns 0: the peer closed with 5 bytes missing.
    {"PeerClosesEarly", "PIECES 4@0 6@150 CLOSE", 15, {15, 11, 5}, 0},
};

// Every receive of QBL_RecvExpectSizeData enters the exported QBL_Recv, once per piece.
TEST_F(Hooks, ReceiveExactlyEntersTheExportedReceiveOncePerPiece)
{
    exportedRecv = ExportedRecv();
    ASSERT_NE(exportedRecv, nullptr);
    for (const PieceCase& c : kPieceCases) {
        SCOPED_TRACE(c.name);
        const SOCKET s = dlltest::ConnectToPeer(c.command);
        ASSERT_NE(s, INVALID_SOCKET);
        ASSERT_EQ(QBL_SetTimeout(static_cast<int>(s), 10000), 1);
        std::vector<char> buffer(c.expected);
        roomAsked.clear();
        int result = -1;
        {
            EntryPatch patch(
                reinterpret_cast<void*>(exportedRecv), reinterpret_cast<const void*>(CountingRecv));
            ASSERT_TRUE(patch.Applied());
            recvPatch = &patch;
            result = QBL_RecvExpectSizeData(static_cast<int>(s), buffer.data(), c.expected);
            recvPatch = nullptr;
        }
        closesocket(s);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(roomAsked, c.roomAsked);
    }
}

// The patch itself: a direct call of the export enters the wrapper once and still receives.
TEST_F(Hooks, ThePatchSeesADirectCallOfTheExport)
{
    exportedRecv = ExportedRecv();
    ASSERT_NE(exportedRecv, nullptr);
    const SOCKET s = dlltest::ConnectToPeer("SEND 4 CLOSE");
    ASSERT_NE(s, INVALID_SOCKET);
    char buffer[4];
    int size = sizeof buffer;
    roomAsked.clear();
    {
        EntryPatch patch(reinterpret_cast<void*>(exportedRecv), reinterpret_cast<const void*>(CountingRecv));
        ASSERT_TRUE(patch.Applied());
        recvPatch = &patch;
        QBL_SetTimeout(static_cast<int>(s), 10000);
        EXPECT_EQ(QBL_Recv(static_cast<int>(s), buffer, &size), 1);
        recvPatch = nullptr;
    }
    closesocket(s);
    EXPECT_GT(size, 0);
    EXPECT_EQ(roomAsked, std::vector<int>{4});
}

// ---- WSAStartup, hooked at the library's import ------------------------------------------------

using Startup = int(WINAPI*)(WORD, LPWSADATA);

Startup realStartup = nullptr;
std::vector<WORD> versionsAsked;

int WINAPI RecordingStartup(WORD version, LPWSADATA data)
{
    versionsAsked.push_back(version);
    return realStartup(version, data);
}

// The library's import address table slot for `module`!`function`, or null.
void** ImportSlot(HMODULE library, const char* module, const char* function)
{
    auto* base = reinterpret_cast<unsigned char*>(library);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress);
         d->Name != 0; ++d) {
        if (lstrcmpiA(reinterpret_cast<const char*>(base + d->Name), module) != 0) {
            continue;
        }
        const auto* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + d->OriginalFirstThunk);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) {
                continue;
            }
            const auto* byName =
                reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char*>(byName->Name), function) == 0) {
                return reinterpret_cast<void**>(&slots->u1.Function);
            }
        }
    }
    return nullptr;
}

// Replaces one import address table slot for the life of the object.
class ImportPatch {
public:
    ImportPatch(void** slot, void* replacement)
        : slot_(slot)
    {
        DWORD previous;
        if (slot_ != nullptr && VirtualProtect(slot_, sizeof *slot_, PAGE_READWRITE, &previous)) {
            original_ = *slot_;
            *slot_ = replacement;
        }
    }
    ~ImportPatch()
    {
        if (original_ != nullptr) {
            *slot_ = original_;
        }
    }
    ImportPatch(const ImportPatch&) = delete;
    ImportPatch& operator=(const ImportPatch&) = delete;

    void* Original() const { return original_; }

private:
    void** slot_;
    void* original_ = nullptr;
};

// QBL_Connect asks for Winsock 1.1 for the probe, then for 2.2 for the connection.
TEST(StartupVersions, ConnectAsksForOnePointOneThenTwoPointTwo)
{
    ImportPatch patch(ImportSlot(GetModuleHandleA("Vantoril.dll"), "WS2_32.dll", "WSAStartup"),
        reinterpret_cast<void*>(RecordingStartup));
    ASSERT_NE(patch.Original(), nullptr);
    realStartup = reinterpret_cast<Startup>(patch.Original());
    versionsAsked.clear();

    const int handle = QBL_Connect("127.0.0.1", dlltest::PeerPort());
    ASSERT_NE(handle, 0);
    EXPECT_EQ(QBL_Disconnect(handle), 0);
    EXPECT_EQ(versionsAsked, (std::vector<WORD>{0x0101, 0x0202}));
    EXPECT_FALSE(dlltest::WinsockStarted());
}

} // namespace
