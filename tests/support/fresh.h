// The fixture of the suites that call the exports: each test runs in a
// directory of its own (current while the test runs) and starts and ends
// with an empty registry, no fault armed, no call hook and the lists kept
// in memory, so nothing one test leaves reaches the next.
#pragma once

#include <gtest/gtest.h>

#include "list_cache.h"
#include "platform/platform.h"
#include "registry.h"
#include "support/tempdir.h"

namespace merix::test {

class FreshTest : public ::testing::Test {
 protected:
  void SetUp() override { Quiet(); }
  void TearDown() override { Quiet(); }
  // Disarms the fault and the call hook, empties the registry and keeps
  // the lists in memory again; a test calls it to start over too.
  static void Quiet() {
    platform::ClearFault();
    platform::SetCallHook(nullptr);
    internal::ResetRegistry();
    internal::SetListCacheEnabled(true);
  }
  TempDir dir_;
};

}  // namespace merix::test
