// Job mounts and job scripts: the pre- and post-script of a snapshot job (a
// command file named after the job's volume, run on the server through the
// script launcher or on an agent through the agent interface), or, when the
// job's volume text names a snapshot kept in a vault, on a share or locally,
// the mount of that snapshot through the shell tool before the read and its
// dismount after it. The finish callback reads the script's reply and posts
// the reply command to the data mover, which then settles the job's volume
// and sub-type through the three "after pre-script" operations.
//
// Every command line is built from separate arguments, each quoted by the
// exact inverse of the launcher's split (PROC_S_ParseCommandLine), so a quote
// or a blank in a name never adds an argument. Passwords on the shell tool's
// command line are masked in every trace line.
#pragma once

#include "jobs/JobMountTypes.h"
#include "platform/WinTypes.h"

#include <string>
#include <vector>

struct JOB_RECORD_def;

// Constants
#define JOB_MOUNT_SCRIPT_TAG "LT_SCRIPT"
#define JOB_MOUNT_SHELL_TOOL "QuorvaneShell.exe"
#define JOB_MOUNT_DEFAULT_TIMEOUT 600
#define JOB_MOUNT_LAST_SNAPSHOT "last snapshot"
// Script results.
#define JOB_MOUNT_RESULT_OK 0
#define JOB_MOUNT_RESULT_NOT_FOUND 5
#define JOB_MOUNT_RESULT_OK_TOO 10
#define JOB_MOUNT_RESULT_NOT_STARTED 4
#define JOB_MOUNT_RESULT_NO_JOB 8
// Data-mover commands this module posts.
#define DM_EXECUTION_JOB_JOB_FINILIZE 0x101u
#define DM_EXECUTION_JOB_SNAPSHOT_RUN_PRE_SCRIPT_REPLY 0x205u
#define DM_EXECUTION_JOB_SNAPSHOT_RUN_POST_SCRIPT_REPLY 0x206u
// Job events.
#define JOB_MOUNT_EVENT_SAME_VOLUME 7028
#define JOB_MOUNT_EVENT_VOLUME_NOT_FOUND 7029
#define JOB_MOUNT_EVENT_SCRIPT_FAILED 7030
// Tries of the wait for a mounted volume, and the wait before each.
#define JOB_MOUNT_VOLUME_TRIES 5
#define JOB_MOUNT_VOLUME_WAIT_MS 15000

// Globals
// The wait before each volume-database update of the mounted-volume wait
// (tests shorten it).
extern DWORD JOB_MOUNT_dwVolumeWaitMs;

// Operations: start-up
// Creates the module's lock and pools; 1, or 0 (fatal).
int JOB_MOUNT_S_Init(void);
void JOB_MOUNT_S_Stop(void);

// Operations: texts
// Reads a volume text as a mount path: 1 when it names a snapshot to mount
// (mounted flag 1), else 0 (server and volume names may still be filled).
int JOB_MOUNT_S_ParseMountPath(const char* pszText, JOB_MOUNT_PATH_def* psPath);
// Decodes "(092)"-style escapes in place.
void JOB_MOUNT_RecreateIleagalChars(char* pszText);
// Replaces every run of \ / : * ? " < > | by one '_', in place.
void JOB_MOUNT_RemoveIlligalChar(char* pszText);
// The signature of the volume mounted under that target.
DWORD JOB_MOUNT_S_CalcSignature(const char* pszMountTarget);
// 1 with the mounted snapshot's volume signature; 0 for a block that is not a mount path.
int JOB_MOUNT_S_GetVolumeSignature(const JOB_MOUNT_PATH_def* psPath, DWORD* pdwSignature);
// Appends name and value, each zero-terminated, when both fit in the room;
// advances *ppszWrite and adds both lengths (zeros included) to *pdwLength.
int JOB_MOUNT_S_SetAttributeInString(char** ppszWrite, const char* pszName, const char* pszValue,
                                     DWORD* pdwLength, DWORD dwRoom);
// The parameter block of a job's script ("server_name", "policy_name",
// "volume_name", "last snapshot tag"); 1, or 0 when it does not fit.
int JOB_MOUNT_CreateScriptParameterString(const JOB_RECORD_def* psJob, char* pszOut, DWORD dwRoom,
                                          DWORD* pdwLength);
// The script's command: "scripts/pre_<volume>.cmd" for an agent, the quoted
// full path for the server. 0 for a volume name that is empty or holds "..".
int JOB_MOUNT_CreateScriptPath(const JOB_RECORD_def* psJob, int flPre, int flOnAgent, std::string* psOut);
// Reads a script's reply into the job's mount information; 1, 0 for a null
// reply with a length.
int JOB_MOUNT_ParseResultString(JOB_MOUNT_INFO_def* psInfo, const char* pbReply, DWORD dwLength);
// One argument quoted so that PROC_S_ParseCommandLine gives it back unchanged.
std::string JOB_MOUNT_QuoteArgument(const std::string& sArgument);
// Joins a program and its arguments into one launcher command.
std::string JOB_MOUNT_JoinCommandLine(const std::vector<std::string>& argv);
// The shell tool's arguments: mount (with the job's mount path) or dismount.
// The program is argv[0]. 0 when the shell folder cannot be found.
int JOB_MOUNT_BuildMountArguments(const JOB_RECORD_def* psJob, std::vector<std::string>* psArgv);
int JOB_MOUNT_BuildDismountArguments(const JOB_RECORD_def* psJob, std::vector<std::string>* psArgv);
// The shell tool's folder ("InstallPath" + "Shell/"); 1, or 0.
int JOB_MOUNT_GetBriskoShellPath(std::string* psOut);

// Operations: the job's scripts (the data mover's thread)
int JOB_MOUNT_S_RunPreScript(JOB_RECORD_def* psJob);
int JOB_MOUNT_S_RunPostScript(JOB_RECORD_def* psJob);
// The finish callback of every script and mount command of this module.
int JOB_MOUNT_ScriptLauncherCallBackFunction(DWORD dwResult, const BYTE* pbReply, DWORD dwLength, DWORD dwJobID,
                                             const char* pszTag);
int JOB_MOUNT_S_CheckPreScriptAfterRun(JOB_RECORD_def* psJob);
int JOB_MOUNT_S_SetJobInfoAfterPreScript(JOB_RECORD_def* psJob);
int JOB_MOUNT_S_SetJobTypeAfterPreScript(JOB_RECORD_def* psJob);
