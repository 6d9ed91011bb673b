#include "manager/MgrClasses.h"

int MGR_S_UpdateVolumesSignaturessInClasses(int) { return 1; }
