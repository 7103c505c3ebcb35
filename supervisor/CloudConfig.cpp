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
#include <vector>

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

// Why a text cannot be a document, before any parsing: too large, a zero
// byte, nested too deep. Empty when none of these.
int CheckText(const char* data, size_t len, std::string& error) {
  if (len > kCloudConfigMaxBytes) {
    error = "larger than 1 MiB";
    return RESULT_LENGHT_ERROR;
  }
  // The parser reads a zero byte as the end of the text; JSON never holds one.
  if (len > 0 && memchr(data, '\0', len) != nullptr) {
    error = "not JSON: holds a zero byte";
    return RESULT_DATA_ERROR;
  }
  if (NestingDepth(data, len, kCloudConfigMaxDepth) > kCloudConfigMaxDepth) {
    error = "nested deeper than 32 levels";
    return RESULT_DATA_ERROR;
  }
  return RESULT_OK;
}

// A member read here, as the last occurrence of its key left it (a repeated
// key counts with its last value, as in a parsed JSON object).
struct tpINT_MEMBER {
  bool present = false;
  bool ok = false;  // an integer that fits 32 bits
  int value = 0;
};

struct tpBOOL_MEMBER {
  bool present = false;
  bool ok = false;  // a boolean
  bool value = false;
};

// One pass over the document's events that keeps only what the daemon reads
// ("dev"."id", the three switches, the first VPN entry) and checks the types of
// exactly the members the whole-document checks looked at, so memory stays
// that of the kept values whatever else the document holds.
class DocumentReader final : public nlohmann::json_sax<json> {
 public:
  // After a successful pass: the view, or the first check that fails (in the
  // order dev, deploy, services).
  bool Result(tpCLOUD_CONFIG& out, std::string& error) const {
    if (!root_object_) {
      error = "the document is not a JSON object";
      return false;
    }
    if (dev_present_) {
      if (!dev_object_) return Fail(error, "\"dev\" is not an object");
      if (dev_id_.present && !dev_id_.ok)
        return Fail(error, "\"dev\".\"id\" is not a 32-bit integer");
    }
    if (deploy_present_) {
      if (!deploy_object_) return Fail(error, "\"deploy\" is not an object");
      for (size_t i = 0; i < kSwitches; ++i) {
        if (switches_[i].present && !switches_[i].ok) {
          return Fail(error,
                      std::string("\"deploy\".\"") + kSwitchNames[i] + "\" is not a boolean");
        }
      }
    }
    if (services_present_) {
      if (!services_array_) return Fail(error, "\"services\" is not an array");
      if (!services_error_.empty()) return Fail(error, services_error_);
    }
    out = tpCLOUD_CONFIG();
    json document = json::object();
    if (dev_present_) {
      document[kDev] = json::object();
      if (dev_id_.present) {
        out.device_id = dev_id_.value;
        document[kDev][kId] = dev_id_.value;
      }
    }
    bool* targets[kSwitches] = {&out.ardex_in_cloud, &out.tembra_in_cloud, &out.fendro_in_cloud};
    if (deploy_present_) document[kDeploy] = json::object();
    for (size_t i = 0; i < kSwitches; ++i) {
      if (!switches_[i].present) continue;
      *targets[i] = switches_[i].value;
      document[kDeploy][kSwitchNames[i]] = switches_[i].value;
    }
    if (services_present_) {
      document[kServices] = json::array();
      if (vpn_found_) {
        out.vpn.id = vpn_id_.value;
        out.vpn.certificate = vpn_cert_;
        document[kServices].push_back(
            json{{kType, kVpnType}, {kId, vpn_id_.value}, {kCertFile, vpn_cert_}});
      }
    }
    out.document = std::move(document);
    return true;
  }

  const std::string& ParseError() const { return parse_error_; }

