// Verification of stored jobs: the 32-bit signature of a block of memory,
// the megablock signature tables "JOB%d/MBLK%0.4x.SIG", the job signature
// file "JOB%d/JOBSignatures.txt", the signing of a completed job and the
// comparison of a signed job with its current files, and the three
// verification properties kept in the job's history record.
//
// Every stored 16 KB block is signed with AVER_S_CalculateMemoryBlockCRC by
// the data mover, so the tables it writes and the tables rebuilt here agree
// bit for bit. Signing and comparing run on the verification thread; the
// reading of the properties is also called from the administrative clients.
#pragma once

#include "foundation/List.h"
#include "foundation/MemPool.h"
#include "platform/WinTypes.h"

struct AVER_MEGABLOCK_SIGNATURES_INFORMATION_def;

// Constants
#define AVER_PATH_SIZE 520
#define AVER_INVALID_SIGNATURE 0xDEADDEADu
#define AVER_JOB_SIGNATURE_FILE_NAME "JOBSignatures.txt"
#define AVER_HEADER_TITLE "Header"
#define AVER_SIGNATURES_TITLE "Signatures"
#define AVER_JOB_ID_SUBJECT "JOB ID"
#define AVER_LAST_UPDATED_SUBJECT "Last Updated On"
#define AVER_NUMBER_OF_SIGNATURES_SUBJECT "Number Of Signatures"
#define AVER_VERIFICATION_SIGNATURE_KEY "Verification signature"
#define AVER_LAST_VERIFICATION_TIME_KEY "Last Verification time"
#define AVER_VERIFICATION_STATUS_KEY "Verification status"
// Bytes of a whole table file.
#define AVER_MEGABLOCK_SIGNATURE_FILE_SIZE 32780u
// Pieces of a file read at once; the value does not depend on it.
#define AVER_FILE_READ_SIZE (256u * 1024u)

// Records
// One entry of a job signature file in memory.
struct AVER_SIGNATURE_FILE_NODE_def {
  LIST_ENTRY sLink;
  char szPath[AVER_PATH_SIZE];  // job-relative, "JOB%d/%s"
  DWORD dwSignature;
};

// One listed path of a job folder.
struct AVER_FILE_NAME_NODE_def {
  LIST_ENTRY sLink;
  char szPath[AVER_PATH_SIZE];
};

// A job signature file in memory: its entries in file order.
struct AVER_SIGNATURE_FILE_DATA_def {
  LIST_ENTRY sList;  // of AVER_SIGNATURE_FILE_NODE_def
  DWORD dwJobID;
  DWORD dwNumberOfFilesInJob;
};

// Globals
extern MEM_POOL_def AVER_sSignatureFileNodeMemoryPool;
extern MEM_POOL_def AVER_sFileNameNodeMemoryPool;

// Operations: signatures
// The signature of dwLength bytes: the CRC-32 register run from 0xFFFFFFFF
// without a final complement (the complement of the standard CRC-32; "abc"
// gives 0xCADBBE3D, no bytes 0xFFFFFFFF). Pure and re-entrant.
DWORD AVER_S_CalculateMemoryBlockCRC(const void* pData, int iLength);
// Creates the two node pools once (the verification start-up does it); 1/0.
int AVER_S_InitSignaturePools(void);

// Operations: the verification properties of a job
// 1 with the three values (0 for a missing or empty property), 0 on failure;
// always from the history record.
int AVER_S_ReadVerificationInformationFromHistory(DWORD dwJobID, DWORD* pdwLastVerificationTime, DWORD* pdwStatus,
                                                  DWORD* pdwSignature, int iIgnored);
// Stores them: the in-progress file and the job's record while it is active,
// the history record otherwise; 1/0.
int AVER_WriteVerificationInformationToHistory(DWORD dwJobID, DWORD dwTime, DWORD dwStatus, DWORD dwSignature);

