// CloudConfig: the device's cloud configuration document, the file
// "cloud-config.json" in the all-users data directory, and what the supervisor
// reads from it: the device id, the three deployment switches and the VPN
// entry. Every query answers from the file as it is now: the file is read
// again when its identity, size or modification time changed, otherwise a
// query costs one stat. A missing file is the empty document; a malformed one
// (or one that is not a regular file: a FIFO is never waited on) is logged
// once per version and the last good document stays in force. Only what is
// read here is kept, and the parse builds nothing else, so any accepted
// document costs at most its own size while it is read.
// Thread: any; one mutex per object guards the kept document.
//
// The document, as far as it is read here:
//   {"dev": {"id": 5},
//    "deploy": {"ardex_in_cloud": false, "tembra_in_cloud": false, "fendro_in_cloud": false},
//    "services": [{"type": "vpn", "id": 7, "vpn_certfile": "..."}]}
// Every member is optional. A member that is present must have the type shown
// ("dev" and "deploy" objects, "id" an integer that fits 32 bits, the switches
// booleans, "services" an array of objects); in the VPN entry, the first
// element of "services" whose "type" is "vpn", "id" must be such an integer and
// "vpn_certfile" a string. Other members and other entries are not looked at.
//
// Accepted JSON: RFC 8259 text of at most 1 MiB whose arrays and objects nest at
// most 32 deep, in UTF-8 (a leading UTF-8 byte-order mark is skipped). Numbers
// beyond 64-bit integers are taken as floating point; text that is not valid
// UTF-8, lone surrogate escapes and other encodings are rejected.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

namespace VORN {

// The VPN entry of the document.
struct tpVPN_ENTRY {
  int id = 0;               // "id" of the entry; 0: the document has no VPN entry
  std::string certificate;  // "vpn_certfile": the whole OpenVPN client configuration
};

// What the supervisor reads from one version of the document.
struct tpCLOUD_CONFIG {
  int device_id = 0;  // "dev"."id"; 0 when absent
  bool ardex_in_cloud = false;
  bool tembra_in_cloud = false;
  bool fendro_in_cloud = false;
  tpVPN_ENTRY vpn;
  nlohmann::json document = nlohmann::json::object();  // the members above, as read
};

// Limits of an accepted document.
constexpr size_t kCloudConfigMaxBytes = 1024 * 1024;
constexpr int kCloudConfigMaxDepth = 32;

// Parses JSON text (the grammar and limits above; no check of members).
// Returns: RESULT_OK with out the value; RESULT_LENGHT_ERROR when len exceeds
// kCloudConfigMaxBytes; RESULT_DATA_ERROR when the text is not JSON or nests
// too deep. On failure out is null and error says why (one line).
[[nodiscard]] int CloudConfig_ParseJson(const char* data, size_t len, nlohmann::json& out,
                                        std::string& error);

// Parses and checks a whole document.
// Returns: RESULT_OK with out filled; the codes of CloudConfig_ParseJson; and
// RESULT_DATA_ERROR when the root is not an object or a member read here has
// the wrong type. On failure out is the empty document and error says why.
[[nodiscard]] int CloudConfig_Parse(const char* data, size_t len, tpCLOUD_CONFIG& out,
                                    std::string& error);

class CloudConfig {
 public:
  // A provider for the document at path (kept by value).
  explicit CloudConfig(std::string path);
  CloudConfig(const CloudConfig&) = delete;
  CloudConfig& operator=(const CloudConfig&) = delete;

  // The process-wide provider of the device's document,
  // "/var/vorn/.data/cloud-config.json" (the all-users data path).
  static CloudConfig& Device();

  // The current document's view. Blocks: one stat, and a read of at most
  // 1 MiB when the file changed.
  tpCLOUD_CONFIG Current();
  int DeviceId();
  bool ArdexInCloud();
  bool TembraInCloud();
  bool FendroInCloud();
  tpVPN_ENTRY VpnEntry();

  const std::string& Path() const { return path_; }
  // How many times the file has been opened and read (for tests and the
  // status of the provider).
  unsigned long Reads();

 private:
  // What tells two versions of the file apart.
  struct tpVERSION {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime = {};
    int error = 0;  // errno of a failed stat other than "missing"
    bool operator==(const tpVERSION& o) const;
  };

  tpVERSION Examine() const;  // the file's version now
  // Takes a new version of the file in when there is one. The file is opened
  // and read with mutex_ released (never while held), without blocking.
  void Refresh();  // mutex_ not held
  // Reads and parses the file; why is empty on success.
  void Load(tpCLOUD_CONFIG& parsed, std::string& why) const;      // mutex_ not held
  void Reject(const tpVERSION& version, const std::string& why);  // mutex_ held

  const std::string path_;
  std::mutex mutex_;
  tpCLOUD_CONFIG current_;              // guarded by mutex_
  tpVERSION loaded_;                    // guarded by mutex_: version current_ came from
  tpVERSION rejected_;                  // guarded by mutex_: last version logged as bad
  bool have_loaded_ = false;            // guarded by mutex_
  bool have_rejected_ = false;          // guarded by mutex_
  bool loading_ = false;                // guarded by mutex_: a thread is reading the file
  std::condition_variable first_read_;  // with mutex_: a read ended (waited on only before
                                        // any version is in force)
  unsigned long reads_ = 0;             // guarded by mutex_
};

}  // namespace VORN
