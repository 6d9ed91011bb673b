// The portable layer's own small log, "mlLog.txt", apart from the trace log:
// conversion failures of the ml_ wrappers and a few system failures worth
// recording. Until it is opened, entries are only announced on the console.
#pragma once

#include <cstdio>

// Constants
#define ML_LOG_FILE_NAME "mlLog.txt"
#define ML_LOG_PATH_SIZE 520
#define ML_LOG_MESSAGE_SIZE 2048

// Globals: the open stream (null: no log; the marker while opening).
extern FILE* g_pFileLogger;

// Opens the log in the folder (UTF-8 path). 1 on success, 0 on any failure
// (also when it is already open).
int ml_LoggerInit(const char* pszFolder);
// Writes one entry; keeps the thread's last error.
void ml_Logger(const char* pszFormat, ...) __attribute__((format(printf, 1, 2)));
// Closes the log so that a later ml_LoggerInit may open another one (tests,
// clean exit).
void ml_LoggerClose(void);
