// The volume manager's update cycle: the rebuild of the volume database for
// one agent or for all (VM_S_Update), its counted suspension, and the binding
// of every volume to the file-system layer's volume table (FS.h).
//
// A rebuild holds VM_hInVMUpdateProtectionSemaphore from its start until it
// has published the database; a module that uses database records while a
// rebuild might start brackets that use with VM_S_SuspendUpdate and
// VM_S_ResumeUpdate (the first suspender takes the update lock, the last
// resume gives it back; both do nothing before start-up has completed).
// Lock order: suspension counter, update lock, database lock, list locks.
#pragma once

#include "foundation/DebugSemaphore.h"
#include "foundation/List.h"
#include "foundation/SharedFlag.h"
#include "platform/WinTypes.h"

#include <atomic>

// Constants
#define VM_ALL_AGENTS 0xFFFFFFFFu
#define VM_DUMP_BUFFER_SIZE 0x3F000
#define VM_SANITY_TEXTS 10
#define VM_SANITY_TEXT_SIZE 512

// Customer-log messages of the update cycle.
#define VM_MSG_TOO_MANY_VOLUMES 7546
#define VM_MSG_TOO_MANY_DISKS 7547

// Globals
// 1 while a rebuild runs: job creation, the scheduler and the agent interface wait.
extern Relaxed<DWORD> VM_flInUpdating;
// 1 when the database is connected and signed.
extern std::atomic<DWORD> VM_flDataBaseIsValid;
// Set when a repository location was added; the next rebuild spreads the
// configuration files.
extern std::atomic<DWORD> VM_flDelayedSpreadFilesInRepository;
// Held for a whole rebuild (VM_S_Update), and by the first suspender until the
// last resume, so that no rebuild runs while the updates are suspended.
extern M_SEMAPHORE_HANDLE_def* VM_hInVMUpdateProtectionSemaphore;
// Guards VM_flDataBaseIsValid and VM_flInUpdating; the mapping operations hold it
// while they read the database.
extern M_SEMAPHORE_HANDLE_def* VM_hDBProtectionSemaphore;
// Guards the suspend counter below; taken before VM_hInVMUpdateProtectionSemaphore.
extern M_SEMAPHORE_HANDLE_def* VM_hSuspendUpdateProtectionSemaphore;
extern DWORD VM_uiProtectionSemaphoreSuspendConter;  // guarded by VM_hSuspendUpdateProtectionSemaphore
extern LIST_ENTRY VM_sVolumesBaseList;
// Rebuilds completed since start (reports and tests).
extern std::atomic<DWORD> VM_dwRebuilds;
extern char MANAGER_DEFS_szSanityProblemString[VM_SANITY_TEXTS][VM_SANITY_TEXT_SIZE];
extern char MANAGER_DEFS_szSanityProblemRecoveryString[VM_SANITY_TEXTS][VM_SANITY_TEXT_SIZE];

// Operations: start-up
// Creates the locks (VM_S_Init calls it; a second call returns 1).
int VM_UPDATE_S_InitLocks(void);
// The start-up step "VMS Update": a rebuild of all disks; 1/0.
int VM_S_UpdateAllAtStartUp(void);

// Operations: the rebuild
// Rebuilds the database for one agent (its registry ID) or for all (-1); 1/0.
int VM_S_Update(DWORD dwAgentID);
// Brings the valid flags of the volume table in line with the database; 1.
int VM_S_ValidInvalidVolumes(void);

// Operations: suspension
// 1 when suspended (waits for a running rebuild), 0 before start-up has completed.
int VM_S_SuspendUpdate(void);
// As VM_S_SuspendUpdate, but 0 when a lock cannot be had within 10 ms.
int VM_S_SuspendUpdateNonBlocking(void);
// 1, or 0 before start-up has completed or without a suspension in force.
int VM_S_ResumeUpdate(void);
