// The location database file "Locations.ini": one section "Record%d" per
// location, holding the keys of its location record and, when the location
// has them, of its lifetime, storage-bin, login and performance records.
//
// Three layers: CKZTable is a table of numbered records of typed fields
// (CKZTableInConfLoader keeps it in a sectioned file through CConfLoader);
// CKZDatabase holds one such table on a folder; CLocationDB maps the
// parameter records (LocationParams.h) to the records of that table and
// finds records by location ID. Integers are written as signed "%d", 64-bit
// values as "High" and "Low" halves, and the empty text as
// "TorvilEmptyString".
//
// The repository object (Repository.h) builds a CLocationDB for one load,
// save or removal under its own lock; nothing here takes a lock or logs.
#pragma once

#include "repository/ConfLoader.h"
#include "repository/LocationParams.h"

#include <set>

// Constants
#define KZ_TABLE_NAME_SIZE 19       // at most 18 characters
#define KZ_TABLE_FOLDER_SIZE 519    // at most 518 characters
#define KZ_DATABASE_FOLDER_SIZE 520
#define LOCATION_DB_TABLE_NAME_SIZE 30
#define LOCATION_DB_FILE_NAME "Locations.ini"
#define LOCATION_DB_EMPTY_STRING "TorvilEmptyString"
#define LOCATION_DB_RECORD_FORMAT "Record%d"

// Field types of a table record.
enum FIELD_TYPE_def { FIELD_TYPE_STRING = 1, FIELD_TYPE_INT = 2 };

// A table of numbered records (record numbers from 1; 0 is "none").
class CKZTable {
 public:
  explicit CKZTable(const char* pszFolder);
  CKZTable(const char* pszFolder, const char* pszName);
  virtual ~CKZTable() {}
  virtual int CopyToAlternateLocation(const char* pszFolder) = 0;
  virtual int Load() = 0;
  virtual int Save() = 0;
  virtual int Create() = 0;
  // The new record's number (the highest + 1, or 1).
  virtual int CreateNewRecord() = 0;
  virtual int DeleteRecord(int iRecord) = 0;
  // pValue points to an INT for FIELD_TYPE_INT, else to a text. 0 when the
  // value cannot be stored (a text holding a line break).
  virtual int AddValueToRecord(int iRecord, const char* pszKey, const void* pValue, int iType) = 0;
  // *pdwSize: the buffer's size on entry, the value's size on return.
  virtual int GetFieldForRecord(int iRecord, const char* pszKey, void* pBuffer, DWORD* pdwSize, int iType) = 0;
  // The first record for 0, else the next after iRecord; 0 at the end.
  virtual int GetNextRecord(int iRecord) = 0;

  int GetStatus() const { return m_iStatus; }
  void SetStatus(int iStatus) { m_iStatus = iStatus; }
  const char* GetTableName() const { return m_szName; }
  const char* GetTableLocation() const { return m_szFolder; }

 protected:
  int m_iStatus = 0;
  char m_szName[KZ_TABLE_NAME_SIZE] = {};
  char m_szFolder[KZ_TABLE_FOLDER_SIZE] = {};
};

// The table kept in the sectioned file folder + name, case kept as written.
class CKZTableInConfLoader : public CKZTable {
 public:
  CKZTableInConfLoader(const char* pszFolder, const char* pszName);
  // Saves first: every change is written when the table goes away.
  ~CKZTableInConfLoader() override;
  int CopyToAlternateLocation(const char* pszFolder) override;
  int Load() override;
  int Save() override;
  int Create() override { return 1; }
  int CreateNewRecord() override;
  int DeleteRecord(int iRecord) override;
  int AddValueToRecord(int iRecord, const char* pszKey, const void* pValue, int iType) override;
  int GetFieldForRecord(int iRecord, const char* pszKey, void* pBuffer, DWORD* pdwSize, int iType) override;
  int GetNextRecord(int iRecord) override;

