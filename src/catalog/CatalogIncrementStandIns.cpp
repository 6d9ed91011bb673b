// The least form of the comparison of full catalogs (CatalogIncrement.h): it
// records nothing.
#include "catalog/CatalogIncrement.h"

int CATALOG_S_CompareFullCatalogs(CatalogInfo* psEarlier, CatalogInfo* psNew, DWORD) { return psEarlier && psNew ? 1 : 0; }
