/*
 * Each error is a function-local static built on first call, so every call returns the same object
 * and callers can match it by identity.
 */
#include "server-core/api/local_agent.h"

namespace quorvin::servercore::api {

const Error& ErrLocalAgentServerNotFound() {
  static const Error e = base::errors::New("local agent server not found");
  return e;
}

const Error& ErrLocalAgentServerExists() {
  static const Error e = base::errors::New("local agent server already exists");
  return e;
}

const Error& ErrLocalAgentServerRefused() {
  static const Error e = base::errors::New("local agent server refused");
  return e;
}

}  // namespace quorvin::servercore::api
