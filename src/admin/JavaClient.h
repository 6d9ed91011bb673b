// The session of one administrative client, as other subsystems pass it
// around (an opaque reference), and the update category raised for that one
// client. Until the administrative-client interface lands here the sessions
// are plain records and each raised category is recorded.
#pragma once

#include "platform/WinTypes.h"

#include <vector>

// Records
struct JavaClientInfo {
  DWORD dwUpdateCategories;  // a bit per category raised for this client
};

struct UPDATE_STATUS_SINGLE_RECORD_def {
  DWORD dwCategory;
  DWORD dwFlag;
  JavaClientInfo* psClient;
};

// Constants
#define UPDATE_STATUS_CATEGORY_DR_TEST_CONFIG 12

// Operations
// Sets (1) or clears (0) the category in that client's session; 1.
int SetUpdateStatusSingleJavaClient(DWORD dwCategory, DWORD dwFlag, JavaClientInfo* psClient, int flTakeLock);
// The categories raised in a client's session, a bit per category.
DWORD UPDATE_STATUS_S_GetClientCategories(const JavaClientInfo* psClient);
// The calls made so far (tests).
std::vector<UPDATE_STATUS_SINGLE_RECORD_def> UPDATE_STATUS_S_GetSingleClientCalls(void);
