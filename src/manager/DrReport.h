// The disaster-recovery names that the status indications read, until the
// disaster-recovery manager lands here: its report record, the configured
// location type and deduplication flag, and the ratio text of a copy.
#pragma once

#include "foundation/SharedFlag.h"
#include "platform/WinTypes.h"

#include <cstddef>

// Constants
// A disaster-recovery location of this type is a deduplicating repository location.
#define DR_LOCATION_TYPE_DEDUPE 2u
#define DRMGR_RATIO_TEXT_SIZE 32

// Records
// The disaster-recovery report.
struct DRMGR_REPORT_DATA_def {
  DWORD flRunning;             // non-zero while a run is active
  DWORD dwLastRunEndTime;      // seconds since 1970, 0: none yet
  DWORD dwCurrentRunStartTime; // seconds since 1970
  DWORD dwChainsDone;
  DWORD dwChainsLeft;
  DWORD dwPercentDone;
  DWORD dwAverageRate;         // transfer rate shown with the run
  QWORD qwDoneExpectedBytes;   // finished chains
  QWORD qwDonePhysicalBytes;
  QWORD qwCurrentExpectedBytes;  // the chain being copied
  QWORD qwCurrentPhysicalBytes;
};

// Globals
extern DRMGR_REPORT_DATA_def DRMGR_sDRReportData;
// The configured disaster-recovery location type and deduplication flag.
extern Relaxed<DWORD> DR_dwLocationType;
extern Relaxed<DWORD> DR_flDedupe;

// Operations
// The configured location type; 0 for a null output, else 1.
int DR_S_GetDRLocationType(DWORD* pdwType);
// The deduplication flag when the location type is 2, else 0; 0 for a null
// output, else 1.
int DR_S_GetDRDedupeFlag(DWORD* pdwFlag);
// The ratio expected / physical as "%0.2lf" when its fractional part is at
// least 0.01, else as a whole number, and "100" when physical is 0 (a text
// of DRMGR_RATIO_TEXT_SIZE bytes). 0 (traced) for a null output, else 1.
int DRMGR_S_GetRatioStringForDisplay(char* pszOut, QWORD qwExpected, QWORD qwPhysical);
