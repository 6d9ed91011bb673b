// Signing a completed job and comparing a signed job with its current files.
//
// A job is signed by listing the files of its folder on every location that
// holds it, taking a 32-bit signature of each (a megablock data file is
// represented by its signature table, which is rebuilt from the data when it
// cannot be read) and writing the list to "JOB%d/JOBSignatures.txt", whose
// own signature goes into the job's history record with the time and the
// status valid. Comparing takes the signature file's signature again, reads
// the list and checks every entry; a data file is compared through its table
// rebuilt from the data.
#include "verify/Aver.h"

#include "admin/KzCli.h"
#include "foundation/DebugSemaphore.h"
#include "foundation/Crc32.h"
#include "foundation/Date.h"
#include "foundation/FileWrappers.h"
#include "foundation/HandleMgr.h"
#include "jobs/JOB.h"
#include "jobs/QvdbAccess.h"
#include "manager/MGR.h"
#include "platform/Root.h"
#include "platform/mlFileFunctions.h"
#include "repository/BlockMapRecords.h"
#include "foundation/RepFSI.h"
#include "repository/RepFsiStore.h"
#include "repository/Vntl.h"
#include "service/Conf.h"
#include "service/ConfIo.h"
#include "foundation/EventLog.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The first pool serves the entries of a signature file, the second the names listed from a job
// folder. A node must go back to the pool it came from, so each kind of list has its own freeing
// function: AVER_FreeSignatureFileNodesList for the first, AVER_FreeNameList for the second.
MEM_POOL_def AVER_sSignatureFileNodeMemoryPool;
MEM_POOL_def AVER_sFileNameNodeMemoryPool;

// A signature file longer than this is not read (a sane job has a few
// thousand entries of about 60 bytes).
static constexpr DWORD kMaxSignatureFileBytes = 64u << 20;
// Binary mode matters here: text mode would translate line ends, so both the signatures and the
// byte counts checked after a read would no longer describe the stored bytes.
static constexpr int kReadOnly = _O_RDONLY | _O_BINARY;

// Reads from a repository file opened for reading, from its start on: a
// deduplicated file through the store by offset, any other file through its
// handle. The bytes read (0 at the end), or -1.
class AVER_FILE_READER_def {
 public:
  // A deduplicated file gets a store handle and its size; for any other file m_iStore stays -1,
  // and that value is what makes Read choose the plain handle. The plain handle is rewound so the
  // signature starts at the first byte.
  explicit AVER_FILE_READER_def(int iHandle) : m_iHandle(iHandle) {
    if (HANDLE_MGR_S_GetType(iHandle) == REP_FSI_FILE_TYPE_DEDUPED) {
      m_iStore = HANDLE_MGR_S_GetOSHandle(iHandle);
      m_llSize = VNTLFileSize(m_iStore);
    } else {
      HANDLE_MGR_lseek(iHandle, 0, 0);
    }
  }
  int Read(void* pBuffer, DWORD dwCount) {
    if (m_iStore < 0) return HANDLE_MGR_read(m_iHandle, pBuffer, dwCount);
    // A size the store could not give is kept by the constructor as a negative number and surfaces
    // here as a read error, not as an empty file.
    if (m_llSize < 0) return -1;
    const LONGLONG left = m_llSize - m_llOffset;
    // The last piece is cut to what is left. A file of 300000 bytes read with a count of 262144
    // gives 262144, then 37856, then 0 for the end.
    const DWORD n = left < static_cast<LONGLONG>(dwCount) ? static_cast<DWORD>(left) : dwCount;
    if (n == 0) return 0;
    if (!VNTLFileRead(m_iStore, static_cast<QWORD>(m_llOffset), pBuffer, n, 1)) return -1;
    // The offset moves only after a successful read, since the store is addressed by offset and
    // keeps no position for this reader.
    m_llOffset += n;
    return static_cast<int>(n);
  }

 private:
  int m_iHandle;
  int m_iStore = -1;
  LONGLONG m_llSize = 0;
  LONGLONG m_llOffset = 0;
};

// Runs its body once per process; concurrent callers wait for it and later ones get the remembered
// result. A failure is remembered too, so a pool that could not be created is not tried again. The
// listing and the parsing call this themselves, so they also work without the verification
// start-up.
int AVER_S_InitSignaturePools(void) {
  static std::once_flag once;
  static int result = 0;
  std::call_once(once, [] {
    result = 1;
    if (!MEM_S_CreateMEMPool(&AVER_sSignatureFileNodeMemoryPool, sizeof(AVER_SIGNATURE_FILE_NODE_def), 100, 100,
                             "AVER_sSignatureFileNodeMemoryPool")) {
      EVENT_LOG_TRACE(18, JOB, "AVER_S_Init: Could not create AVER_sSignatureFileNodeMemoryPool.\n");
      result = 0;
    } else if (!MEM_S_CreateMEMPool(&AVER_sFileNameNodeMemoryPool, sizeof(AVER_FILE_NAME_NODE_def), 100, 100,
                                    "AVER_sFileNameNodeMemoryPool")) {
      EVENT_LOG_TRACE(18, JOB, "AVER_S_Init: Could not create AVER_sFileNameNodeMemoryPool.\n");
      result = 0;
    }
  });
  return result;
}

// ---- names -------------------------------------------------------------------

static int AVER_EndsWithMegaBlockName(const char* pszPath, const char* pszSuffix) {
  // Only the length, the suffix and the letter twelve from the end are tested, case-sensitively.
  // In "JOB7/MBLK0001.DAT" (17 characters) index 5 is the 'M', because "MBLK0001.DAT" is exactly
  // twelve long; the length test keeps the index from going below zero.
  if (!pszPath) return 0;
  const size_t len = strlen(pszPath);
  return len >= 12 && strcmp(pszPath + len - 4, pszSuffix) == 0 && pszPath[len - 12] == 'M';
}

int AVER_IsMegaBlockDataFile(const char* pszPath) { return AVER_EndsWithMegaBlockName(pszPath, ".DAT"); }
int AVER_IsMegaBlockSignatureFile(const char* pszPath) { return AVER_EndsWithMegaBlockName(pszPath, ".SIG"); }

// The table file's path of a data file's path.
static std::string AVER_TableOf(const char* pszDataPath) {
  std::string s(pszDataPath);
  // Replaces the last four characters without looking at them, so the path must already be that of
  // a data file: "JOB7/MBLK0001.DAT" becomes "JOB7/MBLK0001.SIG".
  return s.substr(0, s.size() - 4) + ".SIG";
}