  // ---- Events ----
  bool null() override { return Scalar(kOther, 0, false, nullptr); }
  bool boolean(bool v) override { return Scalar(kBool, 0, v, nullptr); }
  bool number_integer(number_integer_t v) override {
    return Scalar(v >= INT32_MIN && v <= INT32_MAX ? kInt : kOther, static_cast<int>(v), false,
                  nullptr);
  }
  bool number_unsigned(number_unsigned_t v) override {
    return Scalar(v <= static_cast<uint64_t>(INT32_MAX) ? kInt : kOther, static_cast<int>(v), false,
                  nullptr);
  }
  bool number_float(number_float_t, const string_t&) override {
    return Scalar(kOther, 0, false, nullptr);
  }
  bool string(string_t& v) override { return Scalar(kString, 0, false, &v); }
  bool binary(binary_t&) override { return Scalar(kOther, 0, false, nullptr); }
  bool start_object(std::size_t) override { return Open(true); }
  bool start_array(std::size_t) override { return Open(false); }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }
  bool key(string_t& k) override {
    if (!stack_.empty()) stack_.back().key = Classify(stack_.back().role, k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    parse_error_ = std::string("not JSON: ") + e.what();
    return false;
  }

 private:
  static constexpr size_t kSwitches = 3;
  static constexpr const char* kSwitchNames[kSwitches] = {kArdexInCloud, kTembraInCloud,
                                                          kFendroInCloud};

  // Where a value sits.
  enum Role { kIgnored, kRoot, kDevObject, kDeployObject, kServicesArray, kEntryObject };
  // The keys that matter, per role.
  enum Key {
    kNone,
    kKeyDev,
    kKeyDeploy,
    kKeyServices,
    kKeyId,
    kKeySwitch0,
    kKeyType = kKeySwitch0 + 3,
    kKeyCert
  };
  enum Kind { kOther, kBool, kInt, kString, kContainer };

  struct tpFRAME {
    Role role = kIgnored;
    int key = kNone;  // the key whose value comes next (objects)
  };

  static bool Fail(std::string& error, const std::string& why) {
    error = why;
    return false;
  }

  static int Classify(Role role, const std::string& k) {
    switch (role) {
      case kRoot:
        if (k == kDev) return kKeyDev;
        if (k == kDeploy) return kKeyDeploy;
        if (k == kServices) return kKeyServices;
        return kNone;
      case kDevObject:
        return k == kId ? kKeyId : kNone;
      case kDeployObject:
        for (size_t i = 0; i < kSwitches; ++i) {
          if (k == kSwitchNames[i]) return kKeySwitch0 + static_cast<int>(i);
        }
        return kNone;
      case kEntryObject:
        if (k == kId) return kKeyId;
        if (k == kType) return kKeyType;
        if (k == kCertFile) return kKeyCert;
        return kNone;
      default:
        return kNone;
    }
  }

  // A value (scalar or the start of a container) in the innermost frame;
  // returns the role a container opened here takes.
  Role Value(Kind kind, int number, bool flag, const std::string* text, bool object) {
    if (stack_.empty()) {  // the root value
      root_object_ = kind == kContainer && object;
      return root_object_ ? kRoot : kIgnored;
    }
    tpFRAME& frame = stack_.back();
    switch (frame.role) {
      case kRoot:
        if (frame.key == kKeyDev) {
          dev_present_ = true;
          dev_object_ = kind == kContainer && object;
          dev_id_ = tpINT_MEMBER();
          return dev_object_ ? kDevObject : kIgnored;
        }
        if (frame.key == kKeyDeploy) {
          deploy_present_ = true;
          deploy_object_ = kind == kContainer && object;
          for (tpBOOL_MEMBER& m : switches_) m = tpBOOL_MEMBER();
          return deploy_object_ ? kDeployObject : kIgnored;
        }
        if (frame.key == kKeyServices) {
          services_present_ = true;
          services_array_ = kind == kContainer && !object;
          services_error_.clear();
          vpn_found_ = false;
          vpn_id_ = tpINT_MEMBER();
          vpn_cert_.clear();
          return services_array_ ? kServicesArray : kIgnored;
        }
        return kIgnored;
      case kDevObject:
        if (frame.key == kKeyId) SetInt(dev_id_, kind, number);
        return kIgnored;
      case kDeployObject:
        if (frame.key >= kKeySwitch0 && frame.key < kKeySwitch0 + static_cast<int>(kSwitches)) {
          tpBOOL_MEMBER& m = switches_[frame.key - kKeySwitch0];
          m.present = true;
          m.ok = kind == kBool;
          m.value = m.ok && flag;
        }
        return kIgnored;
      case kServicesArray:
        if (kind == kContainer && object) {
          entry_ = tpENTRY();
          return kEntryObject;
        }
        if (services_error_.empty())
          services_error_ = "an element of \"services\" is not an object";
        return kIgnored;
      case kEntryObject:
        if (frame.key == kKeyId) SetInt(entry_.id, kind, number);
        if (frame.key == kKeyType) entry_.is_vpn = kind == kString && *text == kVpnType;
        if (frame.key == kKeyCert) {
          entry_.cert_present = true;
          entry_.cert_ok = kind == kString;
          entry_.cert.clear();
          if (entry_.cert_ok && !vpn_found_) entry_.cert = *text;
        }
        return kIgnored;
      default:
        return kIgnored;
    }
  }

  static void SetInt(tpINT_MEMBER& m, Kind kind, int number) {
    m.present = true;
    m.ok = kind == kInt;
    m.value = m.ok ? number : 0;
  }

  bool Scalar(Kind kind, int number, bool flag, const std::string* text) {
    Value(kind, number, flag, text, false);
    return true;
  }

  bool Open(bool object) {
    const Role role = Value(kContainer, 0, false, nullptr, object);
    tpFRAME frame;
    frame.role = (!stack_.empty() && stack_.back().role == kIgnored) ? kIgnored : role;
    stack_.push_back(frame);
    return true;
  }

  bool Close() {
    const Role role = stack_.back().role;
    stack_.pop_back();
    if (role == kEntryObject) EndEntry();
    return true;
  }

  // The first entry whose "type" is "vpn" is the VPN entry; later ones are
  // only checked for being objects.
  void EndEntry() {
    if (vpn_found_ || !entry_.is_vpn) return;
    vpn_found_ = true;
    if (!entry_.id.present || !entry_.id.ok) {
      if (services_error_.empty()) {
        services_error_ = "the VPN entry's \"id\" is missing or not a 32-bit integer";
      }
      return;
    }
    if (!entry_.cert_present || !entry_.cert_ok) {
      if (services_error_.empty()) {
        services_error_ = "the VPN entry's \"vpn_certfile\" is missing or not a string";
      }
      return;
    }
    vpn_id_ = entry_.id;
    vpn_cert_ = std::move(entry_.cert);
  }

  // The services entry being read.
  struct tpENTRY {
    tpINT_MEMBER id;
    bool is_vpn = false;
    bool cert_present = false;
    bool cert_ok = false;
    std::string cert;
  };

  std::vector<tpFRAME> stack_;
  std::string parse_error_;
  bool root_object_ = false;
  bool dev_present_ = false, dev_object_ = false;
  tpINT_MEMBER dev_id_;
  bool deploy_present_ = false, deploy_object_ = false;
  tpBOOL_MEMBER switches_[kSwitches];
  bool services_present_ = false, services_array_ = false;
  std::string services_error_;  // the first failing check among the elements
  tpENTRY entry_;
  bool vpn_found_ = false;
  tpINT_MEMBER vpn_id_;
  std::string vpn_cert_;
};

}  // namespace

