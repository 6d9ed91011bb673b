// Update categories of the administrative clients: a bit per category (0 to
// 12) that tells a client what to read again (0 schedules, 1 volume groups,
// 2 policies, 6 jobs and snapshots, 7 users, 10 a mismatch between the
// volume groups and the agents' volumes). No client sessions exist yet, so
// the bits raised for every client are kept in one word until the
// administrative-client interface lands here.
#pragma once

#include "platform/WinTypes.h"

// Constants
#define UPDATE_STATUS_CATEGORIES 13
#define UPDATE_STATUS_CATEGORY_AGENTS 4

// Operations
// Sets (1) or clears (0) a category for every connected administrative client.
void SetUpdateStatus(DWORD dwCategory, DWORD dwFlag);
// The same under the client-session list's lock.
void SetUpdateStatusAll(DWORD dwCategory, DWORD dwFlag);
// The categories raised for every client, a bit per category.
DWORD UPDATE_STATUS_S_GetAllCategories(void);