// Job and megablock of a data file's path, from its first "JOB".
static bool AVER_ParseMegaBlockPath(const char* pszPath, DWORD* pdwJob, DWORD* pdwMegaBlock) {
  const char* at = pszPath ? strstr(pszPath, "JOB") : nullptr;
  unsigned job = 0, mb = 0;
  // The job number is decimal and the megablock number hexadecimal: "JOB12/MBLK001a.DAT" gives job
  // 12 and megablock 26. The outputs are written only when both numbers were found.
  if (!at || sscanf(at, "JOB%u/MBLK%x.DAT", &job, &mb) != 2) return false;
  *pdwJob = job;
  *pdwMegaBlock = mb;
  return true;
}

// ---- file signatures -----------------------------------------------------------

int AVER_CalculateRepositoryFileSignature(const char* pszPath, DWORD* pdwSignature) {
  // The file is read in pieces while the CRC register is carried from one to the next, so the
  // result equals that of one pass over the whole file. An empty file gives the start value
  // 0xFFFFFFFF and counts as success.
  int h = HANDLE_MGR_OpenFileInRepository(pszPath, kReadOnly, 0, 0);
  if (h == -1) {
    EVENT_LOG_TRACE(14, JOB, "AVER_CalculateFileCRC: Can't open file [%s] for read \n", pszPath);
    HANDLE_MGR_CloseByName(pszPath);
    return 0;
  }
  std::unique_ptr<BYTE[]> buffer(new BYTE[AVER_FILE_READ_SIZE]);
  DWORD crc = 0xFFFFFFFFu;
  AVER_FILE_READER_def reader(h);
  int ok = 1;
  while (ok) {
    const int n = reader.Read(buffer.get(), AVER_FILE_READ_SIZE);
    // A negative count is an error and zero is the normal end; both leave the loop, but only the
    // first clears ok.
    if (n < 0) ok = 0;
    if (n <= 0) break;
    crc = CalcHashValueWithLength(buffer.get(), crc, static_cast<size_t>(n));
  }
  if (!ok) EVENT_LOG_TRACE(14, JOB, "AVER_CalculateFileCRC: Can't read file [%s] \n", pszPath);
  HANDLE_MGR_Close(h);
  HANDLE_MGR_CloseByName(pszPath);
  // On failure the caller's value is left as it was, so the result must be tested before the
  // signature is used.
  if (ok) *pdwSignature = crc;
  return ok;
}

int AVER_CalculateMegaBlockFileCRC(const char* pszDataPath, DWORD* pdwSignature) {
  return AVER_CalculateRepositoryFileSignature(AVER_TableOf(pszDataPath).c_str(), pdwSignature);
}

// ---- megablock tables ----------------------------------------------------------

int AVER_CalculateMegaBlockSignatures(const char* pszDataPath, AVER_MEGABLOCK_SIGNATURES_INFORMATION_def* t) {
  // Rebuilds the table purely from the data. Job and megablock number come from the path, not from
  // the contents, so the path has to be of the "JOB%u/MBLK%x.DAT" form.
  DWORD job = 0, mb = 0;
  if (!AVER_ParseMegaBlockPath(pszDataPath, &job, &mb)) {
    EVENT_LOG_TRACE(14, JOB, "AVER_CalculateMegaBlockSignatures: bad data file name [%s] \n", pszDataPath);
    return 0;
  }
  // Entries past the end of the data stay zero. AVER_CalculateFileCRC compares the complete arrays
  // with memcmp, so these entries need a fixed value.
  memset(t, 0, sizeof *t);
  t->dwJobId = job;
  t->dwMegablockNumber = mb;
  t->dwEndMark = AVER_SIGNATURES_END_MARK;
  int h = HANDLE_MGR_OpenFileInRepository(pszDataPath, kReadOnly, 0, 0);
  if (h == -1) {
    EVENT_LOG_TRACE(14, JOB, "AVER_CalculateMegaBlockSignatures:Cant ml_open file [%s] for read on job [%d] \n",
                    pszDataPath, static_cast<int>(job));
    HANDLE_MGR_CloseByName(pszDataPath);
    return 0;
  }
  // Whole pieces are signed, in file order, up to the first short read.
  constexpr DWORD kPiecesPerRead = AVER_FILE_READ_SIZE / FSI_BLOCK_SIZE;
  std::unique_ptr<BYTE[]> buffer(new BYTE[AVER_FILE_READ_SIZE]);
  DWORD piece = 0;
  AVER_FILE_READER_def reader(h);
  int ok = 1;
  while (ok && piece < FSI_BLOCKS_IN_MEGABLOCK) {
    // The request is a whole number of blocks and never passes the end of the table, so the index
    // piece + i below stays within adwSignatures.
    const DWORD want = std::min(kPiecesPerRead, FSI_BLOCKS_IN_MEGABLOCK - piece) * FSI_BLOCK_SIZE;
    const int n = reader.Read(buffer.get(), want);
    if (n < 0) ok = 0;
    if (n <= 0) break;
    // Only complete blocks get an entry. With 16 KB blocks, a read of 102400 bytes holds 6
    // complete ones, which fill entries 0 to 5 of that read.
    const DWORD whole = static_cast<DWORD>(n) / FSI_BLOCK_SIZE;
    for (DWORD i = 0; i < whole; ++i)
      t->adwSignatures[piece + i] = AVER_S_CalculateMemoryBlockCRC(buffer.get() + i * FSI_BLOCK_SIZE, FSI_BLOCK_SIZE);
    piece += whole;
    // After a short read the position may lie inside a block. Reading on would sign pieces that
    // straddle block borders and no longer match the signatures taken per stored block.
    if (static_cast<DWORD>(n) < want) break;
  }
  if (!ok) EVENT_LOG_TRACE(14, JOB, "AVER_CalculateMegaBlockSignatures: Can't read file [%s] \n", pszDataPath);
  HANDLE_MGR_Close(h);
  HANDLE_MGR_CloseByName(pszDataPath);
  return ok;
}

