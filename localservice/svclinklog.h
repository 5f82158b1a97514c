#pragma once

#include <QLoggingCategory>

// Every line the library writes goes through this category ("kelvra.svclink"). Information and above
// are on by default; debug lines only when the host's logging rules ask for them, for instance
// QT_LOGGING_RULES="kelvra.svclink.debug=true". "kelvra.svclink.info=false" silences the request
// and receive lines, "kelvra.svclink*=false" everything.
Q_DECLARE_LOGGING_CATEGORY(lcSvclink)
