// Test support for the configuration-file modules and their users: the
// pools, hash tables, handle manager and configuration files started once
// for a suite, and a rooted fixture that does so.
#pragma once

#include "common/TestRoot.h"
#include "foundation/HandleMgr.h"
#include "foundation/HashTable.h"
#include "foundation/MemPool.h"
#include "service/Conf.h"

#include <gtest/gtest.h>

// Starts the modules the configuration files stand on; a fatal failure at
// the first that does not start.
inline void InitConfModules() {
  ASSERT_EQ(MEM_S_Init(), 1);
  ASSERT_EQ(HASH_InitializeHashModule(), 1);
  ASSERT_EQ(HANDLE_MGR_S_Init(), 1);
  ASSERT_EQ(CONF_S_Init(), 1);
}

// A rooted test whose suite starts those modules.
class ConfFileTest : public RootedTest {
 protected:
  static void SetUpTestSuite() { InitConfModules(); }
};