int CloudConfig_ParseJson(const char* data, size_t len, json& out, std::string& error) {
  out = nullptr;
  const int checked = CheckText(data, len, error);
  if (checked != RESULT_OK) return checked;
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
  const int checked = CheckText(data, len, error);
  if (checked != RESULT_OK) return checked;
  DocumentReader reader;
  try {
    if (!json::sax_parse(data, data + len, &reader, nlohmann::json::input_format_t::json,
                         /*strict=*/true)) {
      error = reader.ParseError().empty() ? std::string("not JSON") : reader.ParseError();
      return RESULT_DATA_ERROR;
    }
    tpCLOUD_CONFIG parsed;
    if (!reader.Result(parsed, error)) return RESULT_DATA_ERROR;
    out = std::move(parsed);
  } catch (const std::exception& e) {  // allocation failure
    out = tpCLOUD_CONFIG();
    error = std::string("cannot be parsed: ") + e.what();
    return RESULT_DATA_ERROR;
  }
  return RESULT_OK;
}

// ---- CloudConfig -----------------------------------------------------------

bool CloudConfig::tpVERSION::operator==(const tpVERSION& o) const {
  return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size &&
         mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec && error == o.error;
}

CloudConfig::CloudConfig(std::string path) : path_(std::move(path)) {}

