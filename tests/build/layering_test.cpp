// The include layering of docs/ARCHITECTURE.md ("Folders"), read from the
// sources: no library folder (utils/, net/, hal/) includes supervisor/;
// utils/ and hal/ never include net/; utils/ reaches hal/ only where the
// system object runs the platform initialisation (hal/hal_init.h) and where
// the path set asks whether the device is Android (hal/hal_model.h).
// The compiler would accept any of these includes: the include root is the
// checkout, so only this test keeps the layers apart.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char* const kFolders[] = {"supervisor", "utils", "net", "hal"};

// The one way utils/ reaches hal/: a file of the owner (by base-name prefix, so
// that its sources may be split) including exactly that header.
struct AllowedCrossing {
  const char* ownerPrefix;
  const char* header;
};
const AllowedCrossing kUtilsToHal[] = {
    {"utils/sSystem", "hal/hal_init.h"},
    {"utils/sPath", "hal/hal_model.h"},
};

struct Violation {
  std::string file;
  int line;
  std::string header;
  std::string rule;
};

std::string FolderOf(const std::string& path) {
  size_t slash = path.find('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool IsLayerFolder(const std::string& folder) {
  for (const char* f : kFolders) {
    if (folder == f) return true;
  }
  return false;
}

// "a/./b/../c" -> "a/c"; empty when the path climbs out of the checkout.
std::string Normalize(const std::string& path) {
  std::vector<std::string> parts;
  std::stringstream in(path);
  for (std::string part; std::getline(in, part, '/');) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return std::string();
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (const std::string& part : parts) out += (out.empty() ? "" : "/") + part;
  return out;
}

// The checkout file an include names, as the compiler finds it: a quoted name
// beside the including file first, then from the checkout root (the one
// include root); an angled name only from the root, so <net/if.h> stays the
// system's header. Empty when the include is not one of the checkout's files.
std::string Resolve(const std::string& file, const std::string& name, bool quoted,
                    const std::set<std::string>& tree) {
  if (quoted) {
    std::string beside = Normalize(file.substr(0, file.rfind('/') + 1) + name);
    if (tree.count(beside)) return beside;
  }
  std::string rooted = Normalize(name);
  if (tree.count(rooted)) return rooted;
  // A quoted name into a layer folder is the checkout's even when the file is
  // missing: the build fails on it anyway, and the layer breach is the news.
  return quoted && IsLayerFolder(FolderOf(rooted)) ? rooted : std::string();
}

bool AllowedUtilsToHal(const std::string& file, const std::string& header) {
  for (const AllowedCrossing& c : kUtilsToHal) {
    if (file.rfind(c.ownerPrefix, 0) == 0 && header == c.header) return true;
  }
  return false;
}

// The rule an include breaks, or null.
const char* BrokenRule(const std::string& file, const std::string& header) {
  const std::string from = FolderOf(file);
  const std::string to = FolderOf(header);
  if (from == "supervisor") return nullptr;
  if (to == "supervisor") return "a library folder never includes supervisor/";
  if (to == "net" && from != "net") return "utils/ and hal/ never include net/";
  if (from == "utils" && to == "hal" && !AllowedUtilsToHal(file, header)) {
    return "utils/ includes hal/ only as sSystem -> hal/hal_init.h and sPath -> hal/hal_model.h";
  }
  return nullptr;
}

// Every breach of the layering in one file (path relative to the checkout).
std::vector<Violation> CheckFile(const std::string& file, const std::string& text,
                                 const std::set<std::string>& tree) {
  static const std::regex kInclude(R"(^\s*#\s*include\s*(["<])([^">]+)[">])");
  std::vector<Violation> found;
  std::stringstream in(text);
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    std::smatch m;
    if (!std::regex_search(line, m, kInclude)) continue;
    std::string header = Resolve(file, m[2].str(), m[1].str() == "\"", tree);
    if (header.empty()) continue;
    if (const char* rule = BrokenRule(file, header)) found.push_back({file, number, header, rule});
  }
  return found;
}

std::string Describe(const std::vector<Violation>& found) {
  std::string out;
  for (const Violation& v : found) {
    out += v.file + ":" + std::to_string(v.line) + ": includes " + v.header + " (" + v.rule + ")\n";
  }
  return out;
}

bool IsSource(const fs::path& p) {
  static const std::set<std::string> kExtensions = {".c", ".cc", ".cpp", ".cxx",
                                                    ".h", ".hh", ".hpp", ".inc"};
  return kExtensions.count(p.extension().string()) > 0;
}

std::string ReadWhole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// ---- The checker on small made-up trees ------------------------------------------

const std::set<std::string> kTree = {
    "supervisor/VORNWd.h", "utils/u_log.h",   "utils/u_debug.h",   "utils/sSystem.h",
    "hal/hal_init.h",      "hal/hal_model.h", "hal/hal_timer.h",   "net/u_tcp.h",
    "net/hal_net.h",       "utils/u_log.cpp", "utils/sSystem.cpp", "utils/sPath_app.cpp",
    "hal/hal_fs.cpp",      "net/u_tcp.cpp",   "supervisor/x.cpp",
};

struct IncludeCase {
  const char* file;
  const char* line;
  const char* brokenHeader;  // null: allowed
};