// Separated from the reading so that bytes from any source can be checked. The job and megablock
// numbers must match the expected ones, so a table that belongs to another data file is refused
// even when it is intact.
int AVER_CheckMegaBlockSignatureBytes(const void* pBytes, DWORD dwLength, DWORD dwJobID, DWORD dwMegaBlock) {
  if (dwLength < AVER_MEGABLOCK_SIGNATURE_FILE_SIZE) {
    EVENT_LOG_TRACE(14, JOB, "AVER_ReadMegaBlockSignatureFile: Bytes read [%d] is diffrent [%d] \n",
                    static_cast<int>(dwLength), static_cast<int>(AVER_MEGABLOCK_SIGNATURE_FILE_SIZE));
    return 0;
  }
  AVER_MEGABLOCK_SIGNATURES_INFORMATION_def t;
  // The bytes are copied into a local record, so pBytes needs no particular alignment. The length
  // test above must come first, as the copy takes a full table.
  memcpy(&t, pBytes, sizeof t);
  if (t.dwJobId != dwJobID || t.dwMegablockNumber != dwMegaBlock || t.dwEndMark != AVER_SIGNATURES_END_MARK) {
    EVENT_LOG_TRACE(14, JOB, "AVER_ReadMegaBlockSignatureFile: error in reading from [%d][%d] \n",
                    static_cast<int>(dwJobID), static_cast<int>(dwMegaBlock));
    return 0;
  }
  return 1;
}

// Succeeds only for a table that passes AVER_CheckMegaBlockSignatureBytes. After a return of 0 the
// record may be partly filled and must not be used. A table that cannot be opened is not traced
// here, since signing treats that as a reason to rebuild it.
int AVER_ReadMegaBlockSignatureFile(const char* pszDataPath, AVER_MEGABLOCK_SIGNATURES_INFORMATION_def* t) {
  DWORD job = 0, mb = 0;
  if (!AVER_ParseMegaBlockPath(pszDataPath, &job, &mb)) return 0;
  const std::string table = AVER_TableOf(pszDataPath);
  int h = HANDLE_MGR_OpenFileInRepository(table.c_str(), kReadOnly, 0, 0);
  if (h == -1) {
    HANDLE_MGR_CloseByName(table.c_str());
    return 0;
  }
  // A failed seek or read becomes -1 and is passed on as length 0, so the size check refuses it
  // like any other short table.
  int n = HANDLE_MGR_lseek(h, 0, 0) == 0 ? HANDLE_MGR_read(h, t, sizeof *t) : -1;
  HANDLE_MGR_Close(h);
  HANDLE_MGR_CloseByName(table.c_str());
  return AVER_CheckMegaBlockSignatureBytes(t, n < 0 ? 0u : static_cast<DWORD>(n), job, mb);
}

// The file name is derived from the numbers inside the table, with the megablock as at least four
// hexadecimal digits: job 12, megablock 26 gives "JOB12/MBLK001a.SIG", the name AVER_TableOf
// derives from the matching data file.
int AVER_WriteMegaBlockSignatureFile(AVER_MEGABLOCK_SIGNATURES_INFORMATION_def* t) {
  char path[AVER_PATH_SIZE];
  snprintf(path, sizeof path, "JOB%u/MBLK%04x.SIG", static_cast<unsigned>(t->dwJobId),
           static_cast<unsigned>(t->dwMegablockNumber));
  // Set again here so that the written table carries the mark the reader insists on, whatever the
  // caller left in the field. The caller's record is changed by this.
  t->dwEndMark = AVER_SIGNATURES_END_MARK;
  int h = HANDLE_MGR_OpenFileInRepository(path, _O_RDWR | _O_CREAT | _O_BINARY, 0, 0);
  if (h == -1) {
    EVENT_LOG_TRACE(14, JOB, "AVER_WriteMegaBlockSignatureFile: Can't open file [%s] \n", path);
    HANDLE_MGR_CloseByName(path);
    return 0;
  }
  // Writing starts at offset 0 without truncating the file; as tables have a fixed size, an
  // earlier table is overwritten from its first byte to its last.
  int n = HANDLE_MGR_lseek(h, 0, 0) == 0 ? HANDLE_MGR_write(h, t, sizeof *t) : -1;
  HANDLE_MGR_Close(h);
  HANDLE_MGR_CloseByName(path);
  if (n != static_cast<int>(sizeof *t)) {
    EVENT_LOG_TRACE(14, JOB, "AVER_WriteMegaBlockSignatureFile: Bytes written [%d] is diffrent [%d] \n", n,
                    static_cast<int>(sizeof *t));
    return 0;
  }
  return 1;
}

int AVER_CreateMegaBlockFileCRCFromScratch(const char* pszDataPath) {
  // The table is over 32 KB, so it is held on the heap and not on the thread's stack.
  auto t = std::make_unique<AVER_MEGABLOCK_SIGNATURES_INFORMATION_def>();
  return AVER_CalculateMegaBlockSignatures(pszDataPath, t.get()) && AVER_WriteMegaBlockSignatureFile(t.get());
}

// ---- listing -----------------------------------------------------------------

static int AVER_AppendName(LIST_ENTRY* psList, const std::string& path) {
  auto* n = static_cast<AVER_FILE_NAME_NODE_def*>(MEM_S_GetChunk(&AVER_sFileNameNodeMemoryPool));
  if (!n) {
    EVENT_LOG_TRACE(14, JOB, "AVER_GetListOfFilesOfJob; Can't allocate psFileNameNode\n");
    return 0;
  }
  // A path longer than the node's field is cut to 519 characters and a terminator.
  snprintf(n->szPath, sizeof n->szPath, "%s", path.c_str());
  InsertTailList(psList, &n->sLink);
  return 1;
}

// The names of one folder, in name order.
static std::vector<std::string> AVER_FolderNames(const char* pszRoot, DWORD dwJobID) {
  std::vector<std::string> names;
  char folder[MAX_PATH * 2];
  // The location is joined directly to "JOB", so it has to end with its separator already.
  const std::string server = std::string(pszRoot) + "JOB" + std::to_string(dwJobID);
  if (!PLAT_MapPath(server.c_str(), folder, sizeof folder)) return names;
  std::error_code ec;
  // With the error_code form, a folder that cannot be opened yields an empty range instead of an
  // exception. This is the normal case for a location that holds nothing of the job.
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
  // Directory iteration has no defined order. Sorting makes the numbering of the entries in the
  // signature file repeatable for the same set of files.
  std::sort(names.begin(), names.end());
  return names;
}

