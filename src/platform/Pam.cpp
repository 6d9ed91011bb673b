// Host accounts through PAM and NSS.
#include "platform/Pam.h"

#include "platform/Accounts.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <security/pam_appl.h>
#include <strings.h>
#include <string>
#include <vector>

// Checks a user's password against the host's accounts. PAM_S_CheckPassword first has
// PAM_S_ResolveAccountName find the spelling under which NSS knows the account, then runs a PAM
// transaction for it. PAM calls back into Converse for the password, and StatusOf turns the final
// PAM result into a Windows error code. No PAM session is opened.
char PAM_szServiceName[PAM_SERVICE_NAME_SIZE] = PAM_DEFAULT_SERVICE_NAME;

namespace {

bool NssKnows(const std::string& name) {
  std::vector<char> buf(16384);
  struct passwd pw, *r = nullptr;
  // getpwnam_r also returns 0 when there is no such entry, so the result pointer must be tested as
  // well.
  return getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &r) == 0 && r;
}

// The conversation: answers every hidden or echoed prompt with the password.
struct PamAnswer {
  const char* pszPassword;
};

// PAM takes over the answers and releases them with free, hence calloc and strdup. The zeroed
// array leaves messages that ask nothing with a null answer.
int Converse(int n, const struct pam_message** msg, struct pam_response** resp, void* data) {
  if (n <= 0 || n > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
  auto* out = static_cast<struct pam_response*>(calloc(static_cast<size_t>(n), sizeof(struct pam_response)));
  if (!out) return PAM_BUF_ERR;
  const char* password = static_cast<PamAnswer*>(data)->pszPassword;
  for (int i = 0; i < n; ++i) {
    if (msg[i]->msg_style == PAM_PROMPT_ECHO_OFF || msg[i]->msg_style == PAM_PROMPT_ECHO_ON) {
      out[i].resp = strdup(password);
      if (!out[i].resp) {
        // PAM gets no array on failure, so the password copies made so far are wiped and freed
        // here.
        for (int j = 0; j < i; ++j) {
          if (out[j].resp) {
            explicit_bzero(out[j].resp, strlen(out[j].resp));
            free(out[j].resp);
          }
        }
        free(out);
        return PAM_BUF_ERR;
      }
    }
  }
  *resp = out;
  return PAM_SUCCESS;
}

DWORD StatusOf(int rc) {
  switch (rc) {
    case PAM_SUCCESS:
    // The password was right but is due for a change, which still counts as success.
    case PAM_NEW_AUTHTOK_REQD: return ERROR_SUCCESS;
    case PAM_CRED_INSUFFICIENT: return ERROR_ACCESS_DENIED;
    case PAM_AUTHINFO_UNAVAIL: return ERROR_CANT_ACCESS_DOMAIN_INFO;
    case PAM_USER_UNKNOWN: return NERR_UserNotFound;
    case PAM_AUTH_ERR: return ERROR_LOGON_FAILURE;
    case PAM_MAXTRIES: return ERROR_ACCOUNT_LOCKED_OUT;
    case PAM_ACCT_EXPIRED: return ERROR_ACCOUNT_EXPIRED;
    case PAM_PERM_DENIED: return ERROR_ACCOUNT_RESTRICTION;
    default: return ERROR_GEN_FAILURE;
  }
}

}  // namespace

int PAM_S_ResolveAccountName(const char* pszDomain, const char* pszUser, char* pszOut, size_t dwOutSize) {
  if (!pszUser || !*pszUser || !pszOut || dwOutSize == 0) return 0;
  pszOut[0] = 0;
  std::vector<std::string> candidates;
  const std::string host = ACC_S_ComputerName();
  if (!pszDomain || !*pszDomain || strcasecmp(pszDomain, host.c_str()) == 0) {
    candidates.push_back(pszUser);
  } else {
    candidates.push_back(std::string(pszDomain) + "\\" + pszUser);
    candidates.push_back(std::string(pszUser) + "@" + pszDomain);
  }
  for (const std::string& c : candidates) {
    // Skips a spelling that would not fit with its terminator, rather than cutting it to what
    // could be another account's name.
    if (c.size() >= dwOutSize || c.size() >= PAM_ACCOUNT_NAME_SIZE) continue;
    if (NssKnows(c)) {
      memcpy(pszOut, c.c_str(), c.size() + 1);
      return 1;
    }
  }
  return 0;
}

DWORD PAM_S_CheckPassword(const char* pszDomain, const char* pszUser, const char* pszPassword) {
  if (!pszUser || !pszPassword) return ERROR_INVALID_PARAMETER;
  char account[PAM_ACCOUNT_NAME_SIZE];
  if (!PAM_S_ResolveAccountName(pszDomain, pszUser, account, sizeof account)) return NERR_UserNotFound;
  // PAM keeps only a pointer to this, so it must live until pam_end.
  PamAnswer answer{pszPassword};
  struct pam_conv conv = {Converse, &answer};
  pam_handle_t* pamh = nullptr;
  int rc = pam_start(PAM_szServiceName, account, &conv, &pamh);
  if (rc != PAM_SUCCESS) return rc == PAM_BUF_ERR ? ERROR_NOT_ENOUGH_MEMORY : ERROR_GEN_FAILURE;
  rc = pam_authenticate(pamh, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  // A right password is not enough: this checks whether the account may be used, for instance that
  // it has not expired.
  if (rc == PAM_SUCCESS) rc = pam_acct_mgmt(pamh, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  pam_end(pamh, rc);
  return StatusOf(rc);
}
