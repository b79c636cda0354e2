// Turning failures into reason codes and detail texts, the way every probe reports them: by the
// kind of the error and the system error numbers it carries, never by its message text. Pure
// functions; thread-safe.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "base/errors/error.h"

namespace quorvin::agent::collector {

using Labels = std::map<std::string, std::string>;

// The reason code of a failure; 0 for no error. A cancelled (not timed-out) operation is 9.
int classifyNetError(const base::Error& err);
// (reason code, whether the error is a TLS failure at all).
std::pair<int, bool> classifyTLSError(const base::Error& err);
// Runs of white space become one blank, the ends are trimmed, and the result keeps at most its
// first 256 characters.
std::string truncDetail(std::string_view text);
// truncDetail of the error's text; empty for no error.
std::string errText(const base::Error& err);
// The labels of a failure's error-class metric: the given ones plus "detail" when the normalised
// detail is not empty. The given map is never changed.
Labels withDetail(const Labels& labels, std::string_view detail);

}  // namespace quorvin::agent::collector
