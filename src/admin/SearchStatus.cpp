#include "admin/SearchStatus.h"

#include <mutex>
#include <set>
#include <string>

Relaxed<DWORD> indexProcessStatus = 0;
static const char SEARCH_szNoIndex[SEARCH_STATUS_TEXT_SIZE] = "";
Published<const char*> ptrSearchIndexStatus = SEARCH_szNoIndex;

// Every status text published so far: a reader may still hold any of them,
// so the set is never destroyed (not even at exit, while an indexer thread
// may still write). Only a handful of distinct texts exist (the fixed ones
// and the location check's reasons), so it stays small.
static std::mutex SEARCH_StatusTextsLock;  // guards SEARCH_StatusTexts
static std::set<std::string>* const SEARCH_StatusTexts = new std::set<std::string>;

void SEARCH_S_SetIndexStatus(DWORD dwCode, const char* pszText) {
  std::string text = pszText ? pszText : "";
  if (text.size() > SEARCH_STATUS_TEXT_SIZE - 1) text.resize(SEARCH_STATUS_TEXT_SIZE - 1);
  const char* published = SEARCH_szNoIndex;
  if (!text.empty()) {
    std::lock_guard<std::mutex> g(SEARCH_StatusTextsLock);
    published = SEARCH_StatusTexts->insert(text).first->c_str();
  }
  ptrSearchIndexStatus = published;
  indexProcessStatus = dwCode;
}
