// The enrolment records are plain data described in enroll.h; this unit gives the package its
// library target.
#include "protocol/enroll/enroll.h"
