// A server with its location list and file store started in a private root:
// folder locations are real folders under the root ("D:\loc" is ROOT/D/loc),
// the volumes behind them report 1 TiB free, and the handle manager's "REP:/"
// paths reach the store.
#pragma once

#include "common/HistoryDb.h"
#include "foundation/HandleMgr.h"
#include "jobs/JOB.h"
#include "jobs/JobLocationList.h"
#include "platform/Root.h"
#include "platform/mlFileFunctions.h"
#include "repository/FsiAio.h"
#include "repository/FsiRedundant.h"
#include "repository/RepDb.h"
#include "repository/RepFsiStore.h"
#include "repository/ReplibListMgr.h"
#include "repository/Repository.h"
#include "service/Conf.h"
#include "service/GeneralConf.h"
#include "common/LogFixture.h"
#include "volumes/VMUpdate.h"

#include <filesystem>
#include <memory>
#include <string>

namespace repository_test {

// A job in the job manager's active queue for the life of the object: the
// server is not idle while it lives.
class RunningJob {
 public:
  RunningJob() : job_(std::make_unique<JOB_RECORD_def>()) {
    if (!JOB_sActiveJobsList.Flink) InitializeHeadList(&JOB_sActiveJobsList);
    InitializeHeadList(&job_->sQueueLink);
    job_->Id = 0x7FFF0001u;
    JOB_S_InsertActiveJob(job_.get());
  }
  ~RunningJob() { JOB_S_RemoveJobFromQueues(job_.get()); }
  RunningJob(const RunningJob&) = delete;
  RunningJob& operator=(const RunningJob&) = delete;

 private:
  std::unique_ptr<JOB_RECORD_def> job_;
};

constexpr ULONGLONG kGiB = 1ull << 30;
constexpr ULONGLONG kSectorsOf10GiB = 10 * kGiB / 512;
constexpr int kCreate = _O_CREAT | _O_RDWR | _O_BINARY;

inline int HugeVolume(const char*, ULONGLONG* pqwFree, ULONGLONG* pqwTotal) {
  *pqwFree = 1ull << 40;
  *pqwTotal = 2ull << 40;
  return 1;
}

// The location list and the file store of a test's root, whose volumes
// report 1 TiB free, with the general configuration where the sanity check
// records its failure time; false when a module fails to start.
inline bool StartLocationStore(const std::string& dataFolder) {
  if (CONF_S_Init() != 1) return false;
  REP_S_SetVolumeSpaceSource(HugeVolume);
  snprintf(szGeneralConfQuelmConf, sizeof szGeneralConfQuelmConf, "%s/quelm_conf.txt", dataFolder.c_str());
  FILE* f = fopen(szGeneralConfQuelmConf, "wb");
  if (!f || fputs("[General]\n", f) < 0 || fclose(f) != 0) return false;
  if (!FSI_REDUNDENT_SignatureFile(szGeneralConfQuelmConf, 0, 1)) return false;
  REPLIB_MGR_eRepositoryStatus = REPLIB_MGR_STATUS_UNKNOWN;
  return REPLIB_LISTMGR_S_Init() == 1 && REP_FSI_S_Init() == 1;
}

inline void StopLocationStore() {
  FSI_AIO_S_Stop();
  REP_FSI_S_Stop();
  REP_S_SetVolumeSpaceSource(nullptr);
  szGeneralConfQuelmConf[0] = 0;
}

class RepositoryTest : public LoggingTest {
 protected:
  void SetUp() override {
    LoggingTest::SetUp();
    ASSERT_TRUE(StartLocationStore(DataFolder()));
    // The jobs whose files the tests make have history records: their
    // location lists live there.
    ASSERT_EQ(1, JOB_LOCATION_LIST_S_Init());
    history.Open(DataFolder());
    for (DWORD job : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 11u, 12u, 123u}) ASSERT_EQ(1, history.Record(job));
  }
  void TearDown() override {
    StopLocationStore();
    history.Close();
    LoggingTest::TearDown();
  }
  // The Linux folder behind a server path.
  static std::string Linux(const std::string& path) {
    char out[1024];
    PLAT_MapPath(path.c_str(), out, sizeof out);
    return out;
  }
  // Adds a folder location (made first) of the given size; its ID, or 0. The
  // repository is then in use, as after the restart the first location asks for.
  static DWORD AddFolder(const std::string& path, ULONGLONG sectors = kSectorsOf10GiB, DWORD dedupe = 0) {
    std::filesystem::create_directories(Linux(path));
    if (!REPLIB_LISTMGR_S_AddRepositoryPath(path.c_str(), nullptr, static_cast<DWORD>(sectors),
                                            static_cast<DWORD>(sectors >> 32), "test location", 0, dedupe, 0))
      return 0;
    REPLIB_MGR_eRepositoryStatus = REPLIB_MGR_STATUS_OK;
    std::string root = path.back() == '\\' ? path : path + "\\";
    return REPLIB_LISTMGR_S_LocationIDOfPath(root.c_str());
  }
  static CLocation* Location(DWORD id) { return REP_DB_FindLocationByID(REPLIB_LISTMGR_szRepositoryName, id); }
  static _REPOSITORY_LOCATION_PARAMATERS_def* Record(DWORD id) { return REP_DB_GetLocationParams(Location(id)); }
  // The Linux path of a repository name on a location.
  static std::string OnLocation(DWORD id, const std::string& name) { return Linux(Record(id)->PhysicalPath + name); }
  static std::string JobList(DWORD job) {
    char text[JOB_LOCATION_LIST_TEXT_SIZE];
    DWORD id = 0;
    JOB_LOCATION_LIST_S_GetJobLocationsString(("JOB" + std::to_string(job) + "\\x").c_str(), text, sizeof text, &id);
    return text;
  }
  static std::string Item(DWORD id) {
    char text[32];
    snprintf(text, sizeof text, "0x%08x|1,", static_cast<unsigned>(id));
    return text;
  }
  TestHistoryDb history;
  // The file store's handle behind a handle manager's handle.
  static int StoreHandle(int h) { return HANDLE_MGR_S_GetOSHandle(h); }
};

}  // namespace repository_test
