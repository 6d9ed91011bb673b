// Update categories of the administrative clients: a bit per category (0 to
// 12) in every session's update mask that tells the client what to read
// again, set by every subsystem whose data the clients show. The setters
// take the session-list lock only while the marks change.
#pragma once

#include "platform/WinTypes.h"

// Constants
#define UPDATE_STATUS_CATEGORIES 13
#define UPDATE_STATUS_CATEGORY_REPOSITORY 3
#define UPDATE_STATUS_CATEGORY_AGENTS 4
#define UPDATE_STATUS_CATEGORY_LAST_ERROR 5

// Operations
// Sets (value 1) or clears (any other value) bit (category mod 32) in every
// session; 1.
int SetUpdateStatus(DWORD dwCategory, DWORD dwValue);
void SetUpdateStatusAll(DWORD dwCategory, DWORD dwValue);