CloudConfig& CloudConfig::Device() {
  static CloudConfig device(sPath::GetAllUsersDataPath().str() + kFileName);
  return device;
}

CloudConfig::tpVERSION CloudConfig::Examine() const {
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
  return now;
}

void CloudConfig::Refresh() {
  const tpVERSION now = Examine();
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (have_loaded_ && now == loaded_) return;
    if (have_rejected_ && now == rejected_) return;
    if (!now.exists && now.error == 0) {
      current_ = tpCLOUD_CONFIG();  // a missing file is the empty document
      loaded_ = now;
      have_loaded_ = true;
      return;
    }
    // One reader at a time; the others answer from the version in force
    // rather than wait for a file others control. Before any version is in
    // force there is nothing true to answer with (the empty document would
    // turn every switch off), so they wait for that first read: it never
    // blocks on the file and reads at most 1 MiB.
    if (loading_) {
      if (!have_loaded_ && !have_rejected_) first_read_.wait(lock, [this] { return !loading_; });
      return;
    }
    loading_ = true;
    if (now.error == 0) ++reads_;
  }
  std::string why;
  tpCLOUD_CONFIG parsed;
  if (now.error != 0) {
    why = std::string("cannot be examined: ") + strerror(now.error);
  } else {
    Load(parsed, why);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  loading_ = false;
  first_read_.notify_all();
  if (why.empty()) {
    current_ = std::move(parsed);
    loaded_ = now;
    have_loaded_ = true;
    return;
  }
  Reject(now, why);
}

void CloudConfig::Load(tpCLOUD_CONFIG& parsed, std::string& why) const {
  // Without blocking: a FIFO at the path must not stall the caller in open().
  const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    why = std::string("cannot be opened: ") + strerror(errno);
    return;
  }
  struct stat st;
  std::string text;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    why = "not a regular file";
  } else if (static_cast<size_t>(st.st_size) > kCloudConfigMaxBytes) {
    why = "larger than 1 MiB";
  } else {
    // Read straight into the text: a chunk buffer on the stack would keep
    // its pages resident on every thread that ever loads the document.
    while (text.size() <= kCloudConfigMaxBytes) {
      const size_t had = text.size();
      text.resize(had + kReadChunk);
      const ssize_t n = read(fd, &text[had], kReadChunk);
      text.resize(had + (n > 0 ? static_cast<size_t>(n) : 0));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) why = std::string("read failed: ") + strerror(errno);
      if (n <= 0) break;
    }
  }
  close(fd);
  if (why.empty()) (void)CloudConfig_Parse(text.data(), text.size(), parsed, why);
}

void CloudConfig::Reject(const tpVERSION& version, const std::string& why) {
  rejected_ = version;
  have_rejected_ = true;
  LOGE << "Configuracao da nuvem rejeitada, o ultimo documento valido continua em vigor: " << path_
       << ": " << why;
}

tpCLOUD_CONFIG CloudConfig::Current() {
  Refresh();
  std::lock_guard<std::mutex> lock(mutex_);
  return current_;
}

int CloudConfig::DeviceId() {
  Refresh();
  std::lock_guard<std::mutex> lock(mutex_);
  return current_.device_id;
}

bool CloudConfig::ArdexInCloud() {
  Refresh();
  std::lock_guard<std::mutex> lock(mutex_);
  return current_.ardex_in_cloud;
}

bool CloudConfig::TembraInCloud() {
  Refresh();
  std::lock_guard<std::mutex> lock(mutex_);
  return current_.tembra_in_cloud;
}

bool CloudConfig::FendroInCloud() {
  Refresh();
  std::lock_guard<std::mutex> lock(mutex_);
  return current_.fendro_in_cloud;
}

tpVPN_ENTRY CloudConfig::VpnEntry() {
  Refresh();
  std::lock_guard<std::mutex> lock(mutex_);
  return current_.vpn;
}

unsigned long CloudConfig::Reads() {
  std::lock_guard<std::mutex> lock(mutex_);
  return reads_;
}

}  // namespace VORN
