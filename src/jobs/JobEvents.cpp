// Job events: dated lines kept on a running job's record and written, newest
// first, into two copies of the job's events file (one under the data
// folder, one in the job's repository folder); read back as one text.
// The data folder's copy, the one read back, is replaced whole through a
// file of its own renamed over it: a reader meets the events before a write
// or after it, never a file being emptied or filled.
#include "jobs/JOB.h"

#include "foundation/CrashDump.h"
#include "foundation/Date.h"
#include "foundation/HandleMgr.h"
#include "foundation/mlCat.h"
#include "platform/mlFileFunctions.h"
#include "service/Conf.h"
#include "foundation/EventLog.h"
#include "service/ExternalNotification.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

#define JOB_EVENTS_FOLDER "events"
#define JOB_EVENTS_REPOSITORY_NAME "Events.txt"
#define JOB_EVENT_LINE_READ_SIZE 256
#define JOB_EVENTS_CUT_MARK "\n...\n$"

const int kOpenFlags = _O_RDWR | _O_CREAT | _O_BINARY;

std::string EventsFolder() { return std::string(szFilesPath) + "/" JOB_EVENTS_FOLDER; }

std::string RepositoryPath(DWORD id) { return "JOB" + std::to_string(id) + "\\" JOB_EVENTS_REPOSITORY_NAME; }

// The event's identifier: the first blank-delimited word, at most 51 bytes.
void IdentifierOf(const char* text, char* id) {
  size_t n = 0;
  while (text[n] && text[n] != ' ' && n < JOB_EVENT_ID_SIZE - 1) {
    id[n] = text[n];
    ++n;
  }
  id[n] = 0;
}

// "date text" into out (cut to the chunk).
void Dated(const char* text, char* out, size_t size) {
  char date[ML_CAT_DATE_SIZE];
  DWORD now = static_cast<DWORD>(DATE_S_GetNowInMilisecs() / 1000);  // the server's clock
  ml_catDateFormatToString(&now, date);
  snprintf(out, size, "%s %s", date, text);
}

