// The process's request counters.
#include "model.h"

// Constant-initialised: the counters are zero before any code runs.
constinit Metrics GlobalMetrics;
