/*
 * Turns a job record into two ordered lists of key and value texts, one for the job's creation and
 * one for its updates. JOB_BuildProperties chooses the entries by the job's type, policy and
 * volume map, and takes some values from the small functions that derive size, integrity level and
 * data type. Once both lists are complete, Fit treats them as one, shortening free texts until all
 * lines share the room of one history slot. The caller gets the lists back; nothing is written to
 * disk here.
 */
#include "jobs/JobProperties.h"

#include "foundation/Date.h"

#include <cstdio>
#include <cstring>

namespace {

// Cuts its result at 63 characters, the buffer less its terminating null. That is ample for
// numbers; record texts go through Text, which has no such limit.
std::string Fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Fmt(const char* format, ...) {
  char text[64];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

std::string Num(long long v) { return Fmt("%lld", v); }

// strnlen stops at the array's end, so a field filled to its last byte without a terminating null
// is still read within bounds.
std::string Text(const char* p, size_t size) { return std::string(p, strnlen(p, size)); }

bool IsSnapshot(const JOB_RECORD_def* j) { return j->eType == JOB_TYPE_SNAPSHOT; }
bool IsRestore(const JOB_RECORD_def* j) { return j->eType == JOB_TYPE_RESTORE; }
bool IsCatalog(const JOB_RECORD_def* j) { return j->eType == JOB_TYPE_CATALOG; }
bool OfPolicy(const JOB_RECORD_def* j) { return j->psPolicy || j->iPolicyID != -1; }

// A line costs its key, its value and 4 characters more, the same 4 that Fit subtracts for its
// room: "Job name" with a value of 10 characters counts 8 + 3 + 10 + 1 = 22.
size_t LineSize(const JOB_PROPERTY_def& p) { return strlen(p.pszKey) + 3 + p.sValue.size() + 1; }

// Cleans and cuts the free texts: each line within its limit, then the
// longest free text shortened until all lines fit the slot.
void Fit(std::vector<JOB_PROPERTY_def*>& all, size_t titleSize) {
  for (JOB_PROPERTY_def* p : all) {
    if (!p->flFreeText) continue;
    for (char& c : p->sValue)
      if (c == '\r' || c == '\n') c = ' ';
    const size_t room = JOB_PROPERTY_LINE_SIZE - strlen(p->pszKey) - 4;
    if (p->sValue.size() > room) p->sValue.resize(room);
  }
  // For job 7 the title takes 7 characters, line break included, which leaves 2048 - 400 - 7 =
  // 1641 for all lines.
  const size_t limit = JOB_PROPERTIES_SLOT_SIZE - JOB_PROPERTIES_SLOT_RESERVE - titleSize;
  // Each pass adds up the lines anew and takes the whole excess from the longest free text, the
  // first of equals. With 59 characters too many, a text of 100 drops to 41 and the next pass
  // returns. A text of 40 would be emptied and the other 19 taken from the next longest. The loop
  // ends when the lines fit or no free text has characters left.
  while (true) {
    size_t total = 0;
    JOB_PROPERTY_def* longest = nullptr;
    for (JOB_PROPERTY_def* p : all) {
      total += LineSize(*p);
      if (p->flFreeText && (!longest || p->sValue.size() > longest->sValue.size())) longest = p;
    }
    if (total <= limit || !longest || longest->sValue.empty()) return;
    const size_t over = total - limit;
    longest->sValue.resize(longest->sValue.size() > over ? longest->sValue.size() - over : 0);
  }
}

}  // namespace

DWORD JOB_SizeInKB(const JOB_RECORD_def* j) {
  if (!j->psVolumeMap) return 0;
  // A block counts as 16 KB, so 100 valid blocks give 1600. A differential job still running
  // reports its initial count, any other job the current one.
  const bool runningDifferential = j->eSubType == JOB_SUB_TYPE_DIFFERENTIAL && j->eState == JOB_STATE_RUNNING;
  return 16u * (runningDifferential ? j->psVolumeMap->dwInitialNumberOfValidBlocks : j->psVolumeMap->dwNumberOfValidBlocks);
}

void JOB_BuildProperties(const JOB_RECORD_def* j, std::vector<JOB_PROPERTY_def>* pW, std::vector<JOB_PROPERTY_def>* pU) {
  std::vector<JOB_PROPERTY_def>& w = *pW;
  std::vector<JOB_PROPERTY_def>& u = *pU;
  w.clear();
  u.clear();
  const DM_JOB_AREA_B_def& b = j->sDataMoverB;
  w.push_back({"Catalog JOB", "0", false});
  w.push_back({"Type", Num(j->eType), false});
  w.push_back({"Invalidate Restore", "0", false});
  w.push_back({"To be deleted by", "0", false});
  // The cast to INT makes a value with the top bit set print as negative: 0xFFFFFFFF comes out as
  // -1, not 4294967295.
  w.push_back({"Last Verification time", Num(static_cast<INT>(b.dwLastVerificationTime)), false});
  w.push_back({"Verification signature", Fmt("0x%x", b.dwVerificationSignature), false});
  w.push_back({"Verification status", Num(static_cast<INT>(b.dwVerificationStatus)), false});
  w.push_back({"Sub-Type", Num(j->eSubType), false});
  w.push_back({"State", Num(j->eState), false});
  w.push_back({"Start time", Num(j->iStartTime), false});
  w.push_back({"Class user friendly name", Text(j->szClassUserFriendlyName, sizeof j->szClassUserFriendlyName), true});
  if (OfPolicy(j)) {
    w.push_back({"Show until", Fmt("%.15d", JOB_SHOW_UNTIL_NEVER), false});
    w.push_back({"Chain Size", Fmt("%.15d", 0), false});
    w.push_back({"Enable DR", Num(j->dwPolicyEnableDR), false});
    w.push_back({"Action ITEM", Num(j->iPolicyID), false});
    w.push_back({"Action ITEM time", Fmt("0x%x", j->dwPolicyRunTime), false});
    w.push_back({"MGR Action Item ID", Num(j->iPolicyID), false});
    w.push_back({"MGR JOB ID", Num(j->iScheduleID), false});
    w.push_back({"MGR Class ID", Num(j->iVolumeGroupID), false});
    w.push_back({"Job name", Text(j->szJobName, sizeof j->szJobName), true});
    w.push_back({"Client name", Text(j->szClientName, sizeof j->szClientName), true});
    w.push_back({"Action ITEM name", Text(j->szPolicyName, sizeof j->szPolicyName), true});
  }
  if (IsSnapshot(j)) {
    w.push_back({"Is a Check Point job", Num(j->flIsCheckPointJob), false});
    w.push_back({"Is a repair job", Num(j->flIsRepairJob), false});
    w.push_back({"Base Job", Num(j->dwBaseJobID), false});
    w.push_back({"Continuous snapshot", Num(j->flContinuousSnapshot), false});
    w.push_back({"Base Differential Job", Num(j->dwBaseDifferentialJob), false});
    w.push_back({"Purge Exchange Logs Require", Num(j->dwPurgeExchangeLogs), false});
    w.push_back({"Flush with VSS", Num(j->dwFlushWithVSS), false});
    w.push_back({"Content Aware", Num(j->dwContentAware), false});
    w.push_back({"Enable soft mirror", Num(b.dwEnableSoftMirror), false});
    w.push_back({"Job Location Sizes", Text(j->szJobLocationSizes, sizeof j->szJobLocationSizes), true});
    if (j->szClientOSInformation[0])
      w.push_back({"Client OS Information", Text(j->szClientOSInformation, sizeof j->szClientOSInformation), true});
  }
  if (IsRestore(j)) {
    w.push_back({"Restore of Job", Num(j->dwSourceJobID), false});
    // For a restore, dwBaseJobID is also what the update list writes as "Volume ID". Here it
    // stands in hex before the name, as in "0x1a2b name"; cuts come off the end, so the name gives
    // way first.
    w.push_back({"Restore to",
                 Fmt("0x%x ", j->dwBaseJobID) + Text(j->sMount.szRestoreToName, sizeof j->sMount.szRestoreToName),
                 true});
  }

  if (IsSnapshot(j) || IsCatalog(j)) u.push_back({"Sub-Type", Num(j->eSubType), false});
  u.push_back({"State", Num(j->eState), false});
  // Local seconds of the server's clock, as the start and completion times.
  const INT updated = static_cast<INT>(DATE_S_GetNowInMilisecs() / 1000 + DATE_ulLocalTimeZoneInSec);
  u.push_back({"Last Updated time", Num(updated), false});
  u.push_back({"Sub State", Num(j->iSubState), false});
  u.push_back({"Completion time", Num(j->iCompletionTime), false});
  if (IsSnapshot(j) && j->dwVolumeSignature) u.push_back({"Volume ID", Fmt("%08x", j->dwVolumeID), false});
  if (IsRestore(j) && j->dwBaseJobID) u.push_back({"Volume ID", Fmt("%08x", j->dwBaseJobID), false});
  if (IsRestore(j)) {
    u.push_back({"Mount After Restore", Num(j->sMount.flMountAfterRestore), false});
    if (j->dwVolumeID) u.push_back({"Source Volume Signature", Fmt("%08x", j->dwVolumeID), false});
  }
  if ((IsSnapshot(j) || IsRestore(j)) && j->psVolumeMap) {
    u.push_back({"Size", Num(JOB_SizeInKB(j)), false});
    u.push_back({"Percentage completed", Fmt("%.3d", static_cast<int>(JOB_S_CalculateJobProgress(j))), false});
  }
  if (IsSnapshot(j)) {
    u.push_back({"Volume Type", Fmt("%x", j->dwVolumeType), false});
    u.push_back({"MBR Disk Signature", Fmt("%x", b.dwMBRDiskSignature), false});
    u.push_back({"Volume MBR Type", Fmt("%x", j->bVolumeMBRType), false});
    u.push_back({"Volume Length", Fmt("%lld", static_cast<long long>(j->qwVolumeLength)), false});
  }
  if (IsCatalog(j)) {
    u.push_back({"Snapshot Job", Num(j->dwSourceJobID), false});
    u.push_back({"Incrementing Catalog", Num(j->dwDestinationJobID), false});
  }
  if (IsSnapshot(j)) {
    // When dwNextMegaBlock is 0 the subtraction wraps and the cast turns it into -1, written as
    // "-00000001"; a 5 gives "+00000004".
    u.push_back({"Last Valid MegaBlock", Fmt("%+.8d", static_cast<int>(j->dwNextMegaBlock - 1)), false});
    u.push_back({"backup integrity level", JOB_IntegrityLevelOf(j), false});
    u.push_back({"data type", JOB_DataTypeOf(j), false});
    u.push_back({"snapshot tag", Text(j->szSnapshotTag, sizeof j->szSnapshotTag), true});
    u.push_back({"DB Quiesce", Num(j->flDBQuiesce), false});
  }

  // Both lists are fitted together (a subject written by both counts once).
  std::vector<JOB_PROPERTY_def*> all;
  // Pointers are taken only now, with both lists complete, because a later push_back could move
  // the entries and leave them dangling.
  for (JOB_PROPERTY_def& p : w) all.push_back(&p);
  for (JOB_PROPERTY_def& p : u) {
    bool dup = false;
    // Only "State" and, for snapshots and catalogs, "Sub-Type" occur in both lists. Neither is
    // free text, so leaving out the second copy skips no cleaning.
    for (JOB_PROPERTY_def& q : w) dup = dup || strcmp(q.pszKey, p.pszKey) == 0;
    if (!dup) all.push_back(&p);
  }
  Fit(all, Fmt("[JOB%u]\n", j->Id).size());
}

const char* JOB_IntegrityLevelOf(const JOB_RECORD_def* j) { return j->flDBQuiesce == 1 ? "Committed" : "Consistent"; }

const char* JOB_DataTypeOf(const JOB_RECORD_def* j) {
  const char* n = j->szClassUserFriendlyName;
  // The first match decides, so a name with both "for 3" and "for 1" is Sql. The mark may stand
  // anywhere in the name.
  if (strstr(n, "for 3")) return "Sql";
  if (strstr(n, "for 0")) return "Oracle";
  for (const char* k : {"for 1", "for 2", "for 4", "for 5"})
    if (strstr(n, k)) return "Exchange";
  return "FS";
}