// Collects names from the repository locations in turn, holding the configuration semaphore
// throughout the walk. On failure the list may already hold names, and the caller has to free
// them; it is initialised before anything can fail, so freeing it is valid after every return.
int AVER_GetListOfFilesOfJob(DWORD dwJobID, LIST_ENTRY* psList) {
  InitializeHeadList(psList);
  if (!AVER_S_InitSignaturePools()) return 0;
  const char* dedupeExt = VNTL_DEDUPE_EXTENSION;
  const size_t dedupeLen = strlen(dedupeExt);
  int ok = 1;
  M_SemaphoreTake(MGR_hConfigurationFilesProtectionSemaphore);
  for (const char* root = REP_FSI_S_GetNextRepositoryLocation(nullptr); root && ok;
       root = REP_FSI_S_GetNextRepositoryLocation(root)) {
    for (std::string name : AVER_FolderNames(root, dwJobID)) {
      // These names stay out of the signature. A listed file that is written after signing makes
      // the next comparison report the job as invalid, so a file that may still change has to be
      // skipped here.
      if (name == "." || name == ".." || strcasecmp(name.c_str(), "events.txt") == 0 ||
          strcasecmp(name.c_str(), "ContSnap") == 0 || strcasecmp(name.c_str(), "history_record.txt") == 0)
        continue;
      // A deduplicated data file is read by its plain name through the store.
      if (name.size() > dedupeLen && name.compare(name.size() - dedupeLen, dedupeLen, dedupeExt) == 0)
        name = name.substr(0, name.size() - dedupeLen) + VNTL_PLAIN_EXTENSION;
      const std::string path = "JOB" + std::to_string(dwJobID) + "/" + name;
      // Tables are skipped where they are found because one is added behind its data file below.
      // That avoids listing them twice, and also lists a table that does not exist yet.
      if (AVER_IsMegaBlockSignatureFile(path.c_str())) continue;
      if (!AVER_AppendName(psList, path)) {
        ok = 0;
        break;
      }
      // The data file must come before its table: signing the data file creates a missing or
      // unreadable table, and only then can the table's own entry be signed. In a freshly signed
      // job the two entries carry the same value, since a data file is represented by its table's
      // file signature.
      if (AVER_IsMegaBlockDataFile(path.c_str()) && !AVER_AppendName(psList, AVER_TableOf(path.c_str()))) {
        ok = 0;
        break;
      }
    }
  }
  M_SemaphoreGive(MGR_hConfigurationFilesProtectionSemaphore);
  return ok;
}

static void AVER_FreeNameList(LIST_ENTRY* psList) {
  while (!IsListEmpty(psList))
    MEM_S_FreeChunk(&AVER_sFileNameNodeMemoryPool,
                    CONTAINING_RECORD(RemoveHeadList(psList), AVER_FILE_NAME_NODE_def, sLink));
}

// ---- path signatures -----------------------------------------------------------

int AVER_CalculateFileCRC(const char* pszPath, DWORD* pdwSignature, int iForSigning) {
  // Files other than megablock data are signed by their bytes alone, which includes the tables
  // when they appear as entries of their own.
  if (!AVER_IsMegaBlockDataFile(pszPath)) return AVER_CalculateRepositoryFileSignature(pszPath, pdwSignature);
  if (iForSigning) {
    // A table that cannot be read as a table is rebuilt from the data.
    auto t = std::make_unique<AVER_MEGABLOCK_SIGNATURES_INFORMATION_def>();
    // When signing, a stored table that passes its checks is used as it stands and the data is not
    // read. The data is read only on the rebuild path below.
    if (AVER_ReadMegaBlockSignatureFile(pszPath, t.get()) && AVER_CalculateMegaBlockFileCRC(pszPath, pdwSignature))
      return 1;
    return AVER_CreateMegaBlockFileCRCFromScratch(pszPath) && AVER_CalculateMegaBlockFileCRC(pszPath, pdwSignature);
  }
  // When comparing, the data is always read again, and the result is set against the stored table
  // before that table's file signature is returned.
  auto rebuilt = std::make_unique<AVER_MEGABLOCK_SIGNATURES_INFORMATION_def>();
  auto stored = std::make_unique<AVER_MEGABLOCK_SIGNATURES_INFORMATION_def>();
  if (!AVER_CalculateMegaBlockSignatures(pszPath, rebuilt.get()) || !AVER_ReadMegaBlockSignatureFile(pszPath, stored.get()))
    return 0;
  // Only the signatures are compared. The other fields already agree: the rebuilt table takes its
  // numbers from the path, and the stored one was checked against the same path and end mark.
  if (memcmp(rebuilt->adwSignatures, stored->adwSignatures, sizeof rebuilt->adwSignatures) != 0) {
    *pdwSignature = AVER_INVALID_SIGNATURE;
    // A difference is reported as success with AVER_INVALID_SIGNATURE, which keeps it apart from a
    // file that could not be read. AVER_VerifyJobSignatureData then finds it unequal to the listed
    // value.
    return 1;
  }
  // The table agrees with the data, but its file signature must still be returned so the caller
  // can check it against the value listed at signing.
  return AVER_CalculateMegaBlockFileCRC(pszPath, pdwSignature);
}

// ---- the job signature file ------------------------------------------------------

static std::string AVER_SignatureFilePath(DWORD dwJobID) {
  return "JOB" + std::to_string(dwJobID) + "/" + AVER_JOB_SIGNATURE_FILE_NAME;
}

// The header needs dwNumberOfFilesInJob to equal the length of the list, as the reader refuses a
// file whose count and entries disagree. The buffer is the caller's to free after a return of 1.
int AVER_ComposeJobSignatureText(AVER_SIGNATURE_FILE_DATA_def* d, DWORD dwTime, CONF_BUFFER_def* b) {
  // The size is reckoned in advance. An entry's value is its path plus 15 characters (two
  // brackets, a tab and "[0x%08x]" with 12) and its subject has at most 16, so 48 leaves 17 for
  // what the writer adds around them. The 1024 is for the header.
  size_t size = 1024;
  for (LIST_ENTRY* e = d->sList.Flink; e != &d->sList; e = e->Flink)
    size += strlen(CONTAINING_RECORD(e, AVER_SIGNATURE_FILE_NODE_def, sLink)->szPath) + 48;
  b->pData = static_cast<char*>(malloc(size));
  b->dwUsed = 0;
  b->iPosition = 0;
  b->dwSize = static_cast<DWORD>(size);
  if (!b->pData) return 0;
  char value[AVER_PATH_SIZE + 32], subject[32];
  snprintf(value, sizeof value, "%d", static_cast<int>(d->dwJobID));
  CONF_S_WriteStringBuffer(b, AVER_HEADER_TITLE, AVER_JOB_ID_SUBJECT, value);
  snprintf(value, sizeof value, "%d", static_cast<int>(dwTime));
  CONF_S_WriteStringBuffer(b, AVER_HEADER_TITLE, AVER_LAST_UPDATED_SUBJECT, value);
  snprintf(value, sizeof value, "%d", static_cast<int>(d->dwNumberOfFilesInJob));
  CONF_S_WriteStringBuffer(b, AVER_HEADER_TITLE, AVER_NUMBER_OF_SIGNATURES_SUBJECT, value);
  int i = 0;
  for (LIST_ENTRY* e = d->sList.Flink; e != &d->sList; e = e->Flink) {
    auto* n = CONTAINING_RECORD(e, AVER_SIGNATURE_FILE_NODE_def, sLink);
    // Entries are numbered from 1 without gaps, and AVER_ReadJobSignatureText looks them up by
    // exactly these subjects.
    snprintf(subject, sizeof subject, "File[%d]", ++i);
    snprintf(value, sizeof value, "[%s]\t[0x%08x]", n->szPath, static_cast<unsigned>(n->dwSignature));
    CONF_S_WriteStringBuffer(b, AVER_SIGNATURES_TITLE, subject, value);
  }
  return 1;
}