TEST(LayeringCheck, EachIncludeIsJudgedByTheFoldersItJoins) {
  const IncludeCase cases[] = {
      // Upward includes, each rule in each of its folders.
      {"utils/u_log.cpp", "#include \"supervisor/VORNWd.h\"", "supervisor/VORNWd.h"},
      {"net/u_tcp.cpp", "#include \"supervisor/VORNWd.h\"", "supervisor/VORNWd.h"},
      {"hal/hal_fs.cpp", "#include \"supervisor/VORNWd.h\"", "supervisor/VORNWd.h"},
      {"utils/u_log.h", "#include \"net/u_tcp.h\"", "net/u_tcp.h"},
      {"hal/hal_fs.cpp", "#include \"net/hal_net.h\"", "net/hal_net.h"},
      // utils/ into hal/: the two named crossings only.
      {"utils/sSystem.cpp", "#include \"hal/hal_init.h\"", nullptr},
      {"utils/sSystem_exec.cpp", "#include \"hal/hal_init.h\"", nullptr},
      {"utils/sPath_app.cpp", "#include \"hal/hal_model.h\"", nullptr},
      {"utils/u_log.cpp", "#include \"hal/hal_init.h\"", "hal/hal_init.h"},
      {"utils/sSystem.cpp", "#include \"hal/hal_timer.h\"", "hal/hal_timer.h"},
      {"utils/sPath_app.cpp", "#include \"hal/hal_init.h\"", "hal/hal_init.h"},
      // Downward includes.
      {"supervisor/x.cpp", "#include \"net/u_tcp.h\"", nullptr},
      {"supervisor/x.cpp", "#include \"hal/hal_timer.h\"", nullptr},
      {"net/u_tcp.cpp", "#include \"utils/u_log.h\"", nullptr},
      {"net/u_tcp.cpp", "#include \"hal/hal_timer.h\"", nullptr},
      {"hal/hal_fs.cpp", "#include \"utils/u_log.h\"", nullptr},
      {"net/u_tcp.cpp", "#include \"net/hal_net.h\"", nullptr},
      // Spellings the compiler accepts for the same file.
      {"utils/u_log.cpp", "#include \"../supervisor/VORNWd.h\"", "supervisor/VORNWd.h"},
      {"utils/u_log.cpp", "#include \"./../net/./u_tcp.h\"", "net/u_tcp.h"},
      {"utils/u_log.cpp", "#include <supervisor/VORNWd.h>", "supervisor/VORNWd.h"},
      {"utils/u_log.cpp", "  #  include   \"net/u_tcp.h\"  // why", "net/u_tcp.h"},
      {"utils/u_log.cpp", "#include \"supervisor/Missing.h\"", "supervisor/Missing.h"},
      {"utils/u_log.cpp", "#include \"u_debug.h\"", nullptr},
      // Not the checkout's files: the system's net/ headers, text that is no include.
      {"utils/u_log.cpp", "#include <net/if.h>", nullptr},
      {"hal/hal_fs.cpp", "#include <net/if.h>", nullptr},
      {"utils/u_log.cpp", "// #include \"supervisor/VORNWd.h\" was here", nullptr},
      {"utils/u_log.cpp", "const char* k = \"#include \\\"net/u_tcp.h\\\"\";", nullptr},
  };
  for (const IncludeCase& c : cases) {
    std::vector<Violation> found = CheckFile(c.file, std::string("\n") + c.line + "\n", kTree);
    if (c.brokenHeader == nullptr) {
      EXPECT_TRUE(found.empty()) << c.file << ": " << c.line << "\n" << Describe(found);
      continue;
    }
    ASSERT_EQ(found.size(), 1u) << c.file << ": " << c.line;
    EXPECT_EQ(found[0].header, c.brokenHeader) << c.line;
    EXPECT_EQ(found[0].line, 2) << c.line;  // the line number counts from 1
  }
}

TEST(LayeringCheck, ReportNamesFileLineHeaderAndRule) {
  std::vector<Violation> found =
      CheckFile("hal/hal_fs.cpp", "#include \"utils/u_log.h\"\n#include \"net/u_tcp.h\"\n", kTree);
  EXPECT_EQ(Describe(found),
            "hal/hal_fs.cpp:2: includes net/u_tcp.h (utils/ and hal/ never include net/)\n");
}

// ---- The checkout ---------------------------------------------------------------------

TEST(Layering, NoSourceOfTheCheckoutBreaksTheLayers) {
  const fs::path root(VORN_SOURCE_DIR);
  std::vector<fs::path> files;
  std::set<std::string> tree;
  for (const char* folder : kFolders) {
    ASSERT_TRUE(fs::is_directory(root / folder)) << (root / folder);
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(root / folder)) {
      if (!e.is_regular_file() || !IsSource(e.path())) continue;
      files.push_back(e.path());
      tree.insert(e.path().lexically_relative(root).generic_string());
    }
  }
  std::vector<Violation> found;
  std::set<std::string> foldersRead;
  for (const fs::path& p : files) {
    const std::string file = p.lexically_relative(root).generic_string();
    foldersRead.insert(FolderOf(file));
    for (Violation& v : CheckFile(file, ReadWhole(p), tree)) found.push_back(std::move(v));
  }
  // A wrong root would pass silently with nothing read.
  EXPECT_EQ(foldersRead.size(), std::size(kFolders)) << root;
  EXPECT_TRUE(found.empty()) << Describe(found);
}

}  // namespace
