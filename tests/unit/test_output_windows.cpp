// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

// The output stream on Windows: text mode, buffering by device kind, whole messages across threads,
// failed writes that change nothing.
#include "frame/output.h"
#include "threaded_messages.h"
#include "whole_file.h"

#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// ---- A recorder in front of WriteFile ----------------------------------------------------------

using WriteFileFunction = BOOL(WINAPI*)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);

// The slot in this program's import table through which its own code (the library's objects are
// linked in) reaches a function of a system module.
void** ImportSlot(const char* module, const char* function)
{
    // A null module name gives the program's own load address; the offsets in its headers are
    // relative to it, hence the additions of base below.
    auto* base = reinterpret_cast<BYTE*>(GetModuleHandleA(nullptr));
    const auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const auto& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    auto* entry = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress);
    // The descriptor array carries no count; an entry whose Name is zero ends it.
    for (; entry->Name != 0; ++entry) {
        // Module names are compared without regard to case, since an import table may spell the
        // same module in capitals.
        if (lstrcmpiA(reinterpret_cast<char*>(base + entry->Name), module) != 0) {
            continue;
        }
        // Two parallel arrays: the loader overwrites the FirstThunk one with function addresses,
        // while this one still leads to the names. They must advance together, so that the index
        // of a matching name is also the index of its slot.
        auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + entry->OriginalFirstThunk);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + entry->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            // An import by ordinal has no name to compare, and its value must not be followed as
            // an offset.
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) {
                continue;
            }
            const auto* byName = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (lstrcmpA(reinterpret_cast<const char*>(byName->Name), function) == 0) {
                return reinterpret_cast<void**>(&slots->u1.Function);
            }
        }
    }
    // Without a slot the recorder stays uninstalled, which the fixture's SetUp turns into a failed
    // assertion.
    return nullptr;
}

// One successful write: the handle it went to and a copy of the bytes that were really written,
// which can be fewer than were asked for.
struct Write {
    HANDLE handle;
    std::string bytes;
};

// Sees every write the stream makes and can make writes fail, fall short or stall.
class WriteRecorder {
public:
    // kFail returns FALSE with an error code, kShort writes at most shortWrite_ bytes, and kStall
    // reports success with zero bytes written. Only kPassThrough and kShort reach the real
    // function and can be recorded.
    enum class Mode { kPassThrough, kFail, kShort, kStall };

    // The real address is already in real_ when the body runs, because members are initialised
    // first. The order in the body matters too: active is set before the slot is patched, so Hook
    // never runs without a recorder.
    WriteRecorder()
        : slot_(ImportSlot("kernel32.dll", "WriteFile"))
    {
        if (slot_ != nullptr) {
            active = this;
            Patch(reinterpret_cast<void*>(&Hook));
        }
    }

    // The reverse of the constructor: the slot gets the real function back before active is
    // cleared.
    ~WriteRecorder()
    {
        if (slot_ != nullptr) {
            Patch(reinterpret_cast<void*>(real_));
            active = nullptr;
        }
    }

    // A copy would restore the slot a second time when destroyed, and active can point to one
    // recorder only.
    WriteRecorder(const WriteRecorder&) = delete;
    WriteRecorder& operator=(const WriteRecorder&) = delete;

    bool Installed() const { return slot_ != nullptr; }

    void SetMode(Mode mode, DWORD shortWrite = 0)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        mode_ = mode;
        shortWrite_ = shortWrite;
    }

    // Returns a copy taken under the lock, so a test can walk it while other writes are recorded.
    std::vector<Write> Writes()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return writes_;
    }

    // Takes no lock itself: Writes does, and std::mutex must not be locked twice by one thread.
    std::string AllBytes()
    {
        std::string all;
        for (const Write& write : Writes()) {
            all += write.bytes;
        }
        return all;
    }