int AVER_WriteJobSignatureFile(AVER_SIGNATURE_FILE_DATA_def* d) {
  const std::string path = AVER_SignatureFilePath(d->dwJobID);
  CONF_BUFFER_def b = {};
  // UTC seconds, without the local offset that AVER_CreateJobSignatures adds for the history
  // record. The reader only requires the value to be non-zero.
  const DWORD now = static_cast<DWORD>(DATE_S_GetNowInMilisecs() / 1000);
  int ok = AVER_ComposeJobSignatureText(d, now, &b);
  // A failed composition also ends up with h at -1 and shares the exit below, where freeing a null
  // pointer is harmless.
  int h = ok ? CONF_S_OpenFileInRepository(path.c_str(), CONF_OPEN_ALWAYS) : -1;
  if (h == -1) {
    EVENT_LOG_TRACE(14, JOB, "AVER_WriteJobSignatureFile: Can't CONF_S_OpenFileInRepository on job [%d] \n",
                    static_cast<int>(d->dwJobID));
    free(b.pData);
    return 0;
  }
  // The whole text in one step: each value written through the engine would
  // rewrite the whole file.
  ok = CONF_IO_Replace(h, b.pData, b.dwUsed);
  if (!ok)
    EVENT_LOG_TRACE(14, JOB, "AVER_WriteJobSignatureFile: Can't write file of job [%d] \n", static_cast<int>(d->dwJobID));
  CONF_S_CloseFileInRepository(h, 0);
  HANDLE_MGR_CloseByName(path.c_str());
  free(b.pData);
  return ok;
}

// A missing, empty or non-numeric value becomes 0. The reader refuses 0 for the count and for the
// update time, so absence needs no separate report.
static DWORD AVER_ReadHeaderNumber(CONF_BUFFER_def* b, const char* pszSubject) {
  char value[255];
  DWORD len = sizeof value;
  if (CONF_S_ReadStringBuffer(b, AVER_HEADER_TITLE, pszSubject, value, &len) != 1 || !value[0]) return 0;
  return static_cast<DWORD>(strtoul(value, nullptr, 10));
}

// One "[path]\t[0x%x]" value into the node; false for a value of another form.
static bool AVER_ParseSignatureValue(const char* pszValue, AVER_SIGNATURE_FILE_NODE_def* n) {
  const char* tab = strchr(pszValue, '\t');
  // The order of the tests matters: once the first character is known to be '[', a tab found lies
  // at index 1 or later, so tab[-1] stays inside the string.
  if (pszValue[0] != '[' || !tab || tab == pszValue + 1 || tab[-1] != ']') return false;
  // For "[JOB7/a.txt]", a tab and "[0x0000001f]", the tab is at index 12 and the length is 12 - 1
  // - 1 = 10, the path without its brackets. The digits start at tab + 4, behind "[0x", and give
  // 31.
  const size_t len = static_cast<size_t>(tab - 1 - (pszValue + 1));
  // An overlong path is refused, not cut, since a shortened path would name a different file.
  if (len >= sizeof n->szPath) return false;
  memcpy(n->szPath, pszValue + 1, len);
  n->szPath[len] = 0;
  unsigned sig = 0;
  if (strncmp(tab + 1, "[0x", 3) != 0 || sscanf(tab + 4, "%x", &sig) != 1) return false;
  n->dwSignature = sig;
  return true;
}

// Reads the entries first and judges the header afterwards. After a return of 0 the list may hold
// the nodes read so far, and the caller returns them to the pool, as AVER_CompareJobSignatures
// does.
int AVER_ReadJobSignatureText(CONF_BUFFER_def* b, DWORD dwJobID, AVER_SIGNATURE_FILE_DATA_def* d) {
  InitializeHeadList(&d->sList);
  d->dwJobID = dwJobID;
  d->dwNumberOfFilesInJob = 0;
  if (!AVER_S_InitSignaturePools()) return 0;
  const DWORD fileJob = AVER_ReadHeaderNumber(b, AVER_JOB_ID_SUBJECT);
  const DWORD updated = AVER_ReadHeaderNumber(b, AVER_LAST_UPDATED_SUBJECT);
  const DWORD count = AVER_ReadHeaderNumber(b, AVER_NUMBER_OF_SIGNATURES_SUBJECT);
  DWORD read = 0;
  char value[AVER_PATH_SIZE + 64], subject[32];
  // A count larger than the text could hold stops at the first missing entry.
  for (DWORD i = 1; i <= count; ++i) {
    snprintf(subject, sizeof subject, "File[%u]", static_cast<unsigned>(i));
    DWORD len = sizeof value;
    if (CONF_S_ReadStringBuffer(b, AVER_SIGNATURES_TITLE, subject, value, &len) != 1 || !value[0]) break;
    auto* n = static_cast<AVER_SIGNATURE_FILE_NODE_def*>(MEM_S_GetChunk(&AVER_sSignatureFileNodeMemoryPool));
    if (!n) break;
    if (!AVER_ParseSignatureValue(value, n)) {
      // An entry of no known form cannot be compared: the file is refused.
      MEM_S_FreeChunk(&AVER_sSignatureFileNodeMemoryPool, n);
      break;
    }
    InsertTailList(&d->sList, &n->sLink);
    ++read;
  }
  d->dwNumberOfFilesInJob = count;
  // The number read must equal the number announced. With a count of 5 and no "File[3]", the loop
  // stops after 2 entries and the file is refused. A count of 0 is refused as well, so an empty
  // list cannot pass as a valid job.
  if (count < 1 || read != count) {
    EVENT_LOG_TRACE(14, JOB,
                    "AVER_ReadJobSignatureFile: Sorry number of signatures in job [%d] is [%d] and not [%d] as written "
                    "in the dwNumberOfFilesInJob\n",
                    static_cast<int>(dwJobID), static_cast<int>(read), static_cast<int>(count));
    return 0;
  }
  // Refuses a signature file that was written for another job, even if its entries are complete.
  if (fileJob != dwJobID) {
    EVENT_LOG_TRACE(14, JOB, "AVER_ReadJobSignatureFile: Sorry jobID is [%d] and not [%d] as written in the file \n",
                    static_cast<int>(dwJobID), static_cast<int>(fileJob));
    return 0;
  }
  if (!updated) {
    EVENT_LOG_TRACE(14, JOB, "AVER_ReadJobSignatureFile: Sorry dwInFileLastUpdatedOn is zero \n");
    return 0;
  }
  return 1;
}

