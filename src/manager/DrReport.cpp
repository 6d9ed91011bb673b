#include "manager/DrReport.h"

#include "service/EventLog.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>

DRMGR_REPORT_DATA_def DRMGR_sDRReportData = {};
Relaxed<DWORD> DR_dwLocationType = 0;
Relaxed<DWORD> DR_flDedupe = 0;

int DR_S_GetDRLocationType(DWORD* pdwType) {
  if (!pdwType) return 0;
  *pdwType = DR_dwLocationType;
  return 1;
}

int DR_S_GetDRDedupeFlag(DWORD* pdwFlag) {
  if (!pdwFlag) return 0;
  *pdwFlag = DR_dwLocationType == DR_LOCATION_TYPE_DEDUPE ? DR_flDedupe.load() : 0;
  return 1;
}

int DRMGR_S_GetRatioStringForDisplay(char* pszOut, QWORD qwExpected, QWORD qwPhysical) {
  if (!pszOut) {
    EVENT_LOG_TRACE(14, DR, "DRMGR_S_GetRatioStringForDisplay: null output\n");
    return 0;
  }
  if (qwPhysical == 0) {
    snprintf(pszOut, DRMGR_RATIO_TEXT_SIZE, "%d", 100);
    return 1;
  }
  double ratio = static_cast<double>(qwExpected) / static_cast<double>(qwPhysical);
  if (ratio - std::floor(ratio) >= 0.01)
    snprintf(pszOut, DRMGR_RATIO_TEXT_SIZE, "%0.2lf", ratio);
  else
    snprintf(pszOut, DRMGR_RATIO_TEXT_SIZE, "%" PRId64, static_cast<int64_t>(ratio));
  return 1;
}