private:
    // Hook needs exactly WriteFile's signature and so has no object pointer; this is how it finds
    // the recorder. Hence one recorder at a time.
    static inline WriteRecorder* active = nullptr;

    static BOOL WINAPI Hook(
        HANDLE handle, LPCVOID data, DWORD length, LPDWORD written, LPOVERLAPPED overlapped)
    {
        return active->Record(handle, static_cast<const char*>(data), length, written, overlapped);
    }

    BOOL Record(HANDLE handle, const char* data, DWORD length, LPDWORD written, LPOVERLAPPED overlapped)
    {
        // Held across the real write as well, so the order of the records is the order in which
        // the bytes went out.
        std::lock_guard<std::mutex> guard(mutex_);
        switch (mode_) {
        case Mode::kFail:
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        case Mode::kStall:
            *written = 0;
            // A caller that loops until all bytes are gone must take zero progress as an end, or
            // it would loop here for good.
            return TRUE;
        case Mode::kShort:
            // With shortWrite_ at 1000, a request for 4096 bytes writes 1000 and one for 96 writes
            // all 96.
            length = length < shortWrite_ ? length : shortWrite_;
            break;
        case Mode::kPassThrough:
            break;
        }
        // Calling WriteFile by name would go through the patched slot, back into Hook, and lock
        // the mutex again.
        const BOOL ok = real_(handle, data, length, written, overlapped);
        if (ok) {
            writes_.push_back({handle, std::string(data, *written)});
        }
        return ok;
    }

    void Patch(void* function)
    {
        DWORD old = 0;
        // The page of the import table may be read-only, so it is made writable for the one store
        // and then gets its old protection back.
        VirtualProtect(slot_, sizeof *slot_, PAGE_READWRITE, &old);
        *slot_ = function;
        VirtualProtect(slot_, sizeof *slot_, old, &old);
    }

    void** slot_;
    // Reads the slot before the constructor patches it. It must stay declared after slot_, since
    // members are initialised in declaration order.
    WriteFileFunction real_ = slot_ ? reinterpret_cast<WriteFileFunction>(*slot_) : nullptr;
    std::mutex mutex_;
    Mode mode_ = Mode::kPassThrough;
    DWORD shortWrite_ = 0;
    std::vector<Write> writes_;
};

// ---- The stream --------------------------------------------------------------------------------

constexpr size_t kBufferSize = 4096;

// The NUL device, a character device under Windows and Wine; INVALID_HANDLE_VALUE where it is not one.
HANDLE OpenCharacterDevice()
{
    HANDLE device = CreateFileA(
        "NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (device != INVALID_HANDLE_VALUE && GetFileType(device) != FILE_TYPE_CHAR) {
        CloseHandle(device);
        return INVALID_HANDLE_VALUE;
    }
    return device;
}

// Gives each test a temporary file and a recorder. As a member, the recorder is in place before
// SetUp and outlives TearDown, so writes caused by unbinding still pass through it.
class OutputStream : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(recorder_.Installed());
        char directory[MAX_PATH];
        GetTempPathA(sizeof directory, directory);
        GetTempFileNameA(directory, "vto", 0, path_);
        // GetTempFileNameA has already created the file, so CREATE_ALWAYS just empties it. Sharing
        // for reading and writing lets tests open the same path again while file_ is open.
        file_ = CreateFileA(path_, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
            FILE_ATTRIBUTE_TEMPORARY, nullptr);
        ASSERT_NE(file_, INVALID_HANDLE_VALUE);
    }

    void TearDown() override
    {
        // Unbound before the file is closed, so the stream does not keep a handle value that the
        // system may give to something else.
        frame::BindOutput(INVALID_HANDLE_VALUE);
        CloseHandle(file_);
        DeleteFileA(path_);
    }

    // What has reached the file so far; the stream's buffer is left alone.
    std::string FileText() const { return ReadWholeFile(path_); }

    WriteRecorder recorder_;
    char path_[MAX_PATH] = {};
    HANDLE file_ = INVALID_HANDLE_VALUE;
};

TEST_F(OutputStream, EveryLineFeedBecomesCarriageReturnLineFeed)
{
    frame::BindOutput(file_);
    frame::Print("\nPinging %s with %d bytes of data:\n", "127.0.0.1", 32);
    frame::Print("%s", "a\nb\n\n");
    // A CR already in the text gets no special treatment: the LF still gains its own, which makes
    // CR CR LF.
    frame::Print("already\r\n");
    frame::FlushOutput();
    EXPECT_EQ(FileText(),
        "\r\nPinging 127.0.0.1 with 32 bytes of data:\r\n"
        "a\r\nb\r\n\r\n"
        "already\r\r\n");
}

TEST_F(OutputStream, FileGathersAFullBufferBeforeWriting)
{
    frame::BindOutput(file_);
    // 4095 bytes, one short of a full buffer, so nothing may be written yet.
    const std::string almostFull(kBufferSize - 1, 'x');
    frame::Print("%s", almostFull.c_str());
    EXPECT_TRUE(recorder_.Writes().empty());
    EXPECT_EQ(FileText(), "");

    // The line feed's CR fills the buffer; its LF goes to the next one.
    frame::Print("\n%s", std::string(99, 'y').c_str());
    const auto writes = recorder_.Writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].handle, file_);
    EXPECT_EQ(writes[0].bytes, almostFull + "\r");
    EXPECT_EQ(FileText(), almostFull + "\r");

    frame::FlushOutput();
    EXPECT_EQ(FileText(), almostFull + "\r\n" + std::string(99, 'y'));
    // The second write carries the remaining 100 bytes: the LF and 99 times y.
    EXPECT_EQ(recorder_.Writes().size(), 2u);
}

