/*
 * Lists the database's directory once, keeps the regular files whose name matches the stem plus
 * ".idx" apart from case, and picks one by a fixed preference. The names are collected and sorted
 * first, so the choice does not depend on the order in which the system lists them.
 */
#include "index_beside.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>
#include <vector>

namespace merix {

namespace fs = std::filesystem;

namespace {

bool SameIgnoringCase(const std::string &a, const std::string &b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// True when no lower-case letter occurs, so digits do not count against it: "DB3" passes and "Db"
// does not.
bool AllUpper(const std::string &s) {
  return std::none_of(s.begin(), s.end(), [](unsigned char c) { return std::islower(c); });
}

}  // namespace

std::string FindIndexBeside(const std::string &db) {
  if (db.empty()) return "";
  const fs::path path(db);
  const std::string file = path.filename().string();
  if (file.empty()) return "";
  const std::string stem = path.stem().string();
  const std::string ext = path.extension().string();
  const std::string wanted = stem + ".idx";
  const fs::path dir = path.parent_path();

  std::error_code ec;
  fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, ec);
  if (ec) return "";
  std::vector<std::string> names;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return "";
    const std::string name = it->path().filename().string();
    if (!SameIgnoringCase(name, wanted) || SameIgnoringCase(name, file)) continue;
    std::error_code sec;
    if (!fs::is_regular_file(it->path(), sec)) continue;  // follows links
    names.push_back(name);
  }
  if (names.empty()) return "";
  std::sort(names.begin(), names.end());
  // An upper-case extension on the database prefers ".IDX", a lower-case
  // or absent one ".idx".
  const bool upper = !ext.empty() && AllUpper(ext.substr(1));
  const std::string preferred = stem + (upper ? ".IDX" : ".idx");
  std::string chosen = names.front();
  // The match is exact and keeps the stem's own case: for "People.DB" only "People.IDX" wins here,
  // while "PEOPLE.IDX" can win only by sorting first.
  if (std::find(names.begin(), names.end(), preferred) != names.end()) chosen = preferred;
  return dir.empty() ? chosen : (dir / chosen).string();
}

}  // namespace merix
