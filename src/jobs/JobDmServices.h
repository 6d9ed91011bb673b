// What the data mover's job start, abort and finish call of the job manager
// beyond JOB.h: the abort performer and the consolidation resume
// (JobControl.h), the finish (JobFinish.h), the location assignment
// (JobLocationAssignment.h) and the job mounts with the job's pre- and
// post-scripts (JobMount.h).
#pragma once

#include "jobs/JobControl.h"
#include "jobs/JobFinish.h"
#include "jobs/JobLocationAssignment.h"
#include "jobs/JobMount.h"