TEST_F(OutputStream, PipeGathersLikeAFile)
{
    HANDLE reader = nullptr;
    HANDLE writer = nullptr;
    ASSERT_TRUE(CreatePipe(&reader, &writer, nullptr, 65536));
    ASSERT_EQ(GetFileType(writer), static_cast<DWORD>(FILE_TYPE_PIPE));
    frame::BindOutput(writer);
    frame::Print("one line\n");
    // Starts at 1, so the zero expected below can only come from the call.
    DWORD waiting = 1;
    ASSERT_TRUE(PeekNamedPipe(reader, nullptr, 0, nullptr, &waiting, nullptr));
    EXPECT_EQ(waiting, 0u);

    frame::FlushOutput();
    char got[64] = {};
    DWORD read = 0;
    ASSERT_TRUE(ReadFile(reader, got, sizeof got, &read, nullptr));
    EXPECT_EQ(std::string(got, read), "one line\r\n");
    frame::BindOutput(INVALID_HANDLE_VALUE);
    CloseHandle(reader);
    CloseHandle(writer);
}

TEST_F(OutputStream, CharacterDeviceGetsEachMessageAtOnce)
{
    HANDLE device = OpenCharacterDevice();
    if (device == INVALID_HANDLE_VALUE) {
        GTEST_SKIP() << "the NUL device cannot be opened as a character device here";
    }
    frame::BindOutput(device);
    frame::Print("\nReply from %s: bytes=%d time=%ldms TTL=%d", "127.0.0.1", 32, 0L, 64);
    auto writes = recorder_.Writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].handle, device);
    EXPECT_EQ(writes[0].bytes, "\r\nReply from 127.0.0.1: bytes=32 time=0ms TTL=64");

    frame::Print("\n");
    ASSERT_EQ(recorder_.Writes().size(), 2u);
    EXPECT_EQ(recorder_.Writes()[1].bytes, "\r\n");

    // A message larger than the buffer is still all out before Print returns.
    const std::string big(3 * kBufferSize + 10, 'z');
    frame::Print("%s", big.c_str());
    // The bytes are joined because a message of 12298 bytes may take several writes; how many is
    // left open. writes is still the earlier snapshot, so writes[0] is the first message.
    EXPECT_EQ(recorder_.AllBytes(), writes[0].bytes + "\r\n" + big);
    frame::BindOutput(INVALID_HANDLE_VALUE);
    CloseHandle(device);
}

TEST_F(OutputStream, NoHandleDiscardsEverything)
{
    // Both values stand for no handle: GetStdHandle returns null when there is no standard output
    // and INVALID_HANDLE_VALUE when it fails.
    for (HANDLE none : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
        frame::BindOutput(none);
        // Three buffers' worth, so that text would have to be written during Print if it were not
        // discarded.
        frame::Print("%s\n", std::string(3 * kBufferSize, 'n').c_str());
        frame::FlushOutput();
    }
    EXPECT_TRUE(recorder_.Writes().empty());
}