int AVER_ReadJobSignatureFile(DWORD dwJobID, AVER_SIGNATURE_FILE_DATA_def* d) {
  // The list is initialised before the file is opened, so the caller may free it after any return,
  // including the early ones.
  InitializeHeadList(&d->sList);
  d->dwJobID = dwJobID;
  d->dwNumberOfFilesInJob = 0;
  const std::string path = AVER_SignatureFilePath(dwJobID);
  int h = CONF_S_OpenFileInRepository(path.c_str(), CONF_OPEN_EXISTING);
  if (h == -1) {
    EVENT_LOG_TRACE(14, JOB, "AVER_ReadJobSignatureFile: Can't CONF_S_OpenFileInRepository on job [%d] \n",
                    static_cast<int>(dwJobID));
    HANDLE_MGR_CloseByName(path.c_str());
    return 0;
  }
  // The text is read whole and its values looked up in memory.
  const LONGLONG length = HANDLE_MGR_filelength(h);
  std::string text;
  // A negative length means it could not be determined. The upper limit is tested before the text
  // is allocated and also keeps the length within the int that the read count is compared with.
  int ok = length >= 0 && length <= kMaxSignatureFileBytes;
  if (ok) {
    text.resize(static_cast<size_t>(length));
    ok = HANDLE_MGR_lseek(h, 0, 0) == 0 &&
         (length == 0 || HANDLE_MGR_read(h, text.data(), static_cast<unsigned>(length)) == static_cast<int>(length));
  }
  CONF_S_CloseFileInRepository(h, 0);
  HANDLE_MGR_CloseByName(path.c_str());
  if (!ok) {
    EVENT_LOG_TRACE(14, JOB, "AVER_ReadJobSignatureFile: Can't read the file of job [%d] \n", static_cast<int>(dwJobID));
    return 0;
  }
  // The buffer points into text and does not own it, so text must outlive the parsing. The nodes
  // copy their paths and may be kept afterwards.
  CONF_BUFFER_def b = {text.data(), static_cast<DWORD>(text.size()), 0, static_cast<DWORD>(text.size())};
  return AVER_ReadJobSignatureText(&b, dwJobID, d);
}

int AVER_FreeSignatureFileNodesList(LIST_ENTRY* psList) {
  // Each node is unlinked before it is freed, and the head ends as an empty list, so calling this
  // again on the same list does nothing.
  while (!IsListEmpty(psList))
    MEM_S_FreeChunk(&AVER_sSignatureFileNodeMemoryPool,
                    CONTAINING_RECORD(RemoveHeadList(psList), AVER_SIGNATURE_FILE_NODE_def, sLink));
  return 1;
}

int AVER_CalculateJobSignatureFileCRC(DWORD dwJobID, DWORD* pdwSignature, int) {
  return AVER_CalculateRepositoryFileSignature(AVER_SignatureFilePath(dwJobID).c_str(), pdwSignature);
}

// Stops at the first entry that fails. A file that cannot be read counts as invalid just like one
// whose signature differs; the two differ only in the trace.
int AVER_VerifyJobSignatureData(AVER_SIGNATURE_FILE_DATA_def* d) {
  for (LIST_ENTRY* e = d->sList.Flink; e != &d->sList; e = e->Flink) {
    auto* n = CONTAINING_RECORD(e, AVER_SIGNATURE_FILE_NODE_def, sLink);
    DWORD now = 0;
    if (!AVER_CalculateFileCRC(n->szPath, &now, 0)) {
      EVENT_LOG_TRACE(14, JOB, "AVER_VerifyJobSignatureData: can't AVER_CalculateFileCRC for file [%s] \n", n->szPath);
      return 0;
    }
    if (now != n->dwSignature) {
      EVENT_LOG_TRACE(14, JOB, "AVER_VerifyJobSignatureData: File [%s] CRC [%d] is diffrent from calculated one [%d] \n",
                      n->szPath, static_cast<int>(n->dwSignature), static_cast<int>(now));
      return 0;
    }
  }
  return 1;
}

// Checks in two stages: first the signature file itself against the value kept in the history
// record, then the files it lists. The list is consulted only when its own signature agrees, and
// this saves reading the job's data when it does not.
int AVER_CompareJobSignatures(DWORD dwJobID, DWORD dwStoredSignature, DWORD* pdwSignature) {
  DWORD signature = 0;
  if (!AVER_CalculateJobSignatureFileCRC(dwJobID, &signature, 0)) signature = AVER_INVALID_SIGNATURE;
  *pdwSignature = signature;
  if (signature != dwStoredSignature) return 0;
  AVER_SIGNATURE_FILE_DATA_def d;
  int valid = AVER_ReadJobSignatureFile(dwJobID, &d);
  if (!valid)
    EVENT_LOG_TRACE(14, JOB, "AVER_VerifyJobSignatures: can't AVER_ReadJobSignatureFile for job [%d]\n",
                    static_cast<int>(dwJobID));
  else
    valid = AVER_VerifyJobSignatureData(&d);
  // Needed after a failed read too, as the entries parsed before the failure are still in the
  // list.
  AVER_FreeSignatureFileNodesList(&d.sList);
  return valid;
}

