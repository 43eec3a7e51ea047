#pragma once

// The plug-in writes its notable steps to its own diagnostic log file.
#include "shared/DiagnosticLog.h"
