// Stand-in of job creation's policy-script run: nothing is started (a weak
// definition, replaced when job creation defines it).
#include "manager/MgrPolicyScript.h"

__attribute__((weak)) int MGR_S_MgrRunPolicyScript(MGR_ACTION_ITEM_def* psPolicy, INT iScriptType, INT iImmediate,
                                                   char* pszText) {
  (void)psPolicy;
  (void)iScriptType;
  (void)iImmediate;
  (void)pszText;
  return 0;
}
