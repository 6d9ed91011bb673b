// The server's start of the block-map library (VCMLIB_INIT_S_Init): the
// object cache's pools are set first, then the library takes its six pools,
// each named by its tag, and answers through the server's file access.
#include "foundation/CacheManager.h"
#include "foundation/Infrastructure.h"
#include "jobs/QvdbCachePools.h"
#include "repository/VcmLib.h"
#include "service/GeneralConf.h"
#include "common/LogFixture.h"

#include <sys/stat.h>

class VcmLibInitTest : public LoggingTest {};

TEST_F(VcmLibInitTest, TheServerStartsTheLibraryWithItsPoolsAndFileAccess) {
  VOK_CONF_sStaticConfiguration.dwLUTCacheSize = 1000;
  ASSERT_EQ(1, VCMLIB_INIT_S_Init());
  EXPECT_EQ(0, VCMLIB_INIT_S_Init());
  // Pools 2 and 3 stay unused: the object cache took the history database's.
  const struct {
    int pool;
    const char* name;
  } pools[] = {{0, "VCMLIB_MEMPOOL_4"}, {1, "VCMLIB_MEMPOOL_5"},  {4, "VCMLIB_MEMPOOL_3"},
               {5, "VCMLIB_MEMPOOL_11"}, {6, "VCMLIB_MEMPOOL_12"}, {7, "VCMLIB_MEMPOOL_20"}};
  for (const auto& p : pools) {
    ASSERT_TRUE(VCMLIB_INIT_MemPools[p.pool].is_initialized()) << p.pool;
    EXPECT_STREQ(p.name, VCMLIB_INIT_MemPools[p.pool].get_pool()->szName);
  }
  EXPECT_FALSE(VCMLIB_INIT_MemPools[2].is_initialized());
  EXPECT_FALSE(VCMLIB_INIT_MemPools[3].is_initialized());
  EXPECT_STREQ("VCMLIB_MEMPOOL_1", CacheManagerElementMemPool.get_pool()->szName);
  EXPECT_STREQ("VCMLIB_MEMPOOL_21", CacheManagerElementListMemPool.get_pool()->szName);

  // A volume in a plain folder through the server's file access, its tables
  // from the pools.
  std::string folder = root / "maps";
  mkdir(folder.c_str(), 0777);
  mkdir((folder + "/JOB3").c_str(), 0777);
  VolumeControlHandle_def h;
  VCMLIB_INIT_S_InitializeNonRepositoryVolumeControlHandle(&h, folder.c_str());
  h.dwJobId = 3;
  FSI_MEGABLOCK_LUT_ENTRY_def e = {0, 3, 0xFF}, out;
  int inUse = VCMLIB_INIT_MemPools[4].get_pool()->iInUse;
  ASSERT_EQ(1, VCMLIB_S_SetBlockControlData(&h, 8192 * 5 + 1, &e));
  EXPECT_EQ(inUse + 1, VCMLIB_INIT_MemPools[4].get_pool()->iInUse);
  ASSERT_EQ(1, VCMLIB_S_FlushVolumeControlData(&h, 0));
  ASSERT_EQ(1, VCMLIB_S_RemoveVolumeControlData(&h, 1, 0));
  EXPECT_EQ(inUse, VCMLIB_INIT_MemPools[4].get_pool()->iInUse);
  ASSERT_EQ(1, VCMLIB_S_GetBlockControlData(&h, 8192 * 5 + 1, &out));
  EXPECT_EQ(3u, out.dwJobId);
  EXPECT_TRUE(FileExists(folder + "/JOB3/MBLK0005.CTL"));
  VCMLIB_LUTCacheState_def s;
  ASSERT_EQ(1, VCMLIB_S_GetLUTCacheState(&s));
  EXPECT_EQ(1000u, s.dwCapacity);
  EXPECT_EQ(1u, s.dwCTLFilesRead);
}
