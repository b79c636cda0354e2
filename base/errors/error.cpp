/*
 * Implements the Error accessors and the functions that build errors. An empty handle reads as
 * "<nil>" with no causes and no payload, answered from static fallbacks so that accessors can
 * always return references. Every failure is an immutable shared node; Make, MakeTyped and Join
 * drop empty causes, and Wrap and Join return success when nothing is left to report. Is walks the
 * cause tree depth-first by node identity, never by text.
 */
#include "base/errors/error.h"

#include <cstring>

namespace quorvin::base::errors {

namespace {
// Namespace-scope constants give the accessors something to reference when node_ is null.
const std::string kNilText = "<nil>";
const std::vector<Error> kNoCauses;
const std::any kNoPayload;
}  // namespace

const std::string& Error::text() const { return node_ ? node_->text : kNilText; }
const std::vector<Error>& Error::causes() const { return node_ ? node_->causes : kNoCauses; }
const std::any& Error::payload() const { return node_ ? node_->payload : kNoPayload; }

Error New(std::string text) {
  return Error(std::make_shared<const Error::Node>(Error::Node{std::move(text), {}, {}}));
}

Error Make(std::string text, std::vector<Error> causes) {
  std::erase_if(causes, [](const Error& e) { return !e; });
  return Error(std::make_shared<const Error::Node>(Error::Node{std::move(text), std::move(causes), {}}));
}

Error MakeTyped(std::any payload, std::string text, std::vector<Error> causes) {
  std::erase_if(causes, [](const Error& e) { return !e; });
  return Error(std::make_shared<const Error::Node>(
      Error::Node{std::move(text), std::move(causes), std::move(payload)}));
}

// A function-local static gives the sentinel a single identity, so Is(err, ErrEmptyResult()) can
// match it anywhere.
const Error& ErrEmptyResult() {
  static const Error e = New("internal error: result from an empty error");
  return e;
}

// Wrapping success stays success; otherwise the text is "prefix: cause", e.g. "enroll" over "not
// found" gives "enroll: not found", with cause as the only child.
Error Wrap(const Error& cause, std::string_view prefix) {
  if (!cause) return Error();
  std::string text(prefix);
  text += ": ";
  text += cause.text();
  return Make(std::move(text), {cause});
}

// Empty members are removed before the texts are joined, so Join({New("one"), Error(), x}) becomes
// "one\n" plus x's text, with two causes.
Error Join(std::vector<Error> errs) {
  std::erase_if(errs, [](const Error& e) { return !e; });
  if (errs.empty()) return Error();
  std::string text;
  for (size_t i = 0; i < errs.size(); i++) {
    if (i) text += '\n';
    text += errs[i].text();
  }
  return Make(std::move(text), std::move(errs));
}

bool Is(const Error& err, const Error& target) {
  // Two successes count as equal; success never matches a failure, and a failure never matches
  // success.
  if (!err || !target) return !err && !target;
  if (err.same(target)) return true;
  for (const Error& c : err.causes())
    if (Is(c, target)) return true;
  return false;
}

// Returns the system's errno text with its first letter lowered, e.g. "Connection refused" becomes
// "connection refused"; a text starting with two capitals is left alone so acronyms keep their
// case.
std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z'))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace quorvin::base::errors