bool MakeFolders(const std::string& file) {
  for (size_t at = EventsFolder().size(); (at = file.find('/', at)) != std::string::npos; ++at) {
    std::string folder = file.substr(0, at);
    if (ml_mkdir(folder.c_str()) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// Writes one line at the head of the file, room made first; 1/0.
bool WriteLineAtHead(int h, const char* text) {
  const DWORD n = static_cast<DWORD>(strlen(text));
  if (!CONF_OpenFileSpace(h, 0, static_cast<int32_t>(n + 1))) return false;
  if (HANDLE_MGR_lseek(h, 0, 0) != 0) return false;
  if (HANDLE_MGR_write(h, text, n) != static_cast<int>(n)) return false;
  return HANDLE_MGR_write(h, "\n", 1) == 1;
}

// A text built in one buffer: the new lines, then what the file held.
struct EventsText {
  std::unique_ptr<char, decltype(&free)> data{nullptr, &free};
  size_t used = 0;
  size_t room = 0;
  bool Reserve(size_t more) {
    if (used + more <= room) return true;
    size_t want = room ? room : 4096;
    while (want < used + more) want *= 2;
    char* grown = static_cast<char*>(realloc(data.get(), want));
    if (!grown) return false;
    data.release();
    data.reset(grown);
    room = want;
    return true;
  }
  bool Add(const char* p, size_t n) {
    if (!Reserve(n)) return false;
    memcpy(data.get() + used, p, n);
    used += n;
    return true;
  }
};

// Adds what an existing file holds after the text, read straight into its
// buffer with one call where the file is read whole at once; a file that is
// not there adds nothing. False when the file could not be read.
bool AddContentOf(const char* path, EventsText& text) {
  int h = HANDLE_MGR_Open(path, _O_RDONLY | _O_BINARY, 1);
  if (h == -1) return true;
  const LONGLONG length = HANDLE_MGR_filelength(h);
  bool ok = text.Reserve(length > 0 ? static_cast<size_t>(length) + 1 : 4096);
  while (ok) {
    if (text.used == text.room && !text.Reserve(text.room)) ok = false;
    if (!ok) break;
    const size_t room = text.room - text.used;
    const int n = HANDLE_MGR_read(h, text.data.get() + text.used, static_cast<unsigned>(room > 0x40000000 ? 0x40000000 : room));
    if (n < 0) ok = false;
    if (n <= 0) break;
    text.used += static_cast<size_t>(n);
  }
  HANDLE_MGR_Close(h);
  return ok;
}

// Replaces the file with the text in one step: the text goes into a file of
// this writer's own beside it, which is then renamed over it; 1/0.
bool ReplaceWhole(const char* path, const char* text, size_t length) {
  static std::atomic<unsigned> writes{0};
  const std::string temporary = std::string(path) + "." + std::to_string(getpid()) + "." +
                                std::to_string(writes.fetch_add(1, std::memory_order_relaxed)) + ".new";
  int h = HANDLE_MGR_Open(temporary.c_str(), kOpenFlags | _O_TRUNC, 1);
  if (h == -1) {
    EVENT_LOG_TRACE(14, JOB, "JOB_S_WriteEventsToFile Can't open file [%s]\n", path);
    return false;
  }
  bool written = true;
  for (size_t at = 0; written && at < length;) {
    const size_t piece = length - at > 0x40000000 ? 0x40000000 : length - at;
    const int n = HANDLE_MGR_write(h, text + at, static_cast<unsigned>(piece));
    if (n <= 0) written = false;
    else at += static_cast<size_t>(n);
  }
  HANDLE_MGR_Close(h);
  if (!written || !ml_MoveFileEx(temporary.c_str(), path, MOVEFILE_REPLACE_EXISTING)) {
    EVENT_LOG_TRACE(14, JOB, "JOB_S_WriteEventsToFile Can't write to file [%s]\n", path);
    ml_unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace

void JOB_EventsFilePath(DWORD dwJobID, char* pszPath, DWORD dwSize) {
  std::string digits = std::to_string(dwJobID);
  std::string path = EventsFolder() + "/";
  for (size_t i = 0; i + 1 < digits.size(); ++i) path += std::string(1, digits[i]) + "/";
  path += "EventsOfJob" + digits + ".txt";
  snprintf(pszPath, dwSize, "%s", path.c_str());
}

void JOB_FreeEventsList(LIST_ENTRY* psEvents) {
  if (!psEvents || !psEvents->Flink) return;
  while (!IsListEmpty(psEvents)) {
    LIST_ENTRY* e = RemoveHeadList(psEvents);
    MEM_S_FreeChunk(&JOB_sEventsMemoryPool, CONTAINING_RECORD(e, JOB_EVENT_def, sListEntry));
  }
}

int JOB_S_AddEvent(JOB_RECORD_def* psJob, const char* pszText, const char* pszId) {
  if (!psJob || !pszText) {
    EVENT_LOG_TRACE(18, JOB, "DEBUG_STOP_EXECUTION at %s(%d)\n", "JOB_S_AddEvent", __LINE__);
    return 0;
  }
  auto* event = static_cast<JOB_EVENT_def*>(MEM_S_GetChunk(&JOB_sEventsMemoryPool));
  if (!event) {
    EVENT_LOG_TRACE(18, JOB, "JOB_S_AddEvent: Can't allocate psEvent\n");
    return 0;
  }
  Dated(pszText, event->szText, sizeof event->szText);
  char notification[JOB_EVENT_TEXT_SIZE];
  snprintf(notification, sizeof notification, "%s", event->szText);
  EXTERNAL_NOTIFICATION_S_PostMsg(EXTERNAL_NOTIFICATION_SOURCE_JOB_EVENT, notification, pszId, psJob, 0);
  M_SemaphoreTake(JOB_hJobEventListsSemaphore);
  InsertTailList(&psJob->sEventsList, &event->sListEntry);
  M_SemaphoreGive(JOB_hJobEventListsSemaphore);
  EVENT_LOG_TRACE(10, JOB, "JOB_S_AddEvent: [%d] %s\n", static_cast<int>(psJob->Id), event->szText);
  return 1;
}

// Formats a catalogue message and hands it with its identifier to add; 0
// when the catalogue has no such message.
template <class Add>
int WithCatalogueText(INT iMessage, va_list args, Add add) {
  char* text = nullptr;
  if (!ml_catIsMessageKnown(iMessage) || !ml_catVsprintf(&text, iMessage, args) || !text) return 0;
  char id[JOB_EVENT_ID_SIZE];
  IdentifierOf(text, id);
  int r = add(text, id);
  ml_catFreeNotNull(text);
  return r;
}

int JOB_S_AddEventEx(JOB_RECORD_def* psJob, INT iMessage, ...) {
  va_list args;
  va_start(args, iMessage);
  int r = WithCatalogueText(iMessage, args, [psJob](const char* t, const char* id) { return JOB_S_AddEvent(psJob, t, id); });
  va_end(args);
  return r;
}

int JOB_S_WriteEventsToFile(DWORD dwJobID, LIST_ENTRY* psEvents, int flAppend, int flClose) {
  char path[MAX_PATH * 2];
  JOB_EventsFilePath(dwJobID, path, sizeof path);
  const std::string repository = RepositoryPath(dwJobID);
  if (!MakeFolders(path)) {
    EVENT_LOG_TRACE(14, JOB, "JOB_S_WriteEventsToFile Can't open file [%s]\n", path);
    return 0;
  }
  // The data folder's copy: a new file holds the list newest first; events
  // added to a file go above what it held, each placed at the head in turn
  // from the newest, so that the list's oldest ends on top.
  EventsText lines;
  bool built = true;
  if (psEvents && psEvents->Flink)
    for (LIST_ENTRY* e = flAppend ? psEvents->Flink : psEvents->Blink; e != psEvents && built;
         e = flAppend ? e->Flink : e->Blink) {
      const JOB_EVENT_def* event = CONTAINING_RECORD(e, JOB_EVENT_def, sListEntry);
      built = lines.Add(event->szText, strnlen(event->szText, sizeof event->szText)) && lines.Add("\n", 1);
    }
  if (built && flAppend) built = AddContentOf(path, lines);
  if (!built) {
    EVENT_LOG_TRACE(14, JOB, "JOB_S_WriteEventsToFile Can't write to file [%s]\n", path);
    return 0;
  }
  if (!ReplaceWhole(path, lines.data.get(), lines.used)) return 0;
  if (!flAppend) HANDLE_MGR_DeleteFileInRepository(repository.c_str());
  int r = HANDLE_MGR_OpenFileInRepository(repository.c_str(), kOpenFlags, 0, 0);
  if (r == -1) return 1;
  if (psEvents && psEvents->Flink) {
    for (LIST_ENTRY* e = psEvents->Blink; e != psEvents; e = e->Blink) {
      const char* text = CONTAINING_RECORD(e, JOB_EVENT_def, sListEntry)->szText;
      if (!WriteLineAtHead(r, text)) {
        EVENT_LOG_TRACE(10, JOB, "JOB_S_WriteEventsToFile Can't write to file [%s]\n", repository.c_str());
        break;
      }
    }
  }
  HANDLE_MGR_Close(r);
  if (flClose == 1) HANDLE_MGR_CloseByName(repository.c_str());
  return 1;
}

int JOB_S_GetJOBRunEventsFromFileByID(DWORD dwJobID, int iUnused, char* pszReply, DWORD* pdwLength) {
  (void)iUnused;
  if (!pszReply || !pdwLength) return 0;
  const DWORD size = *pdwLength;
  *pdwLength = 0;
  if (size) pszReply[0] = 0;
  char path[MAX_PATH * 2];
  JOB_EventsFilePath(dwJobID, path, sizeof path);
  const std::string repository = RepositoryPath(dwJobID);
  bool fromRepository = false;
  int h = HANDLE_MGR_Open(path, _O_RDONLY | _O_BINARY, 1);
  if (h == -1) {
    EVENT_LOG_TRACE(10, JOB, "JOB_S_GetJOBRunEventsFromFileByID Can't open file [%s]\n", path);
    h = HANDLE_MGR_OpenFileInRepository(repository.c_str(), _O_RDONLY | _O_BINARY, 0, 0);
    if (h == -1) return 0;
    fromRepository = true;
  }
  size_t used = 0;
  char line[JOB_EVENT_LINE_READ_SIZE];
  while (true) {
    DWORD len = sizeof line;
    if (CONF_ReadString(h, line, &len) != 1 || len == 0) break;
    if (size >= used + len + 20) {
      used += static_cast<size_t>(snprintf(pszReply + used, size - used, "%s$", line));
      continue;
    }
    if (size >= used + sizeof JOB_EVENTS_CUT_MARK)
      used += static_cast<size_t>(snprintf(pszReply + used, size - used, "%s", JOB_EVENTS_CUT_MARK));
    break;
  }
  HANDLE_MGR_Close(h);
  if (fromRepository) HANDLE_MGR_CloseByName(repository.c_str());
  *pdwLength = static_cast<DWORD>(used);
  return 1;
}

int JOB_S_RemoveEventsFile(DWORD dwJobID) {
  char path[MAX_PATH * 2];
  JOB_EventsFilePath(dwJobID, path, sizeof path);
  ml_unlink(path);
  const std::string top = EventsFolder();
  std::string folder = path;
  folder.resize(folder.rfind('/'));
  // Empty folders go, from the file's up to the events folder itself.
  while (folder.size() >= top.size()) {
    if (ml_rmdir(folder.c_str()) != 0) break;
    if (folder.size() == top.size()) break;
    folder.resize(folder.rfind('/'));
  }
  return 1;
}

int JOB_S_writeEventToCompletedJob(DWORD dwJobID, const char* pszText, const char* pszId) {
  auto* event = static_cast<JOB_EVENT_def*>(MEM_S_GetChunk(&JOB_sEventsMemoryPool));
  if (!event) {
    EVENT_LOG_TRACE(18, JOB, "JOB_S_writeEventToCompletedJob: failed to get event\n");
    return 0;
  }
  Dated(pszText ? pszText : "", event->szText, sizeof event->szText);
  char date[ML_CAT_DATE_SIZE];
  DWORD now = static_cast<DWORD>(DATE_S_GetNowInMilisecs() / 1000);  // the server's clock
  ml_catDateFormatToString(&now, date);
  char notification[JOB_EVENT_TEXT_SIZE + 32];
  snprintf(notification, sizeof notification, "%s Job %d - %s", date, static_cast<int>(dwJobID),
           pszText ? pszText : "");
  EXTERNAL_NOTIFICATION_S_PostMsg(EXTERNAL_NOTIFICATION_SOURCE_JOB_EVENT, notification, pszId, nullptr, 0);
  LIST_ENTRY one;
  InitializeHeadList(&one);
  InsertTailList(&one, &event->sListEntry);
  int r = JOB_S_WriteEventsToFile(dwJobID, &one, 1, 1);
  JOB_FreeEventsList(&one);
  return r;
}

int JOB_S_writeEventToCompletedJobEx(DWORD dwJobID, INT iMessage, ...) {
  va_list args;
  va_start(args, iMessage);
  int r = WithCatalogueText(iMessage, args,
                            [dwJobID](const char* t, const char* id) { return JOB_S_writeEventToCompletedJob(dwJobID, t, id); });
  va_end(args);
  return r;
}
