// Files as they are now, bytes and times, to show later that nothing wrote
// to them: not even bytes put back as they were (that would move the times).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/tempdir.h"

namespace merix::test {

class Untouched {
 public:
  explicit Untouched(std::vector<std::string> paths) : Paths_(std::move(paths)) {
    for (const std::string &p : Paths_) {
      platform::FileId id;
      EXPECT_EQ(platform::StatPath(p.c_str(), &id), 0) << p;
      Ids_.push_back(id);
      Bytes_.push_back(ReadFile(p));
    }
  }
  // EXPECTs, file by file, the bytes and the modification and change times
  // taken at construction.
  void Expect() const {
    for (size_t k = 0; k < Paths_.size(); ++k) {
      platform::FileId now;
      ASSERT_EQ(platform::StatPath(Paths_[k].c_str(), &now), 0) << Paths_[k];
      EXPECT_EQ(now.ModifiedNs, Ids_[k].ModifiedNs) << Paths_[k];
      EXPECT_EQ(now.ChangedNs, Ids_[k].ChangedNs) << Paths_[k];
      EXPECT_EQ(ReadFile(Paths_[k]), Bytes_[k]) << Paths_[k];
    }
  }

 private:
  std::vector<std::string> Paths_;
  std::vector<platform::FileId> Ids_;
  std::vector<std::vector<uint8_t>> Bytes_;
};

}  // namespace merix::test
