#include "probe/echo.h"

#include "frame/lock.h"
#include "frame/output.h"

unsigned char EchoRequest[kEchoRequestSize] = {};
unsigned EchoIdentifierCounter = 1;
unsigned EchoSequenceCounter = 1;

namespace {

constexpr int kTtlOffset = 8;
constexpr int kEchoedTickOffset = 32;
constexpr int kPatternOffset = 16;
constexpr int kPatternSize = 32;
constexpr unsigned char kPatternFirst = 0x20;
constexpr unsigned char kEchoRequestType = 8;

// Guards the one request record, so that probes on several threads each send a whole request with an
// identifier of its own.
frame::Lock echoRequestLock;

void StoreWord(int offset, unsigned value)
{
    EchoRequest[offset] = static_cast<unsigned char>(value);
    EchoRequest[offset + 1] = static_cast<unsigned char>(value >> 8);
}

void StoreLong(int offset, DWORD value)
{
    StoreWord(offset, value & 0xFFFF);
    StoreWord(offset + 2, value >> 16);
}

DWORD ReadLong(const unsigned char* bytes)
{
    return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<DWORD>(bytes[3]) << 24;
}

void BuildEchoRequest()
{
    StoreWord(4, EchoIdentifierCounter++);
    StoreWord(6, EchoSequenceCounter++);
    EchoRequest[0] = kEchoRequestType;
    EchoRequest[1] = 0;
    StoreWord(2, 0);
    for (int i = 0; i < kPatternSize; ++i) {
        EchoRequest[kPatternOffset + i] = static_cast<unsigned char>(kPatternFirst + i);
    }
    StoreLong(12, net::TickCount());
    StoreWord(2, InternetChecksum(EchoRequest, kEchoRequestSize));
}

} // namespace

unsigned short InternetChecksum(const unsigned char* data, int length)
{
    unsigned long sum = 0;
    for (int i = 0; i + 1 < length; i += 2) {
        sum += data[i] | data[i + 1] << 8;
    }
    sum = (sum >> 16) + (sum & 0xFFFF);
    sum += sum >> 16;
    return static_cast<unsigned short>(~sum);
}

void SendEchoRequest(SOCKET socket, const sockaddr_in* destination)
{
    frame::LockGuard guard(echoRequestLock);
    BuildEchoRequest();
    const int sent = net::SendTo(socket, reinterpret_cast<const char*>(EchoRequest), kEchoRequestSize,
                                 0, reinterpret_cast<const sockaddr*>(destination), sizeof *destination);
    if (sent == SOCKET_ERROR) {
        frame::Print("sendto() error:%d\n", net::LastError());
    }
}

EchoReply ReceiveEchoReply(SOCKET socket, sockaddr_in* source)
{
    unsigned char buffer[kReplyBufferSize] = {};
    *source = sockaddr_in{};
    int sourceLength = sizeof *source;
    const int received = net::RecvFrom(socket, reinterpret_cast<char*>(buffer), sizeof buffer, 0,
                                       reinterpret_cast<sockaddr*>(source), &sourceLength);
    if (received == SOCKET_ERROR) {
        frame::Print("recvfrom() error:%d\n", net::LastError());
    }
    if (received < kEchoedTickOffset + 4) {
        return EchoReply{false, 0, 0};
    }
    return EchoReply{true, buffer[kTtlOffset], ReadLong(buffer + kEchoedTickOffset)};
}