 private:
  std::string FileName() const;
  CConfLoader m_loader;
  std::set<int> m_records;
};

// The same table kept through the profile-file calls: every write goes
// straight to the file, so Save has nothing to do. The location database
// does not use it.
class CKZTableInIniFile : public CKZTable {
 public:
  CKZTableInIniFile(const char* pszFolder, const char* pszName);
  int CopyToAlternateLocation(const char* pszFolder) override;
  // The numbers of the file's "Record%d" sections; the largest becomes the
  // record counter.
  int Load() override;
  int Save() override { return 1; }
  // Creates the file.
  int Create() override;
  // Only advances the counter: the section is written with its first value.
  int CreateNewRecord() override;
  int DeleteRecord(int iRecord) override;
  int AddValueToRecord(int iRecord, const char* pszKey, const void* pValue, int iType) override;
  int GetFieldForRecord(int iRecord, const char* pszKey, void* pBuffer, DWORD* pdwSize, int iType) override;
  int GetNextRecord(int iRecord) override;

 private:
  std::string FileName() const;
  std::set<int> m_records;
  int m_iCounter = 0;
};

// A database of named tables on one folder; here always one table.
class CKZDatabase {
 public:
  explicit CKZDatabase(const char* pszFolder);
  virtual ~CKZDatabase();
  // 0 when a table exists already or it cannot be made; else the table's
  // load, or (failed load and flCreate) its Create.
  int AddTable(const char* pszName, int flCreate);
  CKZTable* GetTable(const char* pszName);
  int RemoveTable(const char* pszName);
  int Load();
  int Save();
  int CopyToAlternateLocation(const char* pszFolder);

 private:
  char m_szFolder[KZ_DATABASE_FOLDER_SIZE] = {};
  int m_flValid = 0;
  CKZTable* m_pTable = nullptr;
};

// The location records of one "Locations.ini".
class CLocationDB {
 public:
  CLocationDB(const char* pszFolder, const char* pszTableName, int flCreate);
  virtual ~CLocationDB();
  int GetStatus() const { return m_iStatus; }
  int Save();
  // The location after the one with ID dwLocationId (the first for 0).
  int GetNextLocation(DWORD dwLocationId, _REPOSITORY_LOCATION_PARAMATERS_def* psOut);
  // Writes the location keys (and the login record it points to) into the
  // location's record, made when missing.
  int UpdateLocation(const _REPOSITORY_LOCATION_PARAMATERS_def* psLocation);
  int UpdateDDLMParameters(const _DDLM_PARAMATERS_def* ps);
  int UpdateSBParameters(const _SB_PARAMATERS_def* ps);
  int UpdateLoginInformation(const _LOGIN_PARAMATERS_def* ps);
  int UpdatePerformanceParameters(const _PERFORMANCE_PARAMATERS_def* ps);
  int GetLocationParameters(DWORD dwLocationId, _REPOSITORY_LOCATION_PARAMATERS_def* psOut);
  int GetDDLMParameters(DWORD dwLocationId, _DDLM_PARAMATERS_def* psOut);
  int GetSBParameters(DWORD dwLocationId, _SB_PARAMATERS_def* psOut);
  int GetLoginParameters(DWORD dwLocationId, _LOGIN_PARAMATERS_def* psOut);
  int GetPerformanceParameters(DWORD dwLocationId, _PERFORMANCE_PARAMATERS_def* psOut);
  int RemoveLocation(DWORD dwLocationId);
  int CopyToAlternateLocation(const char* pszFolder);

 private:
  int FindRecord(DWORD dwLocationId);
  CKZTable* Table();

  CKZDatabase* m_pDatabase = nullptr;
  char m_szTableName[LOCATION_DB_TABLE_NAME_SIZE] = {};
  int m_iStatus = 0;
  int m_iCachedRecord = 0;
  DWORD m_dwCachedLocationId = 0;
};
