// The Prometheus exposition of the request counters.
#pragma once

#include "platform/http/http.h"

/// Answers with the three counters of GlobalMetrics in the Prometheus text
/// format 0.0.4, whatever the request; status 200 by its first write.
platform::Task<void> MetricsHandler(platform::ResponseWriter& w, platform::Request& r);
