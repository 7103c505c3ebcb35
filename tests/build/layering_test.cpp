// The layering of docs/ARCHITECTURE.md ("Folders"), read from the sources and
// the build files: the folders stand in one order, utils/ (the base), hal/
// (the platform), net/, supervisor/, and no folder includes or links one above
// it. The compiler would accept any include (the include root is the
// checkout) and the linker any order of static libraries that resolves, so
// only this test keeps the layers apart.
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

// The layers, lowest first: a folder may use only itself and those before it.
const char* const kFolders[] = {"utils", "hal", "net", "supervisor"};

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

// The folder's place in kFolders; -1 for anything else.
int LayerOf(const std::string& folder) {
  for (size_t i = 0; i < std::size(kFolders); ++i) {
    if (folder == kFolders[i]) return static_cast<int>(i);
  }
  return -1;
}

bool IsLayerFolder(const std::string& folder) { return LayerOf(folder) >= 0; }

// The rule a use of folder `to` from folder `from` breaks ("hal/ is above
// utils/"), or empty.
std::string AboveRule(const std::string& from, const std::string& to) {
  const int low = LayerOf(from);
  const int high = LayerOf(to);
  if (low < 0 || high <= low) return std::string();
  return to + "/ is above " + from + "/";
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
    std::string rule = AboveRule(FolderOf(file), FolderOf(header));
    if (!rule.empty()) found.push_back({file, number, header, rule});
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

// Every link of one folder's library (target_link_libraries of vorn_<folder>)
// or of one folder's tests (set(vorn_test_libraries_<folder> ...)) to a folder
// library above it, as "<file>: <user> links vorn_<folder> (<rule>)". *read
// counts the links of a layer folder looked at, so a file that changed its
// spelling cannot pass with nothing read.
std::vector<std::string> LinkBreaches(const std::string& file, const std::string& text, int* read) {
  static const std::regex kComment("#[^\n]*");
  static const std::regex kLink(
      R"((target_link_libraries\s*\(\s*vorn_|set\s*\(\s*vorn_test_libraries_)(\w+)([^)]*)\))");
  static const std::regex kLibrary(R"(\bvorn_(\w+))");
  const std::string code = std::regex_replace(text, kComment, "");
  std::vector<std::string> found;
  for (std::sregex_iterator m(code.begin(), code.end(), kLink), end; m != end; ++m) {
    const std::string user = (*m)[2].str();
    if (!IsLayerFolder(user)) continue;
    const std::string used = (*m)[3].str();
    for (std::sregex_iterator l(used.begin(), used.end(), kLibrary); l != end; ++l) {
      const std::string rule = AboveRule(user, (*l)[1].str());
      if (IsLayerFolder((*l)[1].str())) ++*read;
      if (!rule.empty())
        found.push_back(file + ": " + user + " links " + (*l)[0].str() + " (" + rule + ")");
    }
  }
  return found;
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
      // Upward includes, from each folder to each one above it.
      {"utils/u_log.cpp", "#include \"supervisor/VORNWd.h\"", "supervisor/VORNWd.h"},
      {"net/u_tcp.cpp", "#include \"supervisor/VORNWd.h\"", "supervisor/VORNWd.h"},
      {"hal/hal_fs.cpp", "#include \"supervisor/VORNWd.h\"", "supervisor/VORNWd.h"},
      {"utils/u_log.h", "#include \"net/u_tcp.h\"", "net/u_tcp.h"},
      {"hal/hal_fs.cpp", "#include \"net/hal_net.h\"", "net/hal_net.h"},
      {"utils/sSystem.cpp", "#include \"hal/hal_init.h\"", "hal/hal_init.h"},
      {"utils/sPath_app.cpp", "#include \"hal/hal_model.h\"", "hal/hal_model.h"},
      {"utils/u_log.cpp", "#include \"hal/hal_timer.h\"", "hal/hal_timer.h"},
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
  EXPECT_EQ(Describe(found), "hal/hal_fs.cpp:2: includes net/u_tcp.h (net/ is above hal/)\n");
}

struct LinkCase {
  const char* text;
  std::vector<std::string> breaches;
  int read;
};

TEST(LayeringCheck, EachLinkIsJudgedByTheFoldersItJoins) {
  const LinkCase cases[] = {
      {"target_link_libraries(vorn_hal PUBLIC vorn_utils Threads::Threads)", {}, 1},
      {"target_link_libraries(vorn_utils PUBLIC vorn_hal spdlog::spdlog)",
       {"f: utils links vorn_hal (hal/ is above utils/)"},
       1},
      {"target_link_libraries(\n  vorn_net PUBLIC vorn_utils\n  vorn_supervisor vorn_mbedtls)",
       {"f: net links vorn_supervisor (supervisor/ is above net/)"},
       2},
      {"set(vorn_test_libraries_utils vorn_utils vorn_hal)",
       {"f: utils links vorn_hal (hal/ is above utils/)"},
       2},
      {"set(vorn_test_libraries_hal vorn_hal)", {}, 1},
      // Not a layer's library, or not a link at all.
      {"set(vorn_test_libraries_e2e vorn_supervisor)", {}, 0},
      {"target_link_libraries(vorn-wd PRIVATE vorn_supervisor)", {}, 0},
      {"# target_link_libraries(vorn_utils PUBLIC vorn_hal)", {}, 0},
  };
  for (const LinkCase& c : cases) {
    int read = 0;
    EXPECT_EQ(LinkBreaches("f", c.text, &read), c.breaches) << c.text;
    EXPECT_EQ(read, c.read) << c.text;
  }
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

TEST(Layering, NoLibraryOfTheCheckoutLinksOneAboveIt) {
  const fs::path root(VORN_SOURCE_DIR);
  std::vector<std::string> found;
  int read = 0;
  for (const char* file : {"CMakeLists.txt", "tests/CMakeLists.txt"}) {
    for (std::string& b : LinkBreaches(file, ReadWhole(root / file), &read)) {
      found.push_back(std::move(b));
    }
  }
  EXPECT_GE(read, 6) << "the folder libraries' links were not found";
  EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
}

}  // namespace
