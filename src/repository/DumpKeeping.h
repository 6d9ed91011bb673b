// The crash dumps of start-up: the move of the dumps the data folder holds
// into the repository, kept in rotating slots of the state file. Called once
// by the service's start-up, after the repository and the manager's state
// file are ready; the state file is read and written under the
// configuration-files lock.
#pragma once

// Constants
// Crash dumps kept in the repository: slots "1" to MGR_dwMaxDumpsNumber
// ("%d,%d,%s": location ID, size, name) and the slot the next dump replaces,
// under one title of the state file.
#define DIR_SEARCH_DUMP_PATTERN "%s\\memory_dump*.dmp"
#define DIR_SEARCH_DUMP_TITLE "Dump Files"
#define DIR_SEARCH_DUMP_NEXT_DELETED "NextDeleted"

// Operations
// Moves the crash dumps of the data folder into the repository, keeping at
// most MGR_dwMaxDumpsNumber of them in rotating slots of the state file. A
// dump stays in the data folder until it was moved. Always 1.
int DIR_SEARCH_S_CopyDumpsToRepository(void);
