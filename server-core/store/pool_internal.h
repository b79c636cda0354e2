// The pools' own state shared by pool.cpp's parts: what a transaction and its cursors share, and
// how a cursor is started on a connection. Internal to the store.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "server-core/store/conn_internal.h"
#include "server-core/store/pool.h"

namespace quorvin::servercore::store {

// Shared between a Tx and the cursors it opened, so a cursor notices the end of its transaction.
struct TxState {
  Lease lease;
  Context ctx;
  bool done = false;
  bool aborted = false;
  std::vector<std::function<void()>> after_commit;
  // For each open savepoint, innermost last: how many callbacks were there when it was made.
  std::vector<size_t> savepoints;
};

// Prepares sql on conn and steps it once; the Rows keeps lease (a query on a pool) or tx (a
// query in a transaction) until it ends.
Result<Rows> StartRows(const Context& ctx, Conn* conn, Lease lease, std::shared_ptr<TxState> tx,
                       std::string_view sql, std::span<const Arg> args);

}  // namespace quorvin::servercore::store