// Stops at the first location where the deletion succeeds, so a file of the same name on a later
// location stays. The result does not tell whether anything was deleted.
int AVER_DeleteFileInRepository(const char* pszPath) {
  M_SemaphoreTake(MGR_hConfigurationFilesProtectionSemaphore);
  for (const char* root = REP_FSI_S_GetNextRepositoryLocation(nullptr); root;
       root = REP_FSI_S_GetNextRepositoryLocation(root)) {
    const std::string full = std::string(root) + pszPath;
    if (WIN_Delete(full.c_str())) break;
  }
  M_SemaphoreGive(MGR_hConfigurationFilesProtectionSemaphore);
  return 1;
}

// ---- signing -------------------------------------------------------------------

int AVER_CreateJobSignatures(DWORD dwJobID) {
  const int job = static_cast<int>(dwJobID);
  EVENT_LOG_TRACE(14, JOB, "AVER_CreateJobSignatures: Creating verification of job [%d] started\n", job);
  const std::string path = AVER_SignatureFilePath(dwJobID);
  // Closed by name before the deletion, because Windows does not normally delete a file that is
  // still open elsewhere. It is deleted before the listing because its name is not among those
  // skipped there, and the old file would become an entry of the new one.
  HANDLE_MGR_CloseByName(path.c_str());
  AVER_DeleteFileInRepository(path.c_str());
  LIST_ENTRY names;
  if (!AVER_GetListOfFilesOfJob(dwJobID, &names)) {
    AVER_FreeNameList(&names);
    EVENT_LOG_TRACE(14, JOB, "AVER_CreateJobSignatures: can't AVER_GetListOfFilesOfJob for job [%d]\n", job);
    return 0;
  }
  AVER_SIGNATURE_FILE_DATA_def d;
  InitializeHeadList(&d.sList);
  d.dwJobID = dwJobID;
  d.dwNumberOfFilesInJob = 0;
  int ok = 1;
  // Each name leaves the list as it is handled and is freed at the end of the pass, whatever the
  // outcome. Names not reached after a failure are freed behind the loop.
  while (ok && !IsListEmpty(&names)) {
    auto* name = CONTAINING_RECORD(RemoveHeadList(&names), AVER_FILE_NAME_NODE_def, sLink);
    DWORD signature = 0;
    auto* n = static_cast<AVER_SIGNATURE_FILE_NODE_def*>(MEM_S_GetChunk(&AVER_sSignatureFileNodeMemoryPool));
    if (!n) {
      EVENT_LOG_TRACE(14, JOB, "AVER_CreateJobSignatures: Can't allocate psSignatureFileNode\n");
      ok = 0;
    } else if (!AVER_CalculateFileCRC(name->szPath, &signature, 1)) {
      EVENT_LOG_TRACE(14, JOB, "AVER_CreateJobSignatures: can't AVER_CalculateFileCRC for file [%s]\n", name->szPath);
      MEM_S_FreeChunk(&AVER_sSignatureFileNodeMemoryPool, n);
      ok = 0;
    } else {
      snprintf(n->szPath, sizeof n->szPath, "%s", name->szPath);
      n->dwSignature = signature;
      InsertTailList(&d.sList, &n->sLink);
      // Counted together with the insertion, so the number in the header agrees with the entries
      // that follow it.
      ++d.dwNumberOfFilesInJob;
    }
    MEM_S_FreeChunk(&AVER_sFileNameNodeMemoryPool, name);
  }
  AVER_FreeNameList(&names);
  if (ok && !AVER_WriteJobSignatureFile(&d)) {
    EVENT_LOG_TRACE(14, JOB, "AVER_CreateJobSignatures: can't AVER_WriteJobSignatureFile for job [%d]\n", job);
    ok = 0;
  }
  AVER_FreeSignatureFileNodesList(&d.sList);
  DWORD signature = 0;
  // Taken from the file just written and not from the text in memory, so it covers the bytes that
  // a later comparison will read.
  if (ok && !AVER_CalculateJobSignatureFileCRC(dwJobID, &signature, 0)) {
    EVENT_LOG_TRACE(14, JOB, "AVER_CreateJobSignatures: can't AVER_CalculateJobSignatureFileCRC for job [%d]\n", job);
    ok = 0;
  }
  const DWORD local = static_cast<DWORD>(DATE_S_GetNowInMilisecs() / 1000 + DATE_ulLocalTimeZoneInSec.load());
  // The properties come last. If an earlier step fails, the stored time, status and signature are
  // not touched by this call.
  if (ok && !AVER_WriteVerificationInformationToHistory(dwJobID, local, 1, signature)) {
    EVENT_LOG_TRACE(14, JOB, "AVER_CreateJobSignatures: can't AVER_WriteVerificationInformationToHistory for job [%d]\n",
                    job);
    ok = 0;
  }
  EVENT_LOG_TRACE(14, JOB, "AVER_CreateJobSignatures: Creating verification of job [%d] ended \n", job);
  return ok;
}

// ---- the verification properties ---------------------------------------------------

static int AVER_WriteVerificationInformationToInProgress(JOB_RECORD_def* j, DWORD dwTime, DWORD dwStatus,
                                                         DWORD dwSignature) {
  // Taken while the caller holds the job queue semaphore. Code that needs both must take them in
  // this order, or two threads can block each other.
  M_SemaphoreTake(MGR_hConfigurationFilesProtectionSemaphore);
  int h = CONF_S_OpenFile(szMGRInprogress, CONF_OPEN_ALWAYS, 1);
  if (h == -1) {
    M_SemaphoreGive(MGR_hConfigurationFilesProtectionSemaphore);
    EVENT_LOG_TRACE(14, JOB, "AVER_WriteVerificationInformationToHistory: Can't CONF_S_OpenFile for file [%s]\n",
                    szMGRInprogress);
    return 0;
  }
  const std::string title = "JOB" + std::to_string(j->Id);
  char value[32];
  // Reading back uses the format "0x%x", so the prefix has to stay.
  snprintf(value, sizeof value, "0x%08x", static_cast<unsigned>(dwSignature));
  CONF_S_WriteString(h, title.c_str(), AVER_VERIFICATION_SIGNATURE_KEY, value);
  snprintf(value, sizeof value, "%d", static_cast<int>(dwTime));
  CONF_S_WriteString(h, title.c_str(), AVER_LAST_VERIFICATION_TIME_KEY, value);
  snprintf(value, sizeof value, "%d", static_cast<int>(dwStatus));
  CONF_S_WriteString(h, title.c_str(), AVER_VERIFICATION_STATUS_KEY, value);
  CONF_S_CloseFile(h);
  // The record in memory is brought into line with the file while both semaphores are held, so
  // code that takes either of them does not see one updated without the other.
  j->sDataMoverB.dwVerificationSignature = dwSignature;
  j->sDataMoverB.dwLastVerificationTime = dwTime;
  j->sDataMoverB.dwVerificationStatus = dwStatus;
  MGR_S_RedundantConfigurationFile(szMGRInprogress, 1);
  M_SemaphoreGive(MGR_hConfigurationFilesProtectionSemaphore);
  return 1;
}

