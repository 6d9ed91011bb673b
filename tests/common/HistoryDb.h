// Test support for the job history database: a database over a
// "history.txt" of the test's root, set as the server's one database
// (QVDB_ACCESS_pvHistoryDB) while it lives, and empty records for jobs.
#pragma once

#include "jobs/Qvdb.h"
#include "jobs/QvdbAccess.h"
#include "manager/MGR.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

class TestHistoryDb {
 public:
  // Opens (making a header-only file when missing) root/history.txt.
  void Open(const std::string& root) {
    Close();
    const std::string path = root + "/history.txt";
    snprintf(szMGRHistory, sizeof szMGRHistory, "%s", path.c_str());
    if (FILE* f = fopen(path.c_str(), "rb")) {
      fclose(f);
    } else if (FILE* n = fopen(path.c_str(), "wb")) {
      QVDB_AddVersionHeaderToFile(n);
      fclose(n);
    }
    m_db = QVDB_ACCESS_S_Initialize();
    ASSERT_NE(nullptr, m_db);
    ASSERT_EQ(1, QVDB_ACCESS_S_FileLoad(m_db, path.c_str()));
    QVDB_ACCESS_pvHistoryDB = m_db;
  }
  void Close() {
    if (!m_db) return;
    if (QVDB_ACCESS_pvHistoryDB == m_db) QVDB_ACCESS_pvHistoryDB = nullptr;
    QVDB_S_Destroy(m_db);
    m_db = nullptr;
  }
  ~TestHistoryDb() { Close(); }
  // A record holding the properties given ("key", "value", ...); 1/0.
  int Record(DWORD id, std::initializer_list<std::pair<const char*, std::string>> properties = {}) {
    if (!QVDB_ACCESS_S_LockJob(m_db, id) && !QVDB_ACCESS_S_CreateJob(m_db, id)) return 0;
    int ok = 1;
    for (const auto& p : properties) ok &= QVDB_ACCESS_S_SetRecordProperty(m_db, id, p.first, p.second.c_str());
    ok &= QVDB_ACCESS_S_CommitJob(m_db, id);
    ok &= QVDB_ACCESS_S_UnLockJob(m_db, id);
    return ok;
  }
  std::string Get(DWORD id, const char* key) {
    char value[520] = {};
    DWORD len = sizeof value - 1;
    return QVDB_ACCESS_S_GetRecordProperty(m_db, id, key, value, &len) ? value : "";
  }
  void* Handle() const { return m_db; }

 private:
  void* m_db = nullptr;
};
