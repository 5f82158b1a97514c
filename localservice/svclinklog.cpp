#include "svclinklog.h"

Q_LOGGING_CATEGORY(lcSvclink, "kelvra.svclink", QtInfoMsg)
