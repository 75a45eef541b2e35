#pragma once
// One piece of a backed-up file, read from the request's stream into its partial file.

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "remote/src/protocol/messages.h"
#include "remote/src/protocol/stream.h"
#include "remote/src/server/state.h"

namespace kv::remote::backup {

// For a paired peer only: the answer to backup_write, whose `len` raw bytes follow the
// request on `stream`.
asio::awaitable<Result<protocol::Response>> write(std::shared_ptr<State> state, std::string peer,
                                                  protocol::Request::BackupWrite request,
                                                  protocol::RecvStream& stream);

}  // namespace kv::remote::backup
