// The properties a job record is persisted as, shared by the in-progress
// file's writers and the history record's writers: the subjects written
// when a job is first written (creation) and those rewritten on every
// update, in their order, with their formats and conditions.
#pragma once

#include "jobs/JOB.h"

#include <string>
#include <vector>

// Room kept in a history record's slot for the properties other modules add
// after the job's own ("Repository Locations", "Exchange Logs Purged", ...).
#define JOB_PROPERTIES_SLOT_RESERVE 400u
#define JOB_PROPERTIES_SLOT_SIZE 2048u

// Records
struct JOB_PROPERTY_def {
  const char* pszKey;
  std::string sValue;
  bool flFreeText;  // a text from outside (names, display texts, agent replies)
};

// Operations
// The creation subjects (without "Databases list") and the update subjects
// of the job, their free texts cleaned of line breaks and cut so that every
// line fits JOB_PROPERTY_LINE_SIZE and all lines, with the title and the
// reserve, fit one history slot.
void JOB_BuildProperties(const JOB_RECORD_def* psJob, std::vector<JOB_PROPERTY_def>* pCreation,
                         std::vector<JOB_PROPERTY_def>* pUpdate);
// The snapshot's size in kilobytes as the writers persist it.
DWORD JOB_SizeInKB(const JOB_RECORD_def* psJob);
