// Client of the emulated board's host gate (a host program): one TCP
// connection, one request at a time. It opens hosts on the board's wires,
// sends their commands to the router and injects faults into the board's
// storage units (see hw/hostgate.h for the lines it speaks).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace gate {

struct Result {
    bool ok = false;              // the gate answered OK (false: ERR or the connection ended)
    std::string error;            // the gate's ERR text, or why the connection ended
    int status = -1;              // SCSI status
    std::vector<uint8_t> sense;   // autosense (Fibre Channel)
    std::vector<uint8_t> data;    // data the host received
    std::vector<uint8_t> msgIn;   // parallel SCSI: every message byte the target sent
};

// Parallel SCSI extras of a command: its queue tag (-1: the host's own)
// and the messages sent after IDENTIFY and the tag.
struct Messages {
    int tag = -1;
    std::vector<uint8_t> out;
};

class Client {
   public:
    Client() = default;
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    // Connects to 127.0.0.1:port; false with a message in error().
    bool connect(int port);
    void close();
    // Sends a request line and reads the answer line (without LF); "" when
    // the connection failed.
    std::string request(const std::string& line);
    // A request whose answer is "OK <n>": n, or -1 (error() says why).
    int open(const std::string& line);
    // A command of host h: dir "in", "out" or "none"; len bytes of out are
    // sent with "out", up to len received with "in".
    bool command(int h, int target, int lun, const std::string& attr, const std::string& dir, const uint8_t* cdb,
                 size_t cdbLen, const void* out, size_t len, Result* r, int timeoutMs = 0);
    // The same with messages; a CDB of length 0 (dir "none") is a
    // message-only connection (task management).
    bool command(int h, int target, int lun, const std::string& attr, const std::string& dir, const uint8_t* cdb,
                 size_t cdbLen, const void* out, size_t len, const Messages& m, Result* r, int timeoutMs = 0);
    const std::string& error() const { return err_; }

   private:
    bool sendAll(const void* p, size_t n);
    bool readLine(std::string& s);
    bool readBytes(void* p, size_t n);
    int fd_ = -1;
    std::string err_;
    std::vector<char> buf_;
};

std::string hexOf(const uint8_t* p, size_t n);

}  // namespace gate
