// The rule that finds a database's index file when none is named.
#include "index_beside.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "support/tempdir.h"

namespace merix {
namespace {

using test::TempDir;

// The single byte is filler, since the tests here check only which name is returned.
void Touch(const std::string &name) { test::WriteFile(name, {1}); }

// An empty `expected` means that no index file is found.
struct Case {
  const char *what;
  std::vector<std::string> files;  // created in the directory
  std::string db;
  std::string expected;
};

TEST(IndexBeside, FindsTheStemWithAnIdxExtensionInAnyCase) {
  // Where two spellings fit, the one in the case of the database name wins: P.DB takes P.IDX over
  // P.idx, p.db the reverse.
  const std::vector<Case> cases = {
      {"upper", {"P.DB", "P.IDX"}, "P.DB", "P.IDX"},
      {"lower", {"p.db", "p.idx"}, "p.db", "p.idx"},
      {"mixed case", {"People.db", "PEOPLE.Idx"}, "People.db", "PEOPLE.Idx"},
      {"other case of the stem", {"People.db", "People.IdX"}, "People.db", "People.IdX"},
      {"none", {"P.DB", "Q.IDX"}, "P.DB", ""},
      {"no extension", {"P", "P.idx"}, "P", "P.idx"},
      {"the last extension only", {"a.b.db", "a.b.idx", "a.idx"}, "a.b.db", "a.b.idx"},
      {"upper prefers upper", {"P.DB", "P.IDX", "P.idx"}, "P.DB", "P.IDX"},
      {"lower prefers lower", {"p.db", "p.IDX", "p.idx"}, "p.db", "p.idx"},
      {"never the database itself", {"P.IDX"}, "P.IDX", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh directory for each row keeps files of earlier rows out of both the search and the
    // count below.
    TempDir dir;
    for (const std::string &f : c.files) Touch(f);
    // Case-insensitive file systems merge spellings; skip what they cannot hold.
    const auto held = std::distance(std::filesystem::directory_iterator("."),
                                    std::filesystem::directory_iterator());
    // Where P.IDX and P.idx are one file, the "upper prefers upper" row leaves 2 entries for 3
    // names and is skipped.
    if (held != static_cast<std::ptrdiff_t>(c.files.size())) continue;
    EXPECT_EQ(FindIndexBeside(c.db), c.expected);
  }
}

TEST(IndexBeside, KeepsTheDirectoryAsGivenAndSkipsDirectories) {
  TempDir dir;
  std::filesystem::create_directory("sub");
  Touch("sub/P.DB");
  Touch("sub/P.IDX");
  // Joining with path gives the platform's own separator, which the result must match.
  EXPECT_EQ(FindIndexBeside("sub/P.DB"), (std::filesystem::path("sub") / "P.IDX").string());
  const std::string abs = (dir / "sub" / "P.DB").string();
  EXPECT_EQ(FindIndexBeside(abs), (dir / "sub" / "P.IDX").string());

  // The only name that fits is a directory, so the result must be empty.
  std::filesystem::create_directory("Q.IDX");
  Touch("Q.DB");
  EXPECT_EQ(FindIndexBeside("Q.DB"), "");
  // A missing directory gives an empty result too, not an exception.
  EXPECT_EQ(FindIndexBeside("missing/P.DB"), "");
  EXPECT_EQ(FindIndexBeside(""), "");
}

}  // namespace
}  // namespace merix