// Bound at load, the stream writes through a handle of its own onto standard output: the application
// closing its handle, and the system giving that value to a new file, change nothing for the text. At
// unload the stream gives its handle back.
TEST_F(OutputStream, StandardOutputThroughAHandleOfItsOwn)
{
    const HANDLE standardOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    HANDLE application = CreateFileA(
        path_, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(application, INVALID_HANDLE_VALUE);
    SetStdHandle(STD_OUTPUT_HANDLE, application);
    frame::BindStandardOutput();
    // Restored straight after binding: the prints below must reach the file through what was
    // bound, not by looking up standard output again.
    SetStdHandle(STD_OUTPUT_HANDLE, standardOutput);
    frame::Print("before\n");
    // Closed just before the next file is created, so that the system is likely to reuse the
    // handle's value for it.
    CloseHandle(application);
    char strangerPath[MAX_PATH];
    std::snprintf(strangerPath, sizeof strangerPath, "%s.stranger", path_);
    HANDLE stranger = CreateFileA(strangerPath, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
        CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY, nullptr);
    ASSERT_NE(stranger, INVALID_HANDLE_VALUE);

    frame::Print("after\n");
    // Text printed earlier must be in the file after the release, while the line printed next must
    // be lost.
    frame::ReleaseOutput();
    frame::Print("released\n");
    frame::FlushOutput();

    EXPECT_EQ(FileText(), "before\r\nafter\r\n");
    EXPECT_EQ(ReadWholeFile(strangerPath), "");
    for (const Write& write : recorder_.Writes()) {
        EXPECT_NE(write.handle, application);
    }
    CloseHandle(stranger);
    DeleteFileA(strangerPath);
    // Given back: nothing else holds the file open, so it opens without sharing.
    CloseHandle(file_);
    // A share mode of zero makes this open fail while another handle to the file exists, so file_
    // is closed first. The new handle goes into file_ for TearDown to close.
    file_ = CreateFileA(path_, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(file_, INVALID_HANDLE_VALUE);
}

TEST_F(OutputStream, ShortWritesAreCarriedOn)
{
    recorder_.SetMode(WriteRecorder::Mode::kShort, 1000);
    frame::BindOutput(file_);
    std::string text;
    // The lines come to 5290 bytes, or 5890 with a CR for each LF: more than one buffer, and far
    // more than the 1000 bytes that a single write takes.
    for (int i = 0; i < 600; ++i) {
        text += "line " + std::to_string(i) + "\n";
    }
    frame::Print("%s", text.c_str());
    frame::FlushOutput();
    std::string expected;
    for (char c : text) {
        expected += c == '\n' ? "\r\n" : std::string(1, c);
    }
    EXPECT_EQ(FileText(), expected);
    for (const Write& write : recorder_.Writes()) {
        EXPECT_LE(write.bytes.size(), 1000u);
    }
}

// Writes that fail or stall lose their text and nothing else: printing goes on, returns, and later
// messages come out whole.
TEST_F(OutputStream, FailedOrStalledWriteChangesNothing)
{
    for (auto mode : {WriteRecorder::Mode::kFail, WriteRecorder::Mode::kStall}) {
        recorder_.SetMode(mode);
        frame::BindOutput(file_);
        // 8197 bytes fill the buffer twice and leave 5 over, so writes go wrong both inside Print
        // and in the flush.
        frame::Print("%s", std::string(2 * kBufferSize + 5, 'f').c_str());
        frame::FlushOutput();
        recorder_.SetMode(WriteRecorder::Mode::kPassThrough);
        frame::Print("after\n");
        frame::FlushOutput();
    }
    // One line for each mode. An f here would mean that lost text had been kept and written later.
    EXPECT_EQ(FileText(), "after\r\nafter\r\n");
}

TEST_F(OutputStream, HandleThatCannotBeWrittenIsHarmless)
{
    HANDLE readOnly = CreateFileA(
        path_, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(readOnly, INVALID_HANDLE_VALUE);
    HANDLE closed = CreateFileA(
        path_, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    CloseHandle(closed);
    // Two kinds of bad handle: one that is open but lacks write access, and one whose value no
    // longer names an open file.
    for (HANDLE bad : {readOnly, closed}) {
        frame::BindOutput(bad);
        // The thread's last-error code is where Winsock keeps a failed call's code for the caller.
        SetLastError(WSAECONNRESET);
        // Longer than the buffer, so writing is attempted inside Print and not just in the flush.
        frame::Print("%s\n", std::string(2 * kBufferSize, 'r').c_str());
        frame::FlushOutput();
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(WSAECONNRESET));
    }
    CloseHandle(readOnly);
    EXPECT_EQ(FileText(), "");
    frame::BindOutput(file_);
    frame::Print("still %d\n", 1);
    frame::FlushOutput();
    EXPECT_EQ(FileText(), "still 1\r\n");
}

// ---- Several threads ---------------------------------------------------------------------------

TEST_F(OutputStream, CharacterDeviceWritesEachMessageWhole)
{
    HANDLE device = OpenCharacterDevice();
    if (device == INVALID_HANDLE_VALUE) {
        GTEST_SKIP() << "the NUL device cannot be opened as a character device here";
    }
    frame::BindOutput(device);
    threaded::PrintFromThreads();
    frame::BindOutput(INVALID_HANDLE_VALUE);
    CloseHandle(device);

    const auto writes = recorder_.Writes();
    // One write for each message: a split message would raise the count and two joined ones would
    // lower it.
    ASSERT_EQ(writes.size(), static_cast<size_t>(threaded::kThreads * threaded::kMessagesEach));
    int next[threaded::kThreads] = {};
    for (const Write& write : writes) {
        // The second byte is read as the digit of the printing thread. A write too short to have
        // one gives -1, which the assertion stops before it can index next.
        const int thread = write.bytes.size() > 1 ? write.bytes[1] - '0' : -1;
        ASSERT_TRUE(thread >= 0 && thread < threaded::kThreads) << write.bytes;
        // Each thread has its own counter, so its messages must appear in order, while the threads
        // may interleave in any way.
        EXPECT_EQ(write.bytes, threaded::MessageOf(thread, next[thread]++));
    }
}

} // namespace