// Operations: signing and comparing
// Signs a job: its signature file afresh and its properties (now, valid, the
// file's signature); 1/0.
int AVER_CreateJobSignatures(DWORD dwJobID);
// The file signature of the job's signature file; 0 when it cannot be taken.
int AVER_CalculateJobSignatureFileCRC(DWORD dwJobID, DWORD* pdwSignature, int iUnused);
// Reads the job's signature file into psData (its list initialised here); 1
// only when every counted entry was read, the job matches and the time is set.
int AVER_ReadJobSignatureFile(DWORD dwJobID, AVER_SIGNATURE_FILE_DATA_def* psData);
// 1 when every entry's current signature equals the listed one.
int AVER_VerifyJobSignatureData(AVER_SIGNATURE_FILE_DATA_def* psData);
// Returns every node of the list to its pool; 1.
int AVER_FreeSignatureFileNodesList(LIST_ENTRY* psList);
// The whole comparison of a signed job whose stored signature is
// dwStoredSignature: 1 valid, 0 invalid; *pdwSignature the job signature
// file's current signature (AVER_INVALID_SIGNATURE when it cannot be taken).
int AVER_CompareJobSignatures(DWORD dwJobID, DWORD dwStoredSignature, DWORD* pdwSignature);

// Internal steps, open to tests and the fuzz target
// The listed paths of a job (every location holding its folder), a data file
// followed by its table file; 1/0. psList receives AVER_FILE_NAME_NODE_def.
int AVER_GetListOfFilesOfJob(DWORD dwJobID, LIST_ENTRY* psList);
// 1 when a job-relative path names a megablock data (table) file.
int AVER_IsMegaBlockDataFile(const char* pszPath);
int AVER_IsMegaBlockSignatureFile(const char* pszPath);
// The signature of a listed path, for signing (iForSigning 1) or comparing.
int AVER_CalculateFileCRC(const char* pszPath, DWORD* pdwSignature, int iForSigning);
// The file signature of a repository file (read from its start); 1/0.
int AVER_CalculateRepositoryFileSignature(const char* pszPath, DWORD* pdwSignature);
// The file signature of a data file's table file; 1/0.
int AVER_CalculateMegaBlockFileCRC(const char* pszDataPath, DWORD* pdwSignature);
// Rebuilds the table of a data file from its data; 1/0.
int AVER_CalculateMegaBlockSignatures(const char* pszDataPath, AVER_MEGABLOCK_SIGNATURES_INFORMATION_def* psTable);
// Reads the stored table of a data file; 1/0 (wrong size, job, megablock or
// end marker: 0).
int AVER_ReadMegaBlockSignatureFile(const char* pszDataPath, AVER_MEGABLOCK_SIGNATURES_INFORMATION_def* psTable);
// The checks of a table's bytes as read (size, numbers, end marker); 1/0.
int AVER_CheckMegaBlockSignatureBytes(const void* pBytes, DWORD dwLength, DWORD dwJobID, DWORD dwMegaBlock);
// Writes a table to "JOB%d/MBLK%0.4x.SIG" (end marker set); 1/0.
int AVER_WriteMegaBlockSignatureFile(AVER_MEGABLOCK_SIGNATURES_INFORMATION_def* psTable);
// Rebuild and write; 1/0.
int AVER_CreateMegaBlockFileCRCFromScratch(const char* pszDataPath);
// Writes the job signature file of the data in one step; 1/0.
int AVER_WriteJobSignatureFile(AVER_SIGNATURE_FILE_DATA_def* psData);
// Composes the text of a job signature file in a buffer as the value-by-value
// writes would leave it; 1/0. The caller frees pBuffer->pData with free().
struct CONF_BUFFER_def;
int AVER_ComposeJobSignatureText(AVER_SIGNATURE_FILE_DATA_def* psData, DWORD dwTime, CONF_BUFFER_def* pBuffer);
// Parses the entries of a signature file's text as the reader does; 1/0 as
// AVER_ReadJobSignatureFile (psData's list filled from the node pool).
int AVER_ReadJobSignatureText(CONF_BUFFER_def* pBuffer, DWORD dwJobID, AVER_SIGNATURE_FILE_DATA_def* psData);
// Deletes a job-relative file on the first location that has it; 1 (also
// when none had it).
int AVER_DeleteFileInRepository(const char* pszPath);
