// The cloud configuration provider: file versions, parsing and checking of the
// document, and the answers of the queries.
#include "supervisor/CloudConfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <utility>

#include "utils/sPath.h"
#include "utils/u_log.h"
#include "utils/u_result.h"

namespace VORN {
namespace {

constexpr const char kFileName[] = "cloud-config.json";
constexpr const char kDev[] = "dev";
constexpr const char kDeploy[] = "deploy";
constexpr const char kServices[] = "services";
constexpr const char kId[] = "id";
constexpr const char kType[] = "type";
constexpr const char kVpnType[] = "vpn";
constexpr const char kCertFile[] = "vpn_certfile";
constexpr const char kArdexInCloud[] = "ardex_in_cloud";
constexpr const char kTembraInCloud[] = "tembra_in_cloud";
constexpr const char kFendroInCloud[] = "fendro_in_cloud";
constexpr size_t kReadChunk = 16 * 1024;

using json = nlohmann::json;

// The deepest nesting of arrays and objects in the text, counted outside
// strings; stops counting once limit is passed (the text is rejected anyway).
int NestingDepth(const char* data, size_t len, int limit) {
  int depth = 0, deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < len && deepest <= limit; ++i) {
    const char c = data[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

// A member's integer value that fits 32 bits, or false.
bool ReadInt32(const json& value, int& out) {
  if (!value.is_number_integer()) return false;
  if (value.is_number_unsigned()) {
    const uint64_t v = value.get<uint64_t>();
    if (v > static_cast<uint64_t>(INT32_MAX)) return false;
    out = static_cast<int>(v);
    return true;
  }
  const int64_t v = value.get<int64_t>();
  if (v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<int>(v);
  return true;
}

bool ReadDevice(const json& doc, tpCLOUD_CONFIG& out, std::string& error) {
  const auto dev = doc.find(kDev);
  if (dev == doc.end()) return true;
  if (!dev->is_object()) {
    error = "\"dev\" is not an object";
    return false;
  }
  const auto id = dev->find(kId);
  if (id != dev->end() && !ReadInt32(*id, out.device_id)) {
    error = "\"dev\".\"id\" is not a 32-bit integer";
    return false;
  }
  return true;
}

bool ReadSwitch(const json& deploy, const char* name, bool& out, std::string& error) {
  const auto it = deploy.find(name);
  if (it == deploy.end()) return true;
  if (!it->is_boolean()) {
    error = std::string("\"deploy\".\"") + name + "\" is not a boolean";
    return false;
  }
  out = it->get<bool>();
  return true;
}

bool ReadDeploy(const json& doc, tpCLOUD_CONFIG& out, std::string& error) {
  const auto deploy = doc.find(kDeploy);
  if (deploy == doc.end()) return true;
  if (!deploy->is_object()) {
    error = "\"deploy\" is not an object";
    return false;
  }
  return ReadSwitch(*deploy, kArdexInCloud, out.ardex_in_cloud, error) &&
         ReadSwitch(*deploy, kTembraInCloud, out.tembra_in_cloud, error) &&
         ReadSwitch(*deploy, kFendroInCloud, out.fendro_in_cloud, error);
}

bool ReadVpnEntry(const json& entry, tpVPN_ENTRY& out, std::string& error) {
  const auto id = entry.find(kId);
  const auto cert = entry.find(kCertFile);
  if (id == entry.end() || !ReadInt32(*id, out.id)) {
    error = "the VPN entry's \"id\" is missing or not a 32-bit integer";
    return false;
  }
  if (cert == entry.end() || !cert->is_string()) {
    error = "the VPN entry's \"vpn_certfile\" is missing or not a string";
    return false;
  }
  out.certificate = cert->get<std::string>();
  return true;
}

bool ReadServices(const json& doc, tpCLOUD_CONFIG& out, std::string& error) {
  const auto services = doc.find(kServices);
  if (services == doc.end()) return true;
  if (!services->is_array()) {
    error = "\"services\" is not an array";
    return false;
  }
  bool found = false;
  for (const json& entry : *services) {
    if (!entry.is_object()) {
      error = "an element of \"services\" is not an object";
      return false;
    }
    const auto type = entry.find(kType);
    if (found || type == entry.end() || *type != kVpnType) continue;
    if (!ReadVpnEntry(entry, out.vpn, error)) return false;
    found = true;
  }
  return true;
}

}  // namespace

int CloudConfig_ParseJson(const char* data, size_t len, json& out, std::string& error) {
  out = nullptr;
  if (len > kCloudConfigMaxBytes) {
    error = "larger than 1 MiB";
    return RESULT_LENGHT_ERROR;
  }
  // The parser reads a zero byte as the end of the text; JSON never holds one.
  if (memchr(data, '\0', len) != nullptr) {
    error = "not JSON: holds a zero byte";
    return RESULT_DATA_ERROR;
  }
  if (NestingDepth(data, len, kCloudConfigMaxDepth) > kCloudConfigMaxDepth) {
    error = "nested deeper than 32 levels";
    return RESULT_DATA_ERROR;
  }
  json value;
  try {
    value = json::parse(data, data + len, nullptr, /*allow_exceptions=*/true);
  } catch (const json::exception& e) {
    error = std::string("not JSON: ") + e.what();
    return RESULT_DATA_ERROR;
  } catch (const std::exception& e) {  // allocation failure
    error = std::string("cannot be parsed: ") + e.what();
    return RESULT_DATA_ERROR;
  }
  out = std::move(value);
  return RESULT_OK;
}

int CloudConfig_Parse(const char* data, size_t len, tpCLOUD_CONFIG& out, std::string& error) {
  out = tpCLOUD_CONFIG();
  json doc;
  const int rc = CloudConfig_ParseJson(data, len, doc, error);
  if (rc != RESULT_OK) return rc;
  if (!doc.is_object()) {
    error = "the document is not a JSON object";
    return RESULT_DATA_ERROR;
  }
  tpCLOUD_CONFIG parsed;
  if (!ReadDevice(doc, parsed, error) || !ReadDeploy(doc, parsed, error) ||
      !ReadServices(doc, parsed, error)) {
    return RESULT_DATA_ERROR;
  }
  parsed.document = std::move(doc);
  out = std::move(parsed);
  return RESULT_OK;
}

// ---- CloudConfig -----------------------------------------------------------

bool CloudConfig::tpVERSION::operator==(const tpVERSION& o) const {
  return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size &&
         mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
         error == o.error;
}

CloudConfig::CloudConfig(std::string path) : path_(std::move(path)) {}

CloudConfig& CloudConfig::Device() {
  static CloudConfig device(sPath::GetAllUsersDataPath().str() + kFileName);
  return device;
}

void CloudConfig::Refresh() {
  tpVERSION now;
  struct stat st;
  if (stat(path_.c_str(), &st) == 0) {
    now.exists = true;
    now.dev = st.st_dev;
    now.ino = st.st_ino;
    now.size = st.st_size;
    now.mtime = st.st_mtim;
  } else if (errno != ENOENT && errno != ENOTDIR) {
    now.error = errno;
  }
  if (have_loaded_ && now == loaded_) return;
  if (have_rejected_ && now == rejected_) return;
  if (now.error != 0) {
    Reject(now, std::string("cannot be examined: ") + strerror(now.error));
  } else if (!now.exists) {
    current_ = tpCLOUD_CONFIG();  // a missing file is the empty document
    loaded_ = now;
    have_loaded_ = true;
  } else {
    Load(now);
  }
}

void CloudConfig::Load(const tpVERSION& version) {
  ++reads_;
  const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    Reject(version, std::string("cannot be opened: ") + strerror(errno));
    return;
  }
  struct stat st;
  std::string text;
  std::string why;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    why = "not a regular file";
  } else if (static_cast<size_t>(st.st_size) > kCloudConfigMaxBytes) {
    why = "larger than 1 MiB";
  } else {
    char chunk[kReadChunk];
    while (text.size() <= kCloudConfigMaxBytes) {
      const ssize_t n = read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) why = std::string("read failed: ") + strerror(errno);
      if (n <= 0) break;
      text.append(chunk, static_cast<size_t>(n));
    }
  }
  close(fd);
  tpCLOUD_CONFIG parsed;
  if (why.empty() && CloudConfig_Parse(text.data(), text.size(), parsed, why) == RESULT_OK) {
    current_ = std::move(parsed);
    loaded_ = version;
    have_loaded_ = true;
    return;
  }
  Reject(version, why);
}

void CloudConfig::Reject(const tpVERSION& version, const std::string& why) {
  rejected_ = version;
  have_rejected_ = true;
  LOGE << "Cloud configuration rejected, the last good document stays in force: " << path_
       << ": " << why;
}

tpCLOUD_CONFIG CloudConfig::Current() {
  std::lock_guard<std::mutex> lock(mutex_);
  Refresh();
  return current_;
}

int CloudConfig::DeviceId() {
  std::lock_guard<std::mutex> lock(mutex_);
  Refresh();
  return current_.device_id;
}

bool CloudConfig::ArdexInCloud() {
  std::lock_guard<std::mutex> lock(mutex_);
  Refresh();
  return current_.ardex_in_cloud;
}

bool CloudConfig::TembraInCloud() {
  std::lock_guard<std::mutex> lock(mutex_);
  Refresh();
  return current_.tembra_in_cloud;
}

bool CloudConfig::FendroInCloud() {
  std::lock_guard<std::mutex> lock(mutex_);
  Refresh();
  return current_.fendro_in_cloud;
}

tpVPN_ENTRY CloudConfig::VpnEntry() {
  std::lock_guard<std::mutex> lock(mutex_);
  Refresh();
  return current_.vpn;
}

unsigned long CloudConfig::Reads() {
  std::lock_guard<std::mutex> lock(mutex_);
  return reads_;
}

}  // namespace VORN