static int AVER_WriteVerificationInformationToHistory_QVDB(DWORD dwJobID, DWORD dwTime, DWORD dwStatus,
                                                           DWORD dwSignature) {
  // Sets the three properties under the job's lock and commits them together. A property that
  // could not be set is traced, while the result depends on the commit and the unlock.
  void* db = QVDB_ACCESS_pvHistoryDB;
  if (!QVDB_ACCESS_S_LockJob(db, dwJobID)) return 0;
  char value[32];
  snprintf(value, sizeof value, "0x%08x", static_cast<unsigned>(dwSignature));
  if (!QVDB_ACCESS_S_SetRecordProperty(db, dwJobID, AVER_VERIFICATION_SIGNATURE_KEY, value))
    EVENT_LOG_TRACE(14, JOB, "AVER_WriteVerificationInformationToHistory_QVDB: Failed setting [%s] Job [%d]\n",
                    AVER_VERIFICATION_SIGNATURE_KEY, static_cast<int>(dwJobID));
  snprintf(value, sizeof value, "%d", static_cast<int>(dwTime));
  if (!QVDB_ACCESS_S_SetRecordProperty(db, dwJobID, AVER_LAST_VERIFICATION_TIME_KEY, value))
    EVENT_LOG_TRACE(14, JOB, "AVER_WriteVerificationInformationToHistory_QVDB: Failed setting [%s] Job [%d]\n",
                    AVER_LAST_VERIFICATION_TIME_KEY, static_cast<int>(dwJobID));
  snprintf(value, sizeof value, "%d", static_cast<int>(dwStatus));
  if (!QVDB_ACCESS_S_SetRecordProperty(db, dwJobID, AVER_VERIFICATION_STATUS_KEY, value))
    EVENT_LOG_TRACE(14, JOB, "AVER_WriteVerificationInformationToHistory_QVDB: Failed setting [%s] Job [%d]\n",
                    AVER_VERIFICATION_STATUS_KEY, static_cast<int>(dwJobID));
  const int committed = QVDB_ACCESS_S_CommitJob(db, dwJobID);
  // The unlock runs whether or not the commit succeeded, so a failed commit does not leave the job
  // locked.
  const int unlocked = QVDB_ACCESS_S_UnLockJob(db, dwJobID);
  if (!committed || !unlocked) {
    EVENT_LOG_TRACE(14, JOB,
                    "AVER_WriteVerificationInformationToHistory_QVDB: Failed QVDB_ACCESS_S_CommitJob Job [%d], commited "
                    "[%d], unlocked [%d]\n",
                    static_cast<int>(dwJobID), committed, unlocked);
    return 0;
  }
  // Reached only after the job's own commit and unlock have succeeded, so the history record file
  // is written after the new values are in the database.
  QVDB_ACCESS_S_Commit(db, 1);
  JOB_S_WriteJobHistoryRecordFile(dwJobID);
  return 1;
}

int AVER_WriteVerificationInformationToHistory(DWORD dwJobID, DWORD dwTime, DWORD dwStatus, DWORD dwSignature) {
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  JOB_RECORD_def* j = JOB_S_GetActiveJobByID(dwJobID);
  // -1 stands for "not active", as the in-progress writer returns only 0 or 1. A failed write for
  // an active job is therefore returned as 0 and does not fall through to the history record.
  int r = -1;
  if (j) r = AVER_WriteVerificationInformationToInProgress(j, dwTime, dwStatus, dwSignature);
  // Held until the writer is done with the record it was given, and released before the database
  // is used.
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  if (r != -1) return r;
  return AVER_WriteVerificationInformationToHistory_QVDB(dwJobID, dwTime, dwStatus, dwSignature);
}

int AVER_S_ReadVerificationInformationFromHistory(DWORD dwJobID, DWORD* pdwTime, DWORD* pdwStatus,
                                                  DWORD* pdwSignature, int) {
  // The outputs are written only after the job was locked; if the lock fails they keep their
  // former contents.
  if (!pdwTime || !pdwStatus || !pdwSignature) {
    EVENT_LOG_TRACE(14, JOB, "AVER_S_ReadVerificationInformationFromHistory: Input parameters are NULL pointers \n");
    return 0;
  }
  void* db = QVDB_ACCESS_pvHistoryDB;
  if (!QVDB_ACCESS_S_LockJob(db, dwJobID)) {
    EVENT_LOG_TRACE(14, JOB, "AVER_S_ReadVerificationInformationFromHistory: Failed QVDB_ACCESS_S_LockJob Job [%d]\n",
                    static_cast<int>(dwJobID));
    return 0;
  }
  auto read = [&](const char* key, const char* format) {
    char value[255] = {};
    DWORD len = sizeof value;
    unsigned out = 0;
    // A missing or empty property, or text that does not fit the format, leaves out at 0. For
    // example, "0x0000001f" read with "0x%x" gives 31.
    if (QVDB_ACCESS_S_GetRecordProperty(db, dwJobID, key, value, &len) == 1 && value[0]) sscanf(value, format, &out);
    return static_cast<DWORD>(out);
  };
  *pdwSignature = read(AVER_VERIFICATION_SIGNATURE_KEY, "0x%x");
  *pdwTime = read(AVER_LAST_VERIFICATION_TIME_KEY, "%u");
  *pdwStatus = read(AVER_VERIFICATION_STATUS_KEY, "%u");
  // The three values are already stored at this point, but a failed unlock still makes the call
  // return 0.
  if (!QVDB_ACCESS_S_UnLockJob(db, dwJobID)) {
    EVENT_LOG_TRACE(14, JOB, "AVER_S_ReadVerificationInformationFromHistory: Failed QVDB_ACCESS_S_UnLockJob Job [%d]\n",
                    static_cast<int>(dwJobID));
    return 0;
  }
  return 1;
}
