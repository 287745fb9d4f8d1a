// Client of the router's SCSI-over-IP service (a host program): one TCP
// connection per SoipClient, one command at a time on it. A request is the
// two-byte LUN address and a 20-byte CDB; the router answers with 40-byte
// headers: data to the client (0x10, length big-endian at byte 8), data the
// client must send (0x20), status (0x01, status at byte 0) or status with
// sense (0x03, sense length at byte 2, sense from byte 8).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace soip {

constexpr int kPort = 52787;
constexpr int kRequestSize = 22;
constexpr int kHeaderSize = 40;

// The LUN address of a request.
struct Lun {
    uint8_t a = 0, b = 0;
    static Lun control() { return {0x01, 0x00}; }
    static Lun router(int lun) { return {0x00, (uint8_t)lun}; }
    static Lun scsi(int bus, int target, int lun) {
        return {(uint8_t)(0x80 | (target & 0x3F)), (uint8_t)((bus & 7) << 5 | (lun & 0x1F))};
    }
};

struct Result {
    bool answered = false;     // a status answer came (false: the connection ended)
    int status = -1;           // SCSI status
    std::vector<uint8_t> sense;
    size_t dataIn = 0;         // bytes the router sent
    size_t dataOut = 0;        // bytes the router asked for
};

class Client {
   public:
    Client() = default;
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    // Connects to host:port; false with a message in error().
    bool connect(const std::string& host, int port);
    void close();
    bool connected() const { return fd_ >= 0; }
    // Sends one command and follows the router's answers. Data to the
    // client goes into in (up to inMax bytes, the rest read and dropped);
    // data asked of the client comes from out (zeros past its end).
    // False when the connection failed or closed before a status.
    bool command(Lun lun, const uint8_t* cdb, size_t cdbLen, const void* out, size_t outLen, void* in,
                 size_t inMax, Result* r);
    const std::string& error() const { return err_; }

   private:
    int fd_ = -1;
    std::string err_;
};

// Pure helpers of the wire format.
void buildRequest(uint8_t* req, Lun lun, const uint8_t* cdb, size_t cdbLen);
uint32_t getBe32(const uint8_t* p);
void putBe32(uint8_t* p, uint32_t v);
// Text of a status and of fixed-format sense ("key 5 asc 25 ascq 00").
std::string statusName(int status);
std::string senseText(const std::vector<uint8_t>& sense);
// The sense key's name and, for the codes known here, the additional
// sense code's ("ILLEGAL REQUEST, INVALID FIELD IN CDB"); "" without sense.
std::string senseDescription(const std::vector<uint8_t>& sense);
// CHECK CONDITION with sense key UNIT ATTENTION.
bool unitAttention(const Result& r);
// Appends the bytes of one argument: one or two hex digits are one byte,
// a longer even run of digits ("120000002400") one byte per pair; false
// for anything else.
bool parseHexBytes(const char* arg, std::vector<uint8_t>* out);

}  // namespace soip
